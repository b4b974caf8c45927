// Numeric cells: the high-order bytes of an IEEE 754 double, 0 to 8 of them, in the file's
// byte order. SAS stores every missing value (".", ".A"-".Z", "._") as a NaN pattern.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "quarry/value.h"

namespace quarry::numeric {

/// NaN pattern staged for a numeric cell of width 0 (no value).
inline constexpr std::uint64_t kMissingWord = 0x7FF0000000000001ULL;

/// True for every NaN pattern, whatever its sign and fraction: SAS's missing values.
[[nodiscard]] constexpr bool is_missing_bits(std::uint64_t bits) noexcept {
  return (bits & 0x7FFFFFFFFFFFFFFFULL) > 0x7FF0000000000000ULL;
}

/// The 64-bit pattern of a cell of width 1..8: the stored bytes as a big integer in file order,
/// shifted into the high end. Width 0 gives kMissingWord. Widths above 8 are refused before any
/// cell is decoded; here they read only the first 8 bytes' worth of the cell's high end.
[[nodiscard]] inline std::uint64_t assemble_numeric_bits(const std::uint8_t* cell, std::size_t width,
                                                         bool big_endian) noexcept {
  if (width == 0) return kMissingWord;
  if (width > 8) width = 8;
  std::uint64_t v = 0;
  if (width == 8) {
    std::memcpy(&v, cell, 8);
    if (big_endian == (std::endian::native == std::endian::little)) v = __builtin_bswap64(v);
    return v;
  }
  if (big_endian) {
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | cell[i];
  } else {
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | cell[i];
  }
  return v << (64 - 8 * width);
}

/// The double of a numeric cell, or none for width 0 and missing values. Inline: the row
/// decoder calls it for every numeric cell.
[[nodiscard]] inline std::optional<double> decode_numeric_cell(std::span<const std::uint8_t> cell, std::size_t width,
                                                               bool big_endian) noexcept {
  if (width == 0 || cell.size() < std::min<std::size_t>(width, 8)) return std::nullopt;
  const std::uint64_t bits = assemble_numeric_bits(cell.data(), width, big_endian);
  if (is_missing_bits(bits)) return std::nullopt;
  return std::bit_cast<double>(bits);
}

/// Null for width 0; otherwise Float64 with exactly the stored bits (missing values included).
[[nodiscard]] Value decode_numeric_value(std::span<const std::uint8_t> cell, std::size_t width,
                                         bool big_endian) noexcept;

/// The integer of an integral double in [-2^63, 2^63): trunc(x) == x exactly (-0.0 gives 0).
/// None otherwise, so 1e-20 or a subnormal stays a double.
[[nodiscard]] inline std::optional<std::int64_t> integral_value(double x) noexcept {
  // 2^63 as a double; the range test comes first so the conversion below is defined. NaN
  // and the infinities fail it too.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(x < kTwo63 && x >= -kTwo63)) return std::nullopt;
  // Exact: any tolerance would turn every value of small magnitude (1e-20, a subnormal) into
  // the integer 0. Negative zero truncates to 0 and compares equal, so it counts as 0.
  const auto t = static_cast<std::int64_t>(x);
  if (static_cast<double>(t) == x) return t;
  return std::nullopt;
}

}  // namespace quarry::numeric
