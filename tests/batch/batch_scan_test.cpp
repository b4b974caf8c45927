// The batch decoder's kernels on hand-made cells, and the batch scan's own rules: batch
// sizes and counts, stop and error answers, the observer, the raw mode.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <random>

#include "batch_compare.h"
#include "scan/batch/batch_decoder.h"
#include "scan/numeric/numeric_cell.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"
#include "support/sources/sources.h"

namespace quarry::testing {
namespace {

using batch::BatchDecoder;
using batch::StagedBuilder;
using batch::Utf8Builder;

// Values for the header's encoding_code field, passed to one_column.
constexpr std::uint8_t kUtf8 = 20;
constexpr std::uint8_t kWindows1252 = 62;

// A compiled plan and its decoder over a fixture, for feeding hand-made rows to the kernels.
class Harness {
 public:
  // Opens the fixture from in-memory bytes, lets adjust change the request, then compiles the plan
  // and builds the decoder from it. The checks use EXPECT because gtest's ASSERT macros cannot be
  // used in a constructor.
  Harness(const DatasetSpec& spec, const std::function<void(ScanRequest&)>& adjust = {})
      : fixture_(build(spec), SourceKind::Bytes) {
    EXPECT_TRUE(fixture_.result().has_value());
    ScanRequest request(fixture_.dataset());
    if (adjust) adjust(request);
    auto plan = compile_batch_plan(request);
    EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
    plan_ = std::make_unique<BatchPlan>(std::move(*plan));
    auto decoder = batch::new_column_builders(*plan_);
    EXPECT_TRUE(decoder.has_value());
    decoder_ = std::make_unique<BatchDecoder>(std::move(*decoder));
  }

  BatchDecoder& decoder() { return *decoder_; }
  const BatchPlan& plan() { return *plan_; }

  // Decodes one row into the open batch, numbering the rows 0, 1, 2 and so on.
  Status row(const Bytes& bytes) { return batch::decode_batch_rows(*decoder_, next_++, bytes); }

  // Cell i spans data[offsets[i], offsets[i+1]), so n cells need n + 1 offsets, which is why the
  // loop stops one short.
  std::vector<std::string> texts(std::size_t column) {
    const auto& b = std::get<Utf8Builder>(decoder_->builders[column]);
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < b.offsets.size(); ++i) {
      out.emplace_back(reinterpret_cast<const char*>(b.data.data()) + b.offsets[i],
                       static_cast<std::size_t>(b.offsets[i + 1] - b.offsets[i]));
    }
    return out;
  }
  std::vector<std::uint32_t> codes(std::size_t column) {
    const auto& b = std::get<Utf8Builder>(decoder_->builders[column]);
    return {b.codes.data(), b.codes.data() + b.codes.size()};
  }

