#include <server/application.hpp>

#include <mtp_backend.hpp>

int main(int argc, char** argv)
{
    return media::remoting::zandor_main(argc, argv, media::wpd::mtp::backend());
}
