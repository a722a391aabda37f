#include <tiling/tile_index.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace media::tiling {

namespace {

namespace zip = cutl::io::structured;

// A number as entry names write it (no sign, no leading zero, 32 bits)
// followed by the separator, taken off the front of the text.
bool take_number(std::string_view& text, char separator, std::uint32_t& value)
{
    const std::size_t end = text.find(separator);
    if (end == 0 || end == std::string_view::npos || (end > 1 && text.front() == '0')) return false;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + end, value);
    if (error != std::errc() || stop != text.data() + end) return false;
    text.remove_prefix(end + 1);
    return true;
}

// The key and extension of a name "level/column_row.extension" as
// tile_file::entry_name makes it; any other spelling is not read as a tile.
bool tile_name(std::string_view name, tile_key& key, std::string_view& extension)
{
    if (!take_number(name, '/', key.level) || !take_number(name, '_', key.column) || !take_number(name, '.', key.row))
        return false;
    extension = name;
    return true;
}

std::int64_t nanoseconds(const timespec& t) noexcept { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

[[noreturn]] void refuse() { throw std::runtime_error("Archive operation failed."); }

// Beside what an entry holds: its list node and map slot, roughly; and
// for a failure, the exception beside.
constexpr std::uint64_t entry_overhead = 128;
constexpr std::uint64_t failure_overhead = 512;

constexpr std::uint16_t stored_method = 0;

}  // namespace

