/*
 * Lists the steps of the workflows in order and connects them to the job that does the work. A
 * step's enabled decides from the settings or the job whether it applies, and its run calls the
 * job's methods. Steps of one item share their findings through that job.
 */
#include <mediacat/workflows/steps.hpp>

#include <cutl/log_channel.hpp>
#include <mediacat/workflows/job.hpp>

namespace media::cataloging::workflows {

void build_item_steps(step_list& steps)
{
    steps.emplace_back(false, std::make_shared<steps::identify>());
    steps.emplace_back(false, std::make_shared<steps::copy_source>());
    steps.emplace_back(false, std::make_shared<steps::metadata>());
    steps.emplace_back(false, std::make_shared<steps::thumbnail>());
    steps.emplace_back(false, std::make_shared<steps::preview>());
    steps.emplace_back(false, std::make_shared<steps::tiles>());
}

void build_optimize_steps(step_list& steps)
{
    steps.emplace_back(false, std::make_shared<steps::identify>());
    steps.emplace_back(false, std::make_shared<steps::copy_source>());
    steps.emplace_back(false, std::make_shared<steps::optimize>());
}

namespace steps {

namespace {

const settings& options(job& j)
{
    return *j.run()->settings;
}

}  // namespace

bool identify::enabled(job& j)
{
    // Identification happens in the test itself, because whether the item is decodable is known
    // only afterwards.
    j.identify();
    return j.decodable();
}

void identify::run(job& j)
{
    const settings& s = options(j);
    if (s.extractMeta || s.createThumb || s.createPreview) (void)j.probe();
}

bool copy_source::enabled(job& j)
{
    return options(j).copyFile;
}

void copy_source::run(job& j)
{
    // The enabled test looks at the settings alone, so the job is identified here before its
    // findings are read.
    j.identify();
    if (!j.source_found()) return;
    const auto& item = *j.item();
    if (j.original_found()) {
        const auto& original = j.reference_info().last_write_time;
        const auto& source = j.source_info().last_write_time;
        // Equal times count as unchanged: an original of 12:00 is kept for a source of 12:00 and
        // replaced for one of 12:01.
        if (original >= source) {
            CUTL_LOG(j.run()->log, cutl::log_level::info)
                << "omitted - no changes detected: " << item.source_path.narrow;
            return;
        }
    }
    (void)j.copy_source();
}

bool optimize::enabled(job&) { return true; }

void optimize::run(job& j)
{
    j.identify();
    // The step is enabled for every job, so undecodable items are turned away here.
    if (j.decodable()) (void)j.optimize();
}

}  // namespace steps

}  // namespace media::cataloging::workflows
