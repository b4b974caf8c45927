#include "scan/numeric/numeric_cell.h"

#include <cmath>

namespace quarry::numeric {

std::optional<double> decode_numeric_cell(std::span<const std::uint8_t> cell, std::size_t width,
                                          bool big_endian) noexcept {
  if (width == 0 || cell.size() < std::min<std::size_t>(width, 8)) return std::nullopt;
  std::uint64_t bits = assemble_numeric_bits(cell.data(), width, big_endian);
  if (is_missing_bits(bits)) return std::nullopt;
  return std::bit_cast<double>(bits);
}

Value decode_numeric_value(std::span<const std::uint8_t> cell, std::size_t width, bool big_endian) noexcept {
  if (width == 0 || cell.size() < std::min<std::size_t>(width, 8)) return Value::null();
  return Value{std::bit_cast<double>(assemble_numeric_bits(cell.data(), width, big_endian))};
}

std::optional<std::int64_t> integral_value(double x) noexcept {
  // 2^63 as a double; the range test comes first so the conversion below is defined.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(x) || x >= kTwo63 || x < -kTwo63) return std::nullopt;
  // Exact: any tolerance would turn every value of small magnitude (1e-20, a subnormal) into
  // the integer 0. Negative zero truncates to 0 and compares equal, so it counts as 0.
  const auto t = static_cast<std::int64_t>(x);
  if (static_cast<double>(t) == x) return t;
  return std::nullopt;
}

}  // namespace quarry::numeric
