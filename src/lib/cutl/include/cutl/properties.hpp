#pragma once

#include <cstdint>
#include <map>
#include <string>

// A small typed property bag: names (case-sensitive, byte order) to tagged
// values. Filled by one thread, then only read, so there is no locking.
namespace cutl::properties {

enum class value_kind : std::int32_t {
    empty = 0,
    string = 1,
    int32 = 2,
    uint32 = 3,
    int64 = 4,
    uint64 = 5,
    real = 6,
};

// One tagged value: a text, or one 8-byte number holding the integer kinds
// (sign- or zero-extended as the kind says) or a double.
class value {
public:
    value() noexcept = default;  // empty

    static value of_string(std::string text);
    static value of_int32(std::int32_t number) noexcept;
    static value of_uint32(std::uint32_t number) noexcept;
    static value of_int64(std::int64_t number) noexcept;
    static value of_uint64(std::uint64_t number) noexcept;
    static value of_real(double number) noexcept;

    value_kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    // The stored number read as signed, unsigned or double. For int32 and
    // uint32 the first two give the extended value.
    std::int64_t as_int64() const noexcept { return static_cast<std::int64_t>(bits_); }
    std::uint64_t as_uint64() const noexcept { return bits_; }
    double as_real() const noexcept;

    // Texts unchanged, integers in decimal, reals with 17 significant digits
    // ("nan", "inf", with "-" when the sign bit is set), empty as "".
    // Throws boost::bad_lexical_cast when a real cannot be converted.
    void to_string(std::string& out) const;

    // Texts are read as a whole signed 32-bit decimal number (optional sign,
    // no blanks) and its bits returned, else boost::bad_lexical_cast; integers
    // give their low 32 bits; reals are truncated toward zero to signed 32
    // bits (2147483648 when out of range or NaN); empty gives 0.
    std::uint32_t to_uint32() const;

private:
    value_kind kind_ = value_kind::empty;
    std::string text_;
    std::uint64_t bits_ = 0;
};

// Every setter inserts without replacing: the first value of a name stays.
class props {
public:
    using map_type = std::map<std::string, value>;
    using const_iterator = map_type::const_iterator;

    // Returns false when the name was already present (nothing changes).
    bool insert(const std::string& name, value v);

    void set_string(const std::string& name, const std::string& text);
    void set_int32(const std::string& name, std::int32_t number);
    void set_uint32(const std::string& name, std::uint32_t number);
    void set_int64(const std::string& name, std::int64_t number);
    void set_uint64(const std::string& name, std::uint64_t number);
    void set_real(const std::string& name, double number);

    // A missing name gives false and out = 0; otherwise value::to_uint32.
    bool get_uint32(const std::string& name, std::uint32_t& out) const;
    // A missing name gives false and an empty out; otherwise value::to_string.
    bool get_string(const std::string& name, std::string& out) const;

    // Null when the name is missing.
    const value* find(const std::string& name) const;

    // In name order.
    const_iterator begin() const noexcept { return values_.begin(); }
    const_iterator end() const noexcept { return values_.end(); }
    std::size_t size() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }

private:
    map_type values_;
};

}  // namespace cutl::properties
