/*
 * Turns the exception being handled into text by rethrowing it and letting the order of the catch
 * clauses choose the wording. Call it only from inside a catch handler: a bare throw with no
 * exception in flight ends in std::terminate.
 */
#include <mediacat/exception_text.hpp>

#include <new>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/exception.hpp>

#include <mediacat/media_exception.hpp>

namespace media::cataloging {

std::string current_exception_text()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return cutl::not_enough_memory;
    } catch (const std::invalid_argument& e) {
        return std::string("invalid argument:") + (e.what() ? e.what() : "");
    } catch (const boost::filesystem::filesystem_error& e) {
        return e.what() ? e.what() : "";
    } catch (const media_exception& e) {
        return media_exception_text(e);
    } catch (const std::exception& e) {
        // A thread that could not start is a shortage too.
        if (cutl::out_of_memory(e)) return cutl::not_enough_memory;
        return e.what() ? e.what() : "";
    } catch (const boost::exception& e) {
        // Reached only by a boost::exception that is not a std::exception too, since the clause
        // above takes those.
        return boost::diagnostic_information(e);
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace media::cataloging
