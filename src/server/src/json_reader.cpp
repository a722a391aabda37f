#include <server/json_reader.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace media::remoting {

namespace {

using nlohmann::json;

// Reads the common forms; `failed` is set at the first thing it leaves to
// the library, and what it made is then thrown away.
class quick_reader {
public:
    explicit quick_reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(json& out)
    {
        skip_blanks();
        out = value();
        skip_blanks();
        return !failed_ && p_ == end_;
    }

private:
    void skip_blanks() noexcept
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    json fail()
    {
        failed_ = true;
        return json();
    }

    json value()
    {
        if (p_ == end_) return fail();
        switch (*p_) {
        case '{': return object();
        case '[': return array();
        case '"': {
            std::string text;
            if (!string(text)) return fail();
            return json(std::move(text));
        }
        case 't': return word("true", json(true));
        case 'f': return word("false", json(false));
        case 'n': return word("null", json(nullptr));
        default: return number();
        }
    }

    json word(std::string_view text, json made)
    {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text)
            return fail();
        p_ += text.size();
        return made;
    }

    // Integers only, as the library types them: unsigned without a sign,
    // signed with one; a fraction, an exponent or a value out of range is
    // the library's.
    json number()
    {
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
        if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return fail();
        std::uint64_t magnitude = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail();
            magnitude = magnitude * 10 + digit;
            ++p_;
        }
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail();
        if (!negative) return json(magnitude);
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (magnitude > most) return fail();
        return json(magnitude == most ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude));
    }

    // ASCII text with the short escapes; \u and every byte outside printable
    // ASCII are the library's.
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
            if (c < 0x20 || c >= 0x80) return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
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
            default: return false;
            }
            run = ++p_;
        }
        return false;
    }

    json object()
    {
        ++p_;
        json made(json::value_t::object);
        skip_blanks();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return made;
        }
        for (;;) {
            skip_blanks();
            std::string key;
            if (p_ == end_ || *p_ != '"' || !string(key)) return fail();
            skip_blanks();
            if (p_ == end_ || *p_ != ':') return fail();
            ++p_;
            skip_blanks();
            // A repeated name keeps its last value, as the library does.
            made[std::move(key)] = value();
            if (failed_) return json();
            skip_blanks();
            if (p_ == end_) return fail();
            if (*p_ == '}') {
                ++p_;
                return made;
            }
            if (*p_ != ',') return fail();
            ++p_;
        }
    }

    json array()
    {
        ++p_;
        json made(json::value_t::array);
        skip_blanks();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return made;
        }
        for (;;) {
            skip_blanks();
            made.push_back(value());
            if (failed_) return json();
            skip_blanks();
            if (p_ == end_) return fail();
            if (*p_ == ']') {
                ++p_;
                return made;
            }
            if (*p_ != ',') return fail();
            ++p_;
        }
    }

    const char* p_;
    const char* const end_;
    bool failed_ = false;
};

}  // namespace

nlohmann::json read_json(std::string_view text)
{
    json value;
    if (quick_reader(text).read(value)) return value;
    return json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace media::remoting
