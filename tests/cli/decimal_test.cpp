/*
 * Checks parse_unsigned_decimal against a table of texts. Each case gives either the value it must
 * parse to or the DecimalError it must fail with. The accepted forms are one optional leading
 * plus, then ASCII digits only, with leading zeros kept as decimal, up to UINT64_MAX. Any other
 * character is rejected, and so is a value past 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "cli/decimal.h"

namespace quarry::tools::cli {
namespace {

TEST(UnsignedDecimal, AcceptsOnlyPlainDigitsWithinSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    // Cases that give only std::nullopt expect this default, so each of them must fail as an
    // invalid digit.
    DecimalError error = DecimalError::InvalidDigit;
  };
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"010", 10},  // decimal, not octal
      {"00000000000000000000000000042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt, DecimalError::TooLarge},
      {"99999999999999999999999", std::nullopt, DecimalError::TooLarge},
      {"", std::nullopt, DecimalError::Empty},
      {"+", std::nullopt, DecimalError::Empty},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++5", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
      {"99999999999999999999x", std::nullopt},  // the bad character wins over the overflow
  };
  for (const Case& c : cases) {
    // The same text is printed with every assertion so that a failing row of the table can be
    // found.
    const auto parsed = parse_unsigned_decimal(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarry::tools::cli
