/*
 * Walks the directories of a TIFF stream or the segments of a JPEG stream and reports what it
 * finds to an observer. The two entry functions mark the reader as running, call on_begin(), open
 * the buffered block source and start walk(); a guard clears that state on every way out. A walk
 * that runs to its finish calls on_end(), and a broken one on_error(). An observer stops a walk
 * through its context, which clears the reader's observer_; the walk then returns success without
 * on_end(). Contexts read through the same block source as the walk.
 */
#include <imaging/stream_readers.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

#include "byte_order.hpp"

namespace media {

namespace {

// Bytes buffered at a time; a shorter stream gets a block of its own size.
constexpr std::uint64_t block_length = 65536;
// Stream positions at or above this are refused (as the walkers' offsets are 32-bit).
constexpr std::uint64_t max_position = 0x80000000u;

// Clears the reader's running state however a walk ends.
template <class F>
class on_exit {
public:
    explicit on_exit(F f) : f_(std::move(f)) {}
    // A copy would run the cleanup twice.
    on_exit(const on_exit&) = delete;
    on_exit& operator=(const on_exit&) = delete;
    // Runs during unwinding too, so the function must not throw: an exception leaving a destructor
    // ends the process.
    ~on_exit() { f_(); }

private:
    F f_;
};

// The value of these tags is the offset of another directory, not data.
bool is_pointer_tag(std::uint32_t tag) noexcept
{
    return tag == tiff_tag::exif_ifd || tag == tiff_tag::gps_ifd || tag == tiff_tag::interop_ifd;
}

// For the types left out, such as ASCII or rationals, the value word may hold text or the place of
// the data, so it must not be followed as a directory offset.
bool is_integer_type(std::uint32_t type) noexcept
{
    switch (type) {
    case tiff_type::byte:
    case tiff_type::short_:
    case tiff_type::long_:
    case tiff_type::sbyte:
    case tiff_type::sshort:
    case tiff_type::slong: return true;
    default: return false;
    }
}

// The range C0 to CF holds the start-of-frame markers, except C4 (Huffman tables), C8 (reserved)
// and CC (arithmetic conditioning).
bool is_frame_marker(std::uint8_t m) noexcept
{
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

using detail::load16;
using detail::load32;

}  // namespace

// --- block source -------------------------------------------------------------

namespace detail {

// Any earlier stream is dropped first and stream_ is set only after every step has succeeded, so a
// failed open leaves the source closed and later reads report an error.
cutl::status_code block_source::open(cutl::io::random_stream* stream)
{
    close();
    if (!stream) return cutl::status_failure;
    std::uint64_t size = 0;
    if (stream->size(size).failed()) return cutl::status_failure;
    if (size < min_header_stream_size || size > max_header_stream_size) return cutl::status_failure;
    if (stream->seek(std::uint64_t{0}).failed()) return cutl::status_failure;
    block_.allocate(std::min(size, block_length));
    stream_ = stream;
    size_ = size;
    return cutl::status_success;
}

// Only forgets the stream, which belongs to the caller.
void block_source::close() noexcept
{
    stream_ = nullptr;
    size_ = 0;
    block_.size = 0;
    block_pos_ = 0;
    read_pos_ = 0;
}

cutl::status_code block_source::seek(std::uint64_t position)
{
    if (!stream_) return cutl::status_failure;
    // A target inside the block, or exactly at its end, only moves the read position. With 65536
    // bytes buffered from 0, a seek to 65536 stays here and the next read refills from that point.
    if (position >= block_pos_ && position - block_pos_ <= block_.size) {
        read_pos_ = position - block_pos_;
        return cutl::status_success;
    }
    if (position >= max_position) return cutl::status_failure;
    // Positions past the end need no stream call: the next read finds the end.
    block_pos_ = position;
    // An empty block at the new position makes refill() start there, since it continues at
    // block_pos_ plus the block size.
    block_.size = 0;
    read_pos_ = 0;
    return cutl::status_success;
}

// Loads the block that follows the current one. The position advances before anything can fail, so
// after an end or an error nothing stale is left in the buffer.
block_source::result block_source::refill()
{
    const std::uint64_t next = block_pos_ + block_.size;
    block_pos_ = next;
    block_.size = 0;
    read_pos_ = 0;
    if (!stream_) return result::error;
    if (next >= size_) return result::end;
    // Positioning every time keeps the block right even after read_at moved the stream.
    if (stream_->seek(next).failed()) return result::error;
    // Never asks for more than the rest of the stream, which also keeps the request within the
    // allocated block.
    const std::uint64_t want = std::min(block_length, size_ - next);
    std::uint64_t done = 0;
    if (stream_->read(block_.data, want, done).failed()) return result::error;
    // A short read is accepted: the next refill carries on right after the bytes that came. No
    // bytes at all count as the end, or the loop in read() would never finish.
    block_.size = std::min(done, want);
    return block_.size == 0 ? result::end : result::ok;
}

block_source::result block_source::read_byte(std::uint8_t& value)
{
    value = 0;
    if (read_pos_ >= block_.size) {
        const result r = refill();
        if (r != result::ok) return r;
    }
    value = block_.data[read_pos_++];
    return result::ok;
}

// Copies across block borders: a 12-byte read with 5 bytes left takes 5, refills, then takes 7.
// Only ok means that all bytes arrived; otherwise done tells how many did, and the position stays
// behind them.
block_source::result block_source::read(void* target, std::uint64_t length, std::uint64_t& done)
{
    done = 0;
    auto* out = static_cast<unsigned char*>(target);
    while (done < length) {
        if (read_pos_ >= block_.size) {
            const result r = refill();
            if (r != result::ok) return r;
        }
        const std::uint64_t n = std::min(length - done, block_.size - read_pos_);
        std::memcpy(out + done, block_.data + read_pos_, static_cast<std::size_t>(n));
        read_pos_ += n;
        done += n;
    }
    return result::ok;
}

// Reads any range without moving the sequential read position, so observers can fetch distant data
// in the middle of a walk. On failure the size of out is 0.
cutl::status_code block_source::read_at(std::uint64_t offset, std::uint64_t length, cutl::memory_buffer& out)
{
    out.size = 0;
    // Compared by subtraction, because offset + length could wrap around for huge offsets.
    if (!stream_ || length > size_ || offset > size_ - length) return cutl::status_failure;
    if (length == 0) return cutl::status_success;
    out.allocate(length);
    // A range that lies wholly in the block is copied from memory; one that is only partly there
    // is read from the stream in full.
    if (offset >= block_pos_ && offset - block_pos_ <= block_.size && length <= block_.size - (offset - block_pos_)) {
        std::memcpy(out.data, block_.data + (offset - block_pos_), static_cast<std::size_t>(length));
        out.size = length;
        return cutl::status_success;
    }
    // This moves the stream but not the block, which refill() allows for by seeking each time.
    if (offset >= max_position || stream_->seek(offset).failed()) return cutl::status_failure;
    std::uint64_t done = 0;
    if (stream_->read(out.data, length, done).failed() || done != length) return cutl::status_failure;
    out.size = length;
    return cutl::status_success;
}

}  // namespace detail

// --- TIFF ---------------------------------------------------------------------

bool tiff_stream_context::little_endian() const noexcept { return reader_->little_endian_; }
std::uint64_t tiff_stream_context::stream_size() const noexcept { return reader_->source_.size(); }

// The byte order is the one read_header() found for the current stream.
std::uint16_t tiff_stream_context::get16(const unsigned char* p) const noexcept
{
    return load16(p, reader_->little_endian_);
}

std::uint32_t tiff_stream_context::get32(const unsigned char* p) const noexcept
{
    return load32(p, reader_->little_endian_);
}

// Delivers the text of an ASCII entry. Up to 4 bytes are stored in the entry itself; longer text
// lies at the offset given by the value. Other types and counts of 65536 or more are refused.
cutl::status_code tiff_stream_context::read_value(const tiff_entry& entry, cutl::memory_buffer& out)
{
    out.size = 0;
    if (entry.type != tiff_type::ascii || entry.count >= 65536) return cutl::status_failure;
    if (entry.count <= 4) {
        // For an ASCII entry the value word holds the bytes themselves.
        unsigned char raw[4];
        const std::uint32_t v = entry.value;
        // The value was decoded as a number, so its bytes are put back in file order. The text ABC
        // with its zero reads as 0x41424300 in a big-endian file and as 0x00434241 in a
        // little-endian one; both give 'A' first.
        if (reader_->little_endian_) {
            raw[0] = static_cast<unsigned char>(v);
            raw[1] = static_cast<unsigned char>(v >> 8);
            raw[2] = static_cast<unsigned char>(v >> 16);
            raw[3] = static_cast<unsigned char>(v >> 24);
        } else {
            raw[0] = static_cast<unsigned char>(v >> 24);
            raw[1] = static_cast<unsigned char>(v >> 16);
            raw[2] = static_cast<unsigned char>(v >> 8);
            raw[3] = static_cast<unsigned char>(v);
        }
        out.append(raw, 4);
    } else if (reader_->source_.read_at(entry.value, entry.count, out).failed()) {
        return cutl::status_failure;
    }
    // Text in a file need not carry its own terminator.
    out.zero_terminate(4);
    return cutl::status_success;
}

cutl::status_code tiff_stream_context::read_at(std::uint64_t offset, std::uint64_t length, cutl::memory_buffer& out)
{
    return reader_->source_.read_at(offset, length, out);
}

// Takes effect when the callback returns and the walk next checks. The comparison keeps a context
// from stopping a walk that runs for a different observer.
void tiff_stream_context::stop() noexcept
{
    if (reader_->observer_ == observer_) reader_->observer_ = nullptr;
}

bool tiff_stream_context::stopped() const noexcept { return reader_->observer_ != observer_; }

cutl::status_code read_tiff_stream(tiff_stream_reader& reader, cutl::io::random_stream* stream,
                                   tiff_stream_observer* observer)
{
    // A callback that starts the same reader again is refused here, before the guard exists, so
    // the outer walk keeps its state.
    if (reader.running_ || !stream || !observer) return cutl::status_failure;
    reader.running_ = true;
    reader.observer_ = observer;
    // Set up before the first call that can throw, so the reader can be used again after any
    // failure.
    on_exit done([&reader] {
        reader.source_.close();
        reader.observer_ = nullptr;
        reader.queue_.clear();
        reader.walked_.clear();
        reader.running_ = false;
    });
    reader.queue_.clear();
    reader.walked_.clear();
    reader.little_endian_ = true;
    try {
        // Comes before the stream is opened, so even an unreadable stream gives on_begin()
        // followed by on_error().
        observer->on_begin();
        if (reader.source_.open(stream).failed()) {
            observer->on_error();
            return cutl::status_failure;
        }
        return reader.walk();
    } catch (const std::exception&) {
        // Allocation failures and observer faults end the walk like a broken file.
        try {
            // An observer that throws from its error callback as well must not turn the failure
            // status into an exception.
            observer->on_error();
        } catch (...) {
        }
        return cutl::status_failure;
    }
}

cutl::status_code tiff_stream_reader::walk()
{
    // Kept in a local, since a stop sets observer_ to null.
    tiff_stream_observer* const observer = observer_;
    if (read_header().failed()) {
        observer->on_error();
        return cutl::status_failure;
    }
    std::uint32_t first = 0;
    if (!read32(first)) {
        observer->on_error();
        return cutl::status_failure;
    }
    // The main chain goes first, with pointer tag 0. The directories its tags point to were queued
    // on the way and follow in the order found; they may queue more.
    if (walk_chain(first, 0).failed()) return cutl::status_failure;
    while (!queue_.empty() && !stopped()) {
        // Copied out, because pop_front() destroys the element.
        const auto [offset, pointer_tag] = queue_.front();
        queue_.pop_front();
        if (walk_chain(offset, pointer_tag).failed()) return cutl::status_failure;
    }
    if (!stopped()) observer->on_end();
    return cutl::status_success;
}

// Accepts II or MM followed by the number 42 in that byte order. BigTIFF, which uses 43, is
// refused.
cutl::status_code tiff_stream_reader::read_header()
{
    unsigned char head[4];
    std::uint64_t done = 0;
    if (source_.read(head, 4, done) != detail::block_source::result::ok) return cutl::status_failure;
    if (head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0x00) {
        little_endian_ = true;
    } else if (head[0] == 'M' && head[1] == 'M' && head[2] == 0x00 && head[3] == 0x2A) {
        little_endian_ = false;
    } else {
        return cutl::status_failure;
    }
    return cutl::status_success;
}

bool tiff_stream_reader::read16(std::uint16_t& value)
{
    unsigned char b[2];
    std::uint64_t done = 0;
    value = 0;
    if (source_.read(b, 2, done) != detail::block_source::result::ok) return false;
    value = load16(b, little_endian_);
    return true;
}

bool tiff_stream_reader::read32(std::uint32_t& value)
{
    unsigned char b[4];
    std::uint64_t done = 0;
    value = 0;
    if (source_.read(b, 4, done) != detail::block_source::result::ok) return false;
    value = load32(b, little_endian_);
    return true;
}

// Records the offset and returns true only on the first visit while the directory limit is not
// reached. This is what ends a chain that links back to itself.
bool tiff_stream_reader::visit(std::uint32_t offset)
{
    if (walked_.size() >= max_directories) return false;
    return walked_.insert(offset).second;
}

cutl::status_code tiff_stream_reader::walk_chain(std::uint32_t offset, std::uint32_t pointer_tag)
{
    // Nothing to do is not an error: the offset may be 0, or the directory may have been walked
    // since it was queued.
    if (stopped() || offset == 0 || !visit(offset)) return cutl::status_success;
    tiff_stream_observer* const observer = observer_;
    std::uint64_t at = offset;
    // Numbers the directories within this chain, so each chain from a pointer tag starts again at
    // 0.
    for (std::uint32_t ifd = 0;; ++ifd) {
        std::uint16_t count = 0;
        // The file header fills the first 8 bytes, so no directory can start there.
        if (at < 8 || at >= source_.size() || source_.seek(at).failed() || !read16(count)) {
            observer->on_error();
            return cutl::status_failure;
        }
        // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next. With 10
        // entries at offset 8 the link is at 8 + 2 + 120 = 130. Checking it before the entries are
        // reported means that a directory cut short reports none.
        const std::uint64_t next_at = at + 2 + 12 * std::uint64_t{count};
        if (next_at >= source_.size()) {
            observer->on_error();
            return cutl::status_failure;
        }
        if (report_entries(ifd, count, pointer_tag).failed()) {
            observer->on_error();
            return cutl::status_failure;
        }
        // A stopped walk must not read on or follow the link.
        if (stopped()) return cutl::status_success;
        std::uint32_t next = 0;
        if (source_.seek(next_at).failed() || !read32(next)) {
            observer->on_error();
            return cutl::status_failure;
        }
        // A link back to a directory already walked ends the chain.
        if (next == 0 || !visit(next)) return cutl::status_success;
        at = next;
    }
}

// Decodes each 12-byte entry (tag, type, count, value) and passes it to the observer. The source
// must stand on the first entry and observer_ must be set, which walk_chain() sees to.
cutl::status_code tiff_stream_reader::report_entries(std::uint32_t ifd, std::uint32_t count, std::uint32_t pointer_tag)
{
    tiff_stream_context context(*this, *observer_);
    for (std::uint32_t k = 0; k < count; ++k) {
        unsigned char raw[12];
        std::uint64_t done = 0;
        if (source_.read(raw, 12, done) != detail::block_source::result::ok) return cutl::status_failure;
        tiff_entry entry;
        entry.ifd = ifd;
        entry.entries = count;
        entry.pointer_tag = pointer_tag;
        entry.tag = context.get16(raw);
        entry.type = context.get16(raw + 2);
        entry.count = context.get32(raw + 4);
        const unsigned char* v = raw + 8;
        // Small values sit at the start of the 4-byte word in either byte order. A big-endian
        // 16-bit 6 is stored as 00 06 00 00; read as 32 bits it would be 393216.
        switch (entry.type) {
        case tiff_type::byte:
        case tiff_type::sbyte: entry.value = v[0]; break;
        case tiff_type::short_: entry.value = context.get16(v); break;
        case tiff_type::sshort:
            // The sign is extended to 32 bits: 0xFFFE, or -2, becomes 0xFFFFFFFE.
            entry.value = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(context.get16(v))));
            break;
        default: entry.value = context.get32(v); break;
        }
        // Counting queued and walked directories together bounds the queue, however many pointer
        // tags a file holds. An offset queued twice is sorted out later by visit().
        if (is_pointer_tag(entry.tag) && is_integer_type(entry.type) && entry.value != 0 &&
            !walked_.contains(entry.value) && queue_.size() + walked_.size() < max_directories) {
            queue_.emplace_back(entry.value, entry.tag);
        }
        // The previous callback may have stopped the walk, which leaves observer_ null, so this
        // check must come before the call.
        if (stopped()) return cutl::status_success;
        observer_->on_tag(context, entry);
    }
    return cutl::status_success;
}

