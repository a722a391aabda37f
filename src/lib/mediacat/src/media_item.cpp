/*
 * Builds media items, works out their source scheme from the URI, and keeps their times and
 * renders in step with what is stored. A stored_time holds a time together with its text, both set
 * in one call. Recording a render can move an item from stored to changed.
 */
#include <mediacat/media_item.hpp>

#include <algorithm>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace media::cataloging {

std::int32_t classify_source_scheme(std::string_view uri) noexcept
{
    static constexpr std::pair<std::string_view, source_scheme> prefixes[] = {
        {"file:", scheme_file}, {"http:", scheme_http}, {"https:", scheme_https},
        {"ftp:", scheme_ftp},   {"sftp:", scheme_sftp}, {"wpd:", scheme_wpd},
    };
    // Matching is case-sensitive. The colon is part of each prefix, so "http:" does not match a
    // URI that starts with "https:", and the order of the table does not matter.
    for (const auto& [prefix, scheme] : prefixes)
        if (uri.starts_with(prefix)) return scheme;
    return scheme_none;
}

namespace {

// Fills the field from the right with leading zeros, so 7 in width 2 gives "07". The value must
// not be negative, and digits beyond the width are dropped. Returning the end of the field lets
// calls be chained.
char* put_digits(char* out, std::int64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

}  // namespace

std::string stored_time_text(const boost::posix_time::ptime& time)
{
    if (time.is_special()) return {};
    // The text of boost::posix_time::to_iso_extended_string, without the
    // stream and the locale it makes on every call: listings write one per
    // entry. The fraction is written only when it is not zero.
    const auto day = time.date().year_month_day();
    const auto clock = time.time_of_day();
    // Date and time to the second take 19 characters; a point and nine fraction digits make 29, so
    // 40 is enough.
    char text[40];
    char* p = put_digits(text, day.year, 4);
    *p++ = '-';
    p = put_digits(p, day.month, 2);
    *p++ = '-';
    p = put_digits(p, day.day, 2);
    *p++ = 'T';
    p = put_digits(p, clock.hours(), 2);
    *p++ = ':';
    p = put_digits(p, clock.minutes(), 2);
    *p++ = ':';
    p = put_digits(p, clock.seconds(), 2);
    if (const auto fraction = clock.fractional_seconds(); fraction != 0) {
        *p++ = '.';
        // The width keeps the leading zeros of the fraction: 5 at six digits is written as
        // "000005".
        p = put_digits(p, fraction, clock.num_fractional_digits());
    }
    return std::string(text, p);
}

void stored_time::set(const boost::posix_time::ptime& time)
{
    text_ = stored_time_text(time);
    // Infinities are special too and are stored as not_a_date_time, so an empty text and an unset
    // time go together.
    time_ = text_.empty() ? boost::posix_time::ptime(boost::posix_time::not_a_date_time) : time;
}

basic_media_item::basic_media_item(std::int32_t id, cutl::dual_string source_volume, std::string uri,
                                   std::string uid, cutl::dual_string folder, cutl::dual_string name)
    : basic_media_item(id, record_new, std::move(source_volume), std::move(uri), std::move(uid), std::move(folder),
                       std::move(name))
{
}

// The scheme is read from the uri parameter before that is moved into the member. Members are
// initialised in the order of their declaration, so scheme must stay declared before uri in the
// class.
basic_media_item::basic_media_item(std::int32_t id, std::int32_t state, cutl::dual_string source_volume,
                                   std::string uri, std::string uid, cutl::dual_string folder,
                                   cutl::dual_string name)
    : id(id),
      uid(std::move(uid)),
      scheme(classify_source_scheme(uri)),
      source_volume(std::move(source_volume)),
      uri(std::move(uri)),
      folder(std::move(folder)),
      name(std::move(name)),
      state(state)
{
}

// Keeps each path once with the latest last: with a, b recorded, a gives b, a, while b returns at
// once and leaves the state alone.
void basic_media_item::record_render(const std::string& relative_path)
{
    const auto found = std::find(renders.begin(), renders.end(), relative_path);
    if (found != renders.end() && found + 1 == renders.end()) return;
    // Made again, an earlier render becomes the latest.
    if (found != renders.end()) renders.erase(found);
    renders.push_back(relative_path);
    // Only a stored item becomes changed; one in another state, such as a new one, keeps it.
    if (state == record_stored) state = record_changed;
}

}  // namespace media::cataloging