 private:
  OpenedFixture fixture_;
  std::unique_ptr<BatchPlan> plan_;
  std::unique_ptr<BatchDecoder> decoder_;
  std::uint64_t next_ = 0;
};

// A single row of 1.0 or "x", depending on the column type. Compressed data needs its rows placed
// in subheaders, so the placement changes together with the compression.
DatasetSpec one_column(ColumnSpec column, std::uint8_t encoding = kUtf8, Endian order = Endian::Little,
                       Compression compression = Compression::None) {
  DatasetSpec spec;
  spec.header.encoding_code = encoding;
  spec.header.byte_order = order;
  spec.columns = {std::move(column)};
  spec.rows = {{spec.columns[0].type == ColumnType::Numeric ? Cell{1.0} : Cell{std::string("x")}}};
  if (compression != Compression::None) {
    spec.placement = RowPlacement::Subheaders;
    spec.compression = compression;
  }
  return spec;
}

// null_bit finds bit i in 64-bit words, e.g. row 70 is bit 6 of nulls[1].
std::uint64_t word(const StagedBuilder& b, std::size_t i) { return std::bit_cast<std::uint64_t>(b.words[i]); }
bool null_bit(const StagedBuilder& b, std::size_t i) { return ((b.nulls[i / 64] >> (i % 64)) & 1U) != 0; }

// A cell's bits as staged: a NaN pattern (a SAS missing value) becomes 0.0 with its null bit
// set, every other pattern stays as it is.
void expect_staged(const StagedBuilder& b, std::size_t i, std::uint64_t bits) {
  const bool missing = numeric::is_missing_bits(bits);
  EXPECT_EQ(word(b, i), missing ? 0 : bits) << "row " << i;
  EXPECT_EQ(null_bit(b, i), missing) << "row " << i;
}

// Trace for the first case: the little-endian bytes 00 59 40 are read most significant first as 40
// 59 00 and then fill the double's top three bytes, giving 0x4059000000000000. Read big-endian,
// the same bytes put 00 on top, which is the third case. A zero-width cell is expected to stage
// kMissingWord as a missing value.
TEST(StagedNumericKernel, CellsBecomeTheDoublesHighBytes) {
  struct Case {
    Endian order;
    std::uint32_t width;
    Bytes cell;
    std::uint64_t word;
    bool nan;
  };
  const Case cases[] = {
      {Endian::Little, 3, {0x00, 0x59, 0x40}, 0x4059000000000000, false},
      {Endian::Big, 3, {0x40, 0x59, 0x00}, 0x4059000000000000, false},
      {Endian::Big, 3, {0x00, 0x59, 0x40}, 0x0059400000000000, false},
      {Endian::Little, 8, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0x3FF0000000000000, false},
      {Endian::Big, 8, {0xFF, 0xFF, 0xD2, 0, 0, 0, 0, 0}, 0xFFFFD20000000000, true},  // a SAS missing value
      {Endian::Little, 8, {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}, 0x7FF0000000000000, false},  // +infinity
      {Endian::Big, 6, {0xFF, 0xFF, 0xFE, 0, 0, 0}, 0xFFFFFE0000000000, true},
      {Endian::Little, 0, {}, numeric::kMissingWord, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("width {} {}", c.width, c.order == Endian::Big ? "big" : "little"));
    DatasetSpec spec = one_column(numeric_column("n", c.width), kUtf8, c.order);
    Bytes cell = c.cell;
    if (c.width == 0) {  // a row needs some bytes
      // A zero-width column cannot make up a row by itself, so a one-byte pad column follows it,
      // and the row is the pad's single byte.
      spec = one_column(character_column("pad", 1), kUtf8, c.order);
      spec.columns.insert(spec.columns.begin(), numeric_column("n", 0));
      spec.rows = {{Cell{RawCell{}}, Cell{RawCell{}}}};
      cell = {'p'};
    }
    Harness h(spec);
    ASSERT_TRUE(h.row(cell));
    const auto& b = std::get<StagedBuilder>(h.decoder().builders[0]);
    ASSERT_EQ(b.words.size(), 1u);
    expect_staged(b, 0, c.word);
    // has_nan tells whether any staged cell in the builder was a missing pattern.
    EXPECT_EQ(b.has_nan, c.nan);
  }
}

// Every width at every offset, both byte orders: the word-wide loads agree with the byte-wise
// assembly, including cells that end within the row's first 8 bytes.
TEST(StagedNumericKernel, WordLoadsAgreeWithByteAssembly) {
  // A fixed seed makes every failure reproducible.
  std::mt19937_64 rng(7);
  for (Endian order : {Endian::Little, Endian::Big}) {
    for (std::uint32_t width = 1; width <= 8; ++width) {
      // A pad column of `offset` bytes shifts the cell, so that it starts anywhere from the row's
      // first byte to beyond its first word.
      for (std::uint64_t offset = 0; offset <= 9; ++offset) {
        DatasetSpec spec;
        spec.header.byte_order = order;
        ColumnSpec pad = character_column("pad", static_cast<std::uint32_t>(offset));
        spec.columns = {numeric_column("n", width)};
        if (offset > 0) spec.columns.insert(spec.columns.begin(), pad);
        spec.rows = {std::vector<Cell>(spec.columns.size(), Cell{RawCell{}})};
        Harness h(spec);
        // When a pad column exists, the numeric column's builder moves to index 1.
        const std::size_t position = offset > 0 ? 1 : 0;
        std::vector<std::uint64_t> expected;
        for (int r = 0; r < 40; ++r) {
          Bytes row(offset + width);
          for (auto& b : row) b = static_cast<std::uint8_t>(rng());
          ASSERT_TRUE(h.row(row));
          expected.push_back(numeric::assemble_numeric_bits(row.data() + offset, width, order == Endian::Big));
        }
        const auto& b = std::get<StagedBuilder>(h.decoder().builders[position]);
        ASSERT_EQ(b.words.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          SCOPED_TRACE(fmt::format("width {} offset {}", width, offset));
          expect_staged(b, i, expected[i]);
        }
      }
    }
  }
}

// Eight-byte cells side by side are moved as vectors, four or two columns at a time; runs of
// every length agree with the byte-wise assembly, NaN flags included.
TEST(StagedNumericKernel, SideBySideCellsAgreeWithByteAssembly) {
  // Layout: a 3-byte lead, seven 8-byte numerics at offsets 3, 11, …, 51, and a 5-byte column
  // last. The run lengths cover short tails and runs longer than one 64-bit word of null bits.
  std::mt19937_64 rng(3);
  for (Endian order : {Endian::Little, Endian::Big}) {
    DatasetSpec spec;
    spec.header.byte_order = order;
    spec.columns = {character_column("lead", 3)};
    for (int k = 0; k < 7; ++k) spec.columns.push_back(numeric_column("x" + std::to_string(k), 8));
    spec.columns.push_back(numeric_column("short", 5));
    spec.rows = {std::vector<Cell>(spec.columns.size(), Cell{RawCell{}})};
    for (std::size_t run : {1, 2, 3, 4, 5, 7, 9, 33, 70}) {
      Harness h(spec);
      const std::uint64_t row_length = h.plan().min_row_length;
      std::vector<Bytes> rows(run, Bytes(row_length));
      for (auto& row : rows) {
        for (auto& b : row) b = static_cast<std::uint8_t>(rng());
        if (rng() % 3 == 0) {  // a NaN pattern in a random column
          const std::size_t k = rng() % 7;
          // Sets the exponent and quiet bit. rng() >> 13 leaves 51 random bits, so it only fills
          // the fraction below the quiet bit.
          const Bytes pattern = encode_u64(order, 0x7FF8000000000000ULL | (rng() >> 13));
          std::copy(pattern.begin(), pattern.end(), row.begin() + 3 + 8 * static_cast<std::ptrdiff_t>(k));
        }
      }
      std::vector<const std::uint8_t*> starts;
      for (const auto& row : rows) starts.push_back(row.data());
      // Three runs into one batch, so that later runs start inside a word of null bits.
      for (int repeat = 0; repeat < 3; ++repeat) ASSERT_TRUE(batch::decode_batch_run(h.decoder(), starts));
      for (std::size_t k = 0; k < 8; ++k) {
        const auto& b = std::get<StagedBuilder>(h.decoder().builders[k + 1]);
        // Each of the three calls appends run rows, so every builder holds 3 × run words.
        ASSERT_EQ(b.words.size(), 3 * run);
        bool any_nan = false;
        for (std::size_t i = 0; i < 3 * run; ++i) {
          const std::uint64_t expected =
              numeric::assemble_numeric_bits(rows[i % run].data() + 3 + 8 * k, k < 7 ? 8 : 5, order == Endian::Big);
          SCOPED_TRACE(fmt::format("column {} of a run of {}", k, run));
          expect_staged(b, i, expected);
          any_nan = any_nan || numeric::is_missing_bits(expected);
        }
        EXPECT_EQ(b.has_nan, any_nan) << "column " << k;
      }
    }
  }
}

// The row is 12 bytes (8 + 4) and the short copy has 11. The numeric slice still fits, yet its
// builder keeps a single word, which shows that bounds are checked for every column before any
// kernel writes.
TEST(BatchDecoder, ShortRowsFailBeforeAnyBuilderChanges) {
  DatasetSpec spec = one_column(numeric_column("n", 8));
  spec.columns.push_back(character_column("s", 4));
  spec.rows = {{1.0, std::string("ab")}};
  Harness h(spec);
  ASSERT_TRUE(h.row(encode_row(spec, 0)));
  Bytes shorter = encode_row(spec, 0);
  shorter.pop_back();
  auto failed = h.row(shorter);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "unsupported: column slice exceeds row bounds");
  EXPECT_EQ(h.decoder().batch_len, 1u);
  EXPECT_EQ(std::get<StagedBuilder>(h.decoder().builders[0]).words.size(), 1u);
}