// --- JPEG ---------------------------------------------------------------------

std::uint8_t jpeg_stream_context::marker() const noexcept { return reader_->marker_; }
std::uint64_t jpeg_stream_context::segment_length() const noexcept { return reader_->payload_length_; }
std::uint64_t jpeg_stream_context::segment_position() const noexcept { return reader_->payload_position_; }

// The end of the stream is a success with got false; only a failing stream gives a failure.
cutl::status_code jpeg_stream_context::read_byte(std::uint8_t& value, bool& got)
{
    got = false;
    switch (reader_->source_.read_byte(value)) {
    case detail::block_source::result::ok: got = true; return cutl::status_success;
    case detail::block_source::result::end: return cutl::status_success;
    default: return cutl::status_failure;
    }
}

// JPEG stores numbers with the high byte first, so no byte order is consulted. Unlike in
// read_byte(), running out of data is a failure.
cutl::status_code jpeg_stream_context::read_word(std::uint16_t& value)
{
    value = 0;
    unsigned char b[2];
    std::uint64_t done = 0;
    if (reader_->source_.read(b, 2, done) != detail::block_source::result::ok) return cutl::status_failure;
    value = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    return cutl::status_success;
}

// Fetches the whole payload, signature included, without moving the read position. It fails when
// the segment claims more bytes than the stream has.
cutl::status_code jpeg_stream_context::read_segment(cutl::memory_buffer& out)
{
    return reader_->source_.read_at(reader_->payload_position_, reader_->payload_length_, out);
}

