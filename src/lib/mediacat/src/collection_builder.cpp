/*
 * Turns a selection of catalog items into a pivot collection, giving each item a number, a pixel
 * size and seven facets, and later finds the tile file behind such an item for the renderer. The
 * facets are one set of templates that the builder refills for every item without a lock, so a
 * builder can run just one build at a time. The pixel size comes from the tile file when it can be
 * read, through tile_size_records if the builder was given one, and otherwise from the source
 * image. The renderer goes the way back, from the pivot item's id to the catalog item and its tile
 * path.
 */
#include <mediacat/collection_builder.hpp>

#include <sys/stat.h>

#include <exception>

#include <cutl/log_channel.hpp>
#include <tiling/tile_file.hpp>

namespace media::cataloging {

namespace pivot = media::tiling::pivot;

namespace {

// Template positions, which are also the order of every item's facets.
enum template_index : std::size_t {
    file_name = 0,
    folder_name,
    file_type,
    file_size,
    image_size,
    dimension,
    capture_time,
    // Stays last: its value, 7, is the number of positions above it and the room make_templates
    // reserves.
    template_count,
};

// Pushes the facets in the order of template_index, because make_item reaches them by that index.
// Each starts with exactly one placeholder value of its final kind, which is what lets make_item
// write to values[0] without a check.
std::vector<pivot::facet> make_templates()
{
    const auto one = [](std::int32_t type, const char* name, pivot::facet_value value) {
        return pivot::facet{type, name, {std::move(value)}};
    };
    std::vector<pivot::facet> t;
    t.reserve(template_count);
    t.push_back(one(pivot::facet_string, "FileName", pivot::facet_value::of_text({})));
    t.push_back(one(pivot::facet_string, "FolderName", pivot::facet_value::of_text({})));
    t.push_back(one(pivot::facet_string, "FileType", pivot::facet_value::of_text({})));
    t.push_back(one(pivot::facet_number, "FileSize", pivot::facet_value::of_real(0)));
    t.push_back(one(pivot::facet_number, "ImageSize", pivot::facet_value::of_real(0)));
    t.push_back(one(pivot::facet_string, "Dimension", pivot::facet_value::of_text({})));
    t.push_back(one(pivot::facet_date_time, "CaptureTime",
                    pivot::facet_value::of_date_time(boost::posix_time::ptime(boost::posix_time::not_a_date_time))));
    return t;
}

void set_category_options(pivot::collection& c)
{
    struct row {
        const char* name;
        const char* format;
        bool filter;
    };
    // The names must match those in make_templates letter for letter, since they are what ties the
    // options to a facet. Their order here is independent of template_index.
    static constexpr row rows[] = {
        {"CaptureTime", "", true},          {"FolderName", "", true}, {"FileName", "", false},
        {"FileType", "", true},             {"FileSize", "#,#.### Mb", true},
        {"ImageSize", "#,#.### Mp", true}, {"Dimension", "", true},
    };
    for (const row& r : rows) c.set_category_options(r.name, {r.format, r.filter, true, false});
}

// What follows the path's last "/" (the whole text without one).
std::string_view last_element(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Up to the last "/"; empty without one.
std::string_view parent_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // The root's own slash stays: the parent of /a is /.
    return path.substr(0, slash == 0 ? 1 : slash);
}

// The tile file's image size, which is what its pyramid shows; false when
// it is not a usable tile file. Read through the kept index, which the
// canvas tiles composed next use too.
bool read_image_size(const std::string& path, std::uint32_t& width, std::uint32_t& height)
{
    try {
        const auto index = media::tiling::tile_index_cache::shared().index_at(path);
        width = index->layout().width;
        height = index->layout().height;
        return true;
    } catch (const std::exception&) {
        // Its tiles fail alike and are answered (and logged) as they are asked for.
        return false;
    }
}

}  // namespace

// Answers from the record when the file's identity is still the recorded one, and otherwise reads
// the file and replaces the record. False when the path is missing, is not a regular file or holds
// no usable tile file.
bool tile_size_records::image_size(const std::string& path, std::uint32_t& width, std::uint32_t& height)
{
    // The identity is taken before the file is read: a file changed in
    // between is known by its older identity, which it no longer has.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const auto identity = media::tiling::file_state::of(status);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = records_.find(path);
        if (found != records_.end() && found->second.identity == identity) {
            width = found->second.width;
            height = found->second.height;
            return true;
        }
        // Counted before the read and under the lock, so a read that then fails counts too.
        ++files_read_;
    }
    // Runs without the lock, so a slow file does not hold up lookups of others. Two threads may
    // therefore read the same file at once; the later one just overwrites the record.
    if (!read_image_size(path, width, height)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // A full table is emptied as a whole instead of dropping single records: with a capacity of
    // 100, the 101st path leaves one record. A path already present is replaced in place and
    // empties nothing.
    if (records_.size() >= capacity_ && records_.count(path) == 0) records_.clear();
    records_.insert_or_assign(path, record{identity, width, height});
    return true;
}

std::uint64_t tile_size_records::files_read() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return files_read_;
}

