/*
 * Connects Exiv2 to the program in two ways: process-wide set-up of its log handler and XMP lock,
 * and a read-only Exiv2 IO object over a seekable stream. Log messages go to the channel of the
 * scope active on the calling thread, or else to a shared fallback. The IO object keeps its own
 * position and size and moves the stream lazily, just before a read. It has to be opened before
 * reading, seeking or mapping, and each open starts from a clean state.
 */
#include <imaging/exiv2_stream_io.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>

#include <exiv2/error.hpp>
#include <exiv2/xmp_exiv2.hpp>

#include <imaging/imaging_factory.hpp>

namespace media {

// --- process-wide set-up --------------------------------------------------------

namespace {

std::mutex& setup_mutex()
{
    // A function-local static is built on first use, so the mutex is ready even when another
    // static object's constructor gets here first.
    static std::mutex m;
    return m;
}

// Exiv2 itself takes it only when it registers a namespace, which happens
// inside a packet parse that already holds it (exiv2_xmp_lock): recursive.
std::recursive_mutex& xmp_mutex()
{
    static std::recursive_mutex m;
    return m;
}

void xmp_lock(void* data, bool lock)
{
    auto* m = static_cast<std::recursive_mutex*>(data);
    if (lock) {
        m->lock();
    } else {
        m->unlock();
    }
}

std::shared_ptr<cutl::log_channel> fallback;  // guarded by setup_mutex
// The flag is kept apart from the pointer because a scope may be active with a null channel, which
// silences Exiv2 on this thread. The pointer is not owned, so the channel has to outlive its
// scope.
thread_local cutl::log_channel* scoped_channel = nullptr;
thread_local bool scope_active = false;

void write_message(cutl::log_channel* channel, int level, const char* text)
{
    if (!channel || !text) return;
    std::string_view s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    if (s.empty()) return;
    // Levels below a warning, debug included, are all logged as info.
    const cutl::log_level severity = level >= Exiv2::LogMsg::error  ? cutl::log_level::error
                                     : level >= Exiv2::LogMsg::warn ? cutl::log_level::warning
                                                                    : cutl::log_level::info;
    try {
        CUTL_LOG(channel, severity) << "exiv2: " << s;
    } catch (...) {
        // A message that cannot be logged is dropped; Exiv2 must not see it.
    }
}

void log_handler(int level, const char* text)
{
    if (scope_active) {
        write_message(scoped_channel, level, text);
        return;
    }
    // The shared pointer is copied under the lock and used after it: the channel stays alive even
    // if exiv2_shutdown drops the fallback meanwhile, and no logging runs while setup_mutex is
    // held.
    std::shared_ptr<cutl::log_channel> channel;
    {
        std::lock_guard<std::mutex> lock(setup_mutex());
        channel = fallback;
    }
    if (!channel) {
        if (const auto env = environment::instance()) channel = env->owner;
    }
    write_message(channel.get(), level, text);
}

}  // namespace

void exiv2_initialize(std::shared_ptr<cutl::log_channel> owner)
{
    std::lock_guard<std::mutex> lock(setup_mutex());
    // A call without an owner keeps the present fallback, so the readers' plain calls do not undo
    // an earlier choice of channel.
    if (owner) fallback = std::move(owner);
    if (Exiv2::LogMsg::handler() != &log_handler) Exiv2::LogMsg::setHandler(&log_handler);
    // Initialises the toolkit only when nobody has (again, after a
    // terminate); Exiv2 keeps the lock of the first initialisation, so this
    // runs before a reader's first use of Exiv2.
    (void)Exiv2::XmpParser::initialize(&xmp_lock, &xmp_mutex());
}

std::unique_lock<std::recursive_mutex> exiv2_xmp_lock() { return std::unique_lock<std::recursive_mutex>(xmp_mutex()); }

// Once this has run, exiv2_initialize is needed again before further XMP work. The log handler
// stays installed; messages outside a scope then go to the environment's owner, if there is one.
void exiv2_shutdown()
{
    std::lock_guard<std::mutex> lock(setup_mutex());
    Exiv2::XmpParser::terminate();
    fallback.reset();
}

// Saves the thread's previous channel and flag so that scopes can nest. They have to end in
// reverse order, on the thread that made them, or the wrong channel is restored.
exiv2_log_scope::exiv2_log_scope(cutl::log_channel* channel) noexcept
    : previous_(scoped_channel), previous_active_(scope_active)
{
    scoped_channel = channel;
    scope_active = true;
}

exiv2_log_scope::~exiv2_log_scope()
{
    scoped_channel = previous_;
    scope_active = previous_active_;
}

// --- stream adapter -------------------------------------------------------------

namespace {

constexpr std::uint64_t long_max = static_cast<std::uint64_t>(std::numeric_limits<long>::max());

}  // namespace

exiv2_stream_io::exiv2_stream_io(cutl::io::random_stream* stream, std::string name)
    : stream_(stream), name_(std::move(name))
{
}

exiv2_stream_io::~exiv2_stream_io() = default;

// Takes the size once and works with it until the next open. Any block handed out by mmap is
// dropped here, so pointers to it must not be kept across a reopen.
int exiv2_stream_io::open()
{
    open_ = false;
    error_ = false;
    eof_ = false;
    position_ = 0;
    stream_at_position_ = false;
    borrowed_ = nullptr;
    mapped_.release();
    if (!stream_) {
        error_ = true;
        return 1;
    }
    std::uint64_t size = 0;
    // Exiv2 passes offsets and counts as long; with a 32-bit long, a source over 2147483647 bytes
    // is refused here, so the later casts cannot overflow.
    if (stream_->size(size).failed() || size > long_max) {
        error_ = true;
        return 1;
    }
    size_ = size;
    open_ = true;
    return 0;
}

int exiv2_stream_io::close()
{
    open_ = false;
    eof_ = false;
    borrowed_ = nullptr;
    mapped_.release();
    return 0;
}

// Writing is refused by reporting nothing written. tmp_stream_io overrides transfer, the call
// through which Exiv2 hands over a finished image.
long exiv2_stream_io::write(const Exiv2::byte*, long) { return 0; }
long exiv2_stream_io::write(Exiv2::BasicIo&) { return 0; }
int exiv2_stream_io::putb(Exiv2::byte) { return EOF; }

void exiv2_stream_io::transfer(Exiv2::BasicIo&)
{
    throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "exiv2_stream_io::transfer");
}

