// The summaries' number texts: round6, the plain double form, one-decimal rounding, byte sizes.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "num/uint128.h"
#include "text/number_text.h"

namespace quarry::tools {
namespace {

// round6 rounds to six decimals with halves away from zero; megabytes divides by 1,000,000 and
// rounds the same way, so 1,234,567 bytes gives 1.234567.
TEST(NumberText, Round6AndMegabytes) {
  EXPECT_EQ(round6(2.0 / 3.0), 0.666667);
  EXPECT_EQ(round6(0.0000005), 0.000001) << "half away from zero";
  EXPECT_EQ(round6(-0.0000005), -0.000001);
  EXPECT_EQ(megabytes(1'500'000), 1.5);
  EXPECT_EQ(megabytes(1'234'567), 1.234567);
  EXPECT_EQ(megabytes(1'500'000'000), 1500.0);
  EXPECT_EQ(megabytes(0), 0.0);
}

// The plain form never uses an exponent and drops the point and any trailing zeros from whole
// values (1500.0 gives 1500); negative zero keeps its sign; the append form must add the same text
// after what is already there.
TEST(NumberText, PlainDoubleTable) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"}, {2.5, "2.5"}, {0.000001, "0.000001"}, {1500.0, "1500"}, {1.5, "1.5"},
      {1e20, "100000000000000000000"}, {0.1, "0.1"}, {-3.25, "-3.25"}, {-0.0, "-0"},
      // Exact short expansions (written from the bits) and their edges.
      {-1234.015625, "-1234.015625"}, {0x1p-20, "0.00000095367431640625"}, {99999999999999.75, "99999999999999.75"},
      {999999999999999.0, "999999999999999"}, {4503599627370495.5, "4503599627370495.5"},
      // Shortest digits laid out, not the fewest characters: 1e23 is stored as
      // 99999999999999991611392 exactly.
      {1e23, "100000000000000000000000"}, {1e-20, "0.00000000000000000001"}, {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_plain_double(value), expected) << value;
    std::string appended = "x";
    append_plain_double(appended, value);
    EXPECT_EQ(appended, "x" + expected);
  }
  // The smallest subnormal has the single shortest digit 5 at exponent -324, so 323 zeros come
  // before it.
  EXPECT_EQ(format_plain_double(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_plain_double(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_plain_double(-std::numeric_limits<double>::infinity()), "-inf");
}

// The definition, independently: the shortest round-trip digits and exponent of the
// scientific form, laid out positionally.
std::string positional_from_scientific(double value) {
  // to_chars in scientific form gives the shortest round-trip digits; the sign and point are then
  // removed and the digits placed by the exponent: 1.5e-03 gives "0.0015", 1e+02 gives "100" and
  // 1.234e+01 gives "12.34".
  std::array<char, 64> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string text(buf.data(), end);
  const bool negative = text[0] == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  const int exponent = std::stoi(text.substr(e + 1));
  std::string out = negative ? "-" : "";
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Decimals as typed (a few digits after the point) at every scale the short paths take, the
// edges of those scales, and arbitrary doubles: always the shortest digits.
TEST(NumberText, PlainDoubleAgreesWithTheShortestDigitsEverywhere) {
  // A fixed seed makes the same values come up on every run.
  std::mt19937_64 rng(11);
  std::vector<double> values = {0.05, -0.05, 12.34, 0.1 + 0.2, 56294995342.13, 5629499534213.1, 562949953421.31,
                                0.00000001, 0.000000015, 1e-9, 123456.78901234, 2.675, 1.005, 0.3};
  for (int d = 1; d <= 9; ++d) {
    const double scale = std::pow(10.0, d);
    std::uniform_int_distribution<std::int64_t> digits(-static_cast<std::int64_t>(1e15), static_cast<std::int64_t>(1e15));
    for (int i = 0; i < 2000; ++i) {
      // A random shift of 0 to 49 bits spreads the mantissas from about 1e15 down to single
      // digits.
      const std::int64_t m = digits(rng) >> (rng() % 50);
      values.push_back(static_cast<double>(m) / scale);
    }
    // Just below and above where the scaled value reaches 2^49.
    const double edge = 562949953421312.0 / scale;
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(edge);
    // Half a unit of the last decimal place past the edge.
    values.push_back(std::nextafter(edge, 1e300) + 0.5 / scale);
  }
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const double x = std::bit_cast<double>(bits(rng));
    // Random bit patterns reach every exponent; NaN and infinity are skipped because they have no
    // positional digits.
    if (std::isfinite(x)) values.push_back(x);
  }
  for (const double x : values) {
    ASSERT_EQ(format_plain_double(x), positional_from_scientific(x)) << std::hexfloat << x;
  }
}

// format_fixed1 rounds the exact binary value to one decimal with ties to even: exact 1.25 and
// 0.25 go down to 1.2 and 0.2, 1.75 goes up to 1.8, and 0.05 is stored slightly above, giving 0.1.
TEST(NumberText, OneDecimalTiesToEvenOnTheBinaryValue) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1280.0 / 1024.0, "1.2"},  // exactly 1.25: the tie goes to the even digit
      {1.75, "1.8"},             {0.25, "0.2"}, {1.35, "1.4"},  // 1.35 is stored a little above
      {0.05, "0.1"},             {2048.0, "2048.0"},           {0.0, "0.0"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_fixed1(value), expected) << value;
}

TEST(NumberText, ByteSizes) {
  // 1280 bytes is exactly 1.25 KiB, so the tie rule gives 1.2 KiB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},
      {1536, "1.5 KiB"},
      {1'048'576, "1.0 MiB"},
      {1ull << 50, "1024.0 TiB"},
      {1ull << 51, "2048.0 TiB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(format_byte_size(bytes), expected) << bytes;
}

// Adding or multiplying clamps at the 128-bit maximum and saturated_u64 clamps at UINT64_MAX;
// (2^64 - 1)^2 still fits exactly, and 3 * 2^80 divided by 2^40 gives back 3 * 2^40.
TEST(Uint128, SaturatingArithmeticDivisionAndText) {
  const Uint128 max64(UINT64_MAX);
  const Uint128 sum = saturating_add(max64, Uint128(1));
  EXPECT_EQ(sum.to_string(), "18446744073709551616");
  EXPECT_EQ(sum.saturated_u64(), UINT64_MAX);
  EXPECT_EQ(saturating_mul(max64, max64).to_string(), "340282366920938463426481119284349108225");
  EXPECT_EQ(saturating_add(Uint128::max(), Uint128(1)), Uint128::max());
  EXPECT_EQ(saturating_mul(Uint128::max(), Uint128(2)), Uint128::max());
  EXPECT_EQ(Uint128::max().to_string(), "340282366920938463463374607431768211455");
  EXPECT_EQ((saturating_mul(Uint128(1ull << 40), Uint128(3ull << 40)) / Uint128(1ull << 40)).saturated_u64(), 3ull << 40);
  EXPECT_EQ(Uint128(0).to_string(), "0");
  EXPECT_LT(Uint128(5), sum);
}

}  // namespace
}  // namespace quarry::tools
