#pragma once

#include <exception>
#include <string>

#include <boost/current_function.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

namespace media::cataloging {

// What a media_exception carries, each part present only where it applies.
using error_msg_ = boost::error_info<struct tag_error_msg, std::string>;
using error_path_ = boost::error_info<struct tag_error_path, std::string>;  // UTF-8
using error_sql_ = boost::error_info<struct tag_error_sql, std::string>;    // SQL text or the engine's message

// The cataloging library's exception. Its content travels as Boost error
// information; render it with media_exception_text.
class media_exception : public virtual std::exception, public virtual boost::exception {
};

// Records the throw location and throws e so that it can be captured into an
// exception pointer (boost::current_exception keeps its type).
[[noreturn]] void throw_media_exception(media_exception e, const char* function, const char* file, int line);

// The message, then "path:" and the path, then "sql:" and the SQL text, each
// only when present and each after a non-empty text preceded by one blank.
// With none of them, Boost's diagnostic text (naming the throw location).
std::string media_exception_text(const media_exception& e);

}  // namespace media::cataloging

#define MEDIA_THROW(e) ::media::cataloging::throw_media_exception((e), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