TEST(RawBytesKernel, CellsAreKeptWithTheirBlanks) {
  // In TypedLossless mode a character column becomes binary, and cells are kept whole. Both the
  // blank-padded cell and the all-NUL cell take five bytes each, giving offsets 0, 5, 10.
  Harness h(one_column(character_column("s", 5)), [](ScanRequest& r) { r.decode_mode = DecodeMode::TypedLossless; });
  ASSERT_TRUE(h.row({'a', 'b', ' ', ' ', ' '}));
  ASSERT_TRUE(h.row({0, 0, 0, 0, 0}));
  const auto& b = std::get<batch::BinaryBuilder>(h.decoder().builders[0]);
  ASSERT_EQ(b.offsets.size(), 3u);
  EXPECT_EQ(b.offsets[1], 5);
  EXPECT_EQ(b.offsets[2], 10);
  EXPECT_EQ(std::memcmp(b.data.data(), "ab   ", 5), 0);
}

struct TextCase {
  const char* what;
  Bytes cell;
  std::string text;       // expected text, when `error` is empty
  std::string error = {};  // expected error text
};

// Pads each cell with blanks to the column width, or cuts it to that width, and decodes it. An
// error case must fail with exactly that text; any other case must append exactly one text equal
// to the expected one.
void expect_texts(Harness& h, std::uint32_t width, const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes cell = c.cell;
    cell.resize(width, 0x20);
    const std::size_t before = h.texts(0).size();
    auto done = h.row(cell);
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(done) << done.error().to_string();
    ASSERT_EQ(h.texts(0).size(), before + 1);
    EXPECT_EQ(h.texts(0).back(), c.text);
  }
}

