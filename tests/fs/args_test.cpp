// The option-loop helpers: the value after an option, and counts with every failure reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.h"

namespace quarry::tools {
namespace {

// The next item is taken without checking whether it looks like an option. On an empty stream, the
// error names the option passed in.
TEST(NextArgValue, TakesWhateverFollowsAndReportsAMissingValue) {
  ArgStream args(std::vector<std::string>{"--format", "x"});
  auto value = next_arg_value(args, "--out");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "--format") << "a value that looks like an option is still the value";
  value = next_arg_value(args, "--out");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "x");
  value = next_arg_value(args, "--sample-rows");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), "missing value after --sample-rows");
}

TEST(NextArgValue, RepairsBytesThatAreNotUtf8) {
  // The literal is split so that the hex escape stops at \xff and does not take in the "b".
  ArgStream args(std::vector<std::string>{"a\xff" "b"});
  const auto value = next_arg_value(args, "--x");
  ASSERT_TRUE(value.has_value());
  // The invalid byte becomes U+FFFD (EF BF BD), and its neighbours are kept.
  EXPECT_EQ(*value, "a\xEF\xBF\xBD" "b");
}

TEST(ParseUsizeArg, Table) {
  const std::string bad_digit = "invalid --limit value: invalid digit found in string";
  const std::string too_large = "invalid --limit value: number too large to fit in target type";
  const std::string empty = "invalid --limit value: cannot parse integer from empty string";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
    std::string message;
  };
  // One leading "+", ASCII digits only, and leading zeros are allowed. For "18446744073709551616",
  // 1844674407370955161 * 10 = 18446744073709551610 still fits, and adding 6 overflows. A
  // non-digit gives bad_digit even after a value too large to fit, so the digit check runs before
  // the overflow checks.
  const std::vector<Case> cases = {
      {"+7", 7, ""},
      {"007", 7, ""},
      {"0", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"+18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, too_large},   // the addition overflows
      {"18446744073709551620", std::nullopt, too_large},
      {"184467440737095516150", std::nullopt, too_large},  // the multiplication overflows on a digit
      {"18446744073709551615x", std::nullopt, bad_digit},  // ... and on a non-digit
      {"1x99999999999999999999", std::nullopt, bad_digit}, // left to right: the bad digit comes first
      {"", std::nullopt, empty},
      {"+", std::nullopt, bad_digit},
      {"-", std::nullopt, bad_digit},
      {"-3", std::nullopt, bad_digit},
      {"++3", std::nullopt, bad_digit},
      {" 3", std::nullopt, bad_digit},
      {"3 ", std::nullopt, bad_digit},
      {"1_000", std::nullopt, bad_digit},
      {"12x", std::nullopt, bad_digit},
  };
  for (const Case& c : cases) {
    ArgStream args(std::vector<std::string>{c.text});
    const auto parsed = parse_usize_arg(args, "--limit");
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.message) << c.text;
    }
    // The value is taken from the stream even when parsing fails, so the next option starts in the
    // right place.
    EXPECT_TRUE(args.empty()) << "the value is consumed: " << c.text;
  }
  ArgStream none;
  // An empty stream gives the same missing-value message as next_arg_value.
  const auto missing = parse_usize_arg(none, "--sample-rows");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing value after --sample-rows");
}

}  // namespace
}  // namespace quarry::tools
