/*
 * Pages the output of procedures to polling clients and closes or cancels procedures on request.
 * For each poll get_output finds the procedure, reads one page in the form its type offers
 * (directory entries, records or catalog items) and turns it into JSON rows. It also closes the
 * procedure itself, once a complete run yields an empty page or a cancelled run has stopped.
 * close_proc and cancel_proc look the procedure up by name and give the same answer whether or not
 * it was found.
 */
#include <remoting/cmd_procedure.hpp>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <mediacat/catalog.hpp>
#include <mediacat/dir_proc.hpp>
#include <mediacat/workflows/framework.hpp>

#include <server/environment.hpp>
#include <server/json_reader.hpp>

namespace media::remoting {

namespace mc = media::cataloging;

namespace {

constexpr mc::wait_bound autoclose_bound{1'000'000};
// An explicit close may wait twenty times as long as the close that a poll does on its own.
constexpr mc::wait_bound close_proc_bound{20'000'000};

// The answer for a procedure that is gone or was cancelled: nothing to page.
json empty_result(const rpc_properties& names, const std::string& catid, const std::string& procid, bool cancelled)
{
    // Carries the same members as a normal page, so a client reads both alike; complete is true so
    // that it stops polling.
    return make_object([&](json& result) {
        result[names.catid] = catid;
        result[names.procid] = procid;
        result[names.complete] = true;
        result[names.cancelled] = cancelled;
        result[names.vel] = 0;
        result[names.available] = 0;
        result[names.type] = "";
        result[names.count] = 0;
        result[names.items] = json::array();
    });
}

// The procedure named by "procid" in the catalog found by get_catalog, or
// null; "procid" must be a non-empty text.
mc::procedure_ptr find_named_procedure(const rpc_request& request, const mc::catalog& owner, std::string& procid)
{
    if (!get_nonempty_string(request, properties()->procid, procid))
        throw std::invalid_argument("procid");
    // procid is filled in even when the result is null, which lets the callers repeat it in their
    // answer.
    return mc::find_procedure(owner, procid);
}

// What a row of a listing holds until its reply is sent: its tree of
// members, and their texts twice, in the tree and in the reply.
std::uint64_t dir_row_bytes(const mc::dir_entry& entry)
{
    constexpr std::uint64_t members = 1536;
    // Volume, folder and name of 2, 10 and 8 bytes give 1536 + 2 * 20 = 1576.
    return members + 2 * (entry.volume.narrow.size() + entry.folder.narrow.size() + entry.name.narrow.size());
}

// What a row of an optimize record holds, as dir_row_bytes.
std::uint64_t record_row_bytes(const cutl::properties::props& record)
{
    constexpr std::uint64_t member = 256;
    std::uint64_t bytes = 256;
    // Only texts add their length; other values are covered by the fixed part. A record with name
    // = "a.jpg" and a numeric size counts 256 + (256 + 18) + (256 + 8) = 794.
    for (const auto& [name, value] : record) {
        const bool text = value.kind() == cutl::properties::value_kind::string;
        bytes += member + 2 * (name.size() + (text ? value.text().size() : 0));
    }
    return bytes;
}

void write_dir_row(const rpc_properties& names, const mc::dir_entry& entry, json& row)
{
    row.emplace(names.id, entry.id);
    row.emplace(names.parent, entry.parent);
    row.emplace(names.vol, entry.volume.narrow);
    row.emplace(names.folder, entry.folder.narrow);
    row.emplace(names.name, entry.name.narrow);
    row.emplace(names.size, entry.size);
    const std::string modified = mc::stored_time_text(entry.modified);
    // The member is present in either case: an entry without a time text gets null, not an empty
    // string.
    row.emplace(names.modified, modified.empty() ? json(nullptr) : json(modified));
}

}  // namespace

// ---- get_output ----

std::shared_ptr<rpc_command> cmd_get_output::create()
{
    return std::make_shared<cmd_get_output>();
}

// Scales the rate by ten and rounds down to two decimals: 12.3456 becomes 12345.6, then 12345,
// then 123.45.
double cmd_get_output::velocity(double rate)
{
    return std::floor(rate * 1000.0) / 100.0;
}

// Waits no longer than the bound. Activity still pending after it is not reported here, unlike in
// cmd_close_proc.
void cmd_get_output::autoclose(const mc::procedure_ptr& proc)
{
    bool pending = false;
    proc->wait_close(autoclose_bound, pending);
    CUTL_LOG(main_log(), cutl::log_level::info) << "autoclose " << proc->name() << "(" << proc->id() << ")";
}

void cmd_get_output::dir_entry_to_properties(const mc::dir_entry& entry, json& row)
{
    write_dir_row(*properties(), entry, row);
}

// Signed and unsigned numbers take separate paths, so a uint64 above the int64 maximum keeps its
// value. An empty value adds no member at all. There is no default case, so a kind added later
// would be dropped until it is listed here.
void cmd_get_output::record_to_properties(const cutl::properties::props& record, json& row)
{
    using cutl::properties::value_kind;
    for (const auto& [name, value] : record) {
        switch (value.kind()) {
        case value_kind::string: row.emplace(name, value.text()); break;
        case value_kind::int32:
        case value_kind::int64: row.emplace(name, value.as_int64()); break;
        case value_kind::uint32:
        case value_kind::uint64: row.emplace(name, value.as_uint64()); break;
        case value_kind::real: row.emplace(name, value.as_real()); break;
        case value_kind::empty: break;
        }
    }
}

void cmd_get_output::execute(rpc_request& request)
{
    const auto names = properties();
    const auto proc = get_procedure(request, true, 0, false);
    // A procedure that is not found is no error: the client gets a complete, empty page with the
    // ids it sent, blank where they could not be read.
    if (!proc) {
        std::string catid;
        std::string procid;
        (void)get_string(request, names->catid, catid);
        (void)get_string(request, names->procid, procid);
        request.result = empty_result(*names, catid, procid, false);
        return;
    }
    const std::int32_t first = read_page_number(request, names->first);
    const std::int32_t count = read_page_number(request, names->count);
    const std::string& catid = proc->owner()->catid();

    // Replaces whatever was gathered so far with the cancelled answer, then closes the procedure.
    // The answer is built first, while the ids are still read from an open procedure.
    const auto answer_cancelled = [&] {
        request.result = empty_result(*names, catid, proc->id(), true);
        autoclose(proc);
    };
    // A cancelled procedure that is still running is paged like others; the cancelled answer waits
    // until it has stopped.
    if (proc->stop_requested() && !proc->running()) {
        answer_cancelled();
        return;
    }

    // Rows made before a failure go without allocating (the library's own
    // destructor of a container allocates, and a failure there ends the
    // process).
    json items = json::array();
    const json_released_on_exit items_released(items);
    bool complete = false;
    double throughput = 0;
    std::uint64_t available = 0;
    std::string type;
    std::string save_error;
    // The dynamic type decides how a page is read: a dir_proc first, then a workflow whose kind
    // has records, then the remaining workflows. The workflow pointer declared in the second test
    // stays in scope for the branches after it.
    if (const auto listing = std::dynamic_pointer_cast<mc::dir_proc>(proc)) {
        mc::dir_output page;
        listing->get_output(page, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count));
        // Rows are made after the procedure's lock is released, once there
        // is room for them.
        const auto end = claim_page(request, page.entries.begin(), page.entries.end(), dir_row_bytes);
        // Rows are made only up to end, wherever claim_page puts it, so a reply may hold fewer
        // rows than were asked for.
        items.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(end - page.entries.begin()));
        for (auto entry_at = page.entries.begin(); entry_at != end; ++entry_at) {
            const auto& entry = *entry_at;
            // Null entries are skipped, which can make the row count smaller than the claimed
            // range.
            if (!entry) continue;
            append_object(items, [&](json& row) { write_dir_row(*names, *entry, row); });
        }
        complete = page.complete;
        throughput = page.throughput;
        available = page.available;
        type = names->dir;
    } else if (const auto workflow = std::dynamic_pointer_cast<mc::workflows::basic_proc>(proc);
               workflow && workflow->kind().records) {
        mc::workflows::record_page page;
        workflow->get_output(page, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count));
        const auto end = claim_page(request, page.entries.begin(), page.entries.end(), record_row_bytes);
        for (auto record_at = page.entries.begin(); record_at != end; ++record_at) {
            const auto& record = *record_at;
            if (!record) continue;
            append_object(items, [&](json& row) { record_to_properties(*record, row); });
        }
        complete = page.complete;
        throughput = page.throughput;
        available = page.available;
        save_error = page.error;
        type = names->optimize;
    } else if (workflow) {
        mc::workflows::item_page page;
        workflow->get_output(page, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count));
        // Each row is read under its item's shared lock, after the
        // procedure's lock is released.
        const row_converter converter(proc->owner());
        // Each row is weighed with a constant, since an item's contents are not read until
        // write_page converts it.
        const auto end = claim_page(request, page.entries.begin(), page.entries.end(),
                                    [](const auto&) { return converted_row_bytes; });
        write_page(converter, page.entries.begin(), end, items, &media_columns::item_to_properties);
        complete = page.complete;
        throughput = page.throughput;
        available = page.available;
        save_error = page.error;
        type = names->media;
    } else {
        // Reached by a procedure that is neither a dir_proc nor a basic_proc; a new type with
        // output needs a branch above.
        throw std::logic_error("procedure has no output pages: " + proc->name());
    }
    // A cancelled run that stopped while its page was read: the page says
    // complete, but the run did not end by itself.
    if (complete && proc->stop_requested()) {
        // Rows already made are dropped, so the client is not told of a normal end.
        answer_cancelled();
        return;
    }
    // Taken before move_member hands the rows over, because the size is needed below for count and
    // for the decision to close.
    const std::uint64_t rows = items.size();

    json result = json::object();
    const json_released_on_exit result_released(result);
    result[names->catid] = catid;
    result[names->procid] = proc->id();
    result[names->complete] = complete;
    result[names->cancelled] = false;
    result[names->vel] = velocity(throughput);
    result[names->available] = available;
    result[names->type] = type;
    result[names->count] = rows;
    move_member(result, names->items, items);
    // Only a run that could not save all its items says why.
    if (!save_error.empty()) result[names->error] = save_error;
    request.result = std::move(result);
    // Closes only on an empty page of a complete run, so the last rows can still be asked for
    // again. With 25 rows and a count of 10, polls at 0, 10 and 20 return 10, 10 and 5 rows and
    // leave it open; a poll at 25 returns none and closes it. A client that stops earlier has to
    // call close_proc.
    if (complete && rows == 0) autoclose(proc);
}

