#include <cutl/log_channel.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <locale>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cutl/encoding.hpp>

namespace cutl {

namespace detail {

namespace {

std::atomic<log_clock> clock_override{nullptr};

// The pid of the file names, fixed by the first channel of the process.
std::atomic<std::uint32_t> process_id{0};

// The base of the generated file names of each local day: that of the day's
// first channel or record, so that the files of one day and process share it.
struct day_bases {
    std::mutex mutex;
    std::int32_t day = 0;
    std::string base;
};

day_bases& bases()
{
    static auto* instance = new day_bases;  // never destroyed, as the channel registry
    return *instance;
}

timespec log_now() noexcept
{
    if (const log_clock clock = clock_override.load(std::memory_order_relaxed)) return clock();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// YYYYMMDD of a local time.
std::int32_t day_of(const std::tm& local) noexcept
{
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

std::string base_of_day(std::int32_t day, const std::tm& local)
{
    auto& b = bases();
    std::lock_guard lock(b.mutex);
    if (b.day != day || b.base.empty()) {
        b.base = log_channel_impl::make_base_name(process_id.load(std::memory_order_relaxed), local);
        b.day = day;
    }
    return b.base;
}

}  // namespace

// An open log file. Each line goes out in one write on a descriptor opened
// for appending, so it lands whole at the end of the file, beside the lines
// of other threads, descriptors and processes writing the same file, and it
// is in the file when the write returns.
//
// pwrite, not write: on a descriptor opened for appending Linux appends
// whatever the offset, and pwrite leaves out the lock on the file position
// that concurrent writes through one descriptor would queue on.
//
// A file named by its day's base (`channel` not empty) moves on to the file
// of a later day by putting that file behind its descriptor (dup3): a write
// going on meanwhile lands whole in one of the two, and the descriptor every
// writer holds stays valid, so writers take no lock.
class log_file {
public:
    log_file(int fd, boost::filesystem::path path, std::string channel, std::int32_t day)
        : fd_(fd), channel_(std::move(channel)), day_(day), path_(std::move(path))
    {
    }
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;
    ~log_file() { ::close(fd_); }

    // A record of an earlier day than the file's (stamped before another
    // thread moved on) stays in the file of now.
    void follow_day(std::int32_t day) noexcept
    {
        if (!channel_.empty() && day > day_.load(std::memory_order_acquire)) start_day(day);
    }

    boost::filesystem::path path() const
    {
        std::lock_guard lock(mutex_);
        return path_;
    }

    // Async-signal-safe.
    void append(std::string_view text) const noexcept
    {
        const char* data = text.data();
        std::size_t size = text.size();
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, data, size, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the lines are dropped
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

private:
    void start_day(std::int32_t day) noexcept
    {
        try {
            std::lock_guard lock(mutex_);
            if (day <= day_.load(std::memory_order_relaxed)) return;
            const timespec now = log_now();
            std::tm local{};
            if (::localtime_r(&now.tv_sec, &local) != nullptr) {
                const auto path =
                    path_.parent_path() / log_channel_impl::make_file_name(base_of_day(day, local), channel_);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
                // Without the new file the lines go on into the old one.
                if (fd >= 0) {
                    if (::dup3(fd, fd_, O_CLOEXEC) >= 0) path_ = path;
                    ::close(fd);
                }
            }
            // Tried once a day, whatever came of it.
            day_.store(day, std::memory_order_release);
        } catch (...) {
            // No memory for the name: the lines go on into the old file.
        }
    }

    const int fd_;
    const std::string channel_;  // empty for a file of a given name
    std::atomic<std::int32_t> day_;
    mutable std::mutex mutex_;
    boost::filesystem::path path_;
};

// The records a thread collects while it holds a log_batch, per file. The
// entries and their text buffers are kept from batch to batch; the files
// are released at the end of each batch, so a batch keeps no file open.
struct batch_state {
    // One file's collected text beyond this is written at once.
    static constexpr std::size_t flush_size = 64 * 1024;

    struct entry {
        std::shared_ptr<const log_file> file;
        std::string text;
    };

    int depth = 0;
    std::size_t used = 0;
    std::vector<entry> entries;

    // False when the line could not be kept (no memory): the caller writes it.
    bool add(const std::shared_ptr<log_file>& file, std::string_view line) noexcept
    {
        try {
            entry* target = nullptr;
            for (std::size_t i = 0; i < used; ++i) {
                if (entries[i].file == file) {
                    target = &entries[i];
                    break;
                }
            }
            if (!target) {
                if (used == entries.size()) entries.emplace_back();
                target = &entries[used];
                target->file = file;
                ++used;
            }
            target->text.append(line);
            if (target->text.size() >= flush_size) {
                target->file->append(target->text);
                target->text.clear();
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    void flush() noexcept
    {
        for (std::size_t i = 0; i < used; ++i) {
            auto& e = entries[i];
            if (!e.text.empty()) e.file->append(e.text);
            e.file.reset();
            e.text.clear();
            if (e.text.capacity() > flush_size) std::string().swap(e.text);
        }
        used = 0;
    }
};

// Trivially destroyed, so readable at thread exit and in a signal handler;
// it goes with the thread's other state when the thread ends.
thread_local batch_state* thread_batch = nullptr;

// Every line of a file goes through here: into the thread's open batch, or
// straight to the file when there is none or it cannot keep the line.
void write_or_collect(const std::shared_ptr<log_file>& file, std::string_view line, std::int32_t day) noexcept
{
    file->follow_day(day);
    auto* batch = thread_batch;
    if (!batch || batch->depth == 0 || !batch->add(file, line)) file->append(line);
}

// Every live channel of one name: a record of that name goes to each of
// their files.
class log_group {
public:
    bool writes() const noexcept { return file_count_.load(std::memory_order_relaxed) != 0; }
    std::size_t file_count() const noexcept { return file_count_.load(std::memory_order_relaxed); }

    void add(const std::shared_ptr<log_file>& file)
    {
        if (!file) return;
        std::unique_lock lock(mutex_);
        files_.push_back(file);
        file_count_.store(files_.size(), std::memory_order_relaxed);
    }

    // Waits for the records being written to the file.
    void remove(const std::shared_ptr<log_file>& file) noexcept
    {
        if (!file) return;
        std::unique_lock lock(mutex_);
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            if (*it == file) {
                files_.erase(it);
                break;
            }
        }
        file_count_.store(files_.size(), std::memory_order_relaxed);
    }

    void write(std::string_view line, std::int32_t day) const noexcept
    {
        std::shared_lock lock(mutex_);
        for (const auto& file : files_) write_or_collect(file, line, day);
    }

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<log_file>> files_;
    std::atomic<std::size_t> file_count_{0};
};

namespace {

// The groups by channel name. Never destroyed: channels held by static
// objects may go after everything else.
struct group_registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<log_group>> groups;
};

group_registry& registry()
{
    static auto* instance = new group_registry;
    return *instance;
}

std::shared_ptr<log_group> join_group(const std::string& name)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.groups[name];
    auto group = slot.lock();
    if (!group) {
        group = std::make_shared<log_group>();
        slot = group;
    }
    return group;
}

void forget_group_if_unused(const std::string& name) noexcept
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.groups.find(name);
    if (it != r.groups.end() && it->second.expired()) r.groups.erase(it);
}

// One line-number sequence for every channel; the first line is 1.
std::atomic<std::uint32_t> line_counter{0};

// "<pid>\t", fixed by the first channel of the process.
char pid_text[16];
std::size_t pid_text_size = 0;
std::once_flag pid_once;

void register_process(std::uint32_t pid)
{
    std::call_once(pid_once, [pid] {
        process_id.store(pid, std::memory_order_relaxed);
        const auto result = std::to_chars(pid_text, pid_text + sizeof pid_text - 1, pid);
        *result.ptr = '\t';
        pid_text_size = static_cast<std::size_t>(result.ptr - pid_text) + 1;
    });
}

}  // namespace

// The thread's line under construction: a stream whose characters go
// straight into a growing array.
struct log_buffer : std::streambuf {
    static constexpr std::size_t initial_capacity = 512;
    // A buffer that grew past this for one long message is not kept.
    static constexpr std::size_t kept_capacity = 64 * 1024;

    log_buffer() : out(this), stream(out)
    {
        out.imbue(std::locale::classic());
        reserve(initial_capacity);
    }

    void start() noexcept
    {
        if (capacity_ > kept_capacity) reserve(initial_capacity);
        setp(data_.get(), data_.get() + capacity_);
        out.clear();
        out.flags(std::ios_base::dec | std::ios_base::skipws);
        out.precision(6);
        out.width(0);
        out.fill(' ');
    }

    void append(const char* text, std::size_t count)
    {
        if (static_cast<std::size_t>(epptr() - pptr()) < count) grow(count);
        std::memcpy(pptr(), text, count);
        pbump(static_cast<int>(count));
    }
    void append(std::string_view text) { append(text.data(), text.size()); }

    std::string_view text() const noexcept
    {
        return std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    }

    // Rewrites the text from start on in its printable form; most messages
    // hold no control byte and are left as they are.
    void make_printable_from(std::size_t start)
    {
        const std::string_view tail = text().substr(start);
        if (std::none_of(tail.begin(), tail.end(), is_control)) return;
        const std::string printable = printable_text(tail);
        setp(pbase(), epptr());
        pbump(static_cast<int>(start));
        append(printable);
    }

    static bool is_control(char c) noexcept
    {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    }

    std::ostream out;
    log_stream stream;

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        grow(1);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        if (n <= 0) return 0;
        append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    void reserve(std::size_t capacity)
    {
        data_.reset(new char[capacity]);
        capacity_ = capacity;
        setp(data_.get(), data_.get() + capacity_);
    }

    void grow(std::size_t more)
    {
        const std::size_t used = static_cast<std::size_t>(pptr() - pbase());
        std::size_t capacity = capacity_ * 2;
        if (capacity < used + more) capacity = used + more;
        std::unique_ptr<char[]> data(new char[capacity]);
        std::memcpy(data.get(), data_.get(), used);
        data_ = std::move(data);
        capacity_ = capacity;
        setp(data_.get(), data_.get() + capacity_);
        pbump(static_cast<int>(used));
    }

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

namespace {

// Each thread keeps one buffer for its records; a record made while
// another is open on the same thread (an operand that logs) gets its own.
thread_local log_buffer* thread_spare = nullptr;
thread_local bool thread_state_kept = false;
thread_local bool thread_state_gone = false;  // as the thread ends

void free_thread_state(void*) noexcept
{
    thread_state_gone = true;
    delete std::exchange(thread_spare, nullptr);
    delete std::exchange(thread_batch, nullptr);
}

// The thread library frees each thread's state as the thread ends. A
// thread_local with a destructor would, but the C library allocates when a
// thread first touches one, and ends the process when that finds no
// memory; and a thread's first record may come just as memory runs out.
const std::optional<pthread_key_t> state_key = []() -> std::optional<pthread_key_t> {
    pthread_key_t key;
    if (::pthread_key_create(&key, free_thread_state) != 0) return std::nullopt;
    return key;
}();

// Whether the thread's state will be freed as it ends; a thread whose
// state cannot be keeps none.
bool keep_thread_state() noexcept
{
    if (!thread_state_kept && !thread_state_gone && state_key)
        thread_state_kept = ::pthread_setspecific(*state_key, &thread_state_kept) == 0;
    return thread_state_kept && !thread_state_gone;
}

log_buffer* take_buffer(bool& own)
{
    own = thread_state_gone;
    if (!own)
        if (auto* spare = std::exchange(thread_spare, nullptr)) return spare;
    return new log_buffer;
}

void give_back(log_buffer* buffer, bool own) noexcept
{
    if (!own && thread_spare == nullptr && keep_thread_state()) {
        thread_spare = buffer;
        return;
    }
    delete buffer;
}

// "YYYY-MM-DD\thh:mm:ss" and the day of the current second; each thread
// converts to local time once a second, not once a line.
struct clock_text {
    std::time_t second = -1;
    char text[24] = {};
    std::size_t size = 0;
    std::int32_t day = 0;
};
thread_local clock_text thread_clock;

// Returns the record's local day, 0 when local time is unknown.
std::int32_t append_time(log_buffer& buffer)
{
    const timespec now = log_now();
    auto& cached = thread_clock;
    if (now.tv_sec != cached.second) {
        std::tm local{};
        if (::localtime_r(&now.tv_sec, &local) == nullptr) {
            // The date and time stay empty, the columns stay in place.
            buffer.append("\t\t", 2);
            return 0;
        }
        const int n = std::snprintf(cached.text, sizeof cached.text, "%04d-%02d-%02d\t%02d:%02d:%02d",
                                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                    local.tm_min, local.tm_sec);
        cached.size = n > 0 ? static_cast<std::size_t>(n) : 0;
        cached.second = now.tv_sec;
        cached.day = day_of(local);
    }
    buffer.append(cached.text, cached.size);
    char micros[8] = {'.', '0', '0', '0', '0', '0', '0', '\t'};
    long value = now.tv_nsec / 1000;
    for (int i = 6; i >= 1; --i) {
        micros[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    buffer.append(micros, sizeof micros);
    return cached.day;
}

void append_decimal(log_buffer& buffer, std::int64_t value)
{
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    buffer.append(text, static_cast<std::size_t>(result.ptr - text));
}

void append_severity(log_buffer& buffer, log_level level)
{
    switch (level) {
    case log_level::info: buffer.append("  log  \t", 8); break;
    case log_level::warning: buffer.append("! warn \t", 8); break;
    case log_level::error: buffer.append("* error\t", 8); break;
    default:
        append_decimal(buffer, static_cast<std::int32_t>(level));
        buffer.append("\t", 1);
        break;
    }
}

}  // namespace

log_record::log_record(const log_channel& channel, log_level level) : channel_(channel.impl())
{
    if (!channel_.writes()) return;
    buffer_ = take_buffer(own_buffer_);
    try {
        buffer_->start();
        append_decimal(*buffer_, line_counter.fetch_add(1, std::memory_order_relaxed) + 1u);
        buffer_->append("\t", 1);
        buffer_->append(pid_text, pid_text_size);
        day_ = append_time(*buffer_);
        append_severity(*buffer_, level);
        message_start_ = buffer_->text().size();
    } catch (...) {
        give_back(std::exchange(buffer_, nullptr), own_buffer_);
        throw;
    }
}

log_record::~log_record()
{
    if (buffer_) give_back(buffer_, own_buffer_);
}

log_stream& log_record::stream() noexcept { return buffer_->stream; }

void log_record::commit()
{
    buffer_->make_printable_from(message_start_);
    buffer_->append("\r\n", 2);
    channel_.write_line(buffer_->text(), day_);
    give_back(std::exchange(buffer_, nullptr), own_buffer_);
}

}  // namespace detail

std::string printable_text(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out.push_back('%');
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void set_log_clock(log_clock clock) noexcept { detail::clock_override.store(clock, std::memory_order_relaxed); }

log_stream& log_stream::operator<<(const char16_t* text)
{
    if (!text) return *this;
    return *this << std::u16string_view(text);
}

log_stream& log_stream::operator<<(std::u16string_view text)
{
    const std::string utf8 = encoding::to_utf8(text);
    out_.write(utf8.data(), static_cast<std::streamsize>(utf8.size()));
    return *this;
}

log_channel_impl::log_channel_impl(const std::string& channel, const boost::filesystem::path& directory,
                                   const std::string& file_name)
    : channel_(channel), directory_(directory), file_name_(file_name)
{
    const timespec now = detail::log_now();
    std::tm local{};
    if (::localtime_r(&now.tv_sec, &local) == nullptr)
        throw std::runtime_error("could not convert calendar time to local time");

    detail::register_process(static_cast<std::uint32_t>(::getpid()));

    if (!boost::filesystem::exists(directory_))
        boost::filesystem::create_directories(directory_);

    const std::int32_t day = detail::day_of(local);
    const bool generated = file_name_.empty();
    const std::string name = make_file_name(generated ? detail::base_of_day(day, local) : file_name_, channel_);
    path_ = directory_ / name;

    // Without a file the channel writes nothing of its own; records of its
    // name still reach the files of other channels of that name.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) file_ = std::make_shared<detail::log_file>(fd, path_, generated ? channel_ : std::string(), day);
    group_ = detail::join_group(channel_);
    group_->add(file_);
}

log_channel_impl::~log_channel_impl()
{
    group_->remove(file_);
    group_.reset();
    detail::forget_group_if_unused(channel_);
}

bool log_channel_impl::writes() const noexcept { return group_->writes(); }

boost::filesystem::path log_channel_impl::path() const { return file_ ? file_->path() : path_; }

void log_channel_impl::write_line(std::string_view line, std::int32_t day) const
{
    // A channel alone under its name writes its own file, which lives as
    // long as the channel, without the group's lock that every thread would
    // take. A channel of the same name made meanwhile gets the next record.
    if (file_ && group_->file_count() == 1) {
        detail::write_or_collect(file_, line, day);
        return;
    }
    group_->write(line, day);
}

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previous_actions[std::size(crash_signals)];

void write_batch_on_crash(int signal_number, siginfo_t* info, void*)
{
    if (auto* batch = detail::thread_batch) {
        for (std::size_t i = 0; i < batch->used; ++i) {
            const auto& e = batch->entries[i];
            if (e.file) e.file->append(e.text);
        }
        batch->used = 0;
    }
    // The earlier handler (or the default action) takes over: a fault
    // repeats when the faulting instruction runs again; a signal that was
    // sent is raised anew.
    for (std::size_t i = 0; i < std::size(crash_signals); ++i)
        if (crash_signals[i] == signal_number) ::sigaction(signal_number, &previous_actions[i], nullptr);
    if (info == nullptr || info->si_code <= 0 || signal_number == SIGABRT) ::raise(signal_number);
}

}  // namespace

log_batch::log_batch() noexcept
{
    if (!detail::thread_batch) {
        // Without, the records are written one by one.
        if (!detail::keep_thread_state()) return;
        detail::thread_batch = new (std::nothrow) detail::batch_state;
        if (!detail::thread_batch) return;
    }
    ++detail::thread_batch->depth;
}

log_batch::~log_batch()
{
    auto* batch = detail::thread_batch;
    if (!batch || batch->depth == 0) return;
    if (--batch->depth == 0) batch->flush();
}

void log_batch::write_on_crash()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
            struct sigaction action {};
            action.sa_sigaction = write_batch_on_crash;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            ::sigaction(crash_signals[i], &action, &previous_actions[i]);
        }
    });
}

std::string log_channel_impl::make_file_name(const std::string& base, const std::string& channel)
{
    if (base.find('.') != std::string::npos)
        return base;
    std::string name;
    name.reserve(base.size() + channel.size() + 5);
    name.append(base).append("_").append(channel).append(".log");
    return name;
}

std::string log_channel_impl::make_base_name(std::uint32_t pid, const std::tm& t)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d_%u", t.tm_year + 1900, t.tm_mon + 1,
                                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(pid));
    return std::string(text, static_cast<std::size_t>(n));
}

std::shared_ptr<log_channel> log_channel::create(const boost::filesystem::path& directory,
                                                   const std::string& channel)
{
    return std::make_shared<log_channel>(directory, std::string(), channel);
}

std::shared_ptr<log_channel> log_channel::create(const boost::filesystem::path& directory,
                                                   const std::string& file_name, const std::string& channel)
{
    return std::make_shared<log_channel>(directory, file_name, channel);
}

log_channel::log_channel(const boost::filesystem::path& directory, const std::string& file_name,
                         const std::string& channel)
    : impl_(std::make_shared<log_channel_impl>(channel, directory, file_name))
{
}

log_channel::~log_channel() = default;

void log_channel::write(log_level level, std::string_view message)
{
    CUTL_LOG(*this, level) << message;
}

}  // namespace cutl
