#include <server/modules.hpp>

#include <mediacat/sqlite_helpers.hpp>

#include <remoting/cmd_encode.hpp>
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

void create_pending_vocabulary()
{
    image_properties::create_instance();
    create_column_tables();
}

void release_pending_vocabulary()
{
    release_column_tables();
    image_properties::release_instance();
}

}  // namespace media::remoting