cutl::status_code jpeg_stream_context::read_at(std::uint64_t offset, std::uint64_t length, cutl::memory_buffer& out)
{
    return reader_->source_.read_at(offset, length, out);
}

void jpeg_stream_context::stop() noexcept
{
    if (reader_->observer_ == observer_) reader_->observer_ = nullptr;
}

bool jpeg_stream_context::stopped() const noexcept { return reader_->observer_ != observer_; }

cutl::status_code read_jpeg_stream(jpeg_stream_reader& reader, cutl::io::random_stream* stream,
                                   jpeg_stream_observer* observer)
{
    // As for TIFF, a nested start from a callback is refused before the guard could clear the
    // running walk.
    if (reader.running_ || !stream || !observer) return cutl::status_failure;
    reader.running_ = true;
    reader.observer_ = observer;
    on_exit done([&reader] {
        reader.source_.close();
        reader.observer_ = nullptr;
        reader.pending_ = false;
        reader.running_ = false;
    });
    reader.pending_ = false;
    reader.marker_ = 0;
    reader.payload_length_ = 0;
    reader.payload_position_ = 0;
    try {
        // Room for the longest signature that report() compares, which is 29 bytes.
        reader.segment_.allocate(80);
        observer->on_begin();
        if (reader.source_.open(stream).failed()) {
            observer->on_error();
            return cutl::status_failure;
        }
        return reader.walk();
    } catch (const std::exception&) {
        try {
            observer->on_error();
        } catch (...) {
        }
        return cutl::status_failure;
    }
}

