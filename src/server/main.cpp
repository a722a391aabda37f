#include <server/application.hpp>

int main(int argc, char** argv)
{
    return media::remoting::zandor_main(argc, argv);
}
