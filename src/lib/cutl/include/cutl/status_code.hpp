#pragma once

#include <cstdint>

namespace cutl {

// Result of stream, buffer-file and copy operations. Stream code reports
// failures through this instead of throwing.
template <class T, T SuccessValue, T FailureValue>
class [[nodiscard]] basic_status_code {
public:
    using value_type = T;
    static constexpr T success_value = SuccessValue;
    static constexpr T failure_value = FailureValue;

    constexpr basic_status_code() noexcept : value_(SuccessValue) {}
    constexpr basic_status_code(T value) noexcept : value_(value) {}  // NOLINT: implicit by design

    constexpr T value() const noexcept { return value_; }
    constexpr bool ok() const noexcept { return value_ == SuccessValue; }
    constexpr bool failed() const noexcept { return value_ != SuccessValue; }

    friend constexpr bool operator==(basic_status_code a, basic_status_code b) noexcept
    {
        return a.value_ == b.value_;
    }

private:
    T value_;
};

using status_code = basic_status_code<std::int32_t, 0, 1>;

inline constexpr status_code status_success{0};
inline constexpr status_code status_failure{1};

constexpr bool status_failed(status_code s) noexcept { return s.failed(); }

}  // namespace cutl
