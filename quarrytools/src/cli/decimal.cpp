/*
 * Parses strict unsigned decimal text into a 64-bit value and maps each failure kind to a fixed
 * message for usage errors. The parser runs over every character even after an overflow, so a bad
 * character anywhere wins over TooLarge.
 */
#include "cli/decimal.h"

#include <limits>

namespace quarry::tools::cli {

std::expected<std::uint64_t, DecimalError> parse_unsigned_decimal(std::string_view text) noexcept {
  // Only one leading '+' is dropped: "+" alone becomes Empty and "++1" ends at InvalidDigit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(DecimalError::Empty);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keep scanning after an overflow so that "99999999999999999999x" reports the bad digit.
    if (overflow || value > (kMax - digit) / 10) {
      overflow = true;
      continue;
    }
    // Reached only when value*10+digit cannot pass the 64-bit maximum; for value
    // 1844674407370955161, digit 5 fits exactly while digit 6 fails the test ((kMax-6)/10 is
    // …160).
    value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(DecimalError::TooLarge);
  return value;
}

std::string_view describe(DecimalError error) noexcept {
  switch (error) {
    case DecimalError::Empty: return "expected an unsigned decimal number, found no digits";
    case DecimalError::InvalidDigit: return "expected an unsigned decimal number (digits, optional leading '+')";
    case DecimalError::TooLarge: return "number too large to fit in 64 bits";
  }
  // Serves only a value outside the three enumerators.
  return "invalid number";
}

}  // namespace quarry::tools::cli
