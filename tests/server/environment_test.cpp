/*
 * Checks how version text becomes named entries and four numbers, and how those numbers reach the
 * server's identity. read_version_info parses ini-style text, parse_numbers turns its FileVersion
 * entry into the array, and environment::identity draws on the system layer's copy.
 */
#include <server/environment.hpp>

#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include <server/system_layer_impl.hpp>
#include <server/version_info.hpp>

namespace {

using media::remoting::version_array;
using media::remoting::version_info;

TEST(version_info, numbers_are_read_from_up_to_four_digit_groups)
{
    struct number_case {
        const char* text;
        version_array numbers;
    };
    // The 79 dots put the 8 exactly 80 characters after the 7, just out of the scan's reach. The
    // string needs a name because the table keeps only its c_str() pointer.
    const std::string long_prefix = "7" + std::string(79, '.') + "8";
    // A group above 2147483647 gives 0 but still uses up its place, so the 3 after it lands third.
    // A fifth group is dropped.
    const std::vector<number_case> cases = {
        {"1, 2, 3, 4", {1, 2, 3, 4}},
        {"v1.2", {1, 2, 0, 0}},
        {"release 10.20.30.40.50", {10, 20, 30, 40}},
        {"no digits", {0, 0, 0, 0}},
        {"2147483647.2147483648.3", {2147483647, 0, 3, 0}},
        {long_prefix.c_str(), {7, 0, 0, 0}},  // the scan ends 80 characters after the first digit
    };
    for (const auto& c : cases) EXPECT_EQ(version_info::parse_numbers(c.text), c.numbers) << c.text;
    EXPECT_EQ(version_info::to_text({2, 5, 0, 17}, '.'), "2.5.0.17");
}

TEST(version_info, embedded_text_gives_entries_and_numbers)
{
    const auto info = media::remoting::read_version_info(media::remoting::embedded_version_text);
    EXPECT_FALSE(info.module_path.empty());
    for (const auto key : version_info::key_names)
        EXPECT_FALSE(info.lookup(std::string(key)).value.narrow.empty()) << key;
    EXPECT_EQ(info.lookup("Missing").key, "");
    EXPECT_EQ(info.numbers, info.parse_numbers(info.lookup("FileVersion").value.narrow));

    const auto custom = media::remoting::read_version_info("FileVersion = 3, 1, 0, 12\nLegalCopyright = (c) me\n");
    EXPECT_EQ(custom.numbers, (version_array{3, 1, 0, 12}));
    EXPECT_EQ(custom.lookup("LegalCopyright").value.wide, u"(c) me");
    EXPECT_THROW(media::remoting::read_version_info("[unclosed\n"), boost::property_tree::ini_parser_error);
}

TEST(environment, identity_and_startup_records_come_from_the_system_layer)
{
    media::remoting::system_layer_impl system;
    system.version = media::remoting::read_version_info("FileVersion = 2.5.0.17\nFileDescription = desc\n");
    system.executable_directory = "/opt/a\"b&c";
    media::remoting::environment env;
    env.identity(system);
    EXPECT_EQ(env.identity_text, "Zandor/2.5");
    EXPECT_EQ(env.version_numbers, (version_array{2, 5, 0, 17}));
    EXPECT_EQ(env.make_server_config().identity, "Zandor/2.5");
    // An & goes before an inner quote and before another &, so a"b&c becomes a&"b&&c between the
    // outer quotes.
    EXPECT_EQ(media::remoting::quoted_path("/opt/a\"b&c"), "\"/opt/a&\"b&&c\"");
}

TEST(environment, destroying_without_an_environment_gives_zero)
{
    EXPECT_EQ(media::remoting::destroy_environment(), 0);
}

}  // namespace
