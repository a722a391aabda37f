/*
 * Composes TIFF and JPEG byte strings in memory, well formed or deliberately wrong, and runs the
 * stream readers over them. Fields made by a tiff_builder go into add_ifd, which returns the
 * offset that set_first, set_next or a pointer field then links. A structure must therefore be
 * added before the entry that points to it. The finished TIFF string can be walked directly or
 * wrapped in a JPEG by jpeg_builder::exif. The walk helpers leave what they find in the caller's
 * observer.
 */
#pragma once

// Small builders of TIFF structures and JPEG marker streams for the header
// reader tests, and a test probe for embedded thumbnails.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <imaging/fast_observers.hpp>
#include <imaging/stream_readers.hpp>

namespace header_test {

struct tiff_field {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::string bytes;  // value bytes in file order; four or fewer are stored in the entry
};

// Offsets count from the start of data_, whose first 8 bytes are the header. Fields hold bytes
// already in this builder's order, so they should not be passed to a builder of the other order.
class tiff_builder {
public:
    explicit tiff_builder(bool little_endian = true) : le_(little_endian)
    {
        data_ = le_ ? std::string("II\x2A\0", 4) : std::string("MM\0\x2A", 4);
        // Placeholder for the offset of the first directory; it stays zero until set_first is
        // called.
        data_ += u32(0);
    }

    bool little_endian() const { return le_; }

    std::string u16(std::uint32_t v) const
    {
        const char a = static_cast<char>(v & 0xFF), b = static_cast<char>((v >> 8) & 0xFF);
        return le_ ? std::string{a, b} : std::string{b, a};
    }
    std::string u32(std::uint32_t v) const
    {
        std::string s(4, '\0');
        // Takes the lowest byte first and places it from the front or the back: 0x01020304 becomes
        // 04 03 02 01 in little-endian order and 01 02 03 04 in big-endian.
        for (int i = 0; i < 4; ++i) {
            const char c = static_cast<char>((v >> (8 * i)) & 0xFF);
            s[static_cast<std::size_t>(le_ ? i : 3 - i)] = c;
        }
        return s;
    }

    tiff_field short_field(std::uint16_t tag, std::uint32_t v) const
    {
        // A short fills the first two bytes of the value word in either byte order, so the padding
        // comes after it: 5 is 05 00 00 00 or 00 05 00 00.
        return {tag, media::tiff_type::short_, 1, u16(v) + std::string(2, '\0')};
    }
    tiff_field sshort_field(std::uint16_t tag, std::int16_t v) const
    {
        // The cast keeps the two's complement bits, so -1 is stored as FF FF.
        return {tag, media::tiff_type::sshort, 1, u16(static_cast<std::uint16_t>(v)) + std::string(2, '\0')};
    }
    tiff_field long_field(std::uint16_t tag, std::uint32_t v) const { return {tag, media::tiff_type::long_, 1, u32(v)}; }
    // Any type, count and value word: for lying entries.
    tiff_field raw_field(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) const
    {
        return {tag, type, count, u32(value)};
    }
    tiff_field ascii_field(std::uint16_t tag, const std::string& text) const
    {
        // The terminating NUL is part of the count: "abc" has count 4 and still fits in the entry.
        std::string bytes = text + '\0';
        return {tag, media::tiff_type::ascii, static_cast<std::uint32_t>(bytes.size()), bytes};
    }
    tiff_field rational_field(std::uint16_t tag, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) const
    {
        std::string bytes;
        // Each pair takes 8 bytes, so even a single rational is stored outside the entry.
        for (const auto& [n, d] : values) bytes += u32(n) + u32(d);
        return {tag, media::tiff_type::rational, static_cast<std::uint32_t>(values.size()), bytes};
    }

    // Appends a directory (its long values right after it) and returns its offset.
    std::uint32_t add_ifd(const std::vector<tiff_field>& fields, std::uint32_t next = 0)
    {
        align();
        const auto at = static_cast<std::uint32_t>(data_.size());
        // Values start after the 2-byte entry count, 12 bytes per entry and the 4-byte link: a
        // directory at 8 with two fields has them at 38.
        const std::size_t values_at = at + 2 + 12 * fields.size() + 4;
        std::string dir = u16(static_cast<std::uint32_t>(fields.size()));
        std::string values;
        for (const auto& f : fields) {
            dir += u16(f.tag) + u16(f.type) + u32(f.count);
            if (f.bytes.size() <= 4) {
                dir += f.bytes + std::string(4 - f.bytes.size(), '\0');
            } else {
                dir += u32(static_cast<std::uint32_t>(values_at + values.size()));
                values += f.bytes;
                // Padding keeps the next value at an even offset; the entry's count is not changed
                // by it.
                if (values.size() % 2) values += '\0';
            }
        }
        dir += u32(next);
        data_ += dir + values;
        return at;
    }

    // Appends raw bytes (a thumbnail, say) and returns their offset.
    std::uint32_t add_blob(const std::string& bytes)
    {
        align();
        const auto at = static_cast<std::uint32_t>(data_.size());
        data_ += bytes;
        return at;
    }

