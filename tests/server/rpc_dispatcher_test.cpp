#include <server/rpc_dispatcher.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include <boost/exception/exception.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <mediacat/media_exception.hpp>
#include <remoting/dispatch_tables.hpp>
#include <cutl/heap.hpp>
#include <cutl/memory_budget.hpp>
#include <cutl/work_pool.hpp>
#include <server/http_response.hpp>

#include "keeping_large_blocks.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

namespace {

using media::remoting::rpc_command;
using media::remoting::rpc_dispatcher;
using media::remoting::rpc_request;
using nlohmann::json;

// Does what its function says; the test's stand-in for a command.
class test_command : public rpc_command {
public:
    explicit test_command(std::function<void(rpc_request&)> body) : body_(std::move(body)) {}
    void execute(rpc_request& request) override { body_(request); }

private:
    std::function<void(rpc_request&)> body_;
};

struct plain_boost_error : boost::exception {};

class dispatcher : public testing::Test {
protected:
    void SetUp() override
    {
        log = cutl::log_channel::create(dir.path(), "main.log", "main");
        subject = std::make_unique<rpc_dispatcher>(log);
        add("echo_params", [](rpc_request& r) { r.result = r.params; });
        add("no_result", [](rpc_request&) {});
        add("twice", [](rpc_request& r) {
            r.result = json(1);
            r.result = json("second");
        });
        add("bad_arg", [](rpc_request&) { throw std::invalid_argument("catid"); });
        add("runtime", [](rpc_request&) { throw std::runtime_error("boom \xc3\xa9"); });
        add("fs", [](rpc_request&) {
            throw boost::filesystem::filesystem_error("copy", boost::filesystem::path("/x"),
                                                      boost::system::errc::make_error_code(
                                                          boost::system::errc::no_such_file_or_directory));
        });
        add("media", [](rpc_request&) {
            media::cataloging::media_exception e;
            e << media::cataloging::error_msg_("sql step failed") << media::cataloging::error_path_("/c/catalog.db")
              << media::cataloging::error_sql_("disk I/O error");
            MEDIA_THROW(e);
        });
        add("boost_only", [](rpc_request&) { throw plain_boost_error(); });
        add("no_memory", [](rpc_request&) { throw std::bad_alloc(); });
        add("no_thread", [](rpc_request&) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        add("int", [](rpc_request&) { throw 7; });
        add("utf8", [](rpc_request& r) { r.result = json{{"name", "\xc3\xa9t\xc3\xa9"}}; });
    }
    void add(const std::string& name, std::function<void(rpc_request&)> body)
    {
        subject->register_command(name, [body] { return std::make_shared<test_command>(body); });
    }
    // The reply text, or "<rejected>".
    std::string call(const std::string& text)
    {
        std::string out;
        if (!subject->dispatch(text, out)) return out.empty() ? "<rejected>" : "<rejected with output>";
        return out;
    }
    std::string log_text() const { return zandor_test::read_file(log->path().string()); }

    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> log;
    std::unique_ptr<rpc_dispatcher> subject;
};

TEST_F(dispatcher, rejects_what_is_no_valid_request)
{
    const std::vector<std::string> rejected = {
        "", "not json", "[1]", "\"text\"", R"({"jsonrpc":"2.0","method":"ping","id":1)",
        R"({"jsonrpc":"1.0","method":"ping","id":1})", R"({"jsonrpc":2,"method":"ping","id":1})",
        R"({"method":"ping","id":1})", R"({"jsonrpc":"2.0","id":1})", R"({"jsonrpc":"2.0","method":7,"id":1})",
        R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","method":"ping","id":null})",
        R"({"jsonrpc":"2.0","method":"ping","id":1.5})", R"({"jsonrpc":"2.0","method":"ping","id":true})",
        R"({"jsonrpc":"2.0","method":"ping","id":[1]})", "{\"jsonrpc\":\"2.0\",\"method\":\"p\xff\",\"id\":1}",
        R"({"jsonrpc":"2.0","method":"nothing","id":1})"};
    for (const auto& text : rejected) EXPECT_EQ(call(text), "<rejected>") << text;
    const auto text = log_text();
    EXPECT_NE(text.find("invalid json-rpc message"), std::string::npos);
    EXPECT_NE(text.find("rpc method not found:nothing"), std::string::npos);
}

TEST_F(dispatcher, nesting_past_the_bound_is_rejected_before_parsing)
{
    // The call object is the first level, "params" the next.
    const auto call_with_params = [](const std::string& params) {
        return R"({"jsonrpc":"2.0","method":"echo_params","id":1,"params":)" + params + "}";
    };
    const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::size_t bound = rpc_dispatcher::max_nesting;
    ASSERT_EQ(bound, 512u);
    EXPECT_NE(call(call_with_params(arrays(bound - 1))), "<rejected>");
    EXPECT_EQ(call(call_with_params(arrays(bound))), "<rejected>");
    EXPECT_EQ(call(call_with_params("{\"a\":" + arrays(bound - 1) + "}")), "<rejected>");
    // Brackets inside strings are text, also after escaped quotes; an escaped
    // backslash before a quote ends the string.
    const std::string many(5000, '[');
    EXPECT_NE(call(call_with_params("[\"" + many + "\",\"\\\"" + many + "\"]")), "<rejected>");
    EXPECT_EQ(call(call_with_params("[\"a\\\\\"," + arrays(bound - 1) + "]")), "<rejected>");
    // Far too deep and unbalanced: refused at the first bracket past the bound.
    EXPECT_EQ(call(call_with_params(std::string(1u << 20, '['))), "<rejected>");
    EXPECT_NE(log_text().find("invalid json-rpc message"), std::string::npos);
}

TEST_F(dispatcher, calls_past_the_size_bound_or_the_budget_are_refused_unparsed)
{
    // A call of exactly n values: the call, its four members and the
    // elements of "params".
    const auto call_of = [](std::uint64_t values) {
        std::string elements;
        for (std::uint64_t i = 5; i < values; ++i) elements += i == 5 ? "0" : ",0";
        return R"({"jsonrpc":"2.0","method":"no_result","id":1,"params":[)" + elements + "]}";
    };
    media::remoting::rpc_call at_bound;
    EXPECT_TRUE(subject->prepare(call_of(rpc_dispatcher::max_values), at_bound));
    media::remoting::rpc_call past;
    EXPECT_FALSE(subject->prepare(call_of(rpc_dispatcher::max_values + 1), past));
    EXPECT_EQ(past.refusal(), 413);
    EXPECT_NE(log_text().find("json-rpc message too large: 1048577 values"), std::string::npos);

    // Parsed calls hold their share of the budget until they are gone;
    // small ones may go past it.
    rpc_dispatcher small(log, {}, 4u << 20);
    small.register_command("no_result", [] { return std::make_shared<test_command>([](rpc_request&) {}); });
    const std::string large = call_of(20000);  // about 3 MiB by the estimate
    auto first = std::make_unique<media::remoting::rpc_call>();
    ASSERT_TRUE(small.prepare(large, *first));
    media::remoting::rpc_call second;
    EXPECT_FALSE(small.prepare(large, second));
    EXPECT_EQ(second.refusal(), 503);
    media::remoting::rpc_call little;
    EXPECT_TRUE(small.prepare(call_of(100), little));
    first.reset();
    media::remoting::rpc_call again;
    EXPECT_TRUE(small.prepare(large, again));
    media::remoting::rpc_call invalid;
    EXPECT_FALSE(small.prepare("{}", invalid));
    EXPECT_EQ(invalid.refusal(), 400);
}

TEST_F(dispatcher, a_reply_counts_against_the_budget_until_its_response_is_reset)
{
    // A call counts its text twice, for its strings and for a reply as
    // large; a larger reply is counted before it is made, and for as long as
    // the response that carries it holds the call's share.
    rpc_dispatcher small(log, {}, 4u << 20);
    const std::size_t result_size = 3600u << 10;
    small.register_command("grow", [result_size] {
        return std::make_shared<test_command>([result_size](rpc_request& r) { r.result = std::string(result_size, 'r'); });
    });
    const std::string text = R"({"jsonrpc":"2.0","method":"grow","id":1,"params":")" + std::string(300u << 10, 'p') + "\"}";
    auto call = std::make_unique<media::remoting::rpc_call>();
    ASSERT_TRUE(small.prepare(text, *call));
    media::remoting::http_response response;
    cutl::memory_buffer& reply = response.body();
    EXPECT_TRUE(small.run(*call, reply));
    EXPECT_EQ(call->refusal(), 0);
    EXPECT_EQ(reply.view(), R"({"jsonrpc":"2.0","result":")" + std::string(result_size, 'r') + R"(","id":1})");
    EXPECT_LE(reply.capacity, cutl::large_block_size(reply.size)) << "a large reply is made at its size";
    response.hold(call->share_for_reply(reply.size));
    call.reset();
    media::remoting::rpc_call held_up;
    EXPECT_FALSE(small.prepare(text, held_up));
    EXPECT_EQ(held_up.refusal(), 503);
    response.reset();
    media::remoting::rpc_call admitted;
    EXPECT_TRUE(small.prepare(text, admitted));
}

// A command claims what its result will hold before it builds it, and a
// reply larger than its call counts is counted before it is written: what
// does not fit is refused (503) with nothing built or written, while small
// calls still get through. Once written, a reply counts its own bytes
// alone.
TEST_F(dispatcher, results_and_replies_that_do_not_fit_are_refused_before_they_are_made)
{
    constexpr std::uint64_t bound = 8u << 20;
    rpc_dispatcher small(log, {}, bound);
    int built = 0;
    // Claims params.claim bytes, then answers params.size bytes of text.
    small.register_command("page", [&built] {
        return std::make_shared<test_command>([&built](rpc_request& r) {
            r.claim(r.params.at("claim").get<std::uint64_t>());
            ++built;
            r.result = std::string(r.params.at("size").get<std::size_t>(), 'x');
        });
    });
    const auto page = [](std::uint64_t claim, std::uint64_t size) {
        return R"({"jsonrpc":"2.0","method":"page","id":1,"params":{"claim":)" + std::to_string(claim) +
               R"(,"size":)" + std::to_string(size) + "}}";
    };
    struct held {
        std::unique_ptr<media::remoting::rpc_call> call = std::make_unique<media::remoting::rpc_call>();
        media::remoting::http_response response;
    };
    // The call's outcome, its response holding the reply when there is one.
    const auto run = [&small](held& h, const std::string& text) {
        EXPECT_TRUE(small.prepare(text, *h.call));
        cutl::memory_buffer& reply = h.response.body();
        const bool replied = small.run(*h.call, reply);
        EXPECT_EQ(reply.view().empty(), !replied);
        const int status = replied ? 200 : h.call->refusal();
        if (replied) h.response.hold(h.call->share_for_reply(reply.size));
        h.call.reset();
        return status;
    };

    held first;
    EXPECT_EQ(run(first, page(6u << 20, 2u << 20)), 200);
    EXPECT_EQ(built, 1);
    held second;
    EXPECT_EQ(run(second, page(6u << 20, 10)), 503) << "the first reply's 2 MiB and this reservation pass the bound";
    EXPECT_EQ(built, 1) << "nothing built";
    held third;
    EXPECT_EQ(run(third, page(5u << 20, 2u << 20)), 200) << "the first counts its reply alone";
    held fourth;
    EXPECT_EQ(run(fourth, page(0, 5u << 20)), 503) << "a reply larger than its call counts, counted unwritten";
    EXPECT_EQ(built, 3);
    held ping;
    EXPECT_EQ(run(ping, page(1000, 100)), 200) << "small calls go a little past the bound";
    EXPECT_NE(log_text().find("json-rpc reply refused for now: page, calls hold "), std::string::npos);

    // A result larger than the whole budget is let in alone, small calls
    // beside it.
    first.response.reset();
    third.response.reset();
    held huge;
    EXPECT_EQ(run(huge, page(2 * bound, 10)), 200);
    held large;
    EXPECT_EQ(run(large, page(0, 2u << 20)), 200);
    held other;
    EXPECT_EQ(run(other, page(2 * bound, 10)), 503) << "not beside another large reply";
}

// A result too large for the room left was measured first, and its
// command read much to measure it (a database's values): the call gives
// back what the heap keeps of that as a large call does, which here shows
// as the kept large blocks going.
TEST_F(dispatcher, a_call_refused_for_a_large_result_gives_memory_back_as_a_large_call_does)
{
    const zandor_test::keeping_large_blocks keeping;
    rpc_dispatcher small(log, {}, 8u << 20);
    small.register_command("page", [] {
        return std::make_shared<test_command>(
            [](rpc_request& r) { r.claim(r.params.at("claim").get<std::uint64_t>()); });
    });
    // 6 MiB held by a call parsed and not yet run.
    media::remoting::rpc_call holder;
    ASSERT_TRUE(small.prepare(R"({"jsonrpc":"2.0","method":"page","id":1,"params":{"claim":0,"text":")" +
                                  std::string(3u << 20, 't') + "\"}}",
                              holder));
    for (const auto& [asked, trimmed] :
         {std::pair{rpc_dispatcher::trim_after / 2, false}, std::pair{rpc_dispatcher::trim_after, true}}) {
        void* block = cutl::take_large_block(1u << 20);
        cutl::give_back_large_block(block, 1u << 20);
        ASSERT_EQ(cutl::kept_large_blocks(), 1u << 20);
        {
            media::remoting::rpc_call call;
            ASSERT_TRUE(small.prepare(R"({"jsonrpc":"2.0","method":"page","id":1,"params":{"claim":)" +
                                          std::to_string(asked) + "}}",
                                      call));
            cutl::memory_buffer reply;
            EXPECT_FALSE(small.run(call, reply));
            EXPECT_EQ(call.refusal(), 503);
        }
        EXPECT_EQ(cutl::kept_large_blocks() == 0, trimmed) << asked;
        cutl::drop_kept_large_blocks();
    }
}

