// Per-batch narrowing of staged numbers: nulls from NaN patterns, integral columns to their
// kinds, everything else to doubles; the vector loops against their scalar definitions; the
// epoch shifts without overflow.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <algorithm>
#include <random>
#include <vector>

#include "quarry/columnar.h"
#include "scan/numeric/narrow.h"

namespace quarry::numeric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a double from a raw bit pattern, so cases can use NaN patterns that no arithmetic
// expression yields.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Decides NaN by bit pattern through reference::is_nan_bits rather than std::isnan. The flag
// passed down and the expectations below therefore share one definition. An empty vector gives
// false.
bool has_nan(const std::vector<double>& v) {
  for (double x : v) {
    if (reference::is_nan_bits(std::bit_cast<std::uint64_t>(x))) return true;
  }
  return false;
}

// Plain copies of a NarrowedColumn's output, so EXPECT_EQ can compare whole vectors. ints holds
// Date and Time values widened from 32 bits as well as 64-bit ones.
struct Narrowed {
  OutputKind kind;
  std::vector<double> floats;
  std::vector<std::int64_t> ints;
  std::vector<std::uint64_t> validity;
  bool has_validity;
};

// The NaN flag is computed here because narrow_staged_column takes it as an argument. A failing
// call is recorded through EXPECT_TRUE, but the output is still copied, validity included whatever
// the kind.
Narrowed narrow(std::vector<double> words, StagedTarget target) {
  NarrowedColumn out;
  const bool nan = has_nan(words);
  EXPECT_TRUE(narrow_staged_column(words, target, nan, out));
  Narrowed n{out.kind, {}, {}, {out.validity.data(), out.validity.data() + out.validity.size()}, out.has_validity};
  // The filled buffer depends on the kind: Date and Time fill int32_values, Float64 fills
  // float64_values, and the other integral kinds fill int64_values.
  if (out.kind == OutputKind::Float64) {
    n.floats.assign(out.float64_values.begin(), out.float64_values.end());
  } else if (out.kind == OutputKind::Date || out.kind == OutputKind::Time) {
    n.ints.assign(out.int32_values.data(), out.int32_values.data() + out.int32_values.size());
  } else {
    n.ints.assign(out.int64_values.data(), out.int64_values.data() + out.int64_values.size());
  }
  return n;
}

TEST(NarrowStagedColumn, TargetsAndFallbacks) {
  struct Case {
    const char* what;
    std::vector<double> words;
    StagedTarget target;
    OutputKind kind;
    std::vector<std::int64_t> ints;  // when narrowed
  };
  // 2^63 is one past the largest int64, so +2^63 seconds must fall back to Float64, while -2^63 is
  // exactly the int64 minimum and narrows.
  const double two63 = 9223372036854775808.0;
  // 4503599627370497 is 2^52 + 1 and exact as a double. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so the literal rounds to 2^53 and the expected integer is
  // 9007199254740992. A NaN row reads 0 in an integral result, and one fractional, infinite or
  // out-of-range row sends the whole column to Float64.
  const Case cases[] = {
      {"dates with a null", {0.0, 21915.0, kNaN}, StagedTarget::Date, OutputKind::Date, {0, 21915, 0}},
      {"a fractional day", {0.0, 21915.5, kNaN}, StagedTarget::Date, OutputKind::Float64, {}},
      {"2^63 seconds", {two63}, StagedTarget::DateTime, OutputKind::Float64, {}},
      {"-2^63 seconds", {-two63}, StagedTarget::DateTime, OutputKind::DateTime, {std::numeric_limits<std::int64_t>::min()}},
      {"largest time", {2147483647.0, -2147483648.0}, StagedTarget::Time, OutputKind::Time, {2147483647, -2147483648LL}},
      {"time past 32 bits", {2147483648.0}, StagedTarget::Time, OutputKind::Float64, {}},
      {"day below 32 bits", {-2147483649.0}, StagedTarget::Date, OutputKind::Float64, {}},
      {"integral floats stay floats", {1.0, 2.0}, StagedTarget::Float64, OutputKind::Float64, {}},
      {"an infinity", {1.0, kInf}, StagedTarget::Date, OutputKind::Float64, {}},
      {"integers", {-3.0, 3e9, -0.0}, StagedTarget::Int64, OutputKind::Int64, {-3, 3000000000, 0}},
      {"a tiny value is not integral", {1e-20}, StagedTarget::Int64, OutputKind::Float64, {}},
      {"a subnormal day", {0.0, 5e-324}, StagedTarget::Date, OutputKind::Float64, {}},
      {"a tiny negative second", {-1e-300}, StagedTarget::DateTime, OutputKind::Float64, {}},
      {"2^-53 seconds of a day", {0x1p-53}, StagedTarget::Time, OutputKind::Float64, {}},
      {"negative zero is day 0", {-0.0, 1.0}, StagedTarget::Date, OutputKind::Date, {0, 1}},
      {"above 2^52", {4503599627370497.0, 9007199254740993.0}, StagedTarget::DateTime, OutputKind::DateTime,
       {4503599627370497, 9007199254740992}},
      {"half below 2^52", {4503599627370495.5}, StagedTarget::DateTime, OutputKind::Float64, {}},
      {"only nulls", {kNaN, kNaN}, StagedTarget::Date, OutputKind::Date, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Narrowed n = narrow(c.words, c.target);
    EXPECT_EQ(n.kind, c.kind);
    // Float64 results are compared bit for bit, so -0.0 and 0.0 are told apart; ints is not filled
    // for these cases.
    if (c.kind == OutputKind::Float64) {
      ASSERT_EQ(n.floats.size(), c.words.size());
      for (std::size_t i = 0; i < c.words.size(); ++i) {
        if (std::isnan(c.words[i])) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(n.floats[i]), 0u);  // a null row holds 0.0
        } else {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(n.floats[i]), std::bit_cast<std::uint64_t>(c.words[i]));
        }
      }
    } else {
      EXPECT_EQ(n.ints, c.ints);
    }
  }
}

