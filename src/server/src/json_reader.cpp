#include <server/json_reader.hpp>

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace media::remoting {

namespace {

using nlohmann::json;

// Parsed texts are nested at most some hundreds deep; deeper values (made by
// no parse of ours) are left to the library's destructor.
constexpr int release_depth = 2048;

void empty_out(json& value, int depth) noexcept
{
    if (depth > release_depth) return;
    if (value.is_array()) {
        auto& elements = value.get_ref<json::array_t&>();
        for (auto& element : elements)
            if (element.is_structured()) empty_out(element, depth + 1);
        elements.clear();
    } else if (value.is_object()) {
        auto& members = value.get_ref<json::object_t&>();
        for (auto& member : members)
            if (member.second.is_structured()) empty_out(member.second, depth + 1);
        members.clear();
    }
}

// Reads a JSON text into a value in place, as the library reads it; `failed`
// is set at the first thing that is no JSON.
class text_reader {
public:
    explicit text_reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(json& out)
    {
        // A byte-order mark may come first, and nothing else that begins as one.
        if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
                return false;
            p_ += 3;
        }
        skip_blanks();
        value(out);
        skip_blanks();
        // The library reads a zero byte between tokens as the end of the text.
        return !failed_ && (p_ == end_ || *p_ == '\0');
    }

private:
    void skip_blanks() noexcept
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    void value(json& into)
    {
        if (p_ == end_) {
            failed_ = true;
            return;
        }
        switch (*p_) {
        case '{': return object(into);
        case '[': return array(into);
        case '"': {
            std::string text;
            if (!string(text)) {
                failed_ = true;
                return;
            }
            into = std::move(text);
            return;
        }
        case 't': return word("true", true, into);
        case 'f': return word("false", false, into);
        case 'n': return word("null", nullptr, into);
        default:
            if (!number(into)) failed_ = true;
            return;
        }
    }

    template <typename Scalar>
    void word(std::string_view text, Scalar made, json& into)
    {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text) {
            failed_ = true;
            return;
        }
        p_ += text.size();
        into = made;
    }

    static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

    // A number as the library types it: an integer without a sign unsigned,
    // with one signed; one with a fraction or an exponent, or past 64 bits,
    // a real, which must be finite.
    bool number(json& into)
    {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        const char* digits = p_;
        if (*p_ == '0')
            ++p_;  // a digit after it ends the number, and the text fails there
        else
            while (p_ != end_ && digit(*p_)) ++p_;
        const char* digits_end = p_;
        bool real = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
            real = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
            real = true;
        }
        if (!real && integer(digits, digits_end, negative, into)) return true;
        return real_number(start, p_, into);
    }

    // False when the integer is past 64 bits.
    static bool integer(const char* p, const char* end, bool negative, json& into)
    {
        std::uint64_t magnitude = 0;
        for (; p != end; ++p) {
            const auto digit = static_cast<std::uint64_t>(*p - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
        }
        if (!negative) {
            into = magnitude;
            return true;
        }
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (magnitude > most) return false;
        into = magnitude == most ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
        return true;
    }

    static bool real_number(const char* first, const char* last, json& into)
    {
        double value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc::result_out_of_range) {
            // Past a double's range one way or the other: strtod, which the
            // library reads reals with, says which.
            static const locale_t classic = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
            const std::string token(first, last);
            value = classic ? ::strtod_l(token.c_str(), nullptr, classic) : std::strtod(token.c_str(), nullptr);
        } else if (error != std::errc() || end != last) {
            return false;
        }
        if (!std::isfinite(value)) return false;
        into = value;
        return true;
    }

    // UTF-8 text and every escape; no control byte, malformed sequence or
    // escape, lone surrogate or missing end.
    bool string(std::string& out)
    {
        ++p_;  // the opening quote
        const char* run = p_;
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!utf8_sequence()) return false;
                continue;
            }
            if (c != '\\') {
                ++p_;
                continue;
            }
            // A text with escapes is made in pieces: in a block of the
            // text's length, which it never outgrows, rather than in blocks
            // grown one from another.
            if (out.empty() && !reserve_rest(out, run)) return false;
            out.append(run, p_);
            if (++p_ == end_) return false;
            switch (*p_) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                if (!unicode_escape(out)) return false;
                run = p_;
                continue;
            default: return false;
            }
            run = ++p_;
        }
        return false;
    }

    // Room for the rest of the text that begins at from; false when it has
    // no end. Its escapes only shorten it.
    bool reserve_rest(std::string& out, const char* from) const
    {
        const char* p = p_;
        for (;;) {
            const void* found = std::memchr(p, '"', static_cast<std::size_t>(end_ - p));
            if (!found) return false;
            const char* quote = static_cast<const char*>(found);
            const char* escapes = quote;
            while (escapes > from && escapes[-1] == '\\') --escapes;
            if ((quote - escapes) % 2 == 0) {
                out.reserve(static_cast<std::size_t>(quote - from));
                return true;
            }
            p = quote + 1;
        }
    }

    // One character of two to four bytes, as RFC 3629 has them: no overlong
    // form, no surrogate, nothing past U+10FFFF.
    bool utf8_sequence() noexcept
    {
        const auto lead = static_cast<unsigned char>(*p_);
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        int rest = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            rest = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            rest = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            rest = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end_ - p_ <= rest) return false;
        for (int i = 1; i <= rest; ++i) {
            const auto next = static_cast<unsigned char>(p_[i]);
            if (next < low || next > high) return false;
            low = 0x80;
            high = 0xBF;
        }
        p_ += rest + 1;
        return true;
    }

    // Four hex digits after "\u"; false for anything else.
    bool hex4(unsigned& value) noexcept
    {
        if (end_ - p_ < 5 || p_[0] != 'u') return false;
        value = 0;
        for (int i = 1; i <= 4; ++i) {
            const char c = p_[i];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            value = value * 16 + digit;
        }
        p_ += 5;
        return true;
    }

    // At the "u" of "\u": the character, a surrogate pair as one, in UTF-8.
    bool unicode_escape(std::string& out)
    {
        unsigned code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 1 || *p_ != '\\') return false;
            ++p_;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        return true;
    }

    // Each member and element is made in its place in the tree before it is
    // read, so that what an allocation failure leaves is in one tree.
    void object(json& into)
    {
        ++p_;
        into = json::value_t::object;
        auto& members = into.get_ref<json::object_t&>();
        skip_blanks();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return;
        }
        for (;;) {
            skip_blanks();
            std::string key;
            if (p_ == end_ || *p_ != '"' || !string(key)) break;
            skip_blanks();
            if (p_ == end_ || *p_ != ':') break;
            ++p_;
            skip_blanks();
            // A repeated name keeps its last value, as the library does.
            json& slot = members[std::move(key)];
            release_json(slot);
            slot = nullptr;
            value(slot);
            if (failed_) return;
            skip_blanks();
            if (p_ == end_) break;
            if (*p_ == '}') {
                ++p_;
                return;
            }
            if (*p_ != ',') break;
            ++p_;
        }
        failed_ = true;
    }

    void array(json& into)
    {
        ++p_;
        into = json::value_t::array;
        auto& elements = into.get_ref<json::array_t&>();
        skip_blanks();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return;
        }
        for (;;) {
            skip_blanks();
            value(elements.emplace_back());
            if (failed_) return;
            skip_blanks();
            if (p_ == end_) break;
            if (*p_ == ']') {
                ++p_;
                return;
            }
            if (*p_ != ',') break;
            ++p_;
        }
        failed_ = true;
    }

    const char* p_;
    const char* const end_;
    bool failed_ = false;
};

}  // namespace

void release_json(json& value) noexcept
{
    empty_out(value, 0);
}

void move_member(json& object, const std::string& key, json& value)
{
    json& member = object[key];
    release_json(member);
    member = std::move(value);
}

void read_json(std::string_view text, json& into)
{
    try {
        release_json(into);
        into = nullptr;
        if (text_reader(text).read(into)) return;
        release_json(into);
        into = json::value_t::discarded;
    } catch (...) {
        release_json(into);
        throw;
    }
}

}  // namespace media::remoting
