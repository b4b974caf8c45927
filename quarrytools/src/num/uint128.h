// A 128-bit unsigned count for sums that may pass 2^64 - 1 (byte totals, products of two
// 64-bit counts), with saturating addition and multiplication, division, and decimal text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace quarry::tools {

// The compiler's 128-bit type; __extension__ keeps -Wpedantic quiet about it.
__extension__ typedef unsigned __int128 RawUint128;

class Uint128 {
 public:
  constexpr Uint128() noexcept = default;
  constexpr Uint128(std::uint64_t low) noexcept : value_(low) {}  // NOLINT: widening is exact

  [[nodiscard]] static constexpr Uint128 max() noexcept {
    Uint128 m;
    m.value_ = ~static_cast<RawUint128>(0);
    return m;
  }

  /// a + b, or max() when the sum does not fit.
  [[nodiscard]] friend constexpr Uint128 saturating_add(Uint128 a, Uint128 b) noexcept {
    Uint128 sum;
    sum.value_ = a.value_ + b.value_;
    return sum.value_ < a.value_ ? max() : sum;
  }
  /// a × b, or max() when the product does not fit.
  [[nodiscard]] friend constexpr Uint128 saturating_mul(Uint128 a, Uint128 b) noexcept {
    if (a.value_ == 0 || b.value_ == 0) return {};
    if (a.value_ > max().value_ / b.value_) return max();
    Uint128 product;
    product.value_ = a.value_ * b.value_;
    return product;
  }
  /// a / b; b must not be 0 (a division by zero gives max()).
  [[nodiscard]] friend constexpr Uint128 operator/(Uint128 a, Uint128 b) noexcept {
    if (b.value_ == 0) return max();
    Uint128 q;
    q.value_ = a.value_ / b.value_;
    return q;
  }
  [[nodiscard]] friend constexpr Uint128 operator%(Uint128 a, Uint128 b) noexcept {
    if (b.value_ == 0) return {};
    Uint128 r;
    r.value_ = a.value_ % b.value_;
    return r;
  }
  friend constexpr bool operator==(Uint128, Uint128) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(Uint128 a, Uint128 b) noexcept { return a.value_ <=> b.value_; }

  /// The value when it fits 64 bits, else 2^64 - 1.
  [[nodiscard]] constexpr std::uint64_t saturated_u64() const noexcept {
    return value_ > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(value_);
  }
  [[nodiscard]] constexpr std::uint64_t high() const noexcept { return static_cast<std::uint64_t>(value_ >> 64); }
  [[nodiscard]] constexpr std::uint64_t low() const noexcept { return static_cast<std::uint64_t>(value_); }
  /// The value as a double (rounded to nearest).
  [[nodiscard]] constexpr double to_double() const noexcept { return static_cast<double>(value_); }

  /// Decimal digits, no sign, no separators ("340282366920938463463374607431768211455").
  [[nodiscard]] std::string to_string() const {
    if (value_ == 0) return "0";
    char digits[40];
    std::size_t n = 0;
    for (RawUint128 v = value_; v != 0; v /= 10) digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    std::string text;
    text.reserve(n);
    while (n > 0) text.push_back(digits[--n]);
    return text;
  }

 private:
  RawUint128 value_ = 0;
};

}  // namespace quarry::tools
