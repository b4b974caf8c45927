/*
 * Tests the progress bar: ProgressStyle template parsing, the text a ProgressBar renders for a
 * given width, and the bytes it writes to a draw target. Rendering tests use a hidden target and
 * call render directly, so the output depends only on the bar's state and the given width. Drawing
 * tests use a capture target whose callback appends every write to a string; the target is given a
 * column count and, optionally, colour and a refresh rate. Each captured frame is a carriage
 * return, the line, and an erase-to-end-of-line sequence. Table tests then check the byte-count
 * and duration formatters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/progress.h"

namespace quarry::platform {
namespace {

using ::testing::HasSubstr;

ProgressStyle converter_style() {
  auto style = ProgressStyle::from_template("{spinner} {msg} {bar} {pos}/{len} files ({eta})");
  EXPECT_TRUE(style.has_value()) << style.error();
  // The progress characters are the filled cell, the head and the empty cell, so "=>-" renders as
  // "=====>----"; the spinner cycles through the tick characters starting from "-".
  style->progress_chars("=>-").tick_chars("-\\|/");
  return *style;
}

TEST(ProgressRender, TemplatePiecesAdvanceWithTheBar) {
  ProgressBar bar(4, ProgressDrawTarget::hidden());
  bar.set_style(converter_style());
  bar.set_message("Converting");
  // At 80 columns this template leaves the plain bar 20 cells; at position 0 every cell is empty
  // and the eta reads 0s.
  EXPECT_EQ(bar.render(80), "- Converting -------------------- 0/4 files (0s)");
  bar.inc();
  // A quarter of 20 cells filled, then the head; the spinner moved one frame.
  EXPECT_EQ(bar.render(80), "\\ Converting =====>-------------- 1/4 files (0s)");
  bar.set_message("data/b.sas7bdat");
  // Position 3 of 4 fills 15 of the 20 cells, then the head and four empty cells, and the spinner
  // is on its third frame.
  bar.inc(2);
  EXPECT_EQ(bar.render(80), "| data/b.sas7bdat ===============>---- 3/4 files (0s)");
  bar.finish_and_clear();
  EXPECT_TRUE(bar.is_finished());
  // finish_and_clear moves the position up to the length.
  EXPECT_EQ(bar.position(), 4u);
  // Finished: the spinner shows its last frame and every cell is filled.
  EXPECT_EQ(bar.render(80), "/ data/b.sas7bdat ==================== 4/4 files (0s)");
}

TEST(ProgressRender, WidthsAlignmentAndWideBar) {
  // "{{" and "}}" render as literal braces, ":>3" right-aligns in three columns and ":<3"
  // left-aligns.
  auto style = ProgressStyle::from_template("[{wide_bar}] {percent:>3}% {{{pos:<3}}}");
  ASSERT_TRUE(style.has_value()) << style.error();
  style->progress_chars("#-");
  ProgressBar bar(10, ProgressDrawTarget::hidden());
  bar.set_style(*style);
  // Width 30 leaves 29 columns; "[] " "  0%" " {0  }" take 13, the bar the other 16.
  EXPECT_EQ(bar.render(30), "[----------------]   0% {0  }");
  bar.set_position(5);
  // Half of the 16 cells is 8 "#".
  EXPECT_EQ(bar.render(30), "[########--------]  50% {5  }");
  bar.set_position(10);
  EXPECT_EQ(bar.render(30), "[################] 100% {10 }");
}

TEST(ProgressRender, LongLinesAreCutToTheTerminal) {
  ProgressBar bar(1, ProgressDrawTarget::hidden());
  bar.set_style(*ProgressStyle::from_template("{msg} {pos}"));
  bar.set_message(std::string(100, 'x'));
  // The line is cut one column short of the width, to 19 "x", so the "{pos}" part never shows.
  EXPECT_EQ(bar.render(20), std::string(19, 'x'));
}

TEST(ProgressStyleTemplate, RejectsBadTemplates) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{foo}", "unknown key 'foo'"},
      {"{msg", "unclosed '{'"},
      {"msg}", "unmatched '}'"},
      {"{wide_bar} {wide_msg}", "more than one wide element"},
      {"{bar:.chartreuse}", "unknown style"},
      {"{bar:10x}", "bad format"},
  };
  // Only a substring of each error is checked, so the messages may carry more detail such as a
  // position.
  for (const Case& c : cases) {
    const auto style = ProgressStyle::from_template(c.text);
    ASSERT_FALSE(style.has_value()) << c.text;
    EXPECT_THAT(style.error(), HasSubstr(c.message)) << c.text;
  }
}

TEST(ProgressDraw, CaptureSeesDrawsPrintlnAndClear) {
  std::string screen;
  // A capture target with 40 columns is drawn to, so is_hidden is false, and the expected string
  // below lists every write in order.
  ProgressBar bar(2, ProgressDrawTarget::capture([&](std::string_view s) { screen.append(s); }, 40));
  bar.set_style(*ProgressStyle::from_template("{msg} {pos}/{len}"));
  EXPECT_FALSE(bar.is_hidden());
  bar.set_message("a");
  bar.inc();
  bar.println("a.sas7bdat: broken");
  bar.finish_and_clear();
  EXPECT_EQ(screen,
            "\r 0/2\x1b[K"          // the style change draws (no message yet)
            "\ra 0/2\x1b[K"         // message
            "\ra 1/2\x1b[K"         // position
            "\r\x1b[K"              // println: clear the bar ...
            "a.sas7bdat: broken\n"  // ... write the line ...
            "\ra 1/2\x1b[K"         // ... and draw the bar again
            "\r\x1b[K");            // finish_and_clear
}

// A bar made with its style and message draws them in its very first frame.
TEST(ProgressDraw, StyleAndMessageFromTheStartAreInTheFirstFrame) {
  std::string screen;
  ProgressBar bar(2, *ProgressStyle::from_template("{msg} {pos}/{len}"), "a",
                  ProgressDrawTarget::capture([&](std::string_view s) { screen.append(s); }, 40));
  EXPECT_EQ(screen, "");  // nothing is drawn before the first change
  EXPECT_EQ(bar.message(), "a");
  // The first change draws a frame that already carries the constructor's style and message.
  bar.inc();
  EXPECT_EQ(screen, "\ra 1/2\x1b[K");
}

TEST(ProgressDraw, FinishLeavesTheFinalLine) {
  std::string screen;
  ProgressBar bar(3, ProgressDrawTarget::capture([&](std::string_view s) { screen.append(s); }, 40));
  bar.set_style(*ProgressStyle::from_template("{msg} {pos}/{len}"));
  // finish_with_message moves the position to the length and ends the last frame with a newline,
  // so it stays on screen.
  bar.finish_with_message("done");
  EXPECT_THAT(screen, ::testing::EndsWith("\rdone 3/3\x1b[K\n"));
}

TEST(ProgressDraw, ColourOnlyWhenTheTargetTakesIt) {
  for (bool color : {false, true}) {
    std::string screen;
    // The third capture argument turns colour on; only then does the ".green" spinner carry the
    // green escape sequence.
    ProgressBar bar(1, ProgressDrawTarget::capture([&](std::string_view s) { screen.append(s); }, 40, color));
    bar.set_style(*ProgressStyle::from_template("{spinner:.green} {pos}"));
    EXPECT_EQ(screen.find("\x1b[32m") != std::string::npos, color);
  }
}

TEST(ProgressDraw, RedrawsAreRateLimited) {
  int draws = 0;
  const auto start = std::chrono::steady_clock::now();
  ProgressBar bar(100000,
                  ProgressDrawTarget::capture([&](std::string_view) { ++draws; }, 40, false, /*refresh_per_second=*/20));
  for (int i = 0; i < 100000; ++i) bar.inc();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(bar.position(), 100000u);
  // The first change draws, then at most one draw each 50 ms, however long the loop took.
  EXPECT_GE(draws, 1);
  // The bound follows the measured loop time: a 0.3 s loop allows 1 + 6 = 7 draws, and the small
  // epsilon keeps a product such as 5.9999999 from truncating down to 5.
  EXPECT_LE(draws, 1 + static_cast<int>(seconds * 20 + 1e-6)) << seconds << " s";
}

