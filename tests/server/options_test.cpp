/*
 * Feeds argument lists to the option parser and compares what comes back: whether it accepted
 * them, the exact text on stdout and stderr, and the settings left in the environment. The cases
 * go through parse(), which captures both streams around one parse_options call; the last test
 * drives parse_system_options directly and watches for its exception. An environment is built
 * afresh for each parse, because settings are written into it and would carry over. Tests that
 * depend on folders, configuration files or a log make them in a temporary folder, and must set
 * them up before parsing since the parser reads or writes them during the call.
 */
#include <server/options.hpp>

#include <string>
#include <vector>

#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <server/environment.hpp>
#include <server/system_layer.hpp>
#include <server/system_layer_impl.hpp>

#include "temp_dir.hpp"
#include "test_support.hpp"

namespace {

using media::remoting::environment;
using media::remoting::parse_options;
using zandor_test::arguments;

// What follows every option error in place of the whole listing.
const std::string help_pointer = "run zandor --help for the options\n";

// The member order matters: parse() fills this by position, so swapping the two strings would
// compile and exchange the streams.
struct parse_outcome {
    bool accepted;
    std::string out;
    std::string err;
};

// The settings are not part of the result; they stay in the caller's env, which the tests inspect
// afterwards. Both captures are ended before returning, since GoogleTest allows one running
// capture per stream and the next call starts new ones.
parse_outcome parse(environment& env, const std::vector<cutl::dual_string>& args)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool accepted = parse_options(env.settings, env, args);
    return {accepted, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// The arguments leave out the program name, which the loop puts in front, as argv has it.
struct range_case {
    std::vector<const char*> args;
    const char* error;  // null: accepted
};

// Every bound of the range checks on both sides; a refusal names the bound.
TEST(options, range_checks_accept_their_bounds_and_refuse_one_beyond)
{
    // The two lengths sit on either side of the byte limit and are refused by different checks.
    // 321 bytes fails the length check itself, while 320 passes it and then fails because a socket
    // address has far less room than that, so the two expected messages differ.
    const std::string name_320(320, 'n');
    const std::string name_321(321, 'n');
    const std::vector<range_case> cases = {
        {{"--port=-1"}, "invalid port value -1: at least 0"},
        {{"--port", "65536"}, "invalid port value 65536: at most 65535"},
        {{"--port", "65535"}, nullptr},
        {{"--port", "0"}, nullptr},
        {{"--name", name_321.c_str()}, "invalid instance name: at most 320 bytes"},
        // Long enough to be valid, too long for any control socket path.
        {{"--name", name_320.c_str()}, "invalid instance name: too long for a control socket path"},
        {{"--http_threads", "0"}, "invalid http_threads value 0: at least 1"},
        {{"--http_threads", "65"}, "invalid http_threads value 65: at most 64"},
        {{"--http_threads", "1"}, nullptr},
        {{"--http_threads", "64"}, nullptr},
        // Not wrapped round to a huge unsigned number.
        {{"--http_threads=-1"}, "invalid http_threads value -1: at least 1"},
        {{"--thumbnail_size=-5"}, "invalid thumbnail_size value -5: at least 32"},
        {{"--optimize_size", "4294967296"}, "invalid optimize_size value 4294967296: at most 4294967295"},
        {{"--optimize_size", "4294967295"}, nullptr},
        {{"--max_image_area", "15999999"}, "invalid max_image_area value 15999999: at least 16000000"},
        {{"--max_image_area", "16000000"}, nullptr},
        {{"--max_file_size", "63999999"}, "invalid max_file_size value 63999999: at least 64000000"},
        {{"--max_file_size", "64000000"}, nullptr},
        {{"--thumbnail_size", "31"}, "invalid thumbnail_size value 31: at least 32"},
        {{"--thumbnail_size", "32"}, nullptr},
        {{"--preview_size", "127"}, "invalid preview_size value 127: at least 128"},
        {{"--preview_size", "128"}, nullptr},
        {{"--optimize_size", "255"}, "invalid optimize_size value 255: at least 256"},
        {{"--optimize_size", "256"}, nullptr},
        {{"--allow_origin", "http://app.example:8080"}, nullptr},
        {{"--allow_origin", "https://[::1]"}, nullptr},
        {{"--allow_origin", "http://app.example/path"},
         "invalid allow_origin value http://app.example/path: write it as http://host[:port] or https://host[:port]"},
        {{"--allow_origin", "ftp://app.example"},
         "invalid allow_origin value ftp://app.example: write it as http://host[:port] or https://host[:port]"},
        {{"--allow_origin", "good.example"},
         "invalid allow_origin value good.example: write it as http://host[:port] or https://host[:port]"},
    };
    for (const auto& c : cases) {
        environment env;
        // The first element takes the place of the program name in argv; the case's own arguments
        // follow it.
        std::vector<cutl::dual_string> args{cutl::dual_string("zandor")};
        for (const char* a : c.args) args.emplace_back(a);
        const auto outcome = parse(env, args);
        // Names the failing case in the output: "--port 65536" when the value is its own argument,
        // or just "--port=-1" when option and value are one argument, hence the size check before
        // c.args[1] is read.
        SCOPED_TRACE(c.args.front() + std::string(" ") + (c.args.size() > 1 ? c.args[1] : ""));
        EXPECT_EQ(outcome.accepted, c.error == nullptr);
        // The whole of stderr is compared, so a second message or a missing pointer to --help
        // fails too. Accepted cases must leave stderr empty.
        if (c.error) {
            EXPECT_EQ(outcome.err, "error: " + std::string(c.error) + "\n" + help_pointer);
            EXPECT_EQ(outcome.out, "") << "a failed range check prints no listing";
        } else {
            EXPECT_EQ(outcome.err, "");
        }
    }
}

// The instance name becomes the control socket's file name (Base64URL when it
// is not a safe file name), which must fit in a socket address after the
// runtime folder: a name that cannot is refused while the options are read.
TEST(options, instance_name_must_fit_a_control_socket_path)
{
    zandor_test::temp_dir dir;
    // The length limit depends on this folder's path, so the variable has to be set before any
    // parse, and the sums below use the same path.
    zandor_test::scoped_env runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    // One byte is kept for the terminating null and one for the slash after the folder. With a
    // 108-byte sun_path and a folder path of 20 characters, 108 - 1 - 21 leaves 86 for the file
    // name.
    const std::size_t room = sizeof(sockaddr_un::sun_path) - 1 - (dir.path().size() + 1);
    // The file name made for an empty instance name is whatever gets added around every name, so
    // taking off its size leaves the longest name that fits when used as it is.
    const std::size_t safe_max = room - media::remoting::control_socket_name("").size();
    // Rounding down is right for Base64 without padding. If safe_max is 50, this gives 37 bytes,
    // which encode to exactly 50 characters, while 38 bytes need 51 and no longer fit.
    const std::size_t encoded_max = safe_max * 3 / 4;  // Base64 makes 4 characters of 3 bytes
    struct name_case {
        std::string name;
        bool accepted;
    };
    // A slash cannot stand in a file name, so those names take the encoded form and reach the
    // limit at fewer bytes than the names made of "n". The last name is short enough to fit in
    // either form.
    for (const auto& c : std::vector<name_case>{{std::string(safe_max, 'n'), true},
                                                {std::string(safe_max + 1, 'n'), false},
                                                {std::string(encoded_max, '/'), true},
                                                {std::string(encoded_max + 1, '/'), false},
                                                {"a b", true}}) {
        SCOPED_TRACE(c.name.size());
        environment env;
        const auto outcome = parse(env, arguments({"--name", c.name.c_str()}));
        EXPECT_EQ(outcome.accepted, c.accepted);
        EXPECT_EQ(outcome.err, c.accepted ? ""
                                          : "error: invalid instance name: too long for a control socket path\n" +
                                                help_pointer);
    }
}

// With no arguments the name comes from the process id, so two instances started without a name do
// not share one. The server configuration is checked as well because it carries the port as text:
// 8032 becomes "8032".
TEST(options, defaults_give_the_process_id_as_name)
{
    environment env;
    const auto outcome = parse(env, arguments({}));
    ASSERT_TRUE(outcome.accepted);
    EXPECT_EQ(env.settings.name, std::to_string(::getpid()));
    EXPECT_EQ(env.settings.port, 8032);
    EXPECT_EQ(env.settings.address, "127.0.0.1");
    EXPECT_FALSE(env.settings.silent);
    const auto config = env.make_server_config();
    EXPECT_EQ(config.address, "127.0.0.1");
    EXPECT_EQ(config.port, "8032");
    EXPECT_EQ(config.http_threads, 4u);
}

TEST(options, help_wins_over_range_checks_and_version_prints_one_line)
{
    {
        environment env;
        // 99999 is above the port limit, yet stderr must stay empty: help is handled before the
        // range checks. The parser still returns false, which here means that there is nothing to
        // start, not that something went wrong.
        const auto outcome = parse(env, arguments({"--help", "--port", "99999"}));
        EXPECT_FALSE(outcome.accepted);
        EXPECT_TRUE(env.settings.help);
        EXPECT_NE(outcome.out.find("available options"), std::string::npos);
        EXPECT_NE(outcome.out.find("--http_threads"), std::string::npos);
        EXPECT_EQ(outcome.err, "");
        // Where the logs go unless --logdir says, and what a configuration file holds.
        for (const char* told : {"$XDG_STATE_HOME/Tolvan/log/Zandor", "~/.local/state/Tolvan/log/Zandor",
                                 "key=value", "port=9000", "may not set help, version, silent, config or logdir"})
            EXPECT_NE(outcome.out.find(told), std::string::npos) << told << " in\n" << outcome.out;
        // What an option's value means, in the words of its own description.
        const struct {
            const char* option;
            const char* told;
        } told_of_option[] = {
            {"--silent", "banner"},          {"--silent", "errors"},       {"--name", "control socket"},
            {"--max_image_area", "pixels"},  {"--max_file_size", "bytes"}, {"--thumbnail_size", "pixels"},
            {"--preview_size", "pixels"},    {"--optimize_size", "pixels"}, {"--allow_origin", "http://host[:port]"},
            {"--allow_origin", "https://host[:port]"},
        };
        for (const auto& t : told_of_option) {
            // The two blanks before and the one after pick out the option's own entry in the
            // listing rather than a mention of it inside another description.
            const auto start = outcome.out.find("  " + std::string(t.option) + " ");
            ASSERT_NE(start, std::string::npos) << t.option;
            // An entry runs until the next line that starts with an option. For the last entry
            // nothing is found and end is npos; substr then cuts the oversized count down to the
            // rest of the text.
            const auto end = outcome.out.find("\n  --", start);
            // As one line: the listing wraps descriptions at any blank.
            std::string description;
            // Line breaks become blanks, runs of blanks shrink to one and leading ones are
            // dropped, so "  --name arg   a\n   b" reads "--name arg a b". Without this, a phrase
            // such as "control socket" would be missed whenever the listing wraps between its
            // words.
            for (const char c : outcome.out.substr(start, end - start))
                if (!(c == ' ' || c == '\n') || (!description.empty() && description.back() != ' '))
                    description.push_back(c == '\n' ? ' ' : c);
            EXPECT_NE(description.find(t.told), std::string::npos) << t.told << " in\n" << description;
        }
    }
    {
        environment env;
        // Set by hand so that the expected line does not depend on the version being built. As
        // with help, printing the version returns false.
        env.version_numbers = {2, 5, 0, 17};
        const auto outcome = parse(env, arguments({"--version"}));
        EXPECT_FALSE(outcome.accepted);
        EXPECT_TRUE(env.settings.version);
        EXPECT_EQ(outcome.out, "2.5.0.17\n");
    }
}

// The silent member is the expected setting after the parse, and it is checked for refused
// arguments too, where it has to stay false.
struct silent_case {
    std::vector<const char*> args;
    bool accepted;
    bool silent;
};

// The option library refuses an empty value after "=", which must still
// turn silent mode on; a missing value is still an error.
TEST(options, silent_takes_boolean_values_and_an_empty_one)
{
    // Besides the accepted words, the cases show that letter case does not matter (YES), that an
    // abbreviated option name takes the empty value as well (--sil=), and that a following option
    // is not swallowed as the value: "--silent --port 1" is refused as a missing value.
    const std::vector<silent_case> cases = {
        {{"--silent="}, true, true},       {{"--silent=1"}, true, true},    {{"--silent=YES"}, true, true},
        {{"--silent", "on"}, true, true},  {{"--silent=off"}, true, false}, {{"--silent", "0"}, true, false},
        {{"--sil="}, true, true},          {{"--silent"}, false, false},    {{"--silent=maybe"}, false, false},
        {{"--silent", "--port", "1"}, false, false},
    };
    for (const auto& c : cases) {
        environment env;
        std::vector<cutl::dual_string> args{cutl::dual_string("zandor")};
        for (const char* a : c.args) args.emplace_back(a);
        const auto outcome = parse(env, args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(outcome.accepted, c.accepted);
        EXPECT_EQ(env.settings.silent, c.silent);
        if (!c.accepted) {
            // rfind with position 0 can match only at the very start, so this tests for a prefix
            // without searching further. The wording between the prefix and the help pointer is
            // left open here.
            EXPECT_EQ(outcome.err.rfind("error: ", 0), 0u) << outcome.err;
            EXPECT_TRUE(outcome.err.ends_with(help_pointer)) << outcome.err;
            EXPECT_EQ(outcome.out, "");
        }
    }
}

// An empty name gives the same process id as leaving the option out, instead of being refused the
// way an empty --config is.
TEST(options, empty_name_means_the_default)
{
    environment env;
    const auto outcome = parse(env, arguments({"--name="}));
    ASSERT_TRUE(outcome.accepted) << outcome.err;
    EXPECT_EQ(env.settings.name, std::to_string(::getpid()));
}

// Silent mode hides the banner only: an error that ends the start must
// reach whoever started the service. An error points to --help rather than
// burying itself under the listing.
TEST(options, library_errors_point_to_help_and_silent_keeps_range_messages)
{
    {
        environment env;
        const auto outcome = parse(env, arguments({"--bogus"}));
        EXPECT_FALSE(outcome.accepted);
        EXPECT_EQ(outcome.err, "error: unrecognised option '--bogus'\n" + help_pointer);
        EXPECT_EQ(outcome.out, "");
    }
    {
        environment env;
        // The option takes no value, so giving it one is an error, and the help setting must not
        // be left on by the failed parse.
        const auto outcome = parse(env, arguments({"--help=1"}));
        EXPECT_FALSE(outcome.accepted);
        EXPECT_FALSE(env.settings.help);
    }
    {
        environment env;
        const auto outcome = parse(env, arguments({"--silent=1", "--port=70000"}));
        EXPECT_FALSE(outcome.accepted);
        EXPECT_EQ(outcome.err, "error: invalid port value 70000: at most 65535\n" + help_pointer);
    }
}

TEST(options, configuration_file_fills_what_the_command_line_leaves)
{
    zandor_test::temp_dir dir;
    const auto file = dir / "zandor.conf";
    // The file mixes the forms a line may take: a comment, blanks around the equals sign or none,
    // an empty line, and a comment after a value. The name must come out as "from_file", without
    // the blanks and the comment that follow it.
    zandor_test::write_file(file, "# a comment\nport = 9100\n\nname = from_file  # trailing\naddress=::1\n"
                                  "allow_origin = http://a.example\n");
    environment env;
    // The quotes differ on purpose, a double one in front and a single one behind: they are
    // stripped from the ends without having to match.
    const std::string quoted = "  \"" + file + "'  ";
    const auto outcome =
        parse(env, arguments({"--config", quoted.c_str(), "--port", "9200", "--allow_origin", "http://b.example"}));
    ASSERT_TRUE(outcome.accepted) << outcome.err;
    EXPECT_EQ(env.settings.config, file) << "quotes and blanks around the path are removed";
    EXPECT_EQ(env.settings.port, 9200) << "the command line wins";
    EXPECT_EQ(env.settings.name, "from_file");
    EXPECT_EQ(env.settings.address, "::1");
    // The port has a single value, so 9200 from the command line replaces 9100 from the file. The
    // allowed origins are a list, so both sources contribute, the command line's entries first.
    EXPECT_EQ(env.settings.allow_origin, (std::vector<std::string>{"http://b.example", "http://a.example"}));
}

TEST(options, configuration_file_refuses_command_line_options_and_files_it_cannot_read)
{
    zandor_test::temp_dir dir;
    // These options exist on the command line, but in a file they are reported like names nobody
    // knows, which is why the test looks for "unrecognised option".
    for (const char* line : {"logdir = /tmp\n", "silent = 1\n", "help = 1\n", "config = x\n"}) {
        const auto file = dir / "bad.conf";
        zandor_test::write_file(file, line);
        environment env;
        const auto outcome = parse(env, arguments({"--config", file.c_str()}));
        SCOPED_TRACE(line);
        EXPECT_FALSE(outcome.accepted);
        EXPECT_NE(outcome.err.find("unrecognised option"), std::string::npos) << outcome.err;
    }
    // Neither a folder nor an empty value leaves every option at its default.
    const auto missing = dir / "missing.conf";
    struct file_case {
        std::vector<std::string> args;
        std::string error;
    };
    // Separate and joined spellings must give the same message. The value " '' " holds nothing
    // once its blanks and quotes are stripped, so it is refused as empty rather than taken as no
    // file.
    for (const auto& c : std::vector<file_case>{
             {{"--config", missing}, "cannot open config file: " + missing + ": No such file or directory"},
             {{"--config", dir.path()}, "cannot open config file: " + dir.path() + ": Is a directory"},
             {{"--config=" + dir.path()}, "cannot open config file: " + dir.path() + ": Is a directory"},
             {{"--config="}, "invalid config value: empty"},
             {{"--config", " '' "}, "invalid config value: empty"},
         }) {
        SCOPED_TRACE(c.args.back());
        std::vector<cutl::dual_string> args{cutl::dual_string("zandor")};
        for (const auto& a : c.args) args.emplace_back(a);
        environment env;
        const auto outcome = parse(env, args);
        EXPECT_FALSE(outcome.accepted);
        EXPECT_EQ(outcome.err, "error: " + c.error + "\n" + help_pointer);
    }
}

TEST(options, accepted_settings_are_logged_in_order)
{
    zandor_test::temp_dir dir;
    environment env;
    // The log must be in place before the parse, which writes the accepted settings to it. The
    // file is read back while env still holds the channel, so the lines must have reached it by
    // then.
    env.log = cutl::log_channel::create(dir.path(), "main.log", "main");
    ASSERT_TRUE(parse(env, arguments({"--name", "box", "--silent=1"})).accepted);
    const std::string log = zandor_test::read_file(env.log->path().string());
    std::vector<std::string> messages;
    std::istringstream lines(log);
    // The message is the last tab-separated field. getline removes the line feed but leaves the
    // carriage return, which the count drops: for "a\tb\r" the size is 4 and the tab is at 1, so
    // one character, "b", is taken from position 2.
    for (std::string line; std::getline(lines, line);)
        messages.push_back(line.substr(line.rfind('\t') + 1, line.size() - line.rfind('\t') - 2));
    // The full list is compared, so order and completeness both count. Options not given appear
    // with their defaults, --silent=1 is shown as true, and the empty list of allowed origins has
    // no line.
    const std::vector<std::string> expected = {
        "--config=", "--logdir=", "--silent=true", "--name=box", "--address=127.0.0.1", "--port=8032",
        "--http_threads=4", "--max_image_area=100000000", "--max_file_size=419430400", "--thumbnail_size=200",
        "--preview_size=1024", "--optimize_size=4000"};
    EXPECT_EQ(messages, expected);
}

TEST(options, system_reader_takes_only_logdir)
{
    struct system_case {
        std::vector<const char*> args;
        std::string logdir;
        bool throws;
    };
    // This reader must pass over everything but --logdir, even options that do not exist, and
    // leave complaints about them to the full parser. Blanks and quotes are stripped from the ends
    // of the value only, so "/a b" keeps its inner blank. A --logdir without a value is the one
    // case that throws.
    const std::vector<system_case> cases = {
        {{"--port", "1", "--logdir", " '/var/x' ", "--silent="}, "/var/x", false},
        {{"--logdir=\"/a b\""}, "/a b", false},
        {{"--logdir="}, "", false},
        {{"--bogus", "--name", "n"}, "", false},
        {{"--logdir"}, "", true},
    };
    for (const auto& c : cases) {
        media::remoting::system_layer_impl layer;
        // argv is an array of char*, so the constness of the literals is cast away; the reader
        // must therefore not write into its arguments. No null pointer ends the array, and the
        // count alone bounds it.
        std::vector<char*> argv{const_cast<char*>("zandor")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        testing::internal::CaptureStderr();
        bool threw = false;
        try {
            media::remoting::parse_system_options(layer, static_cast<int>(argv.size()), argv.data());
        } catch (const std::runtime_error&) {
            threw = true;
        }
        // Ending the capture after the try block covers both outcomes. A failure must throw and
        // also write something to stderr, while a successful read stays silent.
        const std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(layer.logdir, c.logdir);
        EXPECT_EQ(err.empty(), !c.throws) << err;
    }
}

}  // namespace