// Bit i of word i / 64 is set when row i is not NaN. Three rows with only the third NaN give
// 0b011, and falling back to Float64 leaves the validity words unchanged.
TEST(NarrowStagedColumn, ValidityWords) {
  Narrowed dates = narrow({0.0, 21915.0, kNaN}, StagedTarget::Date);
  ASSERT_TRUE(dates.has_validity);
  EXPECT_EQ(dates.validity, (std::vector<std::uint64_t>{0b011}));
  Narrowed fallback = narrow({0.0, 21915.5, kNaN}, StagedTarget::Date);
  EXPECT_EQ(fallback.validity, (std::vector<std::uint64_t>{0b011}));

  // 65 rows, the last a NaN: the first word all ones, the second 0.
  std::vector<double> words(65, 1.0);
  // A NaN given by raw bits rather than kNaN. Row 64 is bit 0 of the second word, so that word is
  // 0, while the first word, covering rows 0 to 63, is all ones.
  words[64] = from_bits(0xFFFFD20000000000);
  Narrowed n = narrow(words, StagedTarget::Float64);
  EXPECT_EQ(n.validity, (std::vector<std::uint64_t>{~std::uint64_t{0}, 0}));

  // Infinities are not NaN, so the column has no nulls: no validity words are produced and
  // has_validity is false.
  Narrowed clean = narrow({1.0, kInf, -kInf}, StagedTarget::Float64);
  EXPECT_FALSE(clean.has_validity);
  EXPECT_TRUE(clean.validity.empty());

  // A NaN in the third group: the two groups before it are written as all ones.
  std::vector<double> late(150, 2.0);
  // Exponent all ones with only the lowest mantissa bit set: a NaN one bit away from +infinity.
  late[149] = from_bits(0x7FF0000000000001);
  Narrowed l = narrow(late, StagedTarget::Int64);
  EXPECT_EQ(l.kind, OutputKind::Int64);
  // 150 rows make groups of 64, 64 and 22 rows. Row 149 is bit 21 of the third word, so that word
  // keeps bits 0 to 20, giving (1 << 21) - 1. A NaN in an otherwise integral column still narrows
  // to Int64.
  EXPECT_EQ(l.validity, (std::vector<std::uint64_t>{~std::uint64_t{0}, ~std::uint64_t{0}, (std::uint64_t{1} << 21) - 1}));
}