// Requires the start-of-image marker FF D8, then goes from marker to marker. Segments with a
// length are reported and then skipped by that length, and the walk goes on until the stream ends.
cutl::status_code jpeg_stream_reader::walk()
{
    jpeg_stream_observer* const observer = observer_;
    unsigned char soi[2];
    std::uint64_t done = 0;
    if (source_.read(soi, 2, done) != detail::block_source::result::ok || soi[0] != 0xFF || soi[1] != 0xD8) {
        observer->on_error();
        return cutl::status_failure;
    }
    for (;;) {
        // The skip is put off to the next turn and counted from the payload start, so it does not
        // matter how much of the segment report() or a callback has read.
        if (pending_) {
            pending_ = false;
            if (source_.seek(payload_position_ + payload_length_).failed()) {
                // Past what a stream may hold: nothing more to read.
                observer->on_end();
                return cutl::status_success;
            }
        }
        std::uint8_t m = 0;
        const scan s = next_marker(m);
        if (s == scan::end) {
            observer->on_end();
            return cutl::status_success;
        }
        if (s == scan::error) {
            observer->on_error();
            return cutl::status_failure;
        }
        // Stand-alone markers; an end of image does not end the walk.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) continue;
        unsigned char len[2];
        if (source_.read(len, 2, done) != detail::block_source::result::ok) {
            observer->on_error();
            return cutl::status_failure;
        }
        // The length counts its own two bytes: 00 10 means 16, which leaves a payload of 14.
        const std::uint64_t length = static_cast<std::uint64_t>((len[0] << 8) | len[1]);
        // Too small to cover its own field, so there is no payload to skip and the search for a
        // marker resumes right here.
        if (length < 2) continue;
        pending_ = true;
        marker_ = m;
        payload_length_ = length - 2;
        // The source now stands just behind the length field, on the first payload byte.
        payload_position_ = source_.position();
        report(m);
        if (stopped()) return cutl::status_success;
    }
}

