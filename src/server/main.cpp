// The one place that knows both the server and the handlers-and-commands
// library: it hands the library's tables and the shipped device backend to
// the server's start-up.
#include <remoting/dispatch_tables.hpp>
#include <server/application.hpp>

#include <mtp_backend.hpp>

int main(int argc, char** argv)
{
    return media::remoting::zandor_main(argc, argv, media::remoting::make_handler_library(),
                                        media::wpd::mtp::backend());
}