TEST_F(dispatcher, replies_carry_the_result_and_the_id_as_sent)
{
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"echo_params","id":1})"),
              R"({"jsonrpc":"2.0","result":null,"id":1})")
        << "a call without params lends the null value";
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"echo_params","params":{"b":[1,2],"a":"x"},"id":"a\"b"})"),
              R"({"jsonrpc":"2.0","result":{"a":"x","b":[1,2]},"id":"a\"b"})");
    EXPECT_EQ(call(R"({"id":4294967297,"method":"no_result","jsonrpc":"2.0","extra":0})"),
              R"({"jsonrpc":"2.0","result":null,"id":4294967297})");
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"twice","id":-3})"), R"({"jsonrpc":"2.0","result":"second","id":-3})");
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"echo_params","params":[1],"id":"\u0001"})"),
              R"({"jsonrpc":"2.0","result":[1],"id":"\u0001"})");
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"utf8","id":2})"),
              "{\"jsonrpc\":\"2.0\",\"result\":{\"name\":\"\xc3\xa9t\xc3\xa9\"},\"id\":2}")
        << "results keep UTF-8 bytes unescaped";
}

TEST_F(dispatcher, command_failures_become_error_objects)
{
    struct failure_case {
        const char* method;
        int code;
        std::string message;
    };
    const std::vector<failure_case> cases = {
        {"bad_arg", -32602, "invalid argument:catid"},
        {"runtime", -32500, "boom \\u00e9"},
        {"fs", -32500, "copy: No such file or directory [generic:2]: \\\"/x\\\""},
        // The cataloging library's exception shows its message, path and SQL text.
        {"media", -32500, "sql step failed path:/c/catalog.db sql:disk I/O error"},
        {"int", -32500, "unknown exception"},
        // A shortage reads the same wherever it happened.
        {"no_memory", -32500, "not enough memory"},
        {"no_thread", -32500, "not enough memory"},
    };
    for (const auto& c : cases) {
        const std::string reply = call(std::string(R"({"jsonrpc":"2.0","method":")") + c.method + R"(","id":9})");
        EXPECT_EQ(reply, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(c.code) + ",\"message\":\"" +
                             c.message + "\"},\"id\":9}")
            << c.method;
    }
    const auto boost_reply = json::parse(call(R"({"jsonrpc":"2.0","method":"boost_only","id":9})"));
    EXPECT_EQ(boost_reply["error"]["code"], -32500);
    EXPECT_NE(boost_reply["error"]["message"].get<std::string>().find("plain_boost_error"), std::string::npos);
    const auto text = log_text();
    EXPECT_NE(text.find("error bad_arg"), std::string::npos);
    EXPECT_NE(text.find("invalid argument:catid"), std::string::npos);
}

// Beside another call's share, the memory a call ran short of comes back as
// the other ends: it is refused for now (503), not told it cannot fit, as
// it is alone (above).
TEST_F(dispatcher, a_shortage_beside_another_call_is_refused_for_now)
{
    const auto other = subject->budget()->take(1u << 20);
    ASSERT_TRUE(other);
    for (const char* method : {"no_memory", "no_thread"}) {
        media::remoting::rpc_call call;
        ASSERT_TRUE(subject->prepare(std::string(R"({"jsonrpc":"2.0","method":")") + method + R"(","id":9})", call));
        cutl::memory_buffer out;
        EXPECT_FALSE(subject->run(call, out)) << method;
        EXPECT_EQ(call.refusal(), 503) << method;
        EXPECT_FALSE(call.short_of_memory()) << method;
        EXPECT_EQ(out.size, 0u) << method;
    }
}

// What others held while the call ran may be what it ran short of, though
// gone by the time the shortage is judged (a busy machine can keep the
// judgement waiting while an image or another call ends): their memory is
// back, so the call is refused for now, not told it cannot fit.
TEST_F(dispatcher, a_shortage_beside_work_that_ends_before_it_is_judged_is_refused_for_now)
{
    cutl::memory_budget images(64u << 20, cutl::work_pool::shared());
    media::remoting::memory_budget::share other;
    add("short_as_an_image_ends", [&](rpc_request&) {
        images.release(1u << 20);
        throw std::bad_alloc();
    });
    add("short_as_a_call_ends", [&](rpc_request&) {
        other.release();
        throw std::bad_alloc();
    });
    for (const bool image : {true, false}) {
        const char* method = image ? "short_as_an_image_ends" : "short_as_a_call_ends";
        if (image)
            images.hold(1u << 20);
        else
            other = subject->budget()->take(1u << 20);
        media::remoting::rpc_call call;
        ASSERT_TRUE(subject->prepare(std::string(R"({"jsonrpc":"2.0","method":")") + method + R"(","id":9})", call));
        cutl::memory_buffer out;
        EXPECT_FALSE(subject->run(call, out)) << method << ": " << std::string(out.view());
        EXPECT_EQ(call.refusal(), 503) << method;
    }
    // Alone from its start, it still cannot fit.
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"no_memory","id":9})"),
              R"({"jsonrpc":"2.0","error":{"code":-32500,"message":"not enough memory"},"id":9})");
}