// Skips to the next FF, then over any run of FF fill bytes, and takes the byte after it. In 12 FF
// 00 FF FF E1 the first FF is passed over as data and the result is E1. This also carries the walk
// through compressed image data, which has no length.
jpeg_stream_reader::scan jpeg_stream_reader::next_marker(std::uint8_t& marker)
{
    using result = detail::block_source::result;
    auto to_scan = [](result r) { return r == result::end ? scan::end : scan::error; };
    for (;;) {
        std::uint8_t b = 0;
        result r = source_.read_byte(b);
        while (r == result::ok && b != 0xFF) r = source_.read_byte(b);
        if (r != result::ok) return to_scan(r);
        while (r == result::ok && b == 0xFF) r = source_.read_byte(b);
        if (r != result::ok) return to_scan(r);
        if (b == 0x00) continue;  // a stuffed data byte, not a marker
        marker = b;
        return scan::marker;
    }
}

// Reads n bytes into segment_, behind the ones already there when append is set. After a short
// read the size covers only what arrived, and the result is false.
bool jpeg_stream_reader::read_signature(std::uint64_t n, bool append)
{
    const std::uint64_t at = append ? segment_.size : 0;
    segment_.reserve(at + n);
    segment_.size = at;
    std::uint64_t done = 0;
    const auto r = source_.read(segment_.data + at, n, done);
    segment_.size = at + done;
    return r == detail::block_source::result::ok && done == n;
}