file_state file_state::of(const struct stat& status) noexcept
{
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

tile_index::tile_index(const zip::zip_reader& file)
{
    struct named_tile {
        tile found;
        std::string extension;
    };
    std::optional<zip::zip_entry> description;
    std::vector<named_tile> named;
    const bool read = file.read_directory([&](std::string_view name, const zip::zip_entry& entry) {
        tile_key key;
        std::string_view extension;
        if (name == tile_file::metadata_entry) {
            if (!description) description = entry;
        } else if (tile_name(name, key, extension)) {
            named.push_back({{key, entry}, std::string(extension)});
        }
    });
    if (!read) throw std::runtime_error("Cannot open file.");

    // A file without a description reads as an empty one, which is no JSON.
    cutl::memory_buffer text;
    if (description) {
        if (description->size > tile_file::max_description_size) refuse();
        zip::zip_entry_reader(file, *description).read_all(text);
    }
    layout_ = tile_file::read_description(text.view());
    max_tile_size_ = tile_file::max_tile_size(layout_);

    const std::string extension = tile_extension_of(layout_.format);
    tiles_.reserve(named.size());
    for (const named_tile& t : named)
        if (t.extension == extension) tiles_.push_back(t.found);
    // Of the entries of one name the first is read, as a zip_tile_file does.
    std::stable_sort(tiles_.begin(), tiles_.end(), [](const tile& a, const tile& b) { return a.key < b.key; });
    tiles_.erase(std::unique(tiles_.begin(), tiles_.end(), [](const tile& a, const tile& b) { return a.key == b.key; }),
                 tiles_.end());
    tiles_.shrink_to_fit();
    checked_ = std::make_unique<std::atomic<std::uint64_t>[]>(tiles_.size());
}

const tile_index::tile* tile_index::find(const tile_key& key) const noexcept
{
    const auto found = std::lower_bound(tiles_.begin(), tiles_.end(), key,
                                        [](const tile& t, const tile_key& k) { return t.key < k; });
    return found == tiles_.end() || !(found->key == key) ? nullptr : &*found;
}

bool tile_index::reads_briefly(const tile_key& key) const noexcept
{
    const tile* found = find(key);
    return !found || found->entry.size > max_tile_size_ ||
           (found->entry.method == stored_method && found->entry.size <= max_brief_read);
}

std::optional<std::uint64_t> tile_index::checked_offset(const tile_key& key) const noexcept
{
    const tile* found = find(key);
    if (!found || found->entry.method != stored_method || found->entry.size > max_tile_size_) return std::nullopt;
    const std::uint64_t offset = checked_[static_cast<std::size_t>(found - tiles_.data())].load(std::memory_order_acquire);
    if (offset == 0) return std::nullopt;
    return offset;
}

bool tile_index::open_tile(const zip::zip_reader& file, const tile_key& key, std::optional<tile_reader>& reader) const
{
    const tile* found = find(key);
    if (!found) return false;
    if (found->entry.size > max_tile_size_) refuse();
    reader.emplace(file, found->entry, checked_[static_cast<std::size_t>(found - tiles_.data())]);
    return true;
}

bool tile_index::read_tile(const zip::zip_reader& file, const tile_key& key, cutl::memory_buffer& out) const
{
    std::optional<tile_reader> reader;
    if (!open_tile(file, key, reader)) return false;
    out.reserve(out.size + reader->size());
    while (const std::uint64_t n = reader->read(out.data + out.size, out.capacity - out.size)) out.size += n;
    return true;
}

tile_reader::tile_reader(const zip::zip_reader& file, const zip::zip_entry& entry, std::atomic<std::uint64_t>& checked)
    : checked_(checked),
      known_offset_(checked.load(std::memory_order_acquire)),
      size_(entry.size),
      left_(entry.size),
      reader_(file, entry, known_offset_)
{
    // Content that a read before has checked is copied alone.
    reader_.set_check_crc(known_offset_ == 0);
}

std::uint64_t tile_reader::read(void* buffer, std::uint64_t count)
{
    const std::uint64_t n = reader_.read(buffer, std::min(count, left_));
    left_ -= n;
    if (left_ == 0) {
        // The content is whole: its CRC is checked before the last bytes go out.
        (void)reader_.read(buffer, 0);
        if (known_offset_ == 0) checked_.store(reader_.data_offset(), std::memory_order_release);
    }
    return n;
}

std::uint64_t tile_index::memory_size() const noexcept
{
    return sizeof(*this) + tiles_.capacity() * (sizeof(tile) + sizeof(std::atomic<std::uint64_t>));
}

tile_index_cache& tile_index_cache::shared()
{
    static tile_index_cache cache;
    return cache;
}

std::shared_ptr<const tile_index> tile_index_cache::kept(const std::string& path, const struct stat& status)
{
    std::lock_guard lock(mutex_);
    const auto found = by_path_.find(path);
    if (found == by_path_.end()) return nullptr;
    if (found->second->identity != file_state::of(status)) {
        drop(found->second);
        return nullptr;
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    if (found->second->failure) std::rethrow_exception(found->second->failure);
    return found->second->index;
}

std::shared_ptr<const tile_index> tile_index_cache::index_at(const std::string& path)
{
    if (auto index = kept_at(path)) return index;
    const zip::zip_reader file(path);
    return index_of(path, file);
}

std::shared_ptr<const tile_index> tile_index_cache::kept_at(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw zip::missing_file();
    return kept(path, status);
}

std::shared_ptr<const tile_index> tile_index_cache::index_of(const std::string& path, const zip::zip_reader& file)
{
    if (auto index = kept(path, file.status())) return index;
    files_read_.fetch_add(1, std::memory_order_relaxed);
    const file_state identity = file_state::of(file.status());
    std::shared_ptr<const tile_index> index;
    try {
        index = std::make_shared<const tile_index>(file);
    } catch (const std::runtime_error&) {
        // What is wrong with the file stays wrong until it changes: its
        // failure is kept in place of an index. Anything else (memory
        // running out) may pass, and is not kept.
        keep({path, identity, nullptr, std::current_exception(), path.size() + failure_overhead});
        throw;
    }
    keep({path, identity, index, nullptr, index->memory_size() + path.size() + entry_overhead});
    return index;
}

void tile_index_cache::keep(entry&& made)
{
    std::lock_guard lock(mutex_);
    if (made.memory > max_memory_) return;
    // Another request may have read the path meanwhile: this entry takes
    // its place, and whichever is stale is read again on its next use.
    if (const auto found = by_path_.find(made.path); found != by_path_.end()) drop(found->second);
    memory_ += made.memory;
    entries_.push_front(std::move(made));
    by_path_.emplace(entries_.front().path, entries_.begin());
    while (memory_ > max_memory_) drop(std::prev(entries_.end()));
}

void tile_index_cache::drop(std::list<entry>::iterator at)
{
    memory_ -= at->memory;
    by_path_.erase(at->path);
    entries_.erase(at);
}

std::size_t tile_index_cache::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t tile_index_cache::memory_size() const
{
    std::lock_guard lock(mutex_);
    return memory_;
}

indexed_tile_file::indexed_tile_file(const std::string& path, tile_index_cache& cache)
    : file_(path), index_(cache.index_of(path, file_))
{
}

indexed_tile_file::indexed_tile_file(const std::string& path, kept_only, tile_index_cache& cache)
    : file_(path), index_(cache.kept(path, file_.status()))
{
}

std::optional<std::uint64_t> indexed_tile_file::open_tile(const tile_key& key)
{
    if (!index_->open_tile(file_, key, tile_)) return std::nullopt;
    return tile_->size();
}

}  // namespace media::tiling
