#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include <cutl/properties.hpp>
#include <mediacat/dir_task.hpp>
#include <mediacat/procedure.hpp>

#include <remoting/media_columns.hpp>
#include <remoting/rpc_command.hpp>
#include <server/json_reader.hpp>

namespace media::remoting {

// "get_output": the state, rate and one page of a procedure's outputs; a
// procedure that has ended is closed by the poll that finds its page empty.
class cmd_get_output : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;

    // What a row of a media item or of its statistics holds until its reply
    // is sent: its tree of members, their texts, and its text in the reply.
    static constexpr std::uint64_t converted_row_bytes = 8 << 10;

    // Appends one row per non-empty entry of [first, last), once the
    // request has claimed room for them.
    template <class Iterator>
    static void convert_page(rpc_request& request, const row_converter& converter, Iterator first, Iterator last,
                             json& rows, row_function write_row)
    {
        request.claim(static_cast<std::uint64_t>(std::distance(first, last)) * converted_row_bytes);
        write_page(converter, first, last, rows, write_row);
    }

    // The end of the entries of [first, last) that a page has room for,
    // claimed: all of them, or, while others hold the room (a scan's images
    // under a ceiling), the first that a small share holds, one at least.
    // The client asks for the rest with its next page. Throws as claim
    // when not even those fit.
    template <class Iterator, class Bytes>
    static Iterator claim_page(rpc_request& request, Iterator first, Iterator last, Bytes bytes_of)
    {
        std::uint64_t bytes = 0;
        for (Iterator entry = first; entry != last; ++entry)
            if (*entry) bytes += bytes_of(**entry);
        try {
            request.claim(bytes);
            return last;
        } catch (const reply_refused&) {
        } catch (const std::bad_alloc&) {
        }
        bytes = 0;
        Iterator end = first;
        for (; end != last; ++end) {
            const std::uint64_t row = *end ? bytes_of(**end) : 0;
            if (end != first && bytes + row > memory_budget::small_share) break;
            bytes += row;
        }
        request.claim(bytes);
        return end;
    }

    // Appends one row per non-empty entry of [first, last), claimed before.
    template <class Iterator>
    static void write_page(const row_converter& converter, Iterator first, Iterator last, json& rows,
                           row_function write_row)
    {
        for (; first != last; ++first) {
            if (!*first) continue;
            append_object(rows, [&](json& row) { write_row(converter, *first, row); });
        }
    }

    // "vel" of a rate in outputs per millisecond: floor(rate * 1000) / 100.
    static double velocity(double rate);
    // Closes a procedure that has ended (bound one second) and logs it.
    static void autoclose(const media::cataloging::procedure_ptr& proc);

    // The row of one listed folder or file.
    static void dir_entry_to_properties(const media::cataloging::dir_entry& entry, json& row);
    // The row of one optimize record: a member per property by its kind,
    // none for an empty one.
    static void record_to_properties(const cutl::properties::props& record, json& row);
};

// "close_proc": closes the procedure once it has stopped (waiting up to 20 s).
class cmd_close_proc : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "cancel_proc": asks the procedure to stop; does not wait.
class cmd_cancel_proc : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

}  // namespace media::remoting
