/*
 * Matches whole names against a case-insensitive Perl regular expression, compiled once in the
 * constructor: "img" matches "IMG" but not "img1".
 */
#include <mediacat/name_pattern.hpp>

namespace media::cataloging {

name_pattern::name_pattern(const cutl::dual_string& text)
    : text_(text),
      regex_(boost::make_u32regex(text.wide.data(), text.wide.data() + text.wide.size(),
                                  boost::regex_constants::perl | boost::regex_constants::icase))
{
}

bool name_pattern::matches(std::u16string_view name) const
{
    return boost::u32regex_match(name.data(), name.data() + name.size(), regex_);
}

std::shared_ptr<const name_pattern> make_name_filter(const cutl::dual_string& text)
{
    // Empty text means no filter, so callers must test for null before they call matches.
    if (text.empty()) return nullptr;
    return std::make_shared<const name_pattern>(text);
}

}  // namespace media::cataloging
