#pragma once

// The tile file (".tfz"): a zip archive whose entries are stored, never
// compressed. Its first entry "mimetype" holds "application/x-tilefile+zip",
// its second "metadata.json" the image size, tile format, tile size, overlap
// and level count, and then one entry per tile named level/column_row.ext
// ("12/3_5.jpg").

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

#include <cutl/encoding.hpp>
#include <cutl/string_builder.hpp>
#include <cutl/io/zip_archive.hpp>
#include <imaging/bitmap_info.hpp>
#include <imaging/mime_types.hpp>

namespace cutl::io {
class sequential_stream;
}

namespace media::tiling {

// The widest and highest image a tile file holds: its sides are signed 32-bit
// numbers to the readers of its metadata.
inline constexpr std::uint32_t max_side = 2147483647u;

// Level 0 is a single pixel; the full-size level has the highest number.
struct tile_key {
    std::uint32_t level = 0;
    std::uint32_t column = 0;
    std::uint32_t row = 0;

    friend constexpr auto operator<=>(const tile_key&, const tile_key&) noexcept = default;
};

struct tile_entry {
    tile_key key;
    cutl::dual_string name;
};

struct tile_spec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    mime_info format;
    std::uint32_t levels = 0;
    std::uint32_t tile_size = 0;
    std::uint32_t tile_overlap = 0;

    // Width, height and format set and a tile size of at least 2.
    bool is_valid() const noexcept { return width != 0 && height != 0 && format.id != 0 && tile_size >= 2; }
};

tile_spec make_tile_spec(const bitmap_size& size, std::uint32_t levels, const mime_info& format,
                         std::uint32_t tile_size, std::uint32_t tile_overlap);

// The process-wide MIME table, or a table of the library's own before
// imaging has started.
const mime_types& tiling_mime_table();

// The extension of a tile entry of that format, without the dot: "jpg",
// "tif", "png", else the format's short name.
std::string tile_extension_of(const mime_info& format);

// Reads and writes the entries of one tile file in an archive that its user
// supplies. Failures are exceptions: std::invalid_argument for missing
// arguments and a layout that cannot be written, std::runtime_error for an
// unusable object or description; archive failures pass through.
class tile_file {
public:
    static constexpr const char* mimetype_text = "application/x-tilefile+zip";
    // The entry that holds the description.
    static constexpr const char* metadata_entry = "metadata.json";
    // What a description may take and how deep it may nest: far beyond what
    // any writer puts in one, and short of what could exhaust the parser.
    static constexpr std::uint64_t max_description_size = 64 * 1024;
    static constexpr std::size_t max_description_nesting = 64;
    // The largest tile size and overlap that a description may give, so that
    // no file sets the bounds of its own tiles: this service writes 256 and
    // 1, other Deep Zoom tools 254 to 1024 or so and a few pixels.
    static constexpr std::uint32_t max_described_tile_size = 2048;
    static constexpr std::uint32_t max_described_overlap = 64;
    // The most that any one tile entry is read to, whatever its layout: four
    // bytes a pixel of the largest tile, where an encoded tile of this
    // service's takes some 100 KB.
    static constexpr std::uint64_t max_entry_size = 16 << 20;

    // The layout that a "metadata.json" text gives; throws as open does, and
    // "Invalid metadata." for a text nested deeper than the bound.
    static tile_spec read_description(std::string_view text);
    // The most that one tile entry of the layout can hold: 16 bytes for each
    // pixel that a tile can cover, overlap included, and room for headers;
    // never more than max_entry_size.
    static std::uint64_t max_tile_size(const tile_spec& layout) noexcept;

    tile_file();
    tile_file(const tile_file&) = delete;
    tile_file& operator=(const tile_file&) = delete;
    virtual ~tile_file();

    virtual void list_tiles(std::vector<tile_entry>& out) = 0;
    virtual void write_tile(const tile_key& key, cutl::io::sequential_stream* reader) = 0;
    virtual void read_tile(const tile_key& key, cutl::io::sequential_stream* writer) = 0;

