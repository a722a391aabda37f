/*
 * Checks what a media item derives or defaults when it is made, and how its times are kept. The
 * scheme comes from the URI, a new item has zero sizes and unset times, and a stored time always
 * carries a matching text, empty when no finite time is set.
 */
#include <mediacat/media_item.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace mc = media::cataloging;

TEST(MediaItem, SchemeComesFromTheStartOfTheUri)
{
    const std::pair<const char*, std::int32_t> rows[] = {
        {"file:///x/a.jpg", mc::scheme_file},
        {"ftp://h/a", mc::scheme_ftp},
        {"http://h/a", mc::scheme_http},
        {"https://h/a", mc::scheme_https},
        {"sftp://h/a", mc::scheme_sftp},
        {"wpd://usb-1-2-3/o1", mc::scheme_wpd},
        {"HTTPS://h/a", mc::scheme_none},  // case matters
        {"file", mc::scheme_none},
        {"", mc::scheme_none},
        {"smb://h/a", mc::scheme_none},
    };
    // Both ways to the scheme must agree: the free function and the field that the item's
    // constructor fills.
    for (const auto& [uri, scheme] : rows) {
        EXPECT_EQ(mc::classify_source_scheme(uri), scheme) << uri;
        const mc::basic_media_item item(1, {}, uri, "U", {}, {});
        EXPECT_EQ(item.scheme, scheme) << uri;
    }
}

TEST(MediaItem, NewItemStartsEmpty)
{
    const mc::basic_media_item item(3, cutl::dual_string("vol"), "file://vol/a.jpg", "UID", "c", "3");
    EXPECT_EQ(item.state, mc::record_new);
    for (const mc::stored_time* t : {&item.commit_time, &item.source_ftime, &item.capture_time}) {
        EXPECT_TRUE(t->time().is_not_a_date_time());
        EXPECT_EQ(t->text(), "");
    }
    EXPECT_EQ(item.source_size, 0);
    EXPECT_EQ(item.thumbnail_w, 0);
    EXPECT_TRUE(item.thumbnail_ext.empty());
    for (const auto v : item.run_values) EXPECT_EQ(v, 0);
    // This constructor takes the state as an argument, so an item can start as stored instead of
    // new.
    const mc::basic_media_item stored(3, mc::record_stored, {}, "", "UID", {}, {});
    EXPECT_EQ(stored.state, mc::record_stored);
}

TEST(MediaItem, TimeAndItsTextAgree)
{
    using namespace boost::posix_time;
    // The fraction appears only when it is not zero, and infinity counts as unset just as
    // not_a_date_time does.
    const std::pair<ptime, const char*> rows[] = {
        {time_from_string("2024-02-29 07:08:09"), "2024-02-29T07:08:09"},
        {time_from_string("2024-02-29 07:08:09.000001"), "2024-02-29T07:08:09.000001"},
        {ptime(not_a_date_time), ""},
        {ptime(pos_infin), ""},
    };
    for (const auto& [time, text] : rows) {
        mc::basic_media_item item(1, {}, "", "U", {}, {});
        // Another moment in capture_time makes a commit_time that took its text from there fail
        // below.
        item.capture_time.set(time_from_string("2000-01-01 00:00:00"));
        item.set_commit_time(time);
        EXPECT_EQ(item.commit_time.text(), text);
        EXPECT_EQ(item.commit_time.is_set(), *text != 0);
        if (*text) {
            EXPECT_EQ(item.commit_time.time(), time);
        } else {
            // The infinite row shows that the value itself is replaced, not just its text left
            // empty.
            EXPECT_TRUE(item.commit_time.time().is_not_a_date_time());
        }
    }
}

// The catalog's text of a time is the one Boost writes, at the ends of the
// range and with fractions of every length.
TEST(MediaItem, StoredTimeTextIsBoostsIsoExtendedText)
{
    using namespace boost::posix_time;
    // Boost is the reference here, so no expected text is spelled out: a fraction of .5, for
    // example, has to come out as .500000.
    for (const char* text : {"1400-01-01 00:00:00", "1970-01-01 00:00:00", "2024-02-29 07:08:09.5",
                             "2024-12-31 23:59:59.000010", "9999-12-31 23:59:59.999999", "2001-09-09 01:46:40.123"}) {
        const ptime time = time_from_string(text);
        EXPECT_EQ(mc::stored_time_text(time), to_iso_extended_string(time)) << text;
    }
}