TEST(ProgressDraw, HiddenTargetDrawsNothingButKeepsState) {
  ProgressBar bar(5, ProgressDrawTarget::hidden());
  // The hidden target never draws, but position still counts as usual.
  EXPECT_TRUE(bar.is_hidden());
  bar.inc(3);
  EXPECT_EQ(bar.position(), 3u);
  bar.inc(UINT64_MAX);  // saturates instead of wrapping
  EXPECT_EQ(bar.position(), UINT64_MAX);
}

TEST(ProgressDraw, ConcurrentIncrementsAreNotLost) {
  std::string screen;
  // Eight threads each add 10000 while they also set messages, so the final position must be
  // exactly 80000, and a frame showing that count must have been drawn.
  ProgressBar bar(80000, ProgressDrawTarget::capture([&](std::string_view s) { screen.append(s); }, 60));
  bar.set_style(*ProgressStyle::from_template("{bar} {pos}/{len} {msg}"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&bar, t] {
      for (int i = 0; i < 10000; ++i) {
        bar.inc();
        if (i % 1000 == 0) bar.set_message("worker " + std::to_string(t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bar.position(), 80000u);
  EXPECT_THAT(screen, HasSubstr("80000/80000"));
}

TEST(ByteTexts, BinaryUnitsWithOneDecimal) {
  // Divides by the largest binary unit that fits and prints one decimal: 1536 is 1.5 KiB, and TiB
  // is the largest unit, so 2^50 prints as 1024.0 TiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {21797069619ull, "20.3 GiB"},
      {1ull << 40, "1.0 TiB"},
      {1ull << 50, "1024.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_binary_bytes(bytes), text) << bytes;
}

TEST(DurationTexts, HumanAndPrecise) {
  using std::chrono::seconds;
  // The human form keeps only the largest whole unit, so 185 s is 3m and 7300 s is 2h.
  EXPECT_EQ(format_human_duration(seconds(42)), "42s");
  EXPECT_EQ(format_human_duration(seconds(185)), "3m");
  EXPECT_EQ(format_human_duration(seconds(7300)), "2h");
  EXPECT_EQ(format_human_duration(seconds(4 * 86400 + 5)), "4d");
  EXPECT_EQ(format_precise_duration(seconds(3723)), "01:02:03");
  // The precise form is HH:MM:SS, and the hours field grows past two digits rather than wrapping.
  EXPECT_EQ(format_precise_duration(seconds(100 * 3600)), "100:00:00");
}

}  // namespace
}  // namespace quarry::platform

namespace quarry::platform {
namespace {

// The corpus profilers' bar: byte position, a message of counts, the default cells and spinner.
TEST(ProgressRender, CorpusProfileTemplate) {
  auto style = ProgressStyle::from_template(
      "{spinner:.green} {msg} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {percent:>3}%");
  ASSERT_TRUE(style.has_value()) << style.error();
  // With a length of 1, position 0 renders 0% and position 1 renders 100%.
  ProgressBar bar(1, ProgressDrawTarget::hidden());
  bar.set_style(*style);
  bar.set_message("profiling corpus structure 0/0 files, active 0, 0 B/0 B");
  // The wide bar takes whatever the 100 columns leave after the other pieces, so only the text
  // around it is checked.
  const std::string start = bar.render(100);
  EXPECT_THAT(start, HasSubstr("profiling corpus structure 0/0 files, active 0, 0 B/0 B [00:00:00] ["));
  EXPECT_THAT(start, HasSubstr("]   0%"));
  EXPECT_EQ(start.find("\x1b"), std::string::npos) << "no colour on a hidden target";
  bar.set_position(1);
  // The finishing message replaces the progress message in the rendered line.
  bar.finish_with_message("structure profiling complete");
  const std::string end = bar.render(100);
  EXPECT_THAT(end, HasSubstr("structure profiling complete [00:00:00] ["));
  EXPECT_THAT(end, HasSubstr("] 100%"));
}

}  // namespace
}  // namespace quarry::platform
