#pragma once

#include <memory>
#include <string_view>

#include <boost/regex/icu.hpp>

#include <cutl/encoding.hpp>

namespace media::cataloging {

// A regular expression for file and folder names: ICU-aware (Boost.Regex
// over UTF-32), Perl syntax, letter case ignored, and always matched against
// the whole name, never a part of it.
class name_pattern {
public:
    // Compiles the pattern's UTF-16 text; an invalid expression throws
    // boost::regex_error.
    explicit name_pattern(const cutl::dual_string& text);

    // A name's UTF-16 form (a name that is not valid UTF-8 shows U+FFFD there
    // and is matched that way).
    bool matches(std::u16string_view name) const;
    bool matches(const cutl::dual_string& name) const { return matches(std::u16string_view(name.wide)); }

    const cutl::dual_string& text() const noexcept { return text_; }

private:
    cutl::dual_string text_;
    boost::u32regex regex_;
};

// The compiled filter of a non-empty text; null for an empty one (no filter).
std::shared_ptr<const name_pattern> make_name_filter(const cutl::dual_string& text);

}  // namespace media::cataloging
