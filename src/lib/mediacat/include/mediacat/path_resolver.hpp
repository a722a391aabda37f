#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <cutl/encoding.hpp>
#include <cutl/string_builder.hpp>
#include <cutl/text_template.hpp>
#include <mediacat/media_item.hpp>

namespace media::cataloging {

class catalog_base;

// Indexes of a layout's folder names.
enum folder_index : std::size_t {
    folder_database = 0,
    folder_source,
    folder_original,
    folder_preview,
    folder_thumbnail,
    folder_metadata,
    folder_render,
    folder_tile,
    folder_count,
};

// Turns a catalog and an item into the paths of the item's files, by the
// catalog's layout. Paths and names are UTF-8 byte strings (the narrow form
// is what opens the file; names that are not UTF-8 keep their bytes) with
// their UTF-16 forms beside them.
//
// Each path operation answers a reference to the resolver's result field and
// each name operation one to its name field; the next call overwrites them,
// so a resolver serves one thread at a time and callers copy what they keep.
// A resolver keeps its catalog alive: one owned by the catalog (or by its
// repository) must be released at the catalog's teardown.
class path_resolver {
public:
    using folder_names_type = std::array<cutl::dual_string, folder_count>;

    path_resolver(std::shared_ptr<const catalog_base> catalog, const folder_names_type& names);
    path_resolver(const path_resolver&) = delete;
    path_resolver& operator=(const path_resolver&) = delete;
    virtual ~path_resolver();

    virtual const cutl::dual_string& subfolder(std::uint32_t n) = 0;
    virtual const cutl::dual_string& item_folder(const basic_media_item& item) = 0;
    // The item's stored name when it has one, else name_for_id of its id.
    virtual const cutl::dual_string& item_name(const basic_media_item& item);
    virtual const cutl::dual_string& name_for_id(std::int32_t id) = 0;

    const folder_names_type& folder_names() const noexcept { return names_; }
    const std::shared_ptr<const catalog_base>& catalog() const noexcept { return catalog_; }

    // Roots.
    const cutl::dual_string& database_path();
    const cutl::dual_string& thumbnail_root();
    const cutl::dual_string& metadata_root();
    const cutl::dual_string& preview_root();
    const cutl::dual_string& original_root();
    const cutl::dual_string& render_root();
    const cutl::dual_string& log_root();

    // root / kind folder / item folder.
    const cutl::dual_string& thumbnail_folder(const basic_media_item& item);
    const cutl::dual_string& metadata_folder(const basic_media_item& item);
    const cutl::dual_string& preview_folder(const basic_media_item& item);
    const cutl::dual_string& original_folder(const basic_media_item& item);
    const cutl::dual_string& tile_folder(const basic_media_item& item);

    // Item files: with the item's own extension of the kind, or a given one.
    // The extension carries its own dot; none is added.
    const cutl::dual_string& metadata_path(const basic_media_item& item);
    const cutl::dual_string& metadata_path(const basic_media_item& item, std::string_view ext);
    const cutl::dual_string& metadata_path(const basic_media_item& item, std::u16string_view ext);
    const cutl::dual_string& original_path(const basic_media_item& item);
    const cutl::dual_string& original_path(const basic_media_item& item, std::string_view ext);
    const cutl::dual_string& original_path(const basic_media_item& item, std::u16string_view ext);
    const cutl::dual_string& preview_path(const basic_media_item& item);
    const cutl::dual_string& preview_path(const basic_media_item& item, std::string_view ext);
    const cutl::dual_string& preview_path(const basic_media_item& item, std::u16string_view ext);
    const cutl::dual_string& thumbnail_path(const basic_media_item& item);
    const cutl::dual_string& thumbnail_path(const basic_media_item& item, std::string_view ext);
    const cutl::dual_string& thumbnail_path(const basic_media_item& item, std::u16string_view ext);
    const cutl::dual_string& tile_path(const basic_media_item& item);
    const cutl::dual_string& tile_path(const basic_media_item& item, std::string_view ext);
    const cutl::dual_string& tile_path(const basic_media_item& item, std::u16string_view ext);

    // The item's recorded source path.
    const cutl::dual_string& source_path(const basic_media_item& item);