// Shows at most the last two folders: /photos/2020/rome/a.jpg gives .../2020/rome, while
// /rome/a.jpg gives /rome. A file in the root, or a path without any slash, gives /.
std::string folder_facet_text(const std::string& source_path)
{
    const std::string_view folder = parent_of(source_path);
    if (folder.empty() || folder == "/") return "/";
    const std::string_view above = parent_of(folder);
    if (above.empty() || above == "/") return std::string(folder);
    std::string text = ".../";
    text.append(last_element(above)).append("/").append(last_element(folder));
    return text;
}

collection_builder::collection_builder(std::shared_ptr<const catalog_base> catalog, tile_size_records* sizes)
    : catalog_(std::move(catalog)), sizes_(sizes)
{
    // Without a catalog no resolver is made; build then returns before anything would use it.
    if (catalog_) make_path_resolver(catalog_, resolver_);
}

pivot::collection_ptr collection_builder::build(const item_selection_ptr& selection)
{
    auto made = std::make_shared<pivot::collection>();
    if (!catalog_ || !selection) return made;
    if (templates_.empty()) templates_ = make_templates();
    made->reserve(selection->size());
    std::uint32_t n = 0;
    for (const media_item_ptr& item : selection->items()) {
        // An item without a width or height is left out and uses up no number, so the numbers of
        // the added items run from 0 without gaps.
        if (!item || item->source_w == 0 || item->source_h == 0) continue;
        made->add_item(make_item(n, item));
        ++n;
    }
    set_category_options(*made);
    return made;
}

pivot::pivot_item_ptr collection_builder::make_item(std::uint32_t morton, const media_item_ptr& item)
{
    // Held until the return, because the facets below read many fields of the item that must
    // belong together.
    const auto lock = catalog_->lock_item(item, true);
    const basic_media_item& it = *item;
    auto made = std::make_shared<pivot::pivot_item>(morton, static_cast<std::uint32_t>(it.id));
    // An item without a tile extension, a tile path or a readable tile file still gets a size,
    // that of its source.
    if (!pyramid_size(it, made->width, made->height)) {
        made->width = static_cast<std::uint32_t>(it.source_w);
        made->height = static_cast<std::uint32_t>(it.source_h);
    }

    const std::string& path = it.source_path.narrow;
    templates_[file_name].values[0].text = std::string(last_element(path));
    templates_[folder_name].values[0].text = folder_facet_text(path);
    templates_[file_type].values[0].text = it.source_type;
    // In units of 1024 * 1024 bytes: 5242880 bytes become 5.0.
    templates_[file_size].values[0].real = static_cast<double>(it.source_size) / (1024.0 * 1024.0);
    // Widened to 64 bits before multiplying: 70000 x 70000 is 4900000000, which 32 bits cannot
    // hold. The facet then counts millions of pixels, so 6000 x 4000 becomes 24.0.
    const std::uint64_t area = std::uint64_t(std::uint32_t(it.source_w)) * std::uint32_t(it.source_h);
    templates_[image_size].values[0].real = static_cast<double>(area) / 1000000.0;
    templates_[dimension].values[0].text = std::to_string(it.source_w) + " x " + std::to_string(it.source_h);
    // Without a capture time the source file's time stands in, so the item can still be placed by
    // date.
    templates_[capture_time].values[0].time = it.capture_time.is_set() ? it.capture_time.time() : it.source_ftime.time();
    for (const pivot::facet& f : templates_) made->add_facet(f);
    return made;
}

bool collection_builder::pyramid_size(const basic_media_item& item, std::uint32_t& width, std::uint32_t& height)
{
    if (item.tile_ext.empty()) return false;
    const std::string& path = resolver_->tile_path(item).narrow;
    if (path.empty()) return false;
    return sizes_ ? sizes_->image_size(path, width, height) : read_image_size(path, width, height);
}

collection_renderer::collection_renderer(std::shared_ptr<cutl::log_channel> log,
                                         std::shared_ptr<const catalog_base> catalog)
    : pivot::collection_renderer(std::move(log)), catalog_(std::move(catalog))
{
    if (catalog_) make_path_resolver(catalog_, resolver_);
}

bool collection_renderer::tile_file_path(const pivot::pivot_item& item, std::string& path)
{
    if (!catalog_) return false;
    media_item_ptr found;
    // Undoes the cast to unsigned that make_item applied to the catalog id.
    if (!catalog_->find_item(static_cast<std::int32_t>(item.id), found) || !found) return false;
    const auto lock = catalog_->lock_item(found, true);
    if (found->tile_ext.empty()) return false;
    path = resolver_->tile_path(*found).narrow;
    return !path.empty();
}

}  // namespace media::cataloging
