/*
 * Gives a run's settings their starting limits and maps two texts to what the workflows need: a
 * source prefix to its scheme, and a metadata format to a file extension. Unknown text gets a
 * fallback value, not an error.
 */
#include <mediacat/workflows/settings.hpp>

#include <string_view>

#include <mediacat/media_item.hpp>

namespace media::cataloging::workflows {

settings::settings(const run_limits& limits)
    : max_file_size(limits.max_file_size),
      max_image_area(limits.max_image_area),
      width(static_cast<std::int32_t>(limits.optimize_size)),
      height(static_cast<std::int32_t>(limits.optimize_size)),
      previewSize(limits.preview_size),
      quality(static_cast<std::int32_t>(limits.quality)),
      thumbSize(limits.thumbnail_size)
{
}

std::int32_t scheme_from_text(const std::string& text) noexcept
{
    // Only the beginning counts: trailing text after a prefix is allowed.
    const std::string_view head = std::string_view(text).substr(0, 15);
    // substr stops at the end of the text, so one shorter than the prefix simply compares unequal.
    const auto starts = [&](std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; };
    // front() needs at least one character, so empty text must leave here.
    if (head.empty()) return scheme_none;
    switch (head.front()) {
    case 'f': return starts("file:") ? scheme_file : starts("ftp:") ? scheme_ftp : scheme_none;
    case 'w': return starts("wpd:") ? scheme_wpd : scheme_none;
    case 'h': return starts("http:") ? scheme_http : starts("https:") ? scheme_https : scheme_none;
    case 's': return starts("sftp:") ? scheme_sftp : scheme_none;
    default: return scheme_none;
    }
}

const char* metadata_extension(const std::string& format) noexcept
{
    // The match is exact: "JSON" in capitals gives .bin.
    if (format == "json") return ".json";
    if (format == "xmp") return ".xmp";
    return ".bin";
}

}  // namespace media::cataloging::workflows
