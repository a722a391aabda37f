#include <remoting/cmd_workflow.hpp>

#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include <mediacat/catalog.hpp>
#include <mediacat/task_manager.hpp>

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
    request.result = json{{names->catid, proc->owner()->catid()}, {names->procid, proc->id()}};
}

}  // namespace media::remoting
