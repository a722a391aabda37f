/*
 * Turns the parameters of an RPC request into the settings of a workflow run, and gives the limits
 * such a run gets from the process-wide constants. The reading goes in two passes that share one
 * settings object: the parameters are first offered one by one to its options, then typed fields
 * are filled, some from the request itself and the later ones from those options. Values that fail
 * a check mostly leave their field as it was, but a malformed number for the depth or a size ends
 * the reading with an exception.
 */
#include <remoting/rpc_command.hpp>

#include <boost/lexical_cast.hpp>

#include <imaging/imaging_factory.hpp>
#include <mediacat/task_manager.hpp>
#include <mediacat/workflows/settings.hpp>

#include <server/settings.hpp>

namespace media::remoting {

namespace wf = media::cataloging::workflows;

wf::run_limits workflow_limits()
{
    wf::run_limits limits;
    limits.max_file_size = process_limits::max_file_size;
    limits.max_image_area = process_limits::max_image_area;
    limits.thumbnail_size = process_limits::thumbnail_size;
    limits.preview_size = process_limits::preview_size;
    limits.optimize_size = process_limits::optimize_size;
    limits.quality = process_limits::quality;
    return limits;
}

// Fills the caller's settings in place, so a field that no parameter sets generally keeps what the
// caller put there. An exception from a numeric conversion leaves the fields handled before it
// already changed.
void read_workflow_settings(const rpc_request& request, wf::settings& settings)
{
    const auto names = properties();
    if (request.params.is_object())
        for (auto member = request.params.begin(); member != request.params.end(); ++member)
            (void)copy_param_option(request.params, member.key(), settings.options);

    // Each row pairs the address of a parameter name with a pointer to the member it fills, so a
    // new flag needs one more row. The addresses point into names, which must outlive the loop.
    for (const auto& [key, flag] : {std::pair{&names->copy_file, &wf::settings::copyFile},
                                    std::pair{&names->create_preview, &wf::settings::createPreview},
                                    std::pair{&names->create_thumb, &wf::settings::createThumb},
                                    std::pair{&names->create_tile, &wf::settings::createTile},
                                    std::pair{&names->extract_meta, &wf::settings::extractMeta},
                                    std::pair{&names->extract_pages, &wf::settings::extractPages},
                                    std::pair{&names->ignore_exif_thumb, &wf::settings::ignoreExifThumb},
                                    std::pair{&names->omit_hidden, &wf::settings::omitHidden}})
        (void)get_bool(request, *key, settings.*flag);
    for (const auto& [key, filter] : {std::pair{&names->file_filter, &wf::settings::fileFilter},
                                      std::pair{&names->folder_filter, &wf::settings::folderFilter},
                                      std::pair{&names->root_filter, &wf::settings::rootFilter}})
        (void)get_dual_string(request, *key, settings.*filter);
    (void)get_string(request, names->meta_format, settings.metaFormat);
    (void)get_wstring(request, names->source, settings.source);

    std::string text;
    (void)get_nonempty_string(request, names->scheme, text);
    // Assigned without a condition: a request without a scheme still replaces the field, with what
    // the conversion gives for the text left in the buffer.
    settings.scheme = wf::scheme_from_text(text);

    // The buffer is shared by the reads below; clearing it in each condition keeps one parameter's
    // text from reaching the next.
    if (text.clear(); get_nonempty_string(request, names->range, text)) parse_range_list(text, settings.range);
    if (text.clear(); get_nonempty_string(request, names->priority, text)) {
        if (std::int32_t priority = 0; media::cataloging::parse_priority(text, priority)) settings.priority = priority;
    }
    // Text that is not wholly a number in range, such as "2x", throws boost::bad_lexical_cast.
    if (text.clear(); get_nonempty_string(request, names->depth, text))
        settings.depth = boost::lexical_cast<std::int32_t>(text);
    // An optional sign: "-1" is 4294967295, as an unsigned conversion gives it.
    if (text.clear(); get_nonempty_string(request, names->preview_size, text))
        settings.previewSize = boost::lexical_cast<std::uint32_t>(text);
    if (text.clear(); get_nonempty_string(request, names->thumb_size, text))
        settings.thumbSize = boost::lexical_cast<std::uint32_t>(text);

    // An alias, not a copy: it sees what the first loop put into the options, so that loop has to
    // come first.
    const cutl::properties::props& options = settings.options;
    std::uint32_t number = 0;
    if (options.get_uint32(names->copy_meta, number)) settings.copyMeta = number != 0;
    if (options.get_uint32(names->compress, number)) settings.compress = number != 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const bool has_width = options.get_uint32(names->width, width);
    const bool has_height = options.get_uint32(names->height, height);
    // The size is taken only as a pair: a width of 800 without a height changes neither. The
    // signed casts also turn away values above 2147483647, since 4294967295 becomes -1.
    if (has_width && has_height && static_cast<std::int32_t>(width) > 0 && static_cast<std::int32_t>(height) > 0) {
        settings.width = static_cast<std::int32_t>(width);
        settings.height = static_cast<std::int32_t>(height);
    }
    // 0 or 101 leaves the quality as it was.
    if (options.get_uint32(names->quality, number) && number >= 1 && number <= 100)
        settings.quality = static_cast<std::int32_t>(number);

    if (text.clear(); options.get_string(names->method, text)) {
        if (media::fit_method method{}; media::fit_method_from_string(text, method))
            settings.method = static_cast<std::int32_t>(method);
    }
    if (text.clear(); options.get_string(names->format, text)) {
        const auto table = media::mime_types::instance();
        // Without a table an empty entry is stored, so a format given in the options always
        // replaces the earlier one.
        settings.format = table ? table->find_by_mime(text) : media::mime_info{};
    }
    if (text.clear(); options.get_string(names->pixel, text)) {
        // The match is exact and case-sensitive: "RGB24" fits no row and the pixel format stays.
        for (const auto& [name, format] : {std::pair{"rgb24", media::pixel_formats::rgb24},
                                          std::pair{"rgba32", media::pixel_formats::rgba32},
                                          std::pair{"cmyk32", media::pixel_formats::cmyk32}})
            if (text == name) settings.pixel = format;
    }
    if (text.clear(); options.get_string(names->profile, text)) settings.profile = cutl::dual_string(text);
    if (text.clear(); options.get_string(names->interpol, text)) settings.interpol = text;
}

}  // namespace media::remoting
