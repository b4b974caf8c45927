// The strict unsigned number syntax of every command line: an optional leading "+" and one or
// more ASCII digits, nothing else, and the value must fit in 64 bits. Hexadecimal, octal, a
// leading "-", white space and empty values are all rejected (general-purpose parsers accept
// several of these, which turns typos into surprising values).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace quarry::tools::cli {

enum class DecimalError : std::uint8_t {
  Empty,         // no digits at all ("" or "+")
  InvalidDigit,  // any character other than the digits and one leading "+"
  TooLarge,      // more than 18446744073709551615
};

[[nodiscard]] std::expected<std::uint64_t, DecimalError> parse_unsigned_decimal(std::string_view text) noexcept;

/// A short explanation for usage messages, e.g. "expected decimal digits".
[[nodiscard]] std::string_view describe(DecimalError error) noexcept;

}  // namespace quarry::tools::cli
