// Expansion of single RLE and RDC rows: the documented vectors, error precedence, and the
// bounds that keep a hostile row from sizing memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarry/compression.h"

namespace quarry {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string as_text(std::span<const std::uint8_t> row) { return {row.begin(), row.end()}; }

struct Vector {
  const char* label;
  CompressionKind kind;
  Bytes input;
  std::uint32_t row_length;
  std::string expected;  // the row, or the error's display text
  bool ok;
};

std::vector<Vector> vectors() {
  const auto R = CompressionKind::Rle;
  const auto D = CompressionKind::Rdc;
  return {
      {"rle copy of five", R, {0x84, 'A', 'B', 'C', 'D', 'E'}, 5, "ABCDE", true},
      {"rle run of a given byte", R, {0xC3, 0x2A}, 6, "******", true},
      {"rle run of spaces", R, {0xE4}, 6, "      ", true},
      {"rle long run of a given byte", R, {0x40, 0x52, 0x20}, 100, std::string(100, ' '), true},
      {"rle long run cut short", R, {0x40, 0x52}, 100, "compression error: RLE command exceeds input length", false},
      {"rle input ends before the row", R, {0x84, 'A', 'B', 'C', 'D', 'E'}, 10,
       "compression error: RLE output length mismatch", false},
      {"rle copy past the row", R, {0x84, 'A', 'B', 'C', 'D', 'E'}, 3,
       "compression error: RLE copy exceeds output length", false},
      {"rle no-op command", R, {0x3F, 0x82, 'A', 'B', 'C'}, 3, "ABC", true},
      {"rle trailing control byte never read", R, {0x82, 'A', 'B', 'C', 0x84}, 3, "ABC", true},
      {"rle empty row ignores input", R, {0x40}, 0, "", true},
      {"rle empty input", R, {}, 1, "compression error: RLE output length mismatch", false},
      {"rle copy past the input", R, {0x84, 'A', 'B'}, 5, "compression error: RLE copy exceeds input length", false},
      {"rle run past the row", R, {0xC3, 0x2A}, 5, "compression error: RLE insert exceeds output length", false},
      {"rle at signs and zeros", R, {0xD0, 0xF1}, 5, std::string("@@") + std::string(3, '\0'), true},
      {"rle long fills", R, {0x50, 0x00, 0x60, 0x00, 0x70, 0x00}, 51,
       std::string(17, '@') + std::string(17, ' ') + std::string(17, '\0'), true},

      {"rdc six literals", D, {0x00, 0x00, 'A', 'B', 'C', 'D', 'E', 'F'}, 6, "ABCDEF", true},
      {"rdc short run", D, {0x80, 0x00, 0x05, 0x5A}, 8, std::string(8, 'Z'), true},
      {"rdc short run, row too long", D, {0x80, 0x00, 0x05, 0x5A}, 9, "compression error: RDC output length mismatch",
       false},
      {"rdc short pattern", D, {0x10, 0x00, 'A', 'B', 'C', 0x30, 0x00}, 6, "ABCABC", true},
      {"rdc pattern longer than its distance", D, {0x10, 0x00, 'A', 'B', 'C', 0x40, 0x00}, 7,
       "compression error: copy-backref invalid", false},
      {"rdc marker cut off", D, {0x80, 0x00, 0x05}, 8, "compression error: RDC marker exceeds input", false},
      {"rdc long run cut off", D, {0x80, 0x00, 0x10, 0x05}, 8, "compression error: RDC insert length exceeds input",
       false},
      {"rdc long pattern cut off", D, {0x80, 0x00, 0x20, 0x05}, 8, "compression error: RDC copy length exceeds input",
       false},
      {"rdc long run", D, {0x80, 0x00, 0x11, 0x01, 'q'}, 1 + 16 + 19, std::string(36, 'q'), true},
      {"rdc long pattern across groups", D, {0x00, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
       'n', 'o', 'p', 0x80, 0x00, 0x2D, 0x00, 0x00}, 32, "abcdefghijklmnopabcdefghijklmnop", true},
      {"rdc pattern before any output", D, {0x80, 0x00, 0x30, 0x00}, 3, "compression error: copy-backref invalid",
       false},
      {"rdc empty input, empty row", D, {}, 0, "", true},
      {"rdc lone trailing byte ignored", D, {0x00, 0x00, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
       'M', 'N', 'O', 'P', 'x'}, 16, "ABCDEFGHIJKLMNOP", true},

      {"none passes the stored bytes", CompressionKind::None, {'a', 'b', 'c', 'd'}, 2, "abcd", true},
  };
}

TEST(DecompressRow, DocumentedVectors) {
  RowBuffer buffer;
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.label);
    auto row = decompress_row(v.kind, v.input, v.row_length, buffer);
    if (v.ok) {
      ASSERT_TRUE(row.has_value()) << row.error().to_string();
      EXPECT_EQ(as_text(*row), v.expected);
    } else {
      ASSERT_FALSE(row.has_value()) << as_text(*row);
      EXPECT_EQ(row.error().kind(), ErrorKind::Compression);
      EXPECT_EQ(row.error().to_string(), v.expected);
    }
  }
}

TEST(DecompressRow, NoneReturnsTheInputItself) {
  RowBuffer buffer;
  const Bytes stored = {1, 2, 3};
  auto row = decompress_row(CompressionKind::None, stored, 100, buffer);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->data(), stored.data());
  EXPECT_EQ(row->size(), 3u);
}