// The one place where bytes are read. With size 100 and position 90, a request for 20 reads 10,
// moves the position to 100 and sets eof. The stream is moved only if its own position may differ
// from position_.
std::uint64_t exiv2_stream_io::read_at_position(void* target, std::uint64_t length)
{
    if (!open_ || length == 0) return 0;
    if (position_ >= size_) {
        eof_ = true;
        return 0;
    }
    const std::uint64_t wanted = std::min(length, size_ - position_);
    if (!stream_at_position_) {
        if (stream_->seek(position_).failed()) {
            error_ = true;
            return 0;
        }
        stream_at_position_ = true;
    }
    std::uint64_t total = 0;
    auto* out = static_cast<unsigned char*>(target);
    while (total < wanted) {
        std::uint64_t done = 0;
        if (stream_->read(out + total, wanted - total, done).failed()) {
            error_ = true;
            // After a failed read the stream may stand anywhere, so the next read has to seek
            // first.
            stream_at_position_ = false;
            break;
        }
        if (done == 0) break;
        total += done;
    }
    position_ += total;
    // Fewer bytes than the size promised: the source shrank or failed.
    if (total < length) eof_ = true;
    return total;
}

Exiv2::DataBuf exiv2_stream_io::read(long rcount)
{
    if (rcount <= 0 || !open_) return Exiv2::DataBuf();
    // Counts come from the file; the buffer never exceeds what is left.
    const std::uint64_t left = position_ < size_ ? size_ - position_ : 0;
    const std::uint64_t n = std::min(static_cast<std::uint64_t>(rcount), left);
    if (n == 0) {
        eof_ = true;
        return Exiv2::DataBuf();
    }
    Exiv2::DataBuf buf(static_cast<long>(n));
    const std::uint64_t got = read_at_position(buf.pData_, n);
    if (n < static_cast<std::uint64_t>(rcount)) eof_ = true;
    // The buffer was sized for n bytes; a short read lowers the reported size so that unread bytes
    // are not taken for data.
    buf.size_ = static_cast<long>(got);
    return buf;
}

