#pragma once

// Tile files read at the cost of one tile, whatever the size of the pyramid:
// what a file's central directory and description say is read once and
// kept, and each read opens the file, checks that it is still the file that
// was indexed and reads just its tile's bytes.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <cutl/io/zip_reader.hpp>
#include <cutl/memory_buffer.hpp>
#include <tiling/tile_file.hpp>

namespace media::tiling {

// What tells a file at a path from the one that was there when it was read:
// a file replaced has another inode, one rewritten in place other times.
struct file_state {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    static file_state of(const struct stat& status) noexcept;
    friend bool operator==(const file_state&, const file_state&) noexcept = default;
};

// One tile's content, read a piece at a time (tile_index::open_tile).
class tile_reader {
public:
    // checked: the tile's slot of its index, where the offset of its content
    // is kept once a read has checked it (0 until then).
    tile_reader(const cutl::io::structured::zip_reader& file, const cutl::io::structured::zip_entry& entry,
                std::atomic<std::uint64_t>& checked);
    tile_reader(const tile_reader&) = delete;
    tile_reader& operator=(const tile_reader&) = delete;

    std::uint64_t size() const noexcept { return size_; }
    // Up to count further bytes of the content; 0 once it is all read. Its
    // last bytes come only once its CRC has been found right, so that a
    // client never gets a damaged tile whole: the read that would end it
    // throws "Archive operation failed." instead.
    std::uint64_t read(void* buffer, std::uint64_t count);

private:
    std::atomic<std::uint64_t>& checked_;
    const std::uint64_t known_offset_;  // what the slot held when the read began
    const std::uint64_t size_;
    std::uint64_t left_;
    cutl::io::structured::zip_entry_reader reader_;
};

// The description of one tile file and where each of its tiles lies: the
// entries named as tile_file names tiles of its format (the first of the
// same name), so that it reads exactly what a zip_tile_file reads. Read by
// any number of threads at once.
class tile_index {
public:
    // Reads the directory and the description of the open file; throws as
    // zip_tile_file::open does.
    explicit tile_index(const cutl::io::structured::zip_reader& file);
    tile_index(const tile_index&) = delete;
    tile_index& operator=(const tile_index&) = delete;

    const tile_spec& layout() const noexcept { return layout_; }
    // Appends the tile's content to out; false, with nothing appended, when
    // the file holds no such tile. An entry that claims more than a tile can
    // hold, or whose bytes are damaged, throws "Archive operation failed.".
    bool read_tile(const cutl::io::structured::zip_reader& file, const tile_key& key, cutl::memory_buffer& out) const;
    // The tile's reader, made in `reader`, to read it a piece at a time;
    // false when the file holds no such tile. Throws as read_tile does.
    bool open_tile(const cutl::io::structured::zip_reader& file, const tile_key& key,
                   std::optional<tile_reader>& reader) const;
    // Whether reading the tile is brief enough for a thread that serves
    // many connections: a stored entry of at most max_brief_read bytes to
    // copy, or no read at all (no such tile, or one refused unread).
    bool reads_briefly(const tile_key& key) const noexcept;
    static constexpr std::uint64_t max_brief_read = 1 << 20;
    // Where the content of a stored tile lies in the file once a read has
    // checked it (its local header and CRC): the bytes can then be sent as
    // they are. Nothing for a tile that is compressed, not checked yet, or
    // not in the file.
    std::optional<std::uint64_t> checked_offset(const tile_key& key) const noexcept;

    // What the index holds in memory, for the cache's bound.
    std::uint64_t memory_size() const noexcept;

private:
    struct tile {
        tile_key key;
        cutl::io::structured::zip_entry entry;
    };

    const tile* find(const tile_key& key) const noexcept;

    tile_spec layout_;
    std::uint64_t max_tile_size_ = 0;
    std::vector<tile> tiles_;  // by key
    // Per tile, once a read has checked its local header and CRC: where its
    // content starts (0 until then). Later reads copy the bytes alone.
    std::unique_ptr<std::atomic<std::uint64_t>[]> checked_;
};

// The indexes of the tile files read lately, by path, the least recently
// used dropped beyond the bound on their memory, each kept while the file at
// its path is the one that was read: the same inode, size, and modification
// and change times. A file that fails to index is kept alike, with its
// failure, so that it is not read again until it changes. No file is held
// open: a deleted file is read no more, and a file replaced (renamed over,
// rewritten) is indexed again on its first read.
class tile_index_cache {
public:
    static constexpr std::uint64_t default_max_memory = 32 << 20;