// Width-1 columns of compressed data sets decode by the row decoder's rule, byte for byte.
TEST(SingleByteKernel, MapsEachByteAsTheRowDecoderDoes) {
  {
    // A windows-1252 one-byte column under RLE gets the SingleByteUtf8 kernel. Trace: 0x80 is the
    // euro sign (E2 82 AC), 0x81 passes through as U+0081 (C2 81), and blank or NUL cells trim to
    // empty.
    Harness h(one_column(character_column("c", 1), kWindows1252, Endian::Little, Compression::Rle));
    ASSERT_EQ(h.plan().family_count(KernelFamily::SingleByteUtf8), 1u);
    expect_texts(h, 1,
                 {{"euro", {0x80}, "\xE2\x82\xAC"},
                  {"e acute", {0xE9}, "\xC3\xA9"},
                  {"0x81, a C1 control in windows-1252", {0x81}, "\xC2\x81"},
                  {"blank", {0x20}, ""},
                  {"nul", {0x00}, ""},
                  {"letter", {'q'}, "q"}});
  }
  {
    // With trimming off, the NUL cell is kept as one NUL character while the blank cell still
    // comes out empty. Strict mode accepts 0x81 in windows-1252.
    Harness h(one_column(character_column("c", 1), kWindows1252, Endian::Little, Compression::Rdc),
              [](ScanRequest& r) { r.trim_mode = 0; r.strict_text = 1; });
    expect_texts(h, 1, {{"untrimmed blank", {0x20}, ""}, {"untrimmed nul", {0x00}, std::string(1, '\0')},
                        {"strict 0x81", {0x81}, "\xC2\x81"}});
  }
  {
    // In a UTF-8 data set, a lone 0xE9 is an incomplete lead byte. Strict mode fails on it; the
    // next block, without strict mode, turns it into U+FFFD (EF BF BD).
    Harness h(one_column(character_column("c", 1), kUtf8, Endian::Big, Compression::Rle),
              [](ScanRequest& r) { r.strict_text = 1; });
    expect_texts(h, 1, {{"ascii", {'A'}, "A"},
                        {"lone e9", {0xE9}, "", "decode error: invalid UTF-8 in fixed-width string cell"}});
  }
  {
    Harness h(one_column(character_column("c", 1), kUtf8, Endian::Big, Compression::Rle));
    expect_texts(h, 1, {{"lossy e9", {0xE9}, "\xEF\xBF\xBD"}});
  }
}

TEST(BorrowedKernel, TrimsAndValidates) {
  // An uncompressed 8-byte UTF-8 column gets BorrowedUtf8. It trims trailing blanks and NUL
  // padding, and in strict mode it rejects C3 28, a lead byte followed by a non-continuation byte.
  Harness h(one_column(character_column("s", 8)), [](ScanRequest& r) { r.strict_text = 1; });
  ASSERT_EQ(h.plan().family_count(KernelFamily::BorrowedUtf8), 1u);
  expect_texts(h, 8,
               {{"trailing blanks", {'A', 'B', 'C'}, "ABC"},
                {"utf-8", {0xC3, 0xA9}, "\xC3\xA9"},
                {"nul padding", {'x', 0, 0, 0, 0, 0, 0, 0}, "x"},
                {"broken", {0xC3, 0x28}, "", "decode error: invalid UTF-8 in fixed-width string cell"}});

  // With trimming off, "a" keeps its three blanks, while an all-blank cell still comes out empty.
  Harness untrimmed(one_column(character_column("s", 4)), [](ScanRequest& r) {
    r.strict_text = 1;
    r.trim_mode = 0;
  });
  expect_texts(untrimmed, 4, {{"all blanks", {}, ""}, {"kept blanks", {'a'}, "a   "}});
}

