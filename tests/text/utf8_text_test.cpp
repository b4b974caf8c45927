#include <gtest/gtest.h>

#include <string>

#include "text/utf8_text.h"

namespace quarry::tools {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xF0\x9F\x98", fffd},                   // truncated four-byte sequence: one subpart
      {"\xE2\x82" "x", fffd + "x"},             // truncated three-byte sequence
      {"\xC0\x80", fffd + fffd},                // overlong lead is never valid
      {"\xED\xA0\x80", fffd + fffd + fffd},     // surrogate: ED accepts only 80..9F next
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},                // lone continuation bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_well_formed_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8Scalars, CountsScalarsNotBytes) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  EXPECT_EQ(count_scalars("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(count_scalars("\xE6\x97\xA5\xE6\x9C\xAC"), 2u);
  EXPECT_EQ(count_scalars("\xF0\x9F\x98\x80!"), 2u);
  EXPECT_EQ(count_scalars("a\xFF" "b"), 3u);  // as many as after repair
}

TEST(Utf8WhiteSpace, TrimsTheUnicodeWhiteSpaceSet) {
  struct Case {
    std::string input;
    std::string trimmed_end;
    std::string trimmed_both;
  };
  const Case cases[] = {
      {"AGE   ", "AGE", "AGE"},
      {"  AGE", "  AGE", "AGE"},
      {" \t\n\v\f\rX\t\n\v\f\r ", " \t\n\v\f\rX", "X"},
      {"DATE9.\xC2\xA0", "DATE9.", "DATE9."},          // U+00A0 no-break space
      {"X\xC2\x85", "X", "X"},                          // U+0085 next line
      {"X\xE3\x80\x80", "X", "X"},                      // U+3000 ideographic space
      {"X\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "X", "X"},  // U+200A, U+202F, U+205F
      {"X\xE2\x80\x8B", "X\xE2\x80\x8B", "X\xE2\x80\x8B"},  // U+200B is not white space
      {"X\x1C", "X\x1C", "X\x1C"},                      // nor is an information separator
      {"X\xFF ", "X\xFF", "X\xFF"},                     // ill-formed bytes are kept
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_end_white_space(c.input), c.trimmed_end) << c.input;
    EXPECT_EQ(trim_white_space(c.input), c.trimmed_both) << c.input;
  }
}

}  // namespace
}  // namespace quarry::tools
