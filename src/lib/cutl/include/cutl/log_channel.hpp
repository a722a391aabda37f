#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/shared_ptr.hpp>

// Named log channels, each writing its own file.
//
// A line reads: line number, process id, local date, local time with
// microseconds, severity text and message, separated by TAB and ended by
// CR LF. Line numbers are one sequence for the whole process. Every line is
// flushed before the log statement returns.
//
// Writing:
//
//     CUTL_LOG(channel, cutl::log_level::warning) << "skipped " << count;
//
// `channel` may be a `log_channel&`, a raw pointer or a boost/std shared
// pointer; a null pointer writes no line. The operands after the macro are
// evaluated and formatted only when the record reaches a file, so a statement
// on a channel that writes nowhere costs one filter test.
namespace cutl {

// Severity of a record. Values other than these are written in decimal.
enum class log_level : std::int32_t {
    info = 0,     // "  log  "
    warning = 1,  // "! warn "
    error = 2,    // "* error"
};

// The file behind a channel: its sink in the process-wide logging core and
// the open stream. Removing the sink and closing the file happen in the
// destructor, so channels may come and go for the whole run.
class log_channel_impl {
public:
    // Throws std::runtime_error when local time is unavailable and
    // boost::filesystem::filesystem_error when the directory cannot be
    // created. A file that cannot be opened is no error: the channel then
    // writes nothing.
    log_channel_impl(const std::string& channel, const boost::filesystem::path& directory,
                     const std::string& file_name);
    log_channel_impl(const log_channel_impl&) = delete;
    log_channel_impl& operator=(const log_channel_impl&) = delete;
    ~log_channel_impl();

    // base itself when it contains a '.', else base + "_" + channel + ".log".
    static std::string make_file_name(const std::string& base, const std::string& channel);
    // YYYYMMDD_hhmmss_pid, e.g. 20240131_235959_4242.
    static std::string make_base_name(std::uint32_t pid, const std::tm& local_time);

    const std::string& channel() const noexcept { return channel_; }
    const std::string& file_name() const noexcept { return file_name_; }
    const boost::filesystem::path& path() const noexcept { return path_; }

private:
    std::string channel_;
    boost::filesystem::path directory_;
    std::string file_name_;  // as given; empty when generated
    boost::shared_ptr<std::ofstream> stream_;
    boost::shared_ptr<boost::log::sinks::sink> sink_;  // null when the file did not open
    boost::filesystem::path path_;
};

class log_channel {
public:
    using logger_type = boost::log::sources::severity_channel_logger_mt<log_level, std::string>;

    // A channel whose file name is generated from the start time and pid.
    static std::shared_ptr<log_channel> create(const boost::filesystem::path& directory,
                                                 const std::string& channel);
    // A channel writing to directory/make_file_name(file_name, channel); an
    // empty file_name is generated.
    static std::shared_ptr<log_channel> create(const boost::filesystem::path& directory,
                                                 const std::string& file_name,
                                                 const std::string& channel);

    log_channel(const boost::filesystem::path& directory, const std::string& file_name,
                const std::string& channel);
    log_channel(const log_channel&) = delete;
    log_channel& operator=(const log_channel&) = delete;
    ~log_channel();

    // The file name as given at construction; empty when it was generated.
    const std::string& file_name() const noexcept { return impl_->file_name(); }
    const std::string& name() const noexcept { return impl_->channel(); }
    // Full path of the file written.
    const boost::filesystem::path& path() const noexcept { return impl_->path(); }

    // Writes one record whose message is already text.
    void write(log_level level, std::string_view message);

    logger_type& logger() noexcept { return logger_; }

private:
    boost::shared_ptr<log_channel_impl> impl_;
    logger_type logger_;
};

namespace detail {
inline log_channel* log_target(log_channel& channel) noexcept { return &channel; }
inline log_channel* log_target(log_channel* channel) noexcept { return channel; }
inline log_channel* log_target(const boost::shared_ptr<log_channel>& channel) noexcept
{
    return channel.get();
}
inline log_channel* log_target(const std::shared_ptr<log_channel>& channel) noexcept
{
    return channel.get();
}

// Holds what CUTL_LOG was given for the length of the statement: a reference
// to a named channel or pointer, or the temporary itself, so that a channel
// returned by value stays alive while the record is written.
template <class Source>
struct log_statement {
    template <class U>
    explicit log_statement(U&& source) : held(std::forward<U>(source)), target(log_target(held))
    {
    }
    Source held;
    log_channel* target;
};

template <class U>
log_statement(U&&) -> log_statement<U>;
}  // namespace detail

}  // namespace cutl

// Only for-statements, no if/else: a caller's `else` stays bound to the
// caller's own `if`, without a dangling-else warning.
#define CUTL_LOG(channel, level)                                                              \
    for (::cutl::detail::log_statement cutl_log_statement_{(channel)};                       \
         cutl_log_statement_.target != nullptr; cutl_log_statement_.target = nullptr)        \
        BOOST_LOG_SEV(cutl_log_statement_.target->logger(), (level))