long exiv2_stream_io::read(Exiv2::byte* buf, long rcount)
{
    if (rcount <= 0 || !buf) return 0;
    return static_cast<long>(read_at_position(buf, static_cast<std::uint64_t>(rcount)));
}

int exiv2_stream_io::getb()
{
    unsigned char b = 0;
    // A byte comes back as 0 to 255, so 0xFF stays distinct from EOF, which is negative.
    if (read_at_position(&b, 1) != 1) return EOF;
    return b;
}

// Position size_ itself is allowed: with size 100, an offset of -10 from the end gives 90 and 0
// gives 100, while 1 fails. A failed seek leaves the position alone.
int exiv2_stream_io::seek(long offset, Position pos)
{
    if (!open_) return 1;
    std::int64_t base = 0;
    switch (pos) {
    case beg: base = 0; break;
    case cur: base = static_cast<std::int64_t>(position_); break;
    case end: base = static_cast<std::int64_t>(size_); break;
    default: return 1;
    }
    // Both operands are far below the 64-bit limits: the size fits a long.
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    if (target < 0) return 1;
    if (static_cast<std::uint64_t>(target) > size_) {
        eof_ = true;
        return 1;
    }
    // The stream itself is not touched yet, so several seeks in a row cost one real seek at most.
    if (static_cast<std::uint64_t>(target) != position_) stream_at_position_ = false;
    position_ = static_cast<std::uint64_t>(target);
    eof_ = false;
    return 0;
}

Exiv2::byte* exiv2_stream_io::mmap(bool isWriteable)
{
    if (isWriteable) throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "exiv2_stream_io::mmap");
    if (!open_) throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
    // Repeated calls return the same block until munmap, close or open lets it go.
    if (borrowed_) return borrowed_;
    if (mapped_.data && mapped_.size == size_) return mapped_.data;
    // A memory stream lends its block; Exiv2 only reads it.
    cutl::io::stream_caps caps;
    const void* data = nullptr;
    std::uint64_t data_size = 0;
    if (stream_->get_caps(caps).ok() && caps.has_data && stream_->get_data(&data, data_size).ok() && data &&
        data_size == size_) {
        // The cast serves Exiv2's signature. The block still belongs to the stream and is not
        // freed here; the size limit below applies to copies alone.
        borrowed_ = static_cast<Exiv2::byte*>(const_cast<void*>(data));
        return borrowed_;
    }
    if (size_ > max_mapped_size) throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
    // Exiv2 reads the block in place; an empty source still gets a valid pointer.
    mapped_.allocate(size_ == 0 ? 1 : size_);
    // Stays 0 until the block is completely read, so that a partial copy does not pass the reuse
    // check above.
    mapped_.size = 0;
    // Mapping must not move the position Exiv2 sees. It is put back afterwards, and the flag makes
    // the next read seek there.
    const std::uint64_t saved = position_;
    position_ = 0;
    stream_at_position_ = false;
    const std::uint64_t got = read_at_position(mapped_.data, size_);
    position_ = saved;
    stream_at_position_ = false;
    eof_ = false;
    if (got != size_) {
        mapped_.release();
        error_ = true;
        throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
    }
    mapped_.size = size_;
    return mapped_.data;
}

int exiv2_stream_io::munmap()
{
    borrowed_ = nullptr;
    mapped_.release();
    return 0;
}

long exiv2_stream_io::tell() const { return open_ ? static_cast<long>(position_) : -1; }

size_t exiv2_stream_io::size() const
{
    // An open object answers with the size taken by open; a closed one asks the stream, and a
    // failure gives the largest size_t value.
    if (open_) return static_cast<size_t>(size_);
    std::uint64_t s = 0;
    if (!stream_ || stream_->size(s).failed()) return static_cast<size_t>(-1);
    return static_cast<size_t>(s);
}

bool exiv2_stream_io::isopen() const { return open_; }
int exiv2_stream_io::error() const { return error_ ? 1 : 0; }
bool exiv2_stream_io::eof() const { return eof_; }
std::string exiv2_stream_io::path() const { return name_; }

}  // namespace media
