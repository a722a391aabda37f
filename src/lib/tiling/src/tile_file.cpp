/*
 * Keeps a tiled image in an archive as a MIME type entry, a JSON description and one entry for
 * each tile. A tile_file takes its layout from create, which writes the first two entries, or from
 * open, which reads the description back; listing, writing and reading tiles check that layout
 * before they touch the archive. Tile names and the size limit on reading a tile both follow from
 * it. Creating and naming share one text builder and the extension is cached, so calls on one
 * object must not overlap.
 */
#include <tiling/tile_file.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <string_view>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cutl/io/memory_streams.hpp>
#include <cutl/json_text.hpp>

namespace media::tiling {

namespace {

namespace pt = boost::property_tree;


// The whole text as an unsigned 32-bit number, blanks around it allowed; 0
// for anything else.
std::uint32_t whole_number(std::string_view text)
{
    // The cast matters: std::isspace is undefined for a negative char, which a byte above 127 can
    // be.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping early counts as failure: " 512 " gives 512, but "512px" stops at the p and
    // 4294967296 is out of range, so both give 0.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::uint32_t number_at(const pt::ptree& tree, const char* name)
{
    const auto child = tree.get_child_optional(name);
    // The property tree holds each JSON value as text, so 512 and "512" read alike. An absent
    // member gives 0, which read_description refuses for the sides and the tile size but takes as
    // it is for the overlap and the levels.
    return child ? whole_number(child->data()) : 0;
}

// Reports failure apart from the value, since 0 is a valid level, column or row. Leading zeros
// pass: "007" gives 7.
bool decimal(std::string_view digits, std::uint32_t& value)
{
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

tile_spec make_tile_spec(const bitmap_size& size, std::uint32_t levels, const mime_info& format,
                         std::uint32_t tile_size, std::uint32_t tile_overlap)
{
    // The spec takes the format before the levels, unlike the parameters.
    return {size.width, size.height, format, levels, tile_size, tile_overlap};
}

const mime_types& tiling_mime_table()
{
    // Static, so that the reference handed out outlives the call when there is no shared table.
    static const std::shared_ptr<mime_types> own = std::make_shared<mime_types>();
    // The process-wide table lives from imaging start-up to its stop, longer
    // than any tile file in use.
    const std::shared_ptr<mime_types> shared = mime_types::instance();
    return shared ? *shared : *own;
}

std::string tile_extension_of(const mime_info& format)
{
    switch (format.id) {
    case mime_id::jpeg: return "jpg";
    case mime_id::tiff: return "tif";
    case mime_id::png: return "png";
    // list_tiles lower-cases an entry's extension before comparing it with this one, so a name
    // used here has to be in lower case to match.
    default: return format.name;
    }
}

tile_file::tile_file() { builder_.reserve(256); }

tile_file::~tile_file() = default;

void tile_file::reset() noexcept
{
    layout_ = tile_spec();
    builder_.clear();
    // The extension is derived from the layout's format; left in place, it would name the tiles of
    // the next layout. The compiled pattern depends on no layout and stays.
    extension_.clear();
}

void tile_file::check_layout() const
{
    if (!layout_.is_valid()) throw std::runtime_error("Invalid layout.");
}

void tile_file::create(cutl::io::structured::archive* storage, const tile_spec& layout)
{
    reset();
    if (!storage) throw std::invalid_argument("Invalid storage.");
    if (!layout.is_valid()) throw std::invalid_argument("Invalid layout.");

    builder_.append(mimetype_text);
    {
        cutl::io::memory_reader reader(builder_.c_str(), builder_.length());
        storage->add(mimetype_name_, &reader);
    }

    builder_.clear();
    // The MIME text goes in without JSON escaping, so it must hold no quote or backslash.
    builder_.append("{\"tileFile\":{\r\n  \"version\":\"1.0\",\r\n  \"imageWidth\":")
        .append_uint(layout.width)
        .append(",\r\n  \"imageHeight\":")
        .append_uint(layout.height)
        .append(",\r\n  \"format\":\"")
        .append(layout.format.mime)
        .append("\",\r\n  \"tileSize\":")
        .append_uint(layout.tile_size)
        .append(",\r\n  \"tileOverlap\":")
        .append_uint(layout.tile_overlap)
        .append(",\r\n  \"levels\":")
        .append_uint(layout.levels)
        .append("\r\n  }\r\n}");
    {
        cutl::io::memory_reader reader(builder_.c_str(), builder_.length());
        storage->add(metadata_name_, &reader);
    }
    builder_.clear();
    // Set last, so a failed add leaves the default layout from reset and not one whose description
    // was never stored.
    layout_ = layout;
}

// Also used by tile_index. Boost's errors for malformed JSON or a missing "tileFile" derive from
// std::runtime_error, like those thrown here, so tile_index_cache keeps each of them as the file's
// failure.
tile_spec tile_file::read_description(std::string_view text)
{
    // The parser recurses once a level.
    if (!cutl::measure_json(text, max_description_nesting).within_nesting) throw std::runtime_error("Invalid metadata.");
    pt::ptree tree;
    {
        std::istringstream in{std::string(text)};
        pt::json_parser::read_json(in, tree);
    }
    const pt::ptree& description = tree.get_child("tileFile");

    tile_spec layout;
    layout.width = number_at(description, "imageWidth");
    layout.height = number_at(description, "imageHeight");
    layout.tile_size = number_at(description, "tileSize");
    layout.tile_overlap = number_at(description, "tileOverlap");
    layout.levels = number_at(description, "levels");
    const auto format = description.get_child_optional("format");
    layout.format = tiling_mime_table().find_by_mime(format ? format->data() : std::string());

    // The overlap must stay below the tile size: with tiles of 256, an overlap of 256 is refused
    // whatever the other limits are.
    if (layout.width < 1 || layout.width > max_side || layout.height < 1 || layout.height > max_side || layout.format.id == 0 ||
        layout.tile_size < 2 || layout.tile_size > max_described_tile_size || layout.tile_overlap >= layout.tile_size ||
        layout.tile_overlap > max_described_overlap)
        throw std::runtime_error("Invalid metadata.");
    return layout;
}

std::uint64_t tile_file::max_tile_size(const tile_spec& layout) noexcept
{
    constexpr std::uint64_t bytes_per_pixel = 16;
    constexpr std::uint64_t headers = 1 << 20;
    // A zip entry holds less than 4 GiB, so counting beyond that is moot.
    constexpr std::uint64_t max_pixels = std::uint64_t{1} << 32;
    // The overlap can lie on both sides of a tile, hence twice.
    const std::uint64_t edge = std::uint64_t{layout.tile_size} + 2 * std::uint64_t{layout.tile_overlap};
    // A tile is no larger than the image, and two 32-bit sides multiply without overflow in 64
    // bits. For a 1000 x 100 image with tiles of 256 and overlap 1, the edge is 258, the pixels
    // 258 * 100 = 25800 and the limit 25800 * 16 + 1048576 = 1461376 bytes, unless max_entry_size
    // is lower.
    const std::uint64_t pixels = std::min(edge, std::uint64_t{layout.width}) * std::min(edge, std::uint64_t{layout.height});
    return std::min(std::min(pixels, max_pixels) * bytes_per_pixel + headers, max_entry_size);
}

void tile_file::open(cutl::io::structured::archive* storage)
{
    reset();
    if (!storage) throw std::invalid_argument("Invalid storage.");

    cutl::memory_buffer text;
    text.reserve(256);
    {
        cutl::io::memory_writer writer(text);
        storage->extract(metadata_name_, &writer, max_description_size);
    }
    // Reached only when the description passes; after a failure the layout stays as reset left it,
    // not that of the file opened before.
    layout_ = read_description(text.view());
}

// Worked out on first use after a reset, then kept. The reference is to the member, so the next
// reset empties it.
const std::string& tile_file::tile_extension()
{
    if (extension_.empty()) extension_ = tile_extension_of(layout_.format);
    return extension_;
}

// Level 3, column 5, row 2 of a JPEG layout gives "3/5_2.jpg". tile_index parses exactly this
// spelling, so the two must change together.
cutl::dual_string tile_file::entry_name(const tile_key& key)
{
    builder_.clear();
    builder_.append_uint(key.level).append('/').append_uint(key.column).append('_').append_uint(key.row).append('.');
    builder_.append(tile_extension());
    return cutl::dual_string(builder_.str(), cutl::encoding::cp_utf8);
}

void tile_file::list_tiles(cutl::io::structured::archive* storage, std::vector<tile_entry>& out)
{
    out.clear();
    if (!storage) throw std::invalid_argument("Invalid storage.");
    check_layout();

    std::vector<cutl::dual_string> names;
    storage->list(names);
    // Compiled once for each object, on first use. It is looser than entry_name: "/3\5_2.JPG" also
    // reads as level 3, column 5, row 2, so two entries may be listed with the same key.
    if (!pattern_) pattern_.emplace(R"(^[\\/]?(\d+)[\\/](\d+)_(\d+)\.(\w+)$)");
    out.reserve(names.size());
    const std::string& extension = tile_extension();
    boost::smatch groups;
    std::string lowered;
    for (cutl::dual_string& name : names) {
        if (!boost::regex_match(name.narrow, groups, *pattern_)) continue;
        lowered = groups.str(4);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered != extension) continue;
        tile_key key;
        // The pattern lets through any number of digits; a number beyond 32 bits skips the entry
        // instead of wrapping into another tile's key.
        if (!decimal(groups.str(1), key.level) || !decimal(groups.str(2), key.column) ||
            !decimal(groups.str(3), key.row))
            continue;
        // The groups point into the name, so it is moved only after the last of them is read. The
        // entry keeps its own spelling, which entry_name might not reproduce.
        out.push_back({key, std::move(name)});
    }
}

void tile_file::write_tile(cutl::io::structured::archive* storage, const tile_key& key,
                           cutl::io::sequential_stream* reader)
{
    if (!storage) throw std::invalid_argument("Invalid storage.");
    if (!reader) throw std::invalid_argument("Invalid data.");
    check_layout();
    storage->add(entry_name(key), reader);
}

void tile_file::read_tile(cutl::io::structured::archive* storage, const tile_key& key,
                          cutl::io::sequential_stream* writer)
{
    if (!storage) throw std::runtime_error("Invalid storage.");
    if (!writer) throw std::invalid_argument("Invalid data.");
    check_layout();
    // The limit comes from the layout, so an entry far larger than its tile could need is not
    // unpacked in full.
    storage->extract(entry_name(key), writer, max_tile_size(layout_));
}

}  // namespace media::tiling
