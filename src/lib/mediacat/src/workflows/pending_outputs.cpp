#include <mediacat/workflows/pending_outputs.hpp>

#include <memory>
#include <set>

#include <cutl/text_template.hpp>
#include <imaging/size_fitting.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/path_resolver.hpp>
#include <mediacat/workflows/context.hpp>
#include <mediacat/workflows/framework.hpp>

namespace media::cataloging::workflows {

namespace {

// The extension of the source's own name (from its last point, point
// included) when it is one the catalog reads back; none otherwise.
cutl::dual_string own_extension(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    const std::string ext = path.substr(dot);
    return is_item_extension(ext) ? cutl::dual_string(ext) : cutl::dual_string();
}

}  // namespace

cutl::dual_string original_extension(const media::mime_info& type, const std::string& source_path)
{
    if (type.id >= media::mime_id::jpeg && type.id <= media::mime_id::bmp && !type.extension.empty())
        return cutl::dual_string(type.extension);
    return own_extension(source_path);
}

std::vector<pending_file> possible_outputs(const context& run, const workflow_kind& kind, const item_batch& batch)
{
    std::vector<pending_file> files;
    if (!run.owner || !run.settings) return files;
    const settings& s = *run.settings;
    std::unique_ptr<path_resolver> resolver;
    make_path_resolver(run.owner, resolver);

    // The type the job finds for an item may be any of the table's, or none.
    std::vector<media::mime_info> types{media::mime_info{}};
    if (run.mime_types)
        for (const auto& handler : run.mime_types->handlers()) types.push_back(handler->info());

    // The optimize steps write renders, the item steps the other outputs.
    const bool renders = kind.build_steps == &build_optimize_steps;
    item_binder binder(run.owner);
    cutl::text_template render_template;
    cutl::string_builder render_text;
    std::set<std::string> render_extensions;
    if (renders) {
        add_unique(render_template, binder);
        render_template.parse(render_template_text.data(), render_template_text.size());
        render_template.set("method", media::fit_method_name(static_cast<media::fit_method>(s.method)));
        render_template.set("width", std::to_string(static_cast<std::uint32_t>(s.width)));
        render_template.set("height", std::to_string(static_cast<std::uint32_t>(s.height)));
        // A copy keeps its type's extension, a new encoding takes the format's.
        render_extensions.insert(s.format.extension);
        for (const auto& type : types) render_extensions.insert(type.extension);
    }

    for (const auto& item : batch.items) {
        if (!item) continue;
        const auto add = [&](const cutl::dual_string& path) { files.push_back({item->id, path.narrow}); };
        // A device's file is copied into the catalog to be read, asked for or not.
        if (s.copyFile || item->scheme == scheme_wpd) {
            std::set<std::string> extensions;
            for (const auto& type : types) extensions.insert(original_extension(type, item->source_path.narrow).narrow);
            for (const auto& ext : extensions) add(resolver->original_path(*item, std::string_view(ext)));
        }
        if (renders) {
            binder.set_item(item);
            render_text.clear();
            render_template.render(false, render_text);
            const std::string stem = render_text.str();
            for (const auto& ext : render_extensions) files.push_back({item->id, stem + ext});
            continue;
        }
        if (s.extractMeta) add(resolver->metadata_path(*item, std::string_view(metadata_extension(s.metaFormat))));
        for (const auto* ext : {&run.jpg_ext, &run.png_ext}) {
            if (s.createThumb) add(resolver->thumbnail_path(*item, std::string_view(ext->narrow)));
            if (s.createPreview) add(resolver->preview_path(*item, std::string_view(ext->narrow)));
        }
        if (s.createTile) add(resolver->tile_path(*item, std::string_view(run.tfz_ext.narrow)));
    }
    return files;
}

}  // namespace media::cataloging::workflows