// Sixteen items are gathered before any runs, so a marker cut off by the end of the input is
// reported even though an earlier item of the same group is an invalid back-reference.
TEST(DecompressRow, RdcGatheringErrorWinsWithinItsGroup) {
  RowBuffer buffer;
  // Group 1: a pattern at distance 3 with no output yet (invalid), then a marker cut short.
  const Bytes same_group = {0xC0, 0x00, 0x30, 0x00, 0x05};
  EXPECT_EQ(decompress_rdc(same_group, 3, buffer).error().to_string(), "compression error: RDC marker exceeds input");
  // The invalid back-reference in a group of its own, the cut marker in the next one.
  Bytes next_group = {0x80, 0x00, 0x30, 0x00};
  next_group.insert(next_group.end(), 15, 'x');  // the fifteen literals that fill group 1
  next_group.insert(next_group.end(), {0x80, 0x00, 0x05});
  EXPECT_EQ(decompress_rdc(next_group, 3, buffer).error().to_string(), "compression error: copy-backref invalid");
}

// A group far from the end of the input takes the one-pass path; its errors must match.
TEST(DecompressRow, RdcInvalidBackrefFarFromTheEnd) {
  RowBuffer buffer;
  Bytes input = {0x20, 0x00, 'A', 'B', 0x30, 0x00};  // two literals, then a count-3 pattern at distance 3
  input.insert(input.end(), 200, 0x00);               // plenty of later input
  EXPECT_EQ(decompress_rdc(input, 10, buffer).error().to_string(), "compression error: copy-backref invalid");
}

// Output past the row length is only counted: a stream of long runs that would expand to
// megabytes fails with the length mismatch, and the buffer never grows past the row.
TEST(DecompressRow, RdcOverlongOutputIsCountedNotStored) {
  Bytes input;
  for (int group = 0; group < 200; ++group) {
    input.push_back(0xFF);
    input.push_back(0xFF);
    for (int k = 0; k < 16; ++k) {
      input.insert(input.end(), {0x1F, 0xFF, 0x7A});  // 4,114 bytes of 'z'
    }
  }
  RowBuffer buffer;
  auto row = decompress_rdc(input, 10, buffer);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().to_string(), "compression error: RDC output length mismatch");
  EXPECT_LE(buffer.capacity(), 64u);

  // Back-references are still checked against the counted length once past the row.
  const Bytes literals_then_patterns = {0x03, 0x00, 'A', 'B', 'C', 'D', 'E', 'F', 0x30, 0x03, 0x30, 0x00};
  // Pattern at distance 3 + 48 = 51 > 6 bytes so far: invalid even though only 4 are stored.
  EXPECT_EQ(decompress_rdc(literals_then_patterns, 4, buffer).error().to_string(),
            "compression error: copy-backref invalid");
  const Bytes valid_patterns = {0x03, 0x00, 'A', 'B', 'C', 'D', 'E', 'F', 0x33, 0x00, 0x30, 0x00};
  EXPECT_EQ(decompress_rdc(valid_patterns, 4, buffer).error().to_string(),
            "compression error: RDC output length mismatch");
}

// A row length read from the file never sizes the buffer by itself.
TEST(DecompressRow, HugeRowLengthDoesNotAllocateIt) {
  RowBuffer buffer;
  const Bytes rle = {0x84, 'A', 'B', 'C', 'D', 'E'};
  EXPECT_EQ(decompress_rle(rle, UINT32_MAX, buffer).error().to_string(), "compression error: RLE output length mismatch");
  const Bytes rdc = {0x00, 0x00, 'A', 'B', 'C'};
  EXPECT_EQ(decompress_rdc(rdc, UINT32_MAX, buffer).error().to_string(), "compression error: RDC output length mismatch");
  EXPECT_LT(buffer.capacity(), 64u * 1024u);
}

TEST(DecompressRow, MaxExpandedLengthBoundsTheDensestCommands) {
  RowBuffer buffer;
  // RLE command 7 with n = 15, b1 = 255: 4,112 zero bytes from two input bytes.
  const Bytes rle = {0x7F, 0xFF};
  ASSERT_TRUE(decompress_rle(rle, 4112, buffer).has_value());
  EXPECT_EQ(max_expanded_length(CompressionKind::Rle, rle.size()), 4112u);
  // RDC long run with m = 15, p = 255: 4,114 bytes from a control word and three bytes.
  const Bytes rdc = {0x80, 0x00, 0x1F, 0xFF, 0x01};
  ASSERT_TRUE(decompress_rdc(rdc, 4114, buffer).has_value());
  EXPECT_GE(max_expanded_length(CompressionKind::Rdc, rdc.size()), 4114u);
  EXPECT_EQ(max_expanded_length(CompressionKind::Rle, SIZE_MAX), UINT64_MAX);
}

TEST(DecompressRow, BufferIsReusedAcrossRows) {
  RowBuffer buffer;
  const Bytes first = {0xC7, 'x'};   // ten 'x'
  const Bytes second = {0xC7, 'y'};  // ten 'y'
  auto a = decompress_rle(first, 10, buffer);
  ASSERT_TRUE(a.has_value());
  const std::uint8_t* where = a->data();
  auto b = decompress_rle(second, 10, buffer);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->data(), where);
  EXPECT_EQ(as_text(*b), std::string(10, 'y'));
}

}  // namespace
}  // namespace quarry
