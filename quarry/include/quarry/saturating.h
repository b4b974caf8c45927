// Saturating unsigned arithmetic: a result that does not fit is the type's largest value.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace quarry {

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
  const T sum = static_cast<T>(a + b);
  return sum < a ? std::numeric_limits<T>::max() : sum;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<T>::max() / b ? std::numeric_limits<T>::max() : static_cast<T>(a * b);
}

// The 64-bit forms take any argument that converts, as counters are often bumped by a literal.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_add<std::uint64_t>(a, b);
}
[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_mul<std::uint64_t>(a, b);
}

/// v narrowed to T, or T's largest value when it does not fit.
template <std::unsigned_integral T, std::unsigned_integral U>
[[nodiscard]] constexpr T saturating_cast(U v) noexcept {
  return v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(v);
}

}  // namespace quarry
