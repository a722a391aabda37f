#pragma once

// The counters of a drop are the cataloging library's: one definition for
// catalog and key-value drops alike.
#include <mediacat/cleanup_counts.hpp>