    // Writes "mimetype" and "metadata.json" into a new archive. Overlap and
    // level count are taken as given.
    void create(cutl::io::structured::archive* storage, const tile_spec& layout);
    // Reads and checks "metadata.json"; the object stays empty when it fails,
    // and one larger than a description can be is not read.
    void open(cutl::io::structured::archive* storage);
    void reset() noexcept;
    // The archive's entries that are tiles of this file's format, in archive
    // order. Names that do not parse are skipped.
    void list_tiles(cutl::io::structured::archive* storage, std::vector<tile_entry>& out);
    void write_tile(cutl::io::structured::archive* storage, const tile_key& key, cutl::io::sequential_stream* reader);
    // A tile that the file does not hold writes nothing and succeeds; one
    // whose entry claims more than max_tile_size fails unread.
    void read_tile(cutl::io::structured::archive* storage, const tile_key& key, cutl::io::sequential_stream* writer);

    cutl::dual_string entry_name(const tile_key& key);
    const std::string& tile_extension();
    const tile_spec& layout() const noexcept { return layout_; }

private:
    void check_layout() const;

    const cutl::dual_string mimetype_name_{"mimetype"};
    const cutl::dual_string metadata_name_{metadata_entry};
    tile_spec layout_;
    cutl::string_builder builder_;
    std::optional<boost::regex> pattern_;
    std::string extension_;
};

// A tile file over an archive of its own, stored at compression level 0.
//
// A written file is complete only after close(). Until then the path keeps
// its earlier file: discard(), and dropping the object without close(),
// throw away only what was being written, as the archive itself does.
template <class Archive>
class basic_tile_file : public tile_file {
public:
    basic_tile_file() = default;

    // Gives the object an archive (level 0) when it has none.
    void attach()
    {
        if (archive_) return;
        archive_ = std::make_unique<Archive>();
        archive_->set_compression(0);
    }

    using tile_file::create;
    using tile_file::open;

    // Starts a new file at the path (parent folders are made).
    void create(const std::string& path, const tile_spec& layout) { create_at(path, layout); }
    void create(const std::u16string& path, const tile_spec& layout) { create_at(path, layout); }
    void open(const std::string& path) { open_at(path); }
    void open(const std::u16string& path) { open_at(path); }

    // Finishes a written file (central directory, then the rename into place).
    void close()
    {
        reset();
        if (archive_) {
            const std::unique_ptr<Archive> archive = std::move(archive_);
            archive->close();
        }
    }

    // Drops the archive: a file being written is thrown away and the earlier
    // file at its path stays; a file open for reading is closed.
    void discard() noexcept
    {
        archive_.reset();
        reset();
    }

    Archive* storage() const noexcept { return archive_.get(); }

    using tile_file::list_tiles;
    using tile_file::read_tile;
    using tile_file::write_tile;

    void list_tiles(std::vector<tile_entry>& out) override { tile_file::list_tiles(checked(), out); }
    void write_tile(const tile_key& key, cutl::io::sequential_stream* reader) override
    {
        tile_file::write_tile(checked(), key, reader);
    }
    void read_tile(const tile_key& key, cutl::io::sequential_stream* writer) override
    {
        tile_file::read_tile(checked(), key, writer);
    }

private:
    template <class Path>
    void create_at(const Path& path, const tile_spec& layout)
    {
        release();
        reset();
        // Checked before the archive exists, so a refused layout makes no file.
        if (!layout.is_valid()) throw std::invalid_argument("Invalid layout.");
        attach();
        archive_->create(path);
        tile_file::create(archive_.get(), layout);
    }

    template <class Path>
    void open_at(const Path& path)
    {
        reset();
        attach();
        archive_->open(path);
        tile_file::open(archive_.get());
    }

    Archive* checked() const
    {
        if (!archive_) throw std::runtime_error("Invalid storage.");
        return archive_.get();
    }
    void release()
    {
        if (archive_) close();
    }

    std::unique_ptr<Archive> archive_;
};

using zip_tile_file = basic_tile_file<cutl::io::structured::zip_archive>;

}  // namespace media::tiling
