// One UTF-8 rule for the whole system: overlongs, surrogates and values past U+10FFFF are
// ill-formed in the library's decoder, its trimming, the tools' repair and the glob matcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/glob.h"
#include "quarry/utf8.h"
#include "text/utf8_text.h"

namespace quarry {
namespace {

TEST(Utf8Rule, IllFormedSequencesAndTheirMaximalSubparts) {
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t length;
    char32_t value;
  };
  const std::vector<Case> cases = {
      {"A", true, 1, U'A'},
      {"\xC3\xA9", true, 2, U'\u00E9'},
      {"\xE2\x80\xA8", true, 3, U'\u2028'},
      {"\xF0\x9F\x98\x80", true, 4, U'\U0001F600'},
      {"\xC0\xAF", false, 1, kUtf8Replacement},          // overlong "/"
      {"\xE0\x80\xA0", false, 1, kUtf8Replacement},      // overlong blank
      {"\xED\xA0\x80", false, 1, kUtf8Replacement},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false, 1, kUtf8Replacement},  // past U+10FFFF
      {"\xE2\x80", false, 2, kUtf8Replacement},          // cut short: one subpart of two bytes
      {"\x80", false, 1, kUtf8Replacement},
  };
  for (const Case& c : cases) {
    const Utf8Step step = decode_utf8_step(c.bytes, 0);
    EXPECT_EQ(step.valid, c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(step.value, c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(tools::is_well_formed_utf8(c.bytes), c.valid);
  }
  EXPECT_EQ(tools::to_utf8_lossy("a\xED\xA0\x80" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(Utf8Rule, WhiteSpaceTrimIgnoresOverlongAndIllFormedBlanks) {
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 x\xC2\xA0y \xE2\x80\xA8\t"), "x\xC2\xA0y");
  EXPECT_EQ(trim_unicode_white_space("\xE0\x80\xA0x"), "\xE0\x80\xA0x") << "an overlong blank is no blank";
  EXPECT_EQ(trim_end_unicode_white_space("x \xC2"), "x \xC2");
  EXPECT_EQ(tools::trim_white_space("\xC2\x85x\xE1\x9A\x80"), "x");
  EXPECT_TRUE(is_unicode_white_space(U'\u205F'));
  EXPECT_FALSE(is_unicode_white_space(U'\u200B')) << "zero width space has no White_Space property";
  EXPECT_FALSE(is_unicode_white_space(U'\u180E'));
}

}  // namespace
}  // namespace quarry
