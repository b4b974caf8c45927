/*
 * Tests the cell-text layer: trim_text_cell cuts a fixed-width byte cell by a mode and flags
 * whether the kept bytes are ASCII, is_ascii scans bytes in blocks, and repair_double_encoded_utf8
 * undoes text that was UTF-8 encoded twice. The decoders then turn a trimmed PreparedCell into
 * CellText, either as UTF-8 or through a TextEncoding, strictly or lossily. The owned flag is
 * false when the result is the cell's own bytes and true when the text had to be rebuilt.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/string/text_cell.h"

namespace quarry::text {
namespace {

using namespace std::string_view_literals;

// Builds a cell from byte values, so NULs and high bytes need no escapes.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Takes a string_view so that a literal with the sv suffix keeps its embedded NULs; a plain
// literal would stop at the first NUL.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Copies the kept bytes into a std::string so they compare with the expected text, NULs included.
std::string as_string(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

TEST(TrimTextCell, ModesKeepTheRightBytes) {
  struct Case {
    std::vector<std::uint8_t> cell;
    std::uint8_t mode;
    std::string kept;
  };
  // Mode 0 keeps every byte, mode 1 trims trailing blanks and NULs, and mode 2 trims blanks and
  // NULs at both ends; here mode 7 trims both ends of " a ".
  const std::vector<Case> cases = {
      {bytes({0x61, 0x62, 0x20, 0x20, 0x00, 0x20, 0x20, 0x20}), 1, "ab"},
      {bytes({0x20, 0x20, 0x20, 0x61, 0x62, 0x00, 0x00}), 2, "ab"},
      {bytes({0x20, 0x61, 0x20}), 0, " a "},
      {bytes({0x20, 0x61, 0x20}), 1, " a"},
      {bytes({0x20, 0x61, 0x20}), 7, "a"},
      {std::vector<std::uint8_t>(12, 0x20), 1, ""},
      {std::vector<std::uint8_t>(12, 0x20), 2, ""},
      {std::vector<std::uint8_t>(12, 0x00), 2, ""},
      {std::vector<std::uint8_t>(12, 0x00), 0, std::string(12, '\0')},
      // Long cells take the word-at-a-time paths at both ends.
      {bytes("   \0\0\0\0\0\0\0\0\0xyz  \0\0\0\0\0\0\0\0\0\0\0\0\0   "sv), 2, "xyz"},
      {bytes("0123456789abcdef                        "), 1, "0123456789abcdef"},
      // Tabs and other control bytes are not blanks.
      {bytes("\tab\t"), 2, "\tab\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cell));
    PreparedCell cell = trim_text_cell(c.cell, c.mode);
    EXPECT_EQ(as_string(cell.bytes), c.kept);
  }
}

// The block-at-a-time scans: the last kept byte, and a high byte, at every place of cells
// that end inside a block, on a block edge and past several blocks.
TEST(TrimTextCell, EveryPlaceOfTheLastKeptByteAndOfAHighByte) {
  for (const std::size_t width : {15U, 16U, 17U, 31U, 32U, 33U, 64U, 100U}) {
    for (std::size_t kept = 0; kept <= width; ++kept) {
      std::vector<std::uint8_t> cell(width);
      // The first kept bytes are 'x' and the rest mix NULs and blanks. For width 16 and kept 5,
      // positions 6, 9, 12 and 15 are NUL and the others are blanks, so the trim must skip both
      // kinds in any order.
      for (std::size_t i = 0; i < width; ++i) cell[i] = i < kept ? 'x' : (i % 3 == 0 ? 0x00 : 0x20);
      // 0xA0 has the blank's bit 5 and a high bit: it is kept, and not ASCII.
      if (kept != 0 && kept % 2 == 0) cell[kept - 1] = 0xA0;
      // Mode 1 trims only the end, so exactly the first kept bytes must survive.
      const PreparedCell prepared = trim_text_cell(cell, 1);
      EXPECT_EQ(prepared.bytes.size(), kept) << "width " << width;
      // An even kept count ends in 0xA0. For kept 4, cell[3] is 0xA0: the length stays 4 but ascii
      // is false.
      EXPECT_EQ(prepared.ascii, kept == 0 || kept % 2 != 0) << "width " << width << " kept " << kept;
    }
    // Moves one high byte through every position of an all-'a' cell, so every lane and the tail of
    // the block scan are checked.
    for (std::size_t high = 0; high < width; ++high) {
      std::vector<std::uint8_t> cell(width, 'a');
      cell[high] = 0xC3;
      EXPECT_FALSE(is_ascii(cell)) << "width " << width << " high byte at " << high;
    }
  }
}

TEST(TrimTextCell, AsciiFlagCoversOnlyKeptBytes) {
  auto cell = bytes({0x41, 0x20, 0x20});
  EXPECT_TRUE(trim_text_cell(cell, 1).ascii);
  auto latin = bytes({0x41, 0xE9, 0x20});
  EXPECT_FALSE(trim_text_cell(latin, 1).ascii);
  // An empty cell has no high byte, so it counts as ASCII.
  EXPECT_TRUE(trim_text_cell(std::vector<std::uint8_t>{}, 1).ascii);
  // A high byte deep inside a long cell is found by the 64-byte path.
  std::vector<std::uint8_t> long_cell(200, 'a');
  long_cell[130] = 0x80;
  EXPECT_FALSE(is_ascii(long_cell));
  long_cell[130] = 'b';
  EXPECT_TRUE(is_ascii(long_cell));
}

// Offset 0 repairs and 1 leaves the text as it is. C3 83 C2 A9 decodes to U+00C3 U+00A9, whose
// single bytes C3 A9 form "é", so it is repaired. When those bytes are not valid UTF-8, or a
// character lies above U+00FF, the text stays.
TEST(RepairDoubleEncoded, RepairsOnlyTrueDoubleEncodings) {
  struct Case {
    std::string in;
    std::uint8_t off;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Caf\xC3\x83\xC2\xA9", 0, "Caf\xC3\xA9"},             // "CafÃ©" -> "Café"
      {"Caf\xC3\x83\xC2\xA9", 1, "Caf\xC3\x83\xC2\xA9"},     // repair off
      {"plain", 0, "plain"},                                  // ASCII
      {"\xC3\xA9t\xC3\xA9", 0, "\xC3\xA9t\xC3\xA9"},          // no U+00C3/U+00C2 in the text
      {"\xC3\x83x", 0, "\xC3\x83x"},                          // C3 78 is not valid UTF-8
      {"\xC3\x83\xC2\xA9\xE2\x82\xAC", 0, "\xC3\x83\xC2\xA9\xE2\x82\xAC"},  // a character above U+00FF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(std::string(repair_double_encoded_utf8(c.in, c.off, out)), c.out);
  }
}

TEST(CellDecoders, Utf8DecoderBorrowsValidTextAndReplacesMalformed) {
  std::string scratch;
  auto valid = bytes("gr\xC3\xBC\xC3\x9F");
  // Valid UTF-8 is borrowed, so nothing is written into scratch.
  CellText t = decode_string_cell_utf8(trim_text_cell(valid, 1), scratch);
  EXPECT_FALSE(t.owned);
  EXPECT_EQ(t.text, "gr\xC3\xBC\xC3\x9F");
  auto bad = bytes({0x61, 0xFF, 0x62});
  t = decode_string_cell_utf8(trim_text_cell(bad, 1), scratch);
  EXPECT_TRUE(t.owned);
  EXPECT_EQ(t.text, "a\xEF\xBF\xBD" "b");
}

TEST(CellDecoders, EncodedDecodersRepairAndFail) {
  TextEncoding cp1252 = encoding_for_label("WINDOWS-1252");
  TextEncoding cp1251 = encoding_for_label("WINDOWS-1251");
  std::string scratch;

  auto cafe = bytes({0x43, 0x61, 0x66, 0xC3, 0xA9});
  // Under WINDOWS-1252 the bytes C3 A9 become "Ã©". Repair at 0 turns this into "é"; at 1 the
  // double encoding is kept.
  auto t = decode_string_cell_strict(cp1252, 0, trim_text_cell(cafe, 1), scratch);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->owned);
  EXPECT_EQ(t->text, "Caf\xC3\xA9");
  t = decode_string_cell_strict(cp1252, 1, trim_text_cell(cafe, 1), scratch);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->text, "Caf\xC3\x83\xC2\xA9");

  auto c3x = bytes({0xC3, 0x78});
  // C3 78 becomes "Ãx"; C3 followed by x is not valid UTF-8, so no repair is made.
  CellText lossy = decode_string_cell_lossy(cp1252, 0, trim_text_cell(c3x, 1), scratch);
  EXPECT_EQ(lossy.text, "\xC3\x83x");

  auto cyr = bytes({0xC3, 0xA9});
  // Under WINDOWS-1251, C3 is U+0413, which lies above U+00FF, so no repair is made.
  lossy = decode_string_cell_lossy(cp1251, 0, trim_text_cell(cyr, 1), scratch);
  EXPECT_EQ(lossy.text, "\xD0\x93\xC2\xA9");  // U+0413 U+00A9, not repaired

  auto ascii = bytes("hello   ");
  // Trimmed ASCII is borrowed even under a legacy encoding.
  t = decode_string_cell_strict(cp1252, 0, trim_text_cell(ascii, 1), scratch);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->owned);
  EXPECT_EQ(t->text, "hello");
}

TEST(CellDecoders, StrictFailsOnMalformedMultiByte) {
  TextEncoding sjis = encoding_for_label("SHIFT_JIS");
  std::string scratch;
  auto bad = bytes({0x82});  // a lead byte with nothing after it
  // Mode 0 leaves the lone lead byte in place. Strict decoding fails with that message, while
  // lossy decoding gives one U+FFFD.
  auto t = decode_string_cell_strict(sjis, 0, trim_text_cell(bad, 0), scratch);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "decode error: string decode failed under strict validation");
  CellText lossy = decode_string_cell_lossy(sjis, 0, trim_text_cell(bad, 0), scratch);
  EXPECT_EQ(lossy.text, "\xEF\xBF\xBD");
}

TEST(CellDecoders, EucJpIsDecodedOwnedAndUnrepaired) {
  TextEncoding eucjp = encoding_for_label("EUC-JP");
  std::string scratch;
  auto cell = bytes({0xC6, 0xFC, 0xCB, 0xDC});  // 日本
  auto t = decode_string_cell_strict(eucjp, 0, trim_text_cell(cell, 1), scratch);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->owned);
  EXPECT_EQ(t->text, "\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(CellDecoders, StatefulEncodingDoesNotTakeTheAsciiShortcut) {
  // ISO-2022-JP: ESC $ B switches to JIS X 0208; the two bytes 0x46 0x7C are 日; ESC ( B back.
  TextEncoding jis = encoding_for_label("ISO-2022-JP");
  std::string scratch;
  // Every byte is below 0x80, so an ASCII check would pass. The escape sequences must still go
  // through the decoder, which yields owned text.
  auto cell = bytes({0x1B, 0x24, 0x42, 0x46, 0x7C, 0x1B, 0x28, 0x42});
  CellText lossy = decode_string_cell_lossy(jis, 0, trim_text_cell(cell, 1), scratch);
  EXPECT_EQ(lossy.text, "\xE6\x97\xA5");
  EXPECT_TRUE(lossy.owned);
}

}  // namespace
}  // namespace quarry::text
