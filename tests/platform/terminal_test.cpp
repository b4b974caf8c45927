/*
 * Tests two pieces of the terminal code: the rule that decides whether output gets colour, and the
 * parsing and painting of text styles. The colour test runs a table of environments through
 * should_color, and each row names itself in its failure message. The style test parses specs and
 * compares the painted text byte for byte.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/terminal.h"

namespace quarry::platform {
namespace {

TEST(ColorRule, EnvironmentTable) {
  using S = std::optional<std::string>;
  struct Case {
    const char* label;
    ColorEnvironment env;
    bool terminal;
    bool expected;
  };
  const S none;
  // The rows fix a precedence. A non-empty first field turns colour off, even against the third
  // field. The third field forces colour onto a pipe when set to anything but 0, including empty.
  // The second field set to 0 turns colour off unless the third is set. Otherwise colour needs a
  // terminal and either a fourth field other than dumb or, with the fourth field missing, a second
  // field of 1 or a fifth field.
  const Case cases[] = {
      {"plain terminal", {none, none, none, S("xterm-256color"), none}, true, true},
      {"pipe", {none, none, none, S("xterm-256color"), none}, false, false},
      {"dumb terminal", {none, none, none, S("dumb"), none}, true, false},
      {"no TERM", {none, none, none, none, none}, true, false},
      {"no TERM but CI", {none, none, none, none, S("true")}, true, true},
      {"no TERM but CLICOLOR=1", {none, S("1"), none, none, none}, true, true},
      {"CI does not colour a pipe", {none, none, none, S("xterm"), S("1")}, false, false},
      {"NO_COLOR wins", {S("1"), none, none, S("xterm"), none}, true, false},
      {"NO_COLOR wins over force", {S("1"), none, S("1"), S("xterm"), none}, true, false},
      {"empty NO_COLOR is ignored", {S(""), none, none, S("xterm"), none}, true, true},
      {"CLICOLOR=0", {none, S("0"), none, S("xterm"), none}, true, false},
      {"force on a pipe", {none, none, S("1"), none, none}, false, true},
      {"force beats CLICOLOR=0", {none, S("0"), S("1"), none, none}, false, true},
      {"force set to 0 is off", {none, none, S("0"), S("xterm"), none}, false, false},
      {"empty force counts as set", {none, none, S(""), none, none}, false, true},
  };
  // All rows run inside one test, so the label is the only way to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(should_color(c.env, c.terminal), c.expected) << c.label;
}

TEST(TextStyles, ParseAndPaint) {
  const auto green = parse_style("green");
  ASSERT_TRUE(green.has_value());
  EXPECT_EQ(paint("ok", *green), "\x1b[32mok\x1b[0m");
  // A slash separates a foreground from a background, and a dot puts an attribute before the
  // colour. An unknown name, or a third slash part, gives no style at all.
  const auto cyan_on_blue = parse_style("cyan/blue");
  ASSERT_TRUE(cyan_on_blue.has_value());
  EXPECT_EQ(paint("=", *cyan_on_blue), "\x1b[36;44m=\x1b[0m");
  const auto bold_red = parse_style("bold.red");
  ASSERT_TRUE(bold_red.has_value());
  EXPECT_EQ(paint("error:", *bold_red), "\x1b[1;31merror:\x1b[0m");
  // The default style emits no escape sequence and no reset either.
  EXPECT_EQ(paint("plain", TextStyle{}), "plain");
  EXPECT_FALSE(parse_style("chartreuse").has_value());
  EXPECT_FALSE(parse_style("red/blue/green").has_value());
}

}  // namespace
}  // namespace quarry::platform
