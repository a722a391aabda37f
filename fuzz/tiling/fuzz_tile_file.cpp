// Tile files as the Deep Zoom handlers and the collection composer read them
// (indexed, their descriptor written, their tiles read by key) and as a
// zip_tile_file reads them: whatever the bytes, each failure is an exception,
// and both readers agree on the layout and on every tile. Both read the
// archive through one zip reader: the agreement checks the tile layer above
// it (names, the first of a name, the bounds of each entry).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/text_writer.hpp>
#include <cutl/xml_writer.hpp>
#include <tiling/pivot_documents.hpp>
#include <tiling/tile_index.hpp>

namespace {

using namespace media::tiling;

// The input lives in a memory file, opened again by its /proc path as a
// tile file on disk would be.
const std::string& input_path(int& fd)
{
    static int file = ::memfd_create("fuzz-tile-file", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(file);
    if (file < 0) std::abort();
    fd = file;
    return path;
}

void write_descriptor(const tile_spec& layout)
{
    cutl::memory_buffer body;
    cutl::io::memory_writer stream(body);
    cutl::string_builder conversion(cutl::encoding::cp_utf8);
    cutl::io::stream_writer text(conversion, stream);
    cutl::xml::xml_writer xml(text);
    pivot::dzi_writer writer;
    (void)writer.write(&xml, layout);
}

bool same_layout(const tile_spec& a, const tile_spec& b)
{
    return a.width == b.width && a.height == b.height && a.format.id == b.format.id && a.levels == b.levels &&
           a.tile_size == b.tile_size && a.tile_overlap == b.tile_overlap;
}

// A tile as read through one of the readers: its bytes, or nothing when it failed.
template <class Read>
std::optional<std::string> read_one(Read&& read)
{
    try {
        return read();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int fd = -1;
    const std::string& path = input_path(fd);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

    // A cache of its own: every input is a new file at the same path. The
    // descriptor's road (the status alone) indexes it first, the tiles' road
    // (the file opened) finds the index kept.
    tile_index_cache cache(1 << 20);
    std::optional<tile_spec> described;
    std::optional<indexed_tile_file> indexed;
    zip_tile_file plain;
    bool plain_open = true;
    try {
        described = cache.index_at(path)->layout();
    } catch (const std::exception&) {
    }
    try {
        indexed.emplace(path, cache);
    } catch (const std::exception&) {
    }
    try {
        plain.open(path);
    } catch (const std::exception&) {
        plain_open = false;
    }
    if (indexed.has_value() != plain_open || described.has_value() != plain_open) std::abort();
    if (!indexed) return 0;
    if (!same_layout(indexed->layout(), plain.layout()) || !same_layout(*described, plain.layout())) std::abort();
    write_descriptor(indexed->layout());

    std::vector<tile_entry> listed;
    try {
        plain.list_tiles(listed);
    } catch (const std::exception&) {
        std::abort();  // the layout is valid
    }
    listed.push_back({tile_key{0, 0, 0}, {}});
    // Each twice: the second read of a tile takes the index's shorter road.
    for (int pass = 0; pass < 2; ++pass) {
        for (const tile_entry& t : listed) {
            const auto by_index = read_one([&] {
                cutl::memory_buffer out;
                return indexed->read_tile(t.key, out) ? std::string(out.view()) : std::string();
            });
            const auto by_archive = read_one([&] {
                cutl::memory_buffer out;
                cutl::io::memory_writer writer(out);
                plain.read_tile(t.key, &writer);
                return std::string(out.view());
            });
            if (by_index != by_archive) std::abort();
        }
    }
    return 0;
}
