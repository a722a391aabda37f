#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <cutl/encoding.hpp>
#include <imaging/mime_types.hpp>
#include <mediacat/media_item.hpp>
#include <mediacat/repository.hpp>

// The files a workflow batch may write for its items, named before it writes
// any, so that the catalog can record them as pending (catalog::pend_batch).
namespace media::cataloging::workflows {

class context;
struct workflow_kind;

// Where the optimize workflow writes an item's render, before its extension.
inline constexpr std::string_view render_template_text =
    "${catalog.path}/render/${method}/${width}x${height}/${item.folder}/${item.name}";

// The extension of an item's original copy: the type's own for the image
// types JPEG to BMP, else that of the source's name when it is one the
// catalog reads back; empty when neither.
cutl::dual_string original_extension(const media::mime_info& type, const std::string& source_path);

// Every file that the kind's steps may write for the batch's items under the
// run's settings. The job picks an output's extension only once it has read
// the item (its type, its alpha, its embedded thumbnail), so each extension
// the output can take is named.
std::vector<pending_file> possible_outputs(const context& run, const workflow_kind& kind, const item_batch& batch);

}  // namespace media::cataloging::workflows
