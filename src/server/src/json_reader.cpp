#include <server/json_reader.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

// Reads the common forms into a value in place; `failed` is set at the first
// thing it leaves to the library.
class quick_reader {
public:
    explicit quick_reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(json& out)
    {
        skip_blanks();
        value(out);
        skip_blanks();
        return !failed_ && p_ == end_;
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

    // Integers only, as the library types them: unsigned without a sign,
    // signed with one; a fraction, an exponent or a value out of range is
    // the library's.
    bool number(json& into)
    {
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
        std::uint64_t magnitude = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
            ++p_;
        }
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        if (!negative) {
            into = magnitude;
            return true;
        }
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (magnitude > most) return false;
        into = magnitude == most ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
        return true;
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

// The library's reader, building into a value in place as the quick reader does.
class tree_builder {
public:
    explicit tree_builder(json& root) : root_(root) { open_.reserve(64); }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(std::move(value)); }
    bool start_object(std::size_t)
    {
        open_.push_back(&place(json::value_t::object));
        return true;
    }
    bool key(json::string_t& name)
    {
        // A repeated name keeps its last value.
        json& slot = (*open_.back())[std::move(name)];
        release_json(slot);
        slot = nullptr;
        member_ = &slot;
        return true;
    }
    bool end_object()
    {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t)
    {
        open_.push_back(&place(json::value_t::array));
        return true;
    }
    bool end_array()
    {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    template <typename Value>
    bool put(Value&& value)
    {
        place(std::forward<Value>(value));
        return true;
    }

    template <typename Value>
    json& place(Value&& value)
    {
        if (open_.empty()) {
            root_ = std::forward<Value>(value);
            return root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<json::array_t&>();
            return elements.emplace_back(std::forward<Value>(value));
        }
        *member_ = std::forward<Value>(value);
        return *member_;
    }

    json& root_;
    std::vector<json*> open_;
    json* member_ = nullptr;
};

}  // namespace

void release_json(json& value) noexcept
{
    empty_out(value, 0);
}

void read_json(std::string_view text, json& into)
{
    try {
        release_json(into);
        into = nullptr;
        if (quick_reader(text).read(into)) return;
        // What the quick reader made goes before the library makes it again.
        release_json(into);
        into = nullptr;
        tree_builder builder(into);
        if (json::sax_parse(text.begin(), text.end(), &builder)) return;
        release_json(into);
        into = json::value_t::discarded;
    } catch (...) {
        release_json(into);
        throw;
    }
}

}  // namespace media::remoting
