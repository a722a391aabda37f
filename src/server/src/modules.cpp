/*
 * Forwards SQLite setup and shutdown to the cataloging code, returning setup's result unchanged.
 */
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

}  // namespace media::remoting
