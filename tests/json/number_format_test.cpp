/*
 * Checks format_shortest_double, which prints the shortest decimal that reads back as the same
 * double. ExponentSign picks the exponent's form: Always writes e+16 and NegativeOnly writes e16.
 * A layout table pins the fixed and exponent forms and the non-finite cases. Randomized values
 * then check that every finite text round-trips.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "json/number_format.h"

namespace quarry::tools {
namespace {

struct DoubleCase {
  double value;
  const char* json;
  const char* csv;  // positive exponents without "+"
};

TEST(ShortestDouble, LayoutTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values keep .0 and -0.0 keeps its sign. 5e-324 is the smallest subnormal, and DBL_MAX
  // needs all 17 significant digits. Every NaN and infinity becomes null in both modes.
  const DoubleCase cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {-1.0, "-1.0", "-1.0"},
      {2000000.0, "2000000.0", "2000000.0"},
      {1500.0, "1500.0", "1500.0"},
      {2.5, "2.5", "2.5"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
      {123456.789, "123456.789", "123456.789"},
      {-3.25, "-3.25", "-3.25"},
      // Fixed notation down to 1e-5 inclusive, exponent form below it.
      {1e-5, "0.00001", "0.00001"},
      {0.000012, "0.000012", "0.000012"},
      {9.5e-6, "9.5e-6", "9.5e-6"},
      {0.000001, "1e-6", "1e-6"},
      {2e-6, "2e-6", "2e-6"},
      {5e-6, "5e-6", "5e-6"},
      {1.25e-7, "1.25e-7", "1.25e-7"},
      {-1.25e-7, "-1.25e-7", "-1.25e-7"},
      {5e-324, "5e-324", "5e-324"},
      // Fixed notation below 1e16, exponent form from it on.
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e+16", "1e16"},
      {2e16, "2e+16", "2e16"},
      {1.5e16, "1.5e+16", "1.5e16"},
      {-1.5e16, "-1.5e+16", "-1.5e16"},
      {1e100, "1e+100", "1e100"},
      {DBL_MAX, "1.7976931348623157e+308", "1.7976931348623157e308"},
      {nan, "null", "null"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
  };
  for (const DoubleCase& c : cases) {
    // Each value is formatted in both modes; only the exponent's sign may differ.
    EXPECT_EQ(format_shortest_double(c.value, ExponentSign::Always), c.json) << c.json;
    EXPECT_EQ(format_shortest_double(c.value, ExponentSign::NegativeOnly), c.csv) << c.csv;
  }
}

// Every finite text must read back as the same bits, over a spread of magnitudes that
// crosses both notation boundaries many times.
TEST(ShortestDouble, RoundTripsRandomValues) {
  // A fixed seed makes failures repeatable. Uniform 64-bit patterns cover every exponent,
  // subnormals included. About one pattern in 2048 is infinite or NaN and is skipped. Comparing
  // bits catches a sign lost on -0.0.
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::uint64_t> bits;
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    const double value = std::bit_cast<double>(bits(rng));
    if (!std::isfinite(value)) continue;
    const std::string text = format_shortest_double(value);
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
    ++checked;
  }
  // Ten to a power in [-18, -3] straddles the 1e-5 boundary. Scaling every other value by 1e21
  // moves it into [1e3, 1e18], which straddles 1e16.
  std::uniform_real_distribution<double> near_boundary(-18.0, -3.0);
  for (int i = 0; i < 50000; ++i) {
    const double value = std::pow(10.0, near_boundary(rng)) * (i % 2 == 0 ? 1.0 : 1e21);
    const std::string text = format_shortest_double(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    ++checked;
  }
  // Nearly all 200000 random patterns are finite, so with the 50000 boundary values the count
  // passes 200000.
  EXPECT_GT(checked, 200000);
}

}  // namespace
}  // namespace quarry::tools
