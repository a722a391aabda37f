#include <server/modules.hpp>

#include <mediacat/sqlite_helpers.hpp>

namespace media::remoting {

bool initialize_sqlite()
{
    return media::cataloging::configure_sqlite();
}

void shutdown_sqlite()
{
    media::cataloging::shutdown_sqlite();
}

// The column tables come with the catalog commands, the image property names
// with the encoder.
void create_pending_vocabulary() {}
void release_pending_vocabulary() {}

}  // namespace media::remoting
