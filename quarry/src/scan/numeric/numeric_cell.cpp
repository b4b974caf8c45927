/*
 * Builds a Value from one numeric cell, keeping its exact stored bits, missing values included.
 */
#include "scan/numeric/numeric_cell.h"

#include <cmath>

namespace quarry::numeric {

Value decode_numeric_value(std::span<const std::uint8_t> cell, std::size_t width, bool big_endian) noexcept {
  // A cell holding fewer bytes than its width (capped at 8) is null, like width 0.
  if (width == 0 || cell.size() < std::min<std::size_t>(width, 8)) return Value::null();
  // NaN patterns stay Float64 here, unlike decode_numeric_cell, which maps them to none.
  return Value{std::bit_cast<double>(assemble_numeric_bits(cell.data(), width, big_endian))};
}

}  // namespace quarry::numeric