    explicit tile_index_cache(std::uint64_t max_memory = default_max_memory) : max_memory_(max_memory) {}
    tile_index_cache(const tile_index_cache&) = delete;
    tile_index_cache& operator=(const tile_index_cache&) = delete;

    // The process-wide cache of the Deep Zoom handlers and the collections.
    static tile_index_cache& shared();

    // The index of the open file, kept under the path it was opened by: the
    // kept one while it still describes the file, else read now (and kept
    // when it fits). Throws as tile_index does, the kept failure of a file
    // that failed before as it did then.
    std::shared_ptr<const tile_index> index_of(const std::string& path, const cutl::io::structured::zip_reader& file);
    // The index of the file at the path, checked by its status alone while
    // the kept one describes it (no descriptor is opened then); missing_file
    // when the path names nothing, else as index_of.
    std::shared_ptr<const tile_index> index_at(const std::string& path);
    // As index_at, from what is kept alone: empty when the file would have
    // to be read.
    std::shared_ptr<const tile_index> kept_at(const std::string& path);
    // The kept index of the path while it describes the status, or its
    // failure thrown again; empty otherwise (a stale one is dropped).
    std::shared_ptr<const tile_index> kept(const std::string& path, const struct stat& status);

    std::size_t size() const;
    std::uint64_t memory_size() const;
    // How many times a file's directory and description were read.
    std::uint64_t files_read() const noexcept { return files_read_.load(std::memory_order_relaxed); }

private:
    struct entry {
        std::string path;
        file_state identity;
        std::shared_ptr<const tile_index> index;  // empty for a file that failed
        std::exception_ptr failure;
        std::uint64_t memory = 0;
    };

    // Keeps the entry, in place of any other of its path, when it fits.
    void keep(entry&& made);
    void drop(std::list<entry>::iterator at);

    const std::uint64_t max_memory_;
    mutable std::mutex mutex_;
    std::list<entry> entries_;  // the most recently used first
    std::unordered_map<std::string, std::list<entry>::iterator> by_path_;
    std::uint64_t memory_ = 0;
    std::atomic<std::uint64_t> files_read_{0};
};

// One tile file opened for one request, with its index from the cache. A
// tile opened in it (open_tile) is read through its descriptor, so that the
// file is read as it was opened, whatever replaces it meanwhile.
class indexed_tile_file {
public:
    struct kept_only {};

    // Throws as zip_tile_file::open does ("File does not exists.", "Cannot
    // open file.", the description's errors).
    indexed_tile_file(const std::string& path, tile_index_cache& cache = tile_index_cache::shared());
    // Takes only an index that the cache keeps (or its failure, thrown
    // again): indexed() is false when the file would have to be read.
    indexed_tile_file(const std::string& path, kept_only, tile_index_cache& cache = tile_index_cache::shared());

    bool indexed() const noexcept { return index_ != nullptr; }
    const tile_spec& layout() const noexcept { return index_->layout(); }
    bool read_tile(const tile_key& key, cutl::memory_buffer& out) const { return index_->read_tile(file_, key, out); }
    bool reads_briefly(const tile_key& key) const noexcept { return index_->reads_briefly(key); }
    // Opens the tile for read: its size, or nothing when the file holds no
    // such tile. Throws as read_tile does.
    std::optional<std::uint64_t> open_tile(const tile_key& key);
    // Up to count further bytes of the tile opened, as tile_reader::read.
    std::uint64_t read(void* buffer, std::uint64_t count) { return tile_->read(buffer, count); }
    // The open file, and where the tile's content lies in it as
    // tile_index::checked_offset tells.
    const cutl::io::structured::zip_reader& file() const noexcept { return file_; }
    std::optional<std::uint64_t> checked_offset(const tile_key& key) const noexcept
    {
        return index_->checked_offset(key);
    }

private:
    cutl::io::structured::zip_reader file_;
    std::shared_ptr<const tile_index> index_;
    std::optional<tile_reader> tile_;
};

}  // namespace media::tiling