// Identifies a segment by its marker and leading bytes and calls the matching callback. During a
// callback the source stands right after the compared signature, or at the payload start for a
// frame, so read_byte() and read_word() continue from there. A segment that is unknown or cut
// short is passed over without an error.
void jpeg_stream_reader::report(std::uint8_t m)
{
    static constexpr unsigned char jfif[5] = {'J', 'F', 'I', 'F', 0};
    static constexpr unsigned char jfxx[5] = {'J', 'F', 'X', 'X', 0};
    static constexpr unsigned char exif[4] = {'E', 'x', 'i', 'f'};
    static constexpr char xmp_signature[] = "http://ns.adobe.com/xap/1.0/";  // 28 characters and its zero
    static constexpr unsigned char photoshop[14] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
    static_assert(sizeof xmp_signature == 29);

    jpeg_stream_context context(*this, *observer_);
    const unsigned char* s = nullptr;
    switch (m) {
    case 0xE0:
        // Both signatures are 5 bytes long, so one read serves both comparisons.
        if (!read_signature(5, false)) return;
        s = segment_.data;
        if (std::memcmp(s, jfif, 5) == 0) {
            observer_->on_jfif(context);
        } else if (std::memcmp(s, jfxx, 5) == 0) {
            observer_->on_jfxx(context);
        }
        return;
    case 0xE1:
        if (!read_signature(6, false)) return;
        s = segment_.data;
        // The four letters are followed by a zero and a pad byte, which is accepted as 0 or FF.
        if (std::memcmp(s, exif, 4) == 0 && s[4] == 0 && (s[5] == 0 || s[5] == 0xFF)) {
            observer_->on_exif(context);
        } else if (std::memcmp(s, xmp_signature, 6) == 0) {
            // The first 6 bytes are already in the buffer; 23 more make up the 29 of the full
            // signature with its zero.
            if (!read_signature(23, true)) return;
            // Takes the pointer from segment_ again, as the longer read may have moved the buffer
            // that s points to.
            if (std::memcmp(segment_.data, xmp_signature, sizeof xmp_signature) == 0) observer_->on_xmp(context);
        }
        return;
    case 0xED:
        if (!read_signature(14, false)) return;
        if (std::memcmp(segment_.data, photoshop, 14) == 0) observer_->on_photoshop(context);
        return;
    default:
        // Among the remaining markers only frame headers are reported; walk() skips the others by
        // their length.
        if (is_frame_marker(m)) observer_->on_frame(context);
        return;
    }
}

}  // namespace media
