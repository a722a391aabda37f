#pragma once

#include <mediacat/workflows/framework.hpp>
#include <mediacat/workflows/job.hpp>

// The item steps, in the order the workflows run them.
namespace media::cataloging::workflows::steps {

// Enabled when the item has a decoder; reads the header when the metadata,
// thumbnail or preview is asked for. Its `enabled` identifies the item.
class identify final : public step {
public:
    bool enabled(job& j) override;
    void run(job& j) override;
};

// Copies the source into the catalog unless the copy is up to date.
class copy_source final : public step {
public:
    bool enabled(job& j) override;
    void run(job& j) override;
};

// An output of the decoded item, gated by one setting: made unless the item
// records it up to date; nothing for an item without a decoder.
template <bool settings::*Gate, output_kind Kind, bool (job::*Make)()>
class output_step final : public step {
public:
    bool enabled(job& j) override { return (*j.run()->settings).*Gate; }
    void run(job& j) override
    {
        j.identify();
        if (j.decodable() && !j.up_to_date(Kind)) (void)(j.*Make)();
    }
};

using metadata = output_step<&settings::extractMeta, output_kind::metadata, &job::save_metadata>;
using thumbnail = output_step<&settings::createThumb, output_kind::thumbnail, &job::make_thumbnail>;
using preview = output_step<&settings::createPreview, output_kind::preview, &job::make_preview>;
// Last, since it consumes the decoded pixels.
using tiles = output_step<&settings::createTile, output_kind::tiles, &job::make_tiles>;

// The optimized copy of a decodable item and its output record; nothing for
// an item without a decoder.
class optimize final : public step {
public:
    bool enabled(job& j) override;
    void run(job& j) override;
};

}  // namespace media::cataloging::workflows::steps
