/*
 * Throws media exceptions with the place of the throw attached, and builds a readable text from
 * the details they carry.
 */
#include <mediacat/media_exception.hpp>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/enable_current_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace media::cataloging {

void throw_media_exception(media_exception e, const char* function, const char* file, int line)
{
    e << boost::throw_function(function) << boost::throw_file(file) << boost::throw_line(line);
    // enable_current_exception lets boost::current_exception copy the exception, so it can be
    // carried to another thread.
    throw boost::enable_current_exception(e);
}

std::string media_exception_text(const media_exception& e)
{
    std::string text;
    // The parts present are joined by spaces: the message "cannot open file" with the path "/a/b"
    // gives "cannot open file path:/a/b".
    if (const std::string* msg = boost::get_error_info<error_msg_>(e); msg && !msg->empty()) text = *msg;
    if (const std::string* path = boost::get_error_info<error_path_>(e)) {
        if (!text.empty()) text += ' ';
        text += "path:";
        text += *path;
    }
    if (const std::string* sql = boost::get_error_info<error_sql_>(e)) {
        if (!text.empty()) text += ' ';
        text += "sql:";
        text += *sql;
    }
    // With no detail to show, the longer Boost diagnostic dump is used, so the text does not come
    // out empty.
    if (text.empty()) text = boost::diagnostic_information(e);
    return text;
}

}  // namespace media::cataloging