TEST_F(dispatcher, table_keeps_first_registration_and_empty_factories_throw)
{
    subject->register_command("echo_params", [] { return std::shared_ptr<rpc_command>(); });
    std::shared_ptr<rpc_command> command;
    EXPECT_TRUE(subject->find_command("echo_params", command));
    subject->register_command("empty", rpc_dispatcher::factory());
    EXPECT_THROW(subject->find_command("empty", command), std::bad_function_call);
    subject->register_command("null", [] { return std::shared_ptr<rpc_command>(); });
    EXPECT_FALSE(subject->find_command("null", command));
}

TEST(dispatcher_log, parameters_are_rendered_briefly)
{
    const json params = json::parse(R"({"s40":"0123456789012345678901234567890123456789",
        "s39":"012345678901234567890123456789012345678","i":4294967297,"n":-1,"r":0.5,"b":true,
        "o":{"x":1},"a":[1,2,3],"z":null,"u":18446744073709551615})");
    EXPECT_EQ(rpc_dispatcher::render_params("m", &params, false),
              "m a:[array(3)] b:true i:1 n:-1 o:[object] r:0.5 "
              "s39:\"012345678901234567890123456789012345678\" "
              "s40:\"0123456789012345678901234567890123456789... u:-1 z:[null] ");
    const json array = json::array({1});
    EXPECT_EQ(rpc_dispatcher::render_params("m", &array, false), "m");
    EXPECT_EQ(rpc_dispatcher::render_params("m", nullptr, false), "m");
    // Values that clients store show only keys and sizes.
    const json profile = json::parse(R"({"token":"secret value","n":5,"o":{"k":"v"}})");
    EXPECT_EQ(rpc_dispatcher::render_params("get_app_profile", &profile, true),
              "get_app_profile n:[scalar] o:[object] token:[12 bytes] ");
    const json record = json::parse(R"({"dbid":"3","key":"name","value":"secret","sync":true})");
    EXPECT_EQ(rpc_dispatcher::render_params("db_put", &record, true),
              "db_put dbid:\"3\" key:[4 bytes] sync:[scalar] value:[6 bytes] ");
}

