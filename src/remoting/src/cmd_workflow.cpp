#include <remoting/cmd_workflow.hpp>

#include <functional>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include <mediacat/catalog.hpp>
#include <mediacat/task_manager.hpp>
#include <mediacat/workflows/settings.hpp>

namespace media::remoting {

namespace mc = media::cataloging;

std::shared_ptr<rpc_command> cmd_dir::create()
{
    return std::make_shared<cmd_dir>();
}

void cmd_dir::execute(rpc_request& request)
{
    const auto names = properties();
    const auto owner = get_catalog(request, true, 0, true);

    mc::dir_settings settings;
    if (!get_nonempty_wstring(request, names->source, settings.source)) throw std::invalid_argument("source");
    (void)get_dual_string(request, names->folder_filter, settings.folder_filter);
    (void)get_dual_string(request, names->file_filter, settings.file_filter);
    (void)get_bool(request, names->omit_hidden, settings.omit_hidden);

    std::string text;
    (void)get_string(request, names->priority, text);
    // A name the parser does not know keeps the default; a digit-led text
    // that is no number throws the bad cast.
    if (std::int32_t priority = 0; mc::parse_priority(text, priority)) settings.priority = priority;
    text.clear();
    (void)get_string(request, names->depth, text);
    if (!text.empty()) settings.depth = boost::lexical_cast<std::int32_t>(text);

    // A start that fails after the procedure was made (an invalid filter)
    // leaves it findable and not running, so that close_proc, a poll or the
    // catalog's close ends it without waiting.
    const mc::procedure_ptr proc = owner->start_dir(std::move(settings));
    request.result = procedure_result(proc->owner()->catid(), proc->id());
}

namespace {

namespace wf = media::cataloging::workflows;

using starter = std::function<mc::procedure_ptr(mc::catalog&, const std::shared_ptr<wf::settings>&)>;

// Reads the call's settings (with the server's limits), refuses it when the
// parameter the workflow needs is missing, starts the workflow and answers
// its catid and procid. The catalog's cached collections are dropped by the
// workflows that change items (cache mode 1).
void start_workflow(rpc_request& request, const std::string& required, const starter& start, int cache_mode = 1)
{
    const auto names = properties();
    // Resumes a paused engine.
    const auto owner = get_catalog(request, true, cache_mode, true);
    auto settings = std::make_shared<wf::settings>(workflow_limits());
    read_workflow_settings(request, *settings);
    const bool missing = required == names->range ? settings->range.empty() : settings->source.empty();
    if (missing) throw std::invalid_argument(required);
    const mc::procedure_ptr proc = start(*owner, settings);
    request.result = procedure_result(proc->owner()->catid(), proc->id());
}

}  // namespace

std::shared_ptr<rpc_command> cmd_scan::create()
{
    return std::make_shared<cmd_scan>();
}

void cmd_scan::execute(rpc_request& request)
{
    start_workflow(request, properties()->source, [](mc::catalog& owner, const std::shared_ptr<wf::settings>& s) {
        return s->scheme == mc::scheme_wpd ? owner.start_scanpd(s) : owner.start_scanfs(s);
    });
}

std::shared_ptr<rpc_command> cmd_import::create()
{
    return std::make_shared<cmd_import>();
}

void cmd_import::execute(rpc_request& request)
{
    start_workflow(request, properties()->range, &mc::catalog::start_import);
}

std::shared_ptr<rpc_command> cmd_optimize::create()
{
    return std::make_shared<cmd_optimize>();
}

void cmd_optimize::execute(rpc_request& request)
{
    // Optimized copies change no item's columns: the cached collections stay.
    start_workflow(request, properties()->range, &mc::catalog::start_optimize, 0);
}

std::shared_ptr<rpc_command> cmd_review::create()
{
    return std::make_shared<cmd_review>();
}

void cmd_review::execute(rpc_request& request)
{
    start_workflow(request, properties()->source, &mc::catalog::start_review);
}

}  // namespace media::remoting