// ---- close_proc and cancel_proc ----

std::shared_ptr<rpc_command> cmd_close_proc::create()
{
    return std::make_shared<cmd_close_proc>();
}

void cmd_close_proc::execute(rpc_request& request)
{
    const auto owner = get_catalog(request, true, 0, true);
    std::string procid;
    // An unknown procid is not refused, so closing twice gives the same answer both times.
    if (const auto proc = find_named_procedure(request, *owner, procid)) {
        const auto log = main_log();
        CUTL_LOG(log, cutl::log_level::info) << "close: " << proc->name();
        bool pending = false;
        proc->wait_close(close_proc_bound, pending);
        // Running out of time is only logged; the client's answer does not show it.
        if (pending) CUTL_LOG(log, cutl::log_level::error) << "closing a procedure with pending activity";
    }
    request.result = procedure_result(owner->catid(), procid);
}

std::shared_ptr<rpc_command> cmd_cancel_proc::create()
{
    return std::make_shared<cmd_cancel_proc>();
}

void cmd_cancel_proc::execute(rpc_request& request)
{
    const auto owner = get_catalog(request, true, 0, true);
    std::string procid;
    if (const auto proc = find_named_procedure(request, *owner, procid)) {
        CUTL_LOG(main_log(), cutl::log_level::info) << "cancel: " << proc->name();
        // Does not wait for the run to end. A later get_output gives the cancelled answer and
        // closes the procedure, once it reports the stop request and no longer runs.
        proc->cancel();
    }
    request.result = procedure_result(owner->catid(), procid);
}

}  // namespace media::remoting
