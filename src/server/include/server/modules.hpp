#pragma once

// What start-up, shutdown and the service commands call of the libraries
// behind the server: the cataloging library, the key-value store, the tile
// cache and the SQLite set-up.

#include <mediacat/catalog.hpp>
#include <mediacat/devices.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/item_selection.hpp>
#include <mediacat/mediacat.hpp>
#include <mediacat/procedure.hpp>
#include <mediacat/tile_cache.hpp>
#include <medialdb/database.hpp>
#include <medialdb/engine.hpp>
#include <medialdb/medialdb.hpp>

namespace media::remoting {

// Start-up steps 3 to 5 and release step 11 (SQLite for the catalogs).
bool initialize_sqlite();
void shutdown_sqlite();

}  // namespace media::remoting
