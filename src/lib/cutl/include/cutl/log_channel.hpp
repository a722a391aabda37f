#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

// Named log channels, each writing its own file.
//
// A line reads: line number, process id, local date, local time with
// microseconds, severity text and message, separated by TAB and ended by
// CR LF. Line numbers are one sequence for the whole process. Every line is
// in the file (written to the system, not cached in the process) before the
// log statement returns, unless the thread holds a log_batch (below).
//
// Writing:
//
//     CUTL_LOG(channel, cutl::log_level::warning) << "skipped " << count;
//
// `channel` may be a `log_channel&`, a raw pointer or a boost/std shared
// pointer; a null pointer writes no line. The operands after the macro are
// evaluated and formatted only when the record reaches a file, so a statement
// on a channel that writes nowhere costs one test.
//
// Channels that exist at the same time under one name all receive every
// record logged under that name.
//
// A channel whose file name is generated writes one file a local day: the
// first record of a new day moves it to a file named by that day's base,
// which all such channels of the process share (the base of the day's first
// channel or record). A service that runs for weeks thus leaves files that
// age and can be purged. A file name given by the caller stays one file.
//
// Control bytes in a message (CR, LF, TAB, NUL, ESC, DEL...) are written as
// %XX, so that a path or a client's text can neither split a record nor
// forge one of its fields.
namespace cutl {

// The form in which a message's text reaches the file: every control byte
// as %XX, everything else as it is.
std::string printable_text(std::string_view text);

// The clock that stamps the records and names the files: the system's
// real-time clock, unless a test sets its own (null restores the system's).
using log_clock = std::timespec (*)();
void set_log_clock(log_clock clock) noexcept;

// Severity of a record. Values other than these are written in decimal.
enum class log_level : std::int32_t {
    info = 0,     // "  log  "
    warning = 1,  // "! warn "
    error = 2,    // "* error"
};

namespace detail {
class log_file;
class log_group;
class log_record;
}  // namespace detail

// The file behind a channel. The file is open from construction to
// destruction, so channels may come and go for the whole run.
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
    // The file written now; a generated one changes with the day.
    boost::filesystem::path path() const;

    // True when some channel of this name has an open file.
    bool writes() const noexcept;
    // Appends one whole line, stamped on the local day `day` (YYYYMMDD, 0
    // when unknown), to the file of every channel of this name.
    void write_line(std::string_view line, std::int32_t day = 0) const;

private:
    std::string channel_;
    boost::filesystem::path directory_;
    std::string file_name_;                     // as given; empty when generated
    std::shared_ptr<detail::log_file> file_;    // null when the file did not open
    std::shared_ptr<detail::log_group> group_;  // every live channel of this name
    boost::filesystem::path path_;              // the first file's, when none opened
};

// A thread that serves many short requests writes each request's records
// together: while the thread holds a batch, its records are collected per
// file and written, one write per file, when the outermost batch of the
// thread ends (or when one file's collected text grows large). Only for
// work that never waits, so that the lines still reach the file within
// moments and before the request is answered.
class log_batch {
public:
    log_batch() noexcept;
    ~log_batch();
    log_batch(const log_batch&) = delete;
    log_batch& operator=(const log_batch&) = delete;

    // After a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) the
    // crashing thread's collected lines are written before the handler that
    // was in place runs. Call once at start-up, after anything else that
    // installs handlers for these signals.
    static void write_on_crash();
};

class log_channel {
public:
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
    // Full path of the file written now.
    boost::filesystem::path path() const { return impl_->path(); }

    // Writes one record whose message is already text.
    void write(log_level level, std::string_view message);

    const log_channel_impl& impl() const noexcept { return *impl_; }

private:
    std::shared_ptr<log_channel_impl> impl_;
};

// The message of one record: narrow text, numbers in decimal and anything
// else a std::ostream takes. UTF-16 text is written as UTF-8.
class log_stream {
public:
    explicit log_stream(std::ostream& out) noexcept : out_(out) {}
    log_stream(const log_stream&) = delete;
    log_stream& operator=(const log_stream&) = delete;

    template <class T>
    log_stream& operator<<(const T& value)
    {
        out_ << value;
        return *this;
    }
    log_stream& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        manipulator(out_);
        return *this;
    }
    log_stream& operator<<(std::ios_base& (*manipulator)(std::ios_base&))
    {
        manipulator(out_);
        return *this;
    }
    log_stream& operator<<(const char16_t* text);
    log_stream& operator<<(std::u16string_view text);
    log_stream& operator<<(const std::u16string& text) { return *this << std::u16string_view(text); }

    std::ostream& stream() noexcept { return out_; }

private:
    std::ostream& out_;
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

struct log_buffer;

// One record of a log statement. Opening takes the line number and the time
// and starts the line in a buffer of the calling thread; the message is
// streamed after it; commit ends the line and writes it. A record left
// without commit (an operand threw) writes nothing.
class log_record {
public:
    log_record(const log_channel& channel, log_level level);
    log_record(const log_record&) = delete;
    log_record& operator=(const log_record&) = delete;
    ~log_record();

    bool is_open() const noexcept { return buffer_ != nullptr; }
    log_stream& stream() noexcept;
    void commit();

private:
    const log_channel_impl& channel_;
    log_buffer* buffer_ = nullptr;
    std::size_t message_start_ = 0;
    std::int32_t day_ = 0;
    bool own_buffer_ = false;
};
}  // namespace detail

}  // namespace cutl

// Only for-statements, no if/else: a caller's `else` stays bound to the
// caller's own `if`, without a dangling-else warning.
#define CUTL_LOG(channel, level)                                                                   \
    for (::cutl::detail::log_statement cutl_log_statement_{(channel)};                            \
         cutl_log_statement_.target != nullptr; cutl_log_statement_.target = nullptr)             \
        for (::cutl::detail::log_record cutl_log_record_(*cutl_log_statement_.target, (level));   \
             cutl_log_record_.is_open(); cutl_log_record_.commit())                               \
            cutl_log_record_.stream()
