#pragma once

#include <string>

#include <cutl/heap.hpp>

namespace media::cataloging {

// The text of the exception being handled, by the ladder every catcher of
// the library and the service uses: memory or threads that ran out as
// cutl::not_enough_memory, invalid arguments as "invalid argument:" + text,
// file-system errors, cataloging exceptions, other standard exceptions,
// other Boost exceptions, then "unknown exception". Call only inside a
// catch block.
std::string current_exception_text();

}  // namespace media::cataloging
