/*
 * Runs the service's normal main with a device backend that serves the scripted fakes.
 */
#include <remoting/dispatch_tables.hpp>
#include <server/application.hpp>

#include <fake_device.hpp>

int main(int argc, char** argv)
{
    return media::remoting::zandor_main(argc, argv, media::remoting::make_handler_library(),
                                        media::wpd::fake::json_file_backend());
}