// The method table says which methods carry what clients store: their
// calls and results are logged by keys and sizes, whatever the outcome.
TEST(dispatcher_log, stored_values_of_the_table_methods_stay_out_of_the_log)
{
    zandor_test::temp_dir dir;
    const auto log = cutl::log_channel::create(dir.path(), "main.log", "main");
    rpc_dispatcher subject(log, media::remoting::rpc_methods());
    for (const char* method : {"get_app_profile", "db_get", "db_put", "db_ins", "db_del", "db_query", "db_batch"}) {
        EXPECT_EQ(subject.traits_of(method).value_or(0) & media::remoting::private_values,
                  media::remoting::private_values)
            << method;
        std::string out;
        subject.dispatch(std::string(R"({"jsonrpc":"2.0","method":")") + method +
                             R"(","id":1,"params":{"dbid":"none","key":"secret-key","value":"secret-value"}})",
                         out);
    }
    EXPECT_EQ(subject.traits_of("ping").value_or(media::remoting::private_values) & media::remoting::private_values,
              0u);
    const std::string text = zandor_test::read_file(log->path().string());
    EXPECT_NE(text.find("rpc > db_put dbid:\"none\" key:[10 bytes] value:[12 bytes]"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(dispatcher, client_text_cannot_forge_log_lines)
{
    add("m\r\nx", [](rpc_request&) { throw std::runtime_error("a\nb"); });
    call("{\"jsonrpc\":\"2.0\",\"method\":\"m\\r\\nx\",\"id\":1,\"params\":{\"k\\n\":\"v\\r\\n\"}}");
    call("{\"jsonrpc\":\"2.0\",\"method\":\"no\\nsuch\",\"id\":1}");
    // Every control byte of a parameter, in its key and in its value.
    struct control_case {
        const char* json_text;  // as the client escapes it
        const char* shown;
    };
    const std::vector<control_case> controls = {{"\\u0000", "%00"}, {"\\t", "%09"}, {"\\u001b", "%1B"},
                                                {"\\r", "%0D"},     {"\\n", "%0A"}, {"\\u007f", "%7F"}};
    for (const auto& c : controls)
        call(std::string("{\"jsonrpc\":\"2.0\",\"method\":\"echo_params\",\"id\":1,\"params\":{\"k") + c.json_text +
             "\":\"<" + c.json_text + ">\"}}");
    const auto text = log_text();
    EXPECT_NE(text.find("rpc > m%0D%0Ax k%0A:\"v%0D%0A\""), std::string::npos) << text;
    EXPECT_NE(text.find("error m%0D%0Ax"), std::string::npos);
    EXPECT_NE(text.find("a%0Ab"), std::string::npos);
    EXPECT_NE(text.find("rpc method not found:no%0Asuch"), std::string::npos);
    for (const auto& c : controls) {
        const std::string shown = std::string("k") + c.shown + ":\"<" + c.shown + ">\" ";
        EXPECT_NE(text.find("rpc > echo_params " + shown), std::string::npos) << c.shown;
        EXPECT_NE(text.find("rpc < echo_params " + shown), std::string::npos) << c.shown;
    }
    // Every line ends in CR LF, has its six fields, and no line is made by the client.
    std::size_t lines = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
        const std::string line = text.substr(begin, end - begin);
        ++lines;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
        for (const char ch : line)
            EXPECT_TRUE(ch == '\t' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F)) << line;
    }
    EXPECT_EQ(begin, text.size());
    EXPECT_EQ(lines, 4u + 2 * controls.size());
}

}  // namespace
