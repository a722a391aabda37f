#include <server/modules.hpp>

#include <mediacat/sqlite_helpers.hpp>

#include <remoting/media_columns.hpp>

namespace media::remoting {

bool initialize_sqlite()
{
    return media::cataloging::configure_sqlite();
}

void shutdown_sqlite()
{
    media::cataloging::shutdown_sqlite();
}

// The image property names join these with the encoder.
void create_pending_vocabulary()
{
    create_column_tables();
}

void release_pending_vocabulary()
{
    release_column_tables();
}

}  // namespace media::remoting