    void set_first(std::uint32_t offset) { data_.replace(4, 4, u32(offset)); }
    // Expects an offset returned by add_ifd. The link lies behind the entries, so their number is
    // read back from the directory first.
    void set_next(std::uint32_t ifd, std::uint32_t next)
    {
        // Going through unsigned char keeps bytes of 0x80 and above from turning negative in the
        // shifts.
        const auto b0 = static_cast<unsigned char>(data_[ifd]), b1 = static_cast<unsigned char>(data_[ifd + 1]);
        const std::size_t n = le_ ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
        data_.replace(ifd + 2 + 12 * n, 4, u32(next));
    }

    // The mutable reference lets a test damage or cut the finished bytes.
    std::string& data() { return data_; }

private:
    void align()
    {
        if (data_.size() % 2) data_ += '\0';
    }

    bool le_;
    std::string data_;
};

// JPEG lengths and sizes are big-endian whatever the byte order of an embedded TIFF block.
inline std::string be16(std::uint32_t v)
{
    return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// A JPEG marker stream: SOI, then segments in the order added.
class jpeg_builder {
public:
    jpeg_builder() : data_("\xFF\xD8", 2) {}

    jpeg_builder& segment(std::uint8_t marker, const std::string& payload)
    {
        data_ += '\xFF';
        data_ += static_cast<char>(marker);
        // The length counts its own two bytes, so a payload may have at most 65533; be16 keeps
        // just the low 16 bits.
        data_ += be16(static_cast<std::uint32_t>(payload.size() + 2));
        data_ += payload;
        return *this;
    }
    // The six-byte identifier comes before the TIFF header, from which the block's own offsets
    // count.
    jpeg_builder& exif(const std::string& tiff) { return segment(0xE1, std::string("Exif\0\0", 6) + tiff); }
    jpeg_builder& frame(std::uint32_t width, std::uint32_t height, std::uint8_t precision = 8, std::uint8_t marker = 0xC0)
    {
        std::string p(1, static_cast<char>(precision));
        // Height precedes width. Three components follow, with three bytes each for id, sampling
        // and quantization table, which makes a payload of 15 bytes.
        p += be16(height) + be16(width) + "\x03" + std::string("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
        return segment(marker, p);
    }
    // Adds bytes with no marker or length of its own, for streams that segment() would not
    // produce.
    jpeg_builder& raw(const std::string& bytes)
    {
        data_ += bytes;
        return *this;
    }
    jpeg_builder& end()
    {
        data_ += "\xFF\xD9";
        return *this;
    }
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

// Pads a stream to the walkers' minimum size without adding markers.
inline std::string padded(std::string s, std::size_t n = 16)
{
    if (s.size() < n) s.append(n - s.size(), '\0');
    return s;
}

// An Exif TIFF block: IFD0 fields plus an Exif sub-directory when given.
inline std::string exif_block(const std::vector<tiff_field>& ifd0, const std::vector<tiff_field>& exif_ifd = {},
                              bool little_endian = true)
{
    tiff_builder t(little_endian);
    std::vector<tiff_field> fields = ifd0;
    if (!exif_ifd.empty()) {
        // The sub-directory is written first because IFD0 needs its offset. It lands at 8, right
        // behind the header.
        const std::uint32_t sub = t.add_ifd(exif_ifd);
        fields.push_back(t.long_field(media::tiff_tag::exif_ifd, sub));
    }
    t.set_first(t.add_ifd(fields));
    return t.data();
}

template <class Observer>
cutl::status_code walk_tiff(const std::string& data, Observer& observer)
{
    media::tiff_stream_reader reader;
    cutl::io::memory_reader stream(data.data(), data.size());
    return media::read_tiff_stream(reader, &stream, &observer);
}

template <class Observer>
cutl::status_code walk_jpeg(const std::string& data, Observer& observer)
{
    media::jpeg_stream_reader reader;
    cutl::io::memory_reader stream(data.data(), data.size());
    return media::read_jpeg_stream(reader, &stream, &observer);
}

// Stands in for the decoder's thumbnail probe: takes the bytes when they
// begin as a JPEG and reads the preview's size from its frame header.
inline void test_thumbnail_probe(media::image_metadata& record, const cutl::memory_buffer& bytes)
{
    // Wants SOI and then a real marker: after the third byte, 00 would be a stuffed byte and FF
    // mere fill.
    if (bytes.size < 4 || bytes.data[0] != 0xFF || bytes.data[1] != 0xD8 || bytes.data[2] != 0xFF ||
        bytes.data[3] == 0 || bytes.data[3] == 0xFF) {
        throw std::invalid_argument("invalid Jpeg header");
    }
    media::fast_jpeg_observer inner;
    media::jpeg_stream_reader reader;
    cutl::io::memory_reader stream(bytes.data, bytes.size);
    // Both checks come before the record is touched, so a rejected preview leaves it as it was.
    if (media::read_jpeg_stream(reader, &stream, &inner).failed() || inner.metadata().width == 0) {
        throw std::runtime_error("no frame header");
    }
    // Resetting the size makes the append replace an earlier thumbnail instead of extending it.
    record.thumbnail.size = 0;
    record.thumbnail.append(bytes.data, bytes.size);
    record.thumbnail_width = inner.metadata().width;
    record.thumbnail_height = inner.metadata().height;
    record.thumbnail_mime = "image/jpeg";
    record.thumbnail_extension = ".jpg";
    record.has_thumbnail = true;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace header_test