// The vector loops against the scalar definitions, on random words and on the edges.
TEST(NarrowStagedColumn, VectorLoopsAgreeWithScalarDefinitions) {
  std::mt19937_64 rng(11);
  const double edges[] = {0.0, -0.0, 0.5, -0.5, 1e-300, 4503599627370496.0, 4503599627370495.5, -4503599627370495.5,
                          9223372036854775808.0, -9223372036854775808.0, 9223372036854774784.0,
                          2147483647.0, 2147483648.0, -2147483648.0, -2147483649.0, 2147483647.5, kInf, -kInf,
                          from_bits(0x7FF0000000000001), from_bits(0xFFF8000000000000), from_bits(0x0000000000000001)};
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t n = 1 + rng() % 200;
    std::vector<double> words(n);
    for (double& w : words) {
      // Half the words are int32 values, so the integral paths run often. A quarter are raw 64-bit
      // patterns, which can be NaN, subnormal or infinite, and a quarter come from the edge list.
      switch (rng() % 4) {
        case 0: w = from_bits(rng()); break;
        case 1: w = edges[rng() % std::size(edges)]; break;
        default: w = static_cast<double>(static_cast<std::int32_t>(rng())); break;
      }
    }
    // Validity, bit by bit.
    columnar::PodBuffer<std::uint64_t> validity;
    bool present = false;
    ASSERT_TRUE(classify_float64_values(words, validity, present));
    EXPECT_EQ(present, has_nan(words));
    // Validity words are checked only when a NaN is present; otherwise the bit check is skipped.
    for (std::size_t i = 0; i < n && present; ++i) {
      const bool valid = (validity[i / 64] >> (i % 64)) & 1;
      EXPECT_EQ(valid, !reference::is_nan_bits(std::bit_cast<std::uint64_t>(words[i])));
    }
    if (present && n % 64 != 0) {
      EXPECT_EQ(validity[n / 64] >> (n % 64), 0u) << "bits past the rows are 0";
    }
    // Every implementation of a group's validity, on every group and on short tails.
    for (std::size_t begin = 0; begin < n; begin += 64) {
      const std::size_t count = std::min<std::size_t>(64, n - begin);
      // Each group is checked at its full length, at half of it and at one row. For a one-row
      // group count / 2 is 0, so a zero-length call is compared too. variants[0] gives the value
      // every variant must match.
      for (std::size_t len : {count, count / 2, std::size_t{1}}) {
        const auto variants = detail::valid_bits_variants();
        const std::uint64_t expected = variants[0](words.data() + begin, len);
        for (auto* variant : variants) EXPECT_EQ(variant(words.data() + begin, len), expected) << len;
      }
    }
    // Integrality, for every target's bounds.
    for (StagedTarget target : {StagedTarget::Int64, StagedTarget::Date}) {
      // NaN rows are exempt, since they become nulls rather than values; every other word must be
      // integral within this target's bounds.
      const IntegralBounds bounds = integral_bounds(target);
      bool expected = true;
      for (double x : words) {
        if (!reference::is_nan_bits(std::bit_cast<std::uint64_t>(x)) && !reference::integral_in_range(x, bounds)) {
          expected = false;
        }
      }
      EXPECT_EQ(all_integral_in_range(words, bounds), expected);
    }
  }
}

// The day shift is -3653: -2147479995 - 3653 = -2147483648, the int32 minimum. One day lower has
// no int32 result, so the optional is empty instead of wrapping.
TEST(EpochShift, StaysInsideItsIntegerType) {
  EXPECT_EQ(sas_days_to_unix_days(0), -3653);
  EXPECT_EQ(sas_days_to_unix_days(3653), 0);
  EXPECT_EQ(sas_days_to_unix_days(-2147479995), std::numeric_limits<std::int32_t>::min());
  EXPECT_FALSE(sas_days_to_unix_days(-2147479996).has_value());
  EXPECT_FALSE(sas_days_to_unix_days(std::numeric_limits<std::int32_t>::min()).has_value());
  // Seconds shift by 3653 × 86400 = 315619200. -9223372036539156608 - 315619200 is exactly the
  // int64 minimum, and the largest int64 shifts down without overflow.
  EXPECT_EQ(sas_seconds_to_unix_seconds(0), -315619200);
  EXPECT_EQ(sas_seconds_to_unix_seconds(315619200), 0);
  EXPECT_EQ(sas_seconds_to_unix_seconds(-9223372036539156608LL), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(sas_seconds_to_unix_seconds(-9223372036539156609LL).has_value());
  EXPECT_EQ(sas_seconds_to_unix_seconds(std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max() - 315619200);
}

}  // namespace
}  // namespace quarry::numeric