TEST(OwnedKernel, CopiesWhatIsTextAndDecodesTheRest) {
  // Without strict mode, a UTF-8 column gets Utf8Lossy, which replaces each invalid byte with
  // U+FFFD and keeps the valid bytes around it.
  Harness utf8(one_column(character_column("s", 6)));
  ASSERT_EQ(utf8.plan().owned_decoder, OwnedDecoder::Utf8Lossy);
  expect_texts(utf8, 6, {{"valid utf-8", {0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
                         {"lone e9", {0xE9}, "\xEF\xBF\xBD"},
                         {"a ff b", {'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b"}});

  // windows-1252 gets EncodingLossy. A cell that is already valid UTF-8 (C3 A9) is kept as é
  // rather than decoded again. C3 followed by x is not valid UTF-8, so each byte is decoded from
  // windows-1252, and C3 becomes Ã (C3 83).
  Harness latin(one_column(character_column("s", 6), kWindows1252));
  ASSERT_EQ(latin.plan().owned_decoder, OwnedDecoder::EncodingLossy);
  expect_texts(latin, 6, {{"cafe", {'C', 'a', 'f', 0xE9}, "Caf\xC3\xA9"},
                          {"double-encoded cafe", {'C', 'a', 'f', 0xC3, 0xA9}, "Caf\xC3\xA9"},
                          {"unrepairable", {0xC3, 'x'}, "\xC3\x83x"},
                          {"empty", {}, ""}});
}

// The dictionary: a value is interned at its first appearance, gets its text at the second,
// and is served from then on.
TEST(OwnedKernel, DictionaryServesRepeatedValues) {
  // Trace: the first E9 row is interned and gets 0xFFFFFFFF; the second records its text and gets
  // code 1; the third is served with code 1. The "a" row also gets 0xFFFFFFFF, and the blank row
  // gets 0. lookups counts only the three E9 rows, and promoted counts the one entry that gained
  // text.
  Harness h(one_column(character_column("s", 4), kWindows1252));
  ASSERT_EQ(h.plan().dictionary_columns.size(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.row({0xE9, ' ', ' ', ' '}));
  ASSERT_TRUE(h.row({'a', ' ', ' ', ' '}));
  ASSERT_TRUE(h.row({' ', ' ', ' ', ' '}));
  EXPECT_EQ(h.codes(0), (std::vector<std::uint32_t>{0xFFFFFFFF, 1, 1, 0xFFFFFFFF, 0}));
  EXPECT_EQ(h.texts(0), (std::vector<std::string>{"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "a", ""}));
  const batch::StringDictionary& d = *h.decoder().dictionaries[0];
  EXPECT_EQ(d.promoted(), 1u);
  EXPECT_EQ(d.lookups(), 3u);

  // A reset empties the builders but keeps the dictionary.
  batch::reset_batch_builders(h.decoder());
  const auto& b = std::get<Utf8Builder>(h.decoder().builders[0]);
  EXPECT_EQ(b.offsets.size(), 1u);
  EXPECT_EQ(b.offsets[0], 0);
  EXPECT_TRUE(b.data.empty());
  EXPECT_TRUE(b.codes.empty());
  EXPECT_EQ(h.decoder().batch_len, 0u);
  ASSERT_TRUE(h.row({0xE9, ' ', ' ', ' '}));
  EXPECT_EQ(h.codes(0), (std::vector<std::uint32_t>{1}));
}

// Eight-byte cells, such as E9 '1' '2' followed by five blanks.
Bytes latin_value(unsigned n) {
  // Distinct non-ASCII cells: a high byte and the number in decimal.
  std::string text = "\xE9" + std::to_string(n);
  text.resize(8, ' ');
  return Bytes(text.begin(), text.end());
}

// Of 255 distinct values, only the first 200 are stored. At the 256th lookup, with no repeat
// recorded, the dictionary gives up. From then on, cells get 0xFFFFFFFF and are decoded directly
// with the same text.
TEST(OwnedKernel, DictionaryGivesUpWhenValuesDoNotRepeat) {
  Harness h(one_column(character_column("s", 8), kWindows1252));
  for (unsigned i = 0; i < 255; ++i) ASSERT_TRUE(h.row(latin_value(i)));
  const batch::StringDictionary& d = *h.decoder().dictionaries[0];
  EXPECT_FALSE(d.gave_up());
  EXPECT_EQ(d.entry_count(), 200u);  // the 201st distinct value was not interned
  ASSERT_TRUE(h.row(latin_value(0)));  // the 256th lookup, without a single repeat recorded yet
  EXPECT_TRUE(d.gave_up());
  ASSERT_TRUE(h.row(latin_value(1)));
  EXPECT_EQ(h.codes(0).back(), 0xFFFFFFFFu);
  EXPECT_EQ(h.texts(0).back(), "\xC3\xA9" "1");
  EXPECT_EQ(d.lookups(), 256u);  // a dictionary that gave up counts nothing more
}

// Ten values cycle through 512 rows. At the 512th lookup, the ten promoted entries fall short of
// the 8% bar, so the dictionary gives up; the first 511 rows did not trigger the check.
TEST(OwnedKernel, DictionaryGivesUpBelowEightPercentRepeats) {
  Harness h(one_column(character_column("s", 8), kWindows1252));
  const batch::StringDictionary& d = *h.decoder().dictionaries[0];
  for (unsigned i = 0; i < 511; ++i) ASSERT_TRUE(h.row(latin_value(i % 10)));
  EXPECT_FALSE(d.gave_up());
  ASSERT_TRUE(h.row(latin_value(511 % 10)));
  // 10 recorded entries: 10 x 10,000 < 512 x 800.
  EXPECT_EQ(d.promoted(), 10u);
  EXPECT_TRUE(d.gave_up());
  // Every served cell held the text its decoding would have given.
  const auto texts = h.texts(0);
  // Row i holds value i % 10, whether served from the dictionary or decoded directly.
  for (unsigned i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], "\xC3\xA9" + std::to_string(i % 10));
}

// Values longer than 20 bytes are accepted by try_intern but never stored. A stored value is found
// with decoded false until record_text gives it text. Hashing empty input returns the FNV-1a
// offset basis unchanged.
TEST(StringDictionary, LongValuesAreNeverInterned) {
  batch::StringDictionary d;
  const Bytes long_value(21, 0xE9);
  ASSERT_TRUE(d.try_intern(long_value));
  EXPECT_EQ(d.entry_count(), 0u);
  EXPECT_FALSE(d.lookup(long_value).has_value());
  const Bytes longest(20, 0xE9);
  ASSERT_TRUE(d.try_intern(longest));
  auto found = d.lookup(longest);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->decoded);
  ASSERT_TRUE(d.record_text(found->entry, "text", false));
  EXPECT_EQ(d.entry_text(found->entry), "text");
  EXPECT_TRUE(d.lookup(longest)->decoded);
  EXPECT_EQ(batch::StringDictionary::hash({}), 0x811C9DC5u);
  const Bytes a{'a'};
  EXPECT_EQ(batch::StringDictionary::hash(a), 0xE40C292Cu);  // FNV-1a of "a"
}

// ---------------------------------------------------------------------------------------------
// The scan.

DatasetSpec numbered_rows(std::size_t n) {
  // Row r holds i = r, s = "r" followed by r, and d = r % 50 under the DATE9 format.
  DatasetSpec spec;
  spec.columns = {numeric_column("i", 8), character_column("s", 6), numeric_column("d", 8, "DATE9")};
  for (std::size_t r = 0; r < n; ++r) {
    spec.rows.push_back({static_cast<double>(r), "r" + std::to_string(r), static_cast<double>(r % 50)});
  }
  return spec;
}

std::vector<std::uint64_t> batch_sizes(const BatchScanResult& result) {
  std::vector<std::uint64_t> sizes;
  for (const BatchCopy& b : result.batches) sizes.push_back(b.row_count);
  return sizes;
}

// For every source kind: with 10 rows, the capacity is capped at 10 and the rows form one batch.
// 600 rows in 256-row batches give 256, 256 and 600 − 512 = 88. A window ending before it starts
// yields no batch and counts none.
TEST(VisitBatches, BatchSizesAndCounts) {
  for (SourceKind source : kAllSources) {
    SCOPED_TRACE(source_name(source));
    OpenedFixture ten(build(numbered_rows(10)), source);
    ScanRequest small(ten.dataset());
    small.batch_rows = BatchRows::fixed_rows(256);
    auto plan = compile_batch_plan(small);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->batch_capacity, 10u);
    auto one = expect_batches_equal_rows(small);
    EXPECT_EQ(batch_sizes(one), (std::vector<std::uint64_t>{10}));
    ASSERT_TRUE(one.stats);
    EXPECT_EQ(one.stats->decode_batches, 1u);

    OpenedFixture many(build(numbered_rows(600)), source);
    ScanRequest request(many.dataset());
    request.batch_rows = BatchRows::fixed_rows(256);
    auto three = expect_batches_equal_rows(request);
    EXPECT_EQ(batch_sizes(three), (std::vector<std::uint64_t>{256, 256, 88}));
    ASSERT_TRUE(three.stats);
    EXPECT_EQ(three.stats->decode_batches, 3u);
    EXPECT_EQ(three.batches[1].first_row, 256u);

    request.row_window = RowWindow::range(90, 80);
    auto none = scan_batches(request);
    ASSERT_TRUE(none.stats);
    EXPECT_TRUE(none.batches.empty());
    EXPECT_EQ(none.stats->decode_batches, 0u);
  }
}

// Raw mode must fail before any work, so neither the progress callback nor the visitor may run.
TEST(VisitBatches, RawModeIsRefusedBeforeAnyPageIsRead) {
  OpenedFixture fixture(build(numbered_rows(3)), SourceKind::Bytes);
  ScanRequest request(fixture.dataset());
  request.decode_mode = DecodeMode::Raw;
  bool called = false;
  request.progress = std::make_shared<const ProgressCallback>([&](const ScanProgress&) { called = true; });
  auto stats = visit_batches(request, [&](const DecodedBatch&) -> VisitResult {
    called = true;
    return VisitFlow::Continue;
  });
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().to_string(), "unsupported: visit_batches does not support DecodeMode::Raw");
  EXPECT_FALSE(called);
}

// Stopping at the second 100-row batch counts both batches and 200 rows. Under a window from row
// 30, batches start at 30 and 130, and rows_seen = 30 skipped + 200 emitted = 230. An error
// returned by the visitor becomes the scan's error. With 512-row batches, the second and last
// batch holds 88 rows.
TEST(VisitBatches, StopAndErrorAnswers) {
  OpenedFixture fixture(build(numbered_rows(600)), SourceKind::Mapped);
  ScanRequest request(fixture.dataset());
  request.batch_rows = BatchRows::fixed_rows(100);

  int calls = 0;
  auto stopped = visit_batches(request, [&](const DecodedBatch&) -> VisitResult {
    return ++calls == 2 ? VisitFlow::Stop : VisitFlow::Continue;
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stopped->decode_batches, 2u);  // the batch that stopped the scan counts
  EXPECT_EQ(stopped->rows_emitted, 200u);
  EXPECT_EQ(stopped->rows_seen, 200u);  // rows after the one that stopped the scan are not seen

  // Rows before a window are seen but not emitted; the scan stops inside a page.
  ScanRequest windowed = request;
  windowed.row_window = RowWindow::range(30, 600);
  calls = 0;
  auto windowed_stop = visit_batches(windowed, [&](const DecodedBatch& batch) -> VisitResult {
    EXPECT_EQ(batch.first_row, 30u + 100u * static_cast<std::uint64_t>(calls));
    return ++calls == 2 ? VisitFlow::Stop : VisitFlow::Continue;
  });
  ASSERT_TRUE(windowed_stop);
  EXPECT_EQ(windowed_stop->rows_emitted, 200u);
  EXPECT_EQ(windowed_stop->rows_seen, 230u);

  calls = 0;
  auto failed = visit_batches(request, [&](const DecodedBatch&) -> VisitResult {
    if (++calls == 3) return fail(Error::arrow("no room"));
    return VisitFlow::Continue;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "arrow error: no room");

  // The last, partial batch is handed over the same way.
  request.batch_rows = BatchRows::fixed_rows(512);
  calls = 0;
  auto last = visit_batches(request, [&](const DecodedBatch& batch) -> VisitResult {
    if (++calls == 2) {
      EXPECT_EQ(batch.row_count, 88u);
      return fail(Error::arrow("last"));
    }
    return VisitFlow::Continue;
  });
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().to_string(), "arrow error: last");
}

TEST(VisitBatches, ObserverSeesEveryRowBeforeItsBatch) {
  DatasetSpec spec = numbered_rows(130);
  // Rows placed in subheaders, each compressed by rle_encode.
  spec.placement = RowPlacement::Subheaders;
  spec.compression = Compression::Rle;
  spec.compressor = [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(rle_encode(row)); };
  for (SourceKind source : kAllSources) {
    SCOPED_TRACE(source_name(source));
    OpenedFixture fixture(build(spec), source);
    ScanRequest request(fixture.dataset());
    request.batch_rows = BatchRows::fixed_rows(50);
    std::vector<std::uint64_t> seen;
    std::vector<std::size_t> seen_at_batch;
    // The observer receives each row's decompressed bytes, which must equal the encoded row.
    RowObserver observer = [&](std::uint64_t row, std::span<const std::uint8_t> bytes) {
      EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), encode_row(spec, row));
      seen.push_back(row);
    };
    auto stats = visit_batches(
        request,
        [&](const DecodedBatch& batch) -> VisitResult {
          seen_at_batch.push_back(seen.size());
          // Every row of a batch is observed before the batch is handed over, so after batches of
          // 50 the counts are 50, 100 and 130.
          EXPECT_EQ(batch.first_row + batch.row_count, seen.size());
          return VisitFlow::Continue;
        },
        &observer);
    ASSERT_TRUE(stats) << stats.error().to_string();
    EXPECT_EQ(seen.size(), 130u);
    EXPECT_EQ(seen_at_batch, (std::vector<std::size_t>{50, 100, 130}));
  }
}

// A row that fails deep in a run gives the error of the first failing row, as row by row.
TEST(VisitBatches, FirstFailingRowGivesTheError) {
  // Column b fails first, at row 40, and column a later, at row 70. The observer's last row must
  // reach 40, and the comparison with the row scan checks that both scans give the same error
  // text.
  DatasetSpec spec;
  spec.columns = {character_column("a", 4), character_column("b", 4)};
  for (int r = 0; r < 100; ++r) spec.rows.push_back({std::string("ok"), std::string("ok")});
  spec.rows[70][0] = RawCell{{0xFF}};       // column a fails at row 70
  spec.rows[40][1] = RawCell{{0xC3, 0x28}};  // column b fails earlier, at row 40
  OpenedFixture fixture(build(spec), SourceKind::Bytes);
  ScanRequest request(fixture.dataset());
  request.strict_text = 1;
  std::uint64_t last_row = 0;
  RowObserver observer = [&](std::uint64_t row, std::span<const std::uint8_t>) { last_row = row; };
  auto batches = visit_batches(request, [](const DecodedBatch&) -> VisitResult { return VisitFlow::Continue; },
                               &observer);
  ASSERT_FALSE(batches);
  EXPECT_EQ(batches.error().to_string(), "decode error: invalid UTF-8 in fixed-width string cell");
  EXPECT_GE(last_row, 40u);
  expect_batches_equal_rows(request);
}

TEST(NewColumnBuilder, ReservationsAreCapped) {
  bool ok = false;
  // Asks for 2^40 rows of 2^20 bytes. The data and offsets reservations must each stay within 64
  // MiB, and offsets still starts with its single entry.
  auto text = batch::new_column_builder(OutputKind::Utf8, std::uint64_t{1} << 40, 1u << 20, std::nullopt, 2, ok);
  ASSERT_TRUE(ok);
  const auto& t = std::get<Utf8Builder>(text);
  EXPECT_LE(t.data.capacity(), std::size_t{64} << 20);
  EXPECT_LE(t.offsets.capacity() * sizeof(std::int64_t), std::size_t{64} << 20);
  EXPECT_EQ(t.offsets.size(), 1u);
  // A row count of all ones must also leave the staged reservation within 64 MiB.
  auto staged = batch::new_column_builder(OutputKind::Float64, ~std::uint64_t{0}, 8, StagedTarget::Float64, 1, ok);
  ASSERT_TRUE(ok);
  EXPECT_LE(std::get<StagedBuilder>(staged).words.capacity() * sizeof(double), std::size_t{64} << 20);
}

// A data set that claims far more rows than it holds sizes nothing by its claim.
TEST(VisitBatches, ClaimedRowCountDoesNotSizeTheBatch) {
  // A 64-bit header lets the row count field hold 2^40, while only 20 rows exist.
  DatasetSpec spec = numbered_rows(20);
  spec.header.is_64bit = true;  // room for the claim in the row count field
  spec.row_count = std::uint64_t{1} << 40;
  for (SourceKind source : kAllSources) {
    SCOPED_TRACE(source_name(source));
    OpenedFixture fixture(build(spec), source);
    // Some sources refuse the claim when opening. When one opens, the plan's capacity must stay
    // small, and a successful scan yields the 20 real rows in a single batch.
    if (!fixture.result()) continue;  // refused at open: nothing to scan
    ScanRequest request(fixture.dataset());
    request.batch_rows = BatchRows::fixed_rows(std::uint64_t{1} << 40);
    auto plan = compile_batch_plan(request);
    ASSERT_TRUE(plan);
    EXPECT_LT(plan->batch_capacity, 100000u);
    auto result = scan_batches(request);
    if (result.stats) {
      EXPECT_EQ(result.stats->rows_emitted, 20u);
      ASSERT_EQ(result.batches.size(), 1u);
      EXPECT_EQ(result.batches[0].row_count, 20u);
    }
  }
}

}  // namespace
}  // namespace quarry::testing