    // root / kind / item folder / (item name + extension).
    const cutl::dual_string& item_path(const cutl::dual_string& kind, const basic_media_item& item,
                                       std::u16string_view ext);
    const cutl::dual_string& item_path_text(const cutl::dual_string& kind, const basic_media_item& item,
                                            std::string_view ext);

protected:
    cutl::dual_string name_;

    // The item's recorded extension when it is one the catalog writes;
    // otherwise none (and the case is logged).
    const cutl::dual_string& recorded_extension(const cutl::dual_string& ext);

private:
    const cutl::dual_string& root_join(std::size_t kind);
    const cutl::dual_string& folder_join(std::size_t kind, const basic_media_item& item);
    const cutl::dual_string& file_join(const cutl::dual_string& kind, const basic_media_item& item,
                                       const cutl::dual_string& ext);

    std::shared_ptr<const catalog_base> catalog_;
    folder_names_type names_;
    cutl::dual_string result_;
};

// The kinds of file the workflows make for an item.
enum class output_kind { metadata, thumbnail, preview, original, tile, render };

// One file made for an item, at its path in the catalog's layout.
struct item_output {
    output_kind kind;
    cutl::dual_string path;
};

// The files that the item's record says were made for it: the metadata and
// tile files when their size or extension is recorded, the thumbnail and the
// preview when their width and height are, the original copy when its size,
// extension or size in pixels is (a copy of a file that is no image has no
// pixels), and every recorded render. What the workflows write and what a drop
// or a removal deletes are named here alike. A path that would lead out of its
// kind folder (a stored folder, name or extension holding "/", a name "." or
// "..", a render path outside the render folder) is left out: the catalog
// writes nothing there.
std::vector<item_output> recorded_outputs(path_resolver& resolver, const basic_media_item& item);

// The item's render of that extension (".jpg") made last, among those that
// recorded_outputs names; empty when there is none. Optimize copies lie in
// folders of their method and size, so the item's URL reaches them this way.
cutl::dual_string latest_render(path_resolver& resolver, const basic_media_item& item, std::string_view ext);

// The resolver of the catalog's layout (1 flat, 2 legacy, else default);
// replaces whatever `resolver` held. Throws std::invalid_argument
// "null argument" for a null catalog.
void make_path_resolver(const std::shared_ptr<const catalog_base>& catalog, std::unique_ptr<path_resolver>& resolver);

// What a folder, name or extension read from a catalog's database must look
// like before it becomes part of a path, so that no database can lead a path
// out of the catalog folder: one component of word characters (letters,
// digits, "_") for folders and names, a point followed by letters or digits
// for extensions. A resolver uses the layout's own folder and name (and no
// extension) in place of one that does not pass.
bool is_item_component(std::string_view text) noexcept;
bool is_item_extension(std::string_view text) noexcept;

// Appends one path element the way a path joins: nothing for an empty
// element, a "/" first unless the path is empty or already ends with one.
void append_path_element(cutl::dual_string& path, const cutl::dual_string& element);

// Text-template binder of an item's paths: "catalog.path", "item.folder",
// "item.name" and "item.id". Set the item before rendering.
class item_binder : public cutl::template_binder {
public:
    // Throws std::invalid_argument "null argument" for a null catalog.
    explicit item_binder(const std::shared_ptr<const catalog_base>& catalog);
    ~item_binder() override;

    bool resolve(const std::string& name, cutl::string_builder& out) override;

    void set_item(media_item_ptr item) { item_ = std::move(item); }
    const media_item_ptr& item() const noexcept { return item_; }
    path_resolver& resolver() noexcept { return *resolver_; }

private:
    friend void add_unique(cutl::text_template& text, item_binder& binder);

    using variable = std::function<bool(item_binder&, cutl::string_builder&)>;

    std::unique_ptr<path_resolver> resolver_;
    std::map<std::string, variable> variables_;
    media_item_ptr item_;
    std::vector<const cutl::text_template*> templates_;  // those it was added to
};

// Adds the binder to the template's resolvers unless this binder was already
// added to it. The template must not outlive the binder.
void add_unique(cutl::text_template& text, item_binder& binder);

}  // namespace media::cataloging
