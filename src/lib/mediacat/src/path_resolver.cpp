/*
 * Turns a media item into file paths below its catalog's root, in one of three layouts. A path
 * joins the root, a folder for the kind of file, the item's own folder and its file name with
 * extension. The base class does the joining, and the derived resolvers supply the item folder and
 * the name for an id. Results are references to the members result_ and name_, which later calls
 * overwrite, so a caller must copy what it wants to keep. The functions after the class use it to
 * list recorded files and to fill text templates.
 */
#include <mediacat/path_resolver.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include <cutl/log_channel.hpp>
#include <mediacat/catalog_base.hpp>

namespace media::cataloging {

namespace {

using names_type = path_resolver::folder_names_type;

// The order is a contract: the folder_ constants index this list, so moving a name would send one
// kind of file to another kind's folder.
const names_type& default_names()
{
    static const names_type names{"catalog.db", "source",   "original", "preview",
                                  "thumbnail",  "metadata", "render",   "tile"};
    return names;
}

// Differs from the default list in two places, "screen" for "preview" and "stamp" for "thumbnail".
// The positions are the same, so the joining code needs no case for this layout.
const names_type& legacy_names()
{
    static const names_type names{"catalog.db", "source",   "original", "screen",
                                  "stamp",      "metadata", "render",   "tile"};
    return names;
}

cutl::dual_string from_wide(std::u16string_view text)
{
    cutl::dual_string out;
    out.assign(text.data(), text.size());
    return out;
}

// Compares with ASCII ranges and not with the locale's letters, so the bytes of a multi-byte UTF-8
// character are refused.
bool is_word_character(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A recorded folder, name or extension that a path must not take: logged
// once per use, on the catalog's channel, with control characters escaped.
void log_refused(const catalog_base& catalog, const char* what, const std::string& text)
{
    CUTL_LOG(catalog.log_channel(), cutl::log_level::warning)
        << "invalid item " << what << " in the catalog, its own is used:" << text;
}

cutl::dual_string from_narrow(std::string_view text)
{
    cutl::dual_string out;
    out.assign(text.data(), text.size(), cutl::encoding::cp_utf8);
    return out;
}

// Spreads items over 24 one-letter folders, but a usable folder recorded with the item takes
// precedence over the computed one.
class def_path_resolver final : public path_resolver {
public:
    explicit def_path_resolver(std::shared_ptr<const catalog_base> catalog)
        : path_resolver(std::move(catalog), default_names())
    {
    }

    const cutl::dual_string& subfolder(std::uint32_t n) override
    {
        // Unsigned arithmetic: id 0 wraps and still names a letter.
        const char letter[2] = {static_cast<char>('a' + (n - 1u) % 24u), 0};
        // Id 1 gives "a", id 24 gives "x" and id 25 starts again at "a". Id 0 becomes 4294967295,
        // whose remainder by 24 is 15, and gives "p".
        name_ = letter;
        return name_;
    }

    const cutl::dual_string& item_folder(const basic_media_item& item) override
    {
        // The recorded folder keeps an item's paths stable whatever its id would give. A refused
        // one is logged, and control then falls through to the computed letter.
        if (!item.folder.empty()) {
            if (is_item_component(item.folder.narrow)) {
                name_ = item.folder;
                return name_;
            }
            log_refused(*catalog(), "folder", item.folder.narrow);
        }
        return subfolder(static_cast<std::uint32_t>(item.id));
    }

    const cutl::dual_string& name_for_id(std::int32_t id) override
    {
        // The unsigned cast keeps a minus sign out of file names: id -1 becomes "4294967295".
        name_ = std::to_string(static_cast<std::uint32_t>(id));
        return name_;
    }
};

// Flat and legacy layouts keep every item directly in the kind folder.
class padded_path_resolver : public path_resolver {
public:
    // The format is kept as a pointer, so it must outlive the resolver, as a string literal does.
    // It must take exactly one unsigned argument.
    padded_path_resolver(std::shared_ptr<const catalog_base> catalog, const names_type& names, const char* format)
        : path_resolver(std::move(catalog), names), format_(format)
    {
    }

    const cutl::dual_string& subfolder(std::uint32_t) override
    {
        // append_path_element adds neither a name nor a slash for an empty element, so the file
        // name follows the kind folder directly.
        name_.clear();
        return name_;
    }

    const cutl::dual_string& item_folder(const basic_media_item&) override
    {
        name_.clear();
        return name_;
    }

    const cutl::dual_string& name_for_id(std::int32_t id) override
    {
        char text[32];
        // The width is a minimum: with "ZTQ%05u" id 42 gives ZTQ00042, and id 123456 keeps its six
        // digits. An id has at most ten digits, so prefix, digits and terminating zero take no
        // more than 14 of the 32 bytes.
        std::snprintf(text, sizeof text, format_, static_cast<unsigned>(static_cast<std::uint32_t>(id)));
        name_ = text;
        return name_;
    }

private:
    const char* format_;
};

class flat_path_resolver final : public padded_path_resolver {
public:
    explicit flat_path_resolver(std::shared_ptr<const catalog_base> catalog)
        : padded_path_resolver(std::move(catalog), default_names(), "ZTQ%05u")
    {
    }
};

// Pads to eight digits, so id 42 gives ztq00000042.
class legacy_path_resolver final : public padded_path_resolver {
public:
    explicit legacy_path_resolver(std::shared_ptr<const catalog_base> catalog)
        : padded_path_resolver(std::move(catalog), legacy_names(), "ztq%08u")
    {
    }
};

}  // namespace

// Slashes and dots do not pass, so neither a separator nor ".." can enter a path through a
// recorded folder or name. Empty text is refused too; callers for which it means "nothing
// recorded" test for that first.
bool is_item_component(std::string_view text) noexcept
{
    if (text.empty()) return false;
    for (const char c : text)
        if (!is_word_character(c)) return false;
    return true;
}

// Needs a dot followed by at least one letter or digit: ".jpg" passes, while "jpg", ".", ".tar.gz"
// and ".a_b" do not.
bool is_item_extension(std::string_view text) noexcept
{
    if (text.size() < 2 || text[0] != '.') return false;
    for (const char c : text.substr(1))
        if (!is_word_character(c) || c == '_') return false;
    return true;
}

// Extends the narrow and the wide form together, so that both name the same path. A slash goes in
// unless the path is empty or already ends in one: "/cat" and "preview" give "/cat/preview", and
// so do "/cat/" and "preview".
void append_path_element(cutl::dual_string& path, const cutl::dual_string& element)
{
    if (element.empty()) return;
    if (!path.narrow.empty() && path.narrow.back() != '/') {
        path.narrow += '/';
        path.wide += u'/';
    }
    path.narrow += element.narrow;
    path.wide += element.wide;
}

path_resolver::path_resolver(std::shared_ptr<const catalog_base> catalog, const folder_names_type& names)
    : catalog_(std::move(catalog)), names_(names)
{
}

path_resolver::~path_resolver() = default;

// Returns name_ on each path through it, the same buffer that item_folder uses. A missing or
// refused name is replaced by the one the layout derives from the id.
const cutl::dual_string& path_resolver::item_name(const basic_media_item& item)
{
    if (item.name.empty()) return name_for_id(item.id);
    if (!is_item_component(item.name.narrow)) {
        log_refused(*catalog_, "name", item.name.narrow);
        return name_for_id(item.id);
    }
    name_ = item.name;
    return name_;
}

// The result is either the caller's own string or a static empty one, so the reference stays valid
// after the return. A refused extension leaves the file name without any.
const cutl::dual_string& path_resolver::recorded_extension(const cutl::dual_string& ext)
{
    if (ext.empty() || is_item_extension(ext.narrow)) return ext;
    log_refused(*catalog_, "extension", ext.narrow);
    static const cutl::dual_string none;
    return none;
}

// Assigning the root starts result_ afresh; folder_join relies on this and appends to what is left
// there.
const cutl::dual_string& path_resolver::root_join(std::size_t kind)
{
    result_ = catalog_->root();
    append_path_element(result_, names_[kind]);
    return result_;
}

const cutl::dual_string& path_resolver::folder_join(std::size_t kind, const basic_media_item& item)
{
    root_join(kind);
    append_path_element(result_, item_folder(item));
    return result_;
}

// For root "/cat", the preview folder, an item with id 27 and no recorded folder or name, and
// ".jpg", the default layout gives (27 - 1) % 24 = 2, hence "c", and the path
// "/cat/preview/c/27.jpg". The extension is appended as it stands, so it must bring its own dot.
const cutl::dual_string& path_resolver::file_join(const cutl::dual_string& kind, const basic_media_item& item,
                                                  const cutl::dual_string& ext)
{
    result_ = catalog_->root();
    append_path_element(result_, kind);
    append_path_element(result_, item_folder(item));
    // The item folder has to be in result_ before this call, because item_name overwrites the
    // name_ that item_folder returned.
    cutl::dual_string file = item_name(item);
    file.narrow += ext.narrow;
    file.wide += ext.wide;
    name_ = file;
    append_path_element(result_, name_);
    return result_;
}

const cutl::dual_string& path_resolver::item_path(const cutl::dual_string& kind, const basic_media_item& item,
                                                  std::u16string_view ext)
{
    return file_join(kind, item, from_wide(ext));
}

const cutl::dual_string& path_resolver::item_path_text(const cutl::dual_string& kind, const basic_media_item& item,
                                                       std::string_view ext)
{
    return file_join(kind, item, from_narrow(ext));
}

const cutl::dual_string& path_resolver::database_path()
{
    return root_join(folder_database);
}
const cutl::dual_string& path_resolver::thumbnail_root() { return root_join(folder_thumbnail); }
const cutl::dual_string& path_resolver::metadata_root() { return root_join(folder_metadata); }
const cutl::dual_string& path_resolver::preview_root() { return root_join(folder_preview); }
const cutl::dual_string& path_resolver::original_root() { return root_join(folder_original); }
const cutl::dual_string& path_resolver::render_root() { return root_join(folder_render); }

const cutl::dual_string& path_resolver::log_root()
{
    // The log folder comes from the catalog itself and not from the list of folder names. It is
    // copied to result_, so the reference lives as long as those of the other paths.
    result_ = catalog_->log_path();
    return result_;
}

const cutl::dual_string& path_resolver::thumbnail_folder(const basic_media_item& item)
{
    return folder_join(folder_thumbnail, item);
}
const cutl::dual_string& path_resolver::metadata_folder(const basic_media_item& item)
{
    return folder_join(folder_metadata, item);
}
const cutl::dual_string& path_resolver::preview_folder(const basic_media_item& item)
{
    return folder_join(folder_preview, item);
}
const cutl::dual_string& path_resolver::original_folder(const basic_media_item& item)
{
    return folder_join(folder_original, item);
}
const cutl::dual_string& path_resolver::tile_folder(const basic_media_item& item)
{
    return folder_join(folder_tile, item);
}

// Defines three overloads for each kind. The first takes the extension recorded in the item, after
// recorded_extension has checked it; the other two use the caller's extension as given, as narrow
// or as wide text.
#define MEDIACAT_ITEM_PATHS(kind, index, own_ext)                                                            \
    const cutl::dual_string& path_resolver::kind##_path(const basic_media_item& item)                       \
    {                                                                                                         \
        return file_join(names_[index], item, recorded_extension(item.own_ext));                             \
    }                                                                                                         \
    const cutl::dual_string& path_resolver::kind##_path(const basic_media_item& item, std::string_view ext) \
    {                                                                                                         \
        return item_path_text(names_[index], item, ext);                                                     \
    }                                                                                                         \
    const cutl::dual_string& path_resolver::kind##_path(const basic_media_item& item,                       \
                                                        std::u16string_view ext)                              \
    {                                                                                                         \
        return item_path(names_[index], item, ext);                                                          \
    }

MEDIACAT_ITEM_PATHS(metadata, folder_metadata, metadata_ext)
MEDIACAT_ITEM_PATHS(original, folder_original, original_ext)
MEDIACAT_ITEM_PATHS(preview, folder_preview, preview_ext)
MEDIACAT_ITEM_PATHS(thumbnail, folder_thumbnail, thumbnail_ext)
MEDIACAT_ITEM_PATHS(tile, folder_tile, tile_ext)

#undef MEDIACAT_ITEM_PATHS

const cutl::dual_string& path_resolver::source_path(const basic_media_item& item)
{
    // A source lies where the item recorded it, so no catalog root or kind folder is put in front.
    result_ = item.source_path;
    return result_;
}

namespace {

// One name of a path: not empty, no separator, no NUL, not "." or "..".
bool is_plain_name(std::string_view name)
{
    // Looser than is_item_component: dots, spaces and non-ASCII characters pass, as in "27.jpg".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The file a recorded render names; none when the record leads out of the
// render folder. Render paths are relative to the catalog folder and lie in
// its render folder; an empty item folder leaves an empty name between two
// slashes.
std::optional<cutl::dual_string> render_file(path_resolver& resolver, const std::string& render)
{
    // The folder name comes from the layout's own list, and the slash added to it keeps a sibling
    // such as "render2/x" from passing as part of "render".
    const std::string& render_folder = resolver.folder_names()[folder_render].narrow;
    if (!render.starts_with(render_folder + "/")) return std::nullopt;
    cutl::dual_string path = resolver.catalog()->root();
    std::size_t names = 0;
    // Runs once more when begin equals the size, which handles the empty part after a final slash;
    // begin then becomes size + 1 and the loop ends.
    for (std::size_t begin = 0; begin <= render.size();) {
        std::size_t end = render.find('/', begin);
        if (end == std::string::npos) end = render.size();
        const std::string_view part(render.data() + begin, end - begin);
        // Empty parts are passed over and not counted: "render//ZTQ00001.jpg" has two names and
        // becomes "render/ZTQ00001.jpg" below the root.
        if (!part.empty()) {
            if (!is_plain_name(part)) return std::nullopt;
            append_path_element(path, from_narrow(part));
            ++names;
        }
        begin = end + 1;
    }
    // The first name is the render folder itself, so a record needs a second one to name something
    // inside it.
    if (names < 2) return std::nullopt;
    return path;
}

}  // namespace

std::vector<item_output> recorded_outputs(path_resolver& resolver, const basic_media_item& item)
{
    // Lists files by what the item's fields say, without looking at the disk, so a listed file
    // need not exist.
    std::vector<item_output> outputs;
    // The stored folder (default layout) and the file name come from the
    // database; each must be one plain name.
    const std::string folder = resolver.item_folder(item).narrow;
    // An empty folder is valid here, since the flat and legacy layouts return one for each item.
    const bool folder_plain = folder.empty() || is_plain_name(folder);
    const std::string name = resolver.item_name(item).narrow;
    // Tests the file name together with its extension, because a separator in either would change
    // the folder. The path is built through the member pointer only after these tests pass.
    const auto add = [&](output_kind kind, bool recorded, const cutl::dual_string& ext,
                         const cutl::dual_string& (path_resolver::*path)(const basic_media_item&)) {
        if (!recorded || !folder_plain || !is_plain_name(name + ext.narrow)) return;
        outputs.push_back({kind, (resolver.*path)(item)});
    };
    add(output_kind::metadata, item.metadata_size != 0 || !item.metadata_ext.empty(), item.metadata_ext,
        &path_resolver::metadata_path);
    // Thumbnails and previews count as recorded when both dimensions are set; a lone width or
    // height is not enough.
    add(output_kind::thumbnail, item.thumbnail_w != 0 && item.thumbnail_h != 0, item.thumbnail_ext,
        &path_resolver::thumbnail_path);
    add(output_kind::preview, item.preview_w != 0 && item.preview_h != 0, item.preview_ext,
        &path_resolver::preview_path);
    // Any one sign is enough for an original: a size, an extension or a full pair of dimensions.
    add(output_kind::original,
        item.original_size != 0 || !item.original_ext.empty() || (item.original_w != 0 && item.original_h != 0),
        item.original_ext, &path_resolver::original_path);
    add(output_kind::tile, item.tile_size != 0 || !item.tile_ext.empty(), item.tile_ext, &path_resolver::tile_path);

    // An item can have several renders, and those that render_file refuses are left out without
    // failing the whole list.
    for (const std::string& render : item.renders)
        if (auto path = render_file(resolver, render)) outputs.push_back({output_kind::render, std::move(*path)});
    return outputs;
}

// Searches from the back, because renders are kept in the order in which they were recorded. An
// empty ext fits any path, so it selects the last usable render; with no match the result is an
// empty string.
cutl::dual_string latest_render(path_resolver& resolver, const basic_media_item& item, std::string_view ext)
{
    for (auto render = item.renders.rbegin(); render != item.renders.rend(); ++render) {
        auto path = render_file(resolver, *render);
        if (path && path->narrow.ends_with(ext)) return std::move(*path);
    }
    return {};
}

// Throws on a null catalog before it touches resolver, so the caller's old resolver survives that
// failure. A layout value without its own case gets the default layout.
void make_path_resolver(const std::shared_ptr<const catalog_base>& catalog, std::unique_ptr<path_resolver>& resolver)
{
    if (!catalog) throw std::invalid_argument("null argument");
    switch (catalog->layout()) {
    case layout_flat:
        resolver = std::make_unique<flat_path_resolver>(catalog);
        break;
    case layout_legacy:
        resolver = std::make_unique<legacy_path_resolver>(catalog);
        break;
    default:
        resolver = std::make_unique<def_path_resolver>(catalog);
        break;
    }
}

// ---- item_binder ----

item_binder::item_binder(const std::shared_ptr<const catalog_base>& catalog)
{
    // The binder owns a resolver of its own, so resolving a variable does not overwrite results
    // that a caller holds from another resolver.
    make_path_resolver(catalog, resolver_);
    // This variable needs no item, unlike the three below, which return false and append nothing
    // while item_ is null.
    variables_.emplace("catalog.path", [](item_binder& self, cutl::string_builder& out) {
        out.append(self.resolver_->catalog()->root().narrow);
        return true;
    });
    // The folder and name as the layout's paths take them: a database's text
    // that is no plain name never becomes part of a path.
    variables_.emplace("item.folder", [](item_binder& self, cutl::string_builder& out) {
        if (!self.item_) return false;
        out.append(self.resolver_->item_folder(*self.item_).narrow);
        return true;
    });
    variables_.emplace("item.name", [](item_binder& self, cutl::string_builder& out) {
        if (!self.item_) return false;
        out.append(self.resolver_->item_name(*self.item_).narrow);
        return true;
    });
    variables_.emplace("item.id", [](item_binder& self, cutl::string_builder& out) {
        if (!self.item_) return false;
        // Written as unsigned, to agree with the default layout's file names: id -1 gives
        // 4294967295 in both.
        out.append_uint(static_cast<std::uint32_t>(self.item_->id));
        return true;
    });
}

item_binder::~item_binder() = default;

// False means that the name is unknown here or has no value at present; the caller cannot tell the
// two apart.
bool item_binder::resolve(const std::string& name, cutl::string_builder& out)
{
    const auto found = variables_.find(name);
    if (found == variables_.end()) return false;
    return found->second(*this, out);  // an empty function throws bad_function_call
}

// Templates are told apart by address, so adding the same binder to one template twice has no
// further effect, while two templates with equal text each get it.
void add_unique(cutl::text_template& text, item_binder& binder)
{
    // The template does not tell its binders, so the binder remembers where
    // it went.
    if (std::find(binder.templates_.begin(), binder.templates_.end(), &text) != binder.templates_.end()) return;
    text.add_binder(&binder);
    binder.templates_.push_back(&text);
}

}  // namespace media::cataloging
