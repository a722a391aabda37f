#pragma once

#include <cstdint>
#include <string>

#include <cutl/encoding.hpp>
#include <cutl/properties.hpp>
#include <imaging/mime_types.hpp>
#include <imaging/pixel_format.hpp>
#include <imaging/size_fitting.hpp>
#include <mediacat/item_selection.hpp>

namespace media::cataloging::workflows {

// The service's size limits and default sizes, as the server options set them.
struct run_limits {
    std::int64_t max_file_size = 419430400;
    std::int64_t max_image_area = 100000000;
    std::uint32_t thumbnail_size = 200;
    std::uint32_t preview_size = 1024;
    std::uint32_t optimize_size = 4000;
    std::uint32_t quality = 96;
};

// The options of one workflow run. Filled before the run starts; read
// without a lock by every thread of the run afterwards.
struct settings {
    explicit settings(const run_limits& limits = run_limits{});

    // Re-encode options of the optimize workflow.
    bool compress = true;
    // Step gates.
    bool copyFile = false;
    bool copyMeta = true;
    bool createPreview = false;
    bool createThumb = false;
    bool createTile = false;
    bool extractMeta = false;
    bool extractPages = false;  // kept; nothing consults it
    bool ignoreExifThumb = false;
    // Sub-folder depth of the walk: sub-folders at depth d are entered while d < depth.
    std::int32_t depth = 0;
    std::int64_t max_file_size;
    std::int64_t max_image_area;
    std::string metaFormat = "json";
    std::int32_t method = static_cast<std::int32_t>(media::fit_method::minor);
    bool omitHidden = true;
    std::int32_t width;
    std::int32_t height;
    std::uint32_t previewSize;
    std::int32_t priority = 50;
    std::int32_t quality;
    std::uint32_t thumbSize;
    std::int32_t tile_overlap = 1;
    std::int32_t tile_size = 256;
    cutl::dual_string fileFilter;
    cutl::dual_string folderFilter;
    cutl::dual_string rootFilter;
    item_range_list range;
    media::mime_info format;
    std::u16string source;
    media::pixel_format pixel;
    cutl::properties::props options;
    std::string interpol;
    // Source scheme number; the scan starts set it.
    std::int32_t scheme = 0;
    cutl::dual_string profile;
    // Volume of the source (file-system UUID), part of every item uri.
    cutl::dual_string volume;
};

// The scheme number of a "scheme" parameter by its beginning, compared
// case-sensitively: "file:" 1, "http:" 2, "https:" 3, "ftp:" 4, "sftp:" 5,
// "wpd:" 6, anything else 0.
std::int32_t scheme_from_text(const std::string& text) noexcept;

// The extension of the metadata file for a format: "json" .json, "xmp" .xmp,
// anything else .bin (compared exactly).
const char* metadata_extension(const std::string& format) noexcept;

}  // namespace media::cataloging::workflows
