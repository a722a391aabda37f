/*
 * Keeps named values of mixed kinds and converts them on the way out. A value stores its kind
 * together with either text or 64 raw bits, and the factory functions set the two consistently, so
 * the kind must be consulted before the bits are interpreted. The props setters build such a value
 * and pass it to insert; the getters look the name up and let the value convert itself to the type
 * asked for.
 */
#include <cutl/properties.hpp>

#include <bit>

#include <boost/lexical_cast.hpp>

namespace cutl::properties {

value value::of_string(std::string text)
{
    value v;
    v.kind_ = value_kind::string;
    v.text_ = std::move(text);
    return v;
}

value value::of_int32(std::int32_t number) noexcept
{
    value v;
    v.kind_ = value_kind::int32;
    // Widening through the signed type repeats the sign bit, so -1 fills all 64 bits and to_string
    // can treat both signed widths alike.
    v.bits_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
    return v;
}

value value::of_uint32(std::uint32_t number) noexcept
{
    value v;
    v.kind_ = value_kind::uint32;
    v.bits_ = number;
    return v;
}

value value::of_int64(std::int64_t number) noexcept
{
    value v;
    v.kind_ = value_kind::int64;
    v.bits_ = static_cast<std::uint64_t>(number);
    return v;
}

value value::of_uint64(std::uint64_t number) noexcept
{
    value v;
    v.kind_ = value_kind::uint64;
    v.bits_ = number;
    return v;
}

value value::of_real(double number) noexcept
{
    value v;
    v.kind_ = value_kind::real;
    // The bit pattern is stored, not a rounded number, so as_real gives back exactly the same
    // double.
    v.bits_ = std::bit_cast<std::uint64_t>(number);
    return v;
}

double value::as_real() const noexcept
{
    return std::bit_cast<double>(bits_);
}

void value::to_string(std::string& out) const
{
    switch (kind_) {
    case value_kind::string: out = text_; break;
    case value_kind::int32:
    case value_kind::int64: out = std::to_string(as_int64()); break;
    case value_kind::uint32:
    case value_kind::uint64: out = std::to_string(as_uint64()); break;
    // lexical_cast writes enough digits to restore the same double, where std::to_string would
    // stop at six decimals.
    case value_kind::real: out = boost::lexical_cast<std::string>(as_real()); break;
    default: out.clear(); break;
    }
}

std::uint32_t value::to_uint32() const
{
    switch (kind_) {
    // Text is parsed as a signed number: "-1" becomes 0xFFFFFFFF, while "3000000000" or text that
    // is no number throws bad_lexical_cast, which passes through get_uint32 to the caller.
    case value_kind::string: return static_cast<std::uint32_t>(boost::lexical_cast<std::int32_t>(text_));
    case value_kind::int32:
    case value_kind::uint32:
    case value_kind::int64:
    // Keeps the low 32 bits, so 4294967297 gives 1.
    case value_kind::uint64: return static_cast<std::uint32_t>(bits_);
    case value_kind::real: {
        // Fractions are cut towards zero and negatives wrap: -1.9 becomes -1 and then 0xFFFFFFFF.
        // The range test is written as a negation so that NaN, which fails every comparison, is
        // caught too.
        const double d = as_real();
        // The processor's own answer for a value it cannot truncate; also
        // keeps the conversion below defined.
        if (!(d > -2147483649.0 && d < 2147483648.0))
            return 0x80000000u;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(d));
    }
    default: return 0;
    }
}

bool props::insert(const std::string& name, value v)
{
    // emplace leaves an existing entry alone, so the first value given for a name stays and a
    // second insert returns false. The setters below ignore that result.
    return values_.emplace(name, std::move(v)).second;
}

void props::set_string(const std::string& name, const std::string& text)
{
    insert(name, value::of_string(text));
}

void props::set_int32(const std::string& name, std::int32_t number)
{
    insert(name, value::of_int32(number));
}

void props::set_uint32(const std::string& name, std::uint32_t number)
{
    insert(name, value::of_uint32(number));
}

void props::set_int64(const std::string& name, std::int64_t number)
{
    insert(name, value::of_int64(number));
}

void props::set_uint64(const std::string& name, std::uint64_t number)
{
    insert(name, value::of_uint64(number));
}

void props::set_real(const std::string& name, double number)
{
    insert(name, value::of_real(number));
}

bool props::get_uint32(const std::string& name, std::uint32_t& out) const
{
    // Cleared first, so a missing name yields zero along with false; the return value is what
    // tells it from a stored zero.
    out = 0;
    const value* v = find(name);
    if (v == nullptr)
        return false;
    out = v->to_uint32();
    return true;
}

bool props::get_string(const std::string& name, std::string& out) const
{
    out.clear();
    const value* v = find(name);
    if (v == nullptr)
        return false;
    v->to_string(out);
    return true;
}

const value* props::find(const std::string& name) const
{
    auto it = values_.find(name);
    // The pointer refers to the entry inside the map and not to a copy, so it must not outlive the
    // props object.
    return it == values_.end() ? nullptr : &it->second;
}

}  // namespace cutl::properties
