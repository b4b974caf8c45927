/*
 * Checks the value-label catalog reader from start to finish. It covers real corpus catalogs,
 * catalogs made with CatalogBuilder in every word size, padding and byte order, and the steps
 * beneath the reader: read_catalog_header, collect_block_refs, read_block_chain,
 * decode_numeric_key, normalize_format_name and decode_catalog_text. Built catalogs put value
 * blocks at (page, offset) places and index references to them. The reader joins each referenced
 * chain into a ValueLabelSet, which is then found by normalised name. Damaged inputs run under the
 * allocation watch and a clock, so each one must end in one of the reader's fixed messages,
 * quickly, with no allocation above memory_bound of the file.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "allocation_watch.h"
#include "quarry/file.h"
#include "support/catalog_builder/catalog_builder.h"
#include "support/corpus/corpus_files.h"

namespace quarry::tools {

// Readable failure output (found by argument-dependent lookup).
void PrintTo(const ValueLabelKey& key, std::ostream* out) {
  *out << key.variant_name() << "(";
  // One branch per alternative, so a failing comparison shows the variant name and its payload.
  // Tags print in single quotes and strings in double quotes, which tells 'A' apart from "A".
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ValueLabelKey::Numeric>) *out << v.value;
        if constexpr (std::is_same_v<T, ValueLabelKey::Integer>) *out << v.value;
        if constexpr (std::is_same_v<T, ValueLabelKey::Tagged>) *out << "'" << v.tag << "'";
        if constexpr (std::is_same_v<T, ValueLabelKey::String>) *out << '"' << v.text << '"';
      },
      key.value);
  *out << ")";
}
// Prints the key through the printer above, then the label text.
void PrintTo(const ValueLabel& label, std::ostream* out) {
  PrintTo(label.key, out);
  *out << " -> \"" << label.label << '"';
}

namespace {

using quarry::testing::CatalogBlockPlace;
using quarry::testing::CatalogBuilder;
using quarry::testing::CatalogHeaderOverrides;
using quarry::testing::CatalogLabelEntry;
using quarry::testing::CatalogLayout;
using quarry::testing::CatalogValueBlock;
using quarry::testing::CatalogValueEntry;

using Bytes = std::vector<std::uint8_t>;

// Each helper wraps one alternative in a ValueLabelKey, so expectations read as integer_key(1)
// rather than as nested braces.
ValueLabelKey integer_key(std::int32_t v) { return {ValueLabelKey::Integer{v}}; }
ValueLabelKey numeric_key(double v) { return {ValueLabelKey::Numeric{v}}; }
ValueLabelKey tagged_key(char c) { return {ValueLabelKey::Tagged{c}}; }
ValueLabelKey string_key(std::string s) { return {ValueLabelKey::String{std::move(s)}}; }

// Reads the whole file in binary mode, so byte counts and offsets match the file on disk.
Bytes read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Measured {
  CatalogResult<ValueLabelCatalog> result;
  std::size_t largest_allocation;
  double seconds;
};

// The watch opens just before the read and closes just after it, so largest_allocation covers only
// requests made during read_value_label_catalog. The clock spans the same call.
Measured read_measured(const Bytes& bytes) {
  quarry::testing::begin_allocation_watch();
  const auto start = std::chrono::steady_clock::now();
  CatalogResult<ValueLabelCatalog> result = read_value_label_catalog(std::span<const std::uint8_t>(bytes));
  const auto stop = std::chrono::steady_clock::now();
  const std::size_t largest = quarry::testing::end_allocation_watch();
  return {std::move(result), largest, std::chrono::duration<double>(stop - start).count()};
}

// The reader's allocations are bounded by a small multiple of the file, never by a stored count.
std::size_t memory_bound(const Bytes& bytes) { return 8 * bytes.size() + 64 * 1024; }

CatalogResult<ValueLabelCatalog> read_catalog(const Bytes& bytes) {
  return read_value_label_catalog(std::span<const std::uint8_t>(bytes));
}

// A two-label numeric set, 1 -> Male and 2 -> Female, for tests about where sets come from.
CatalogValueBlock sex_numeric(std::string name) {
  CatalogValueBlock block;
  block.short_name = std::move(name);
  // Label indices 0 and 1 are given in entry order, so labels and entries line up.
  block.values = {CatalogValueEntry::numeric(1.0, 0), CatalogValueEntry::numeric(2.0, 1)};
  block.labels = {{"Male"}, {"Female"}};
  return block;
}

// The expected result of sex_numeric: 1.0 and 2.0 are whole numbers within int32, so they read
// back as Integer keys rather than Numeric ones.
const std::vector<ValueLabel> kSexLabels = {{integer_key(1), "Male"}, {integer_key(2), "Female"}};

// ---------------------------------------------------------------------------------------------
// The catalogs written by SAS. Their neighbouring files show which labels belong where:
// sas_formatted.csv prints the columns SEXA and SEXB (formats $A and $B, raw values "1" and
// "2") as Male and Female; missing_sas_labeled.csv prints var1, which holds the special missing
// value .A, as "missing".

const std::string kTestFormats = (quarry::testing::kCorpusRoot / "pyreadstat/test_data/sas_catalog/test_formats_linux.sas7bcat").string();
const std::string kMissingFormats = (quarry::testing::kCorpusRoot / "pyreadstat/test_data/missing_data/missing_formats.sas7bcat").string();

TEST(RealCatalogs, TestFormatsHoldTheTwoCharacterSets) {
  QUARRY_NEED_CORPUS();
  const Bytes bytes = read_whole_file(kTestFormats);
  // Pins the corpus copy, because the truncation sizes and damage regions below assume this exact
  // file.
  ASSERT_EQ(bytes.size(), 24576u);
  const auto catalog = read_catalog(bytes);
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_EQ(catalog->size(), 2u);

  // Lookup goes by normalised name: "$b." becomes "$B", while the stored name keeps its own
  // spelling.
  const ValueLabelSet* a = catalog->find(normalize_format_name("$A"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "$A");
  EXPECT_EQ(a->value_type, ValueLabelType::String);
  EXPECT_EQ(a->labels, (std::vector<ValueLabel>{{string_key("1"), "Male"}, {string_key("2"), "Female"}}));

  // $B stores its labels the other way round; the list keeps label-index order.
  const ValueLabelSet* b = catalog->find(normalize_format_name("$b."));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "$B");
  EXPECT_EQ(b->value_type, ValueLabelType::String);
  EXPECT_EQ(b->labels, (std::vector<ValueLabel>{{string_key("2"), "Female"}, {string_key("1"), "Male"}}));
}

TEST(RealCatalogs, MissingFormatsLabelTheSpecialMissingValueA) {
  QUARRY_NEED_CORPUS();
  const auto catalog = read_catalog(read_whole_file(kMissingFormats));
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_EQ(catalog->size(), 1u);
  const ValueLabelSet* a = catalog->find("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "A");
  EXPECT_EQ(a->value_type, ValueLabelType::Numeric);
  // One numeric set whose single label is keyed by the special missing value .A, decoded as Tagged
  // rather than as a number.
  EXPECT_EQ(a->labels, (std::vector<ValueLabel>{{tagged_key('A'), "missing"}}));
}

// The catalog as a writer that stores the letter's own code would write it: each key of .A
// there (the range's ends among them) is 00 00 41 FF FF FF FF FF in place of 00 00 02 FF ...
TEST(RealCatalogs, MissingFormatsWithTheLetterStoredAsItsCodeLabelTheSameValue) {
  QUARRY_NEED_CORPUS();
  const Bytes sas = read_whole_file(kMissingFormats);
  // Bytes 0 and 1 are zero, byte 2 selects the letter and the rest are 0xFF; by the NumericKeys
  // table, 0x02 decodes to A.
  const std::array<std::uint8_t, 8> sas_key = {0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Patching byte 2 to 0x41 keeps the key A. Patching it to 0x5A turns the key into Z while the
  // set is still named A, which shows the label key is read from these bytes.
  for (const auto& [code, letter] : {std::pair<std::uint8_t, char>{0x41, 'A'}, {0x5A, 'Z'}}) {
    Bytes bytes = sas;
    std::size_t keys = 0;
    // After each hit the search resumes one byte later, and keys counts the patched places;
    // ASSERT_GT confirms the pattern was found at all.
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), sas_key.begin(), sas_key.end())) != bytes.end();
         ++at, ++keys) {
      *(at + 2) = code;
    }
    ASSERT_GT(keys, 0u);
    const auto catalog = read_catalog(bytes);
    ASSERT_TRUE(catalog) << catalog.error().message;
    const ValueLabelSet* a = catalog->find("A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->labels, (std::vector<ValueLabel>{{tagged_key(letter), "missing"}}));
  }
}

TEST(RealCatalogs, FileAndMemoryReadsAgree) {
  QUARRY_NEED_CORPUS();
  for (const std::string& path : {kTestFormats, kMissingFormats}) {
    SCOPED_TRACE(path);
    const auto file = quarry::ReadFile::open(path);
    ASSERT_TRUE(file) << file.error().to_string();
    const auto from_file = read_value_label_catalog(*file);
    const auto from_memory = read_catalog(read_whole_file(path));
    ASSERT_TRUE(from_file) << from_file.error().message;
    ASSERT_TRUE(from_memory) << from_memory.error().message;
    // Whole sets are compared, so names, types, key variants and label order must all match
    // between the file path and the memory path.
    EXPECT_EQ(from_file->sets(), from_memory->sets());
  }
}

TEST(RealCatalogs, TruncatedCopiesFailWithTheShortReadMessage) {
  QUARRY_NEED_CORPUS();
  const Bytes whole = read_whole_file(kTestFormats);
  // Inside the header, inside index page 1, inside page 3 (read because page_count is 4).
  for (std::size_t size : {100u, 300u, 0x3400u, 0x5100u}) {
    SCOPED_TRACE(size);
    // Prefixes of the real file: each must fail with the short-read message rather than give a
    // partial catalog.
    const auto result = read_catalog(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "failed to fill whole buffer");
  }
}

// ---------------------------------------------------------------------------------------------
// Layouts: 32/64-bit, with and without padding, little- and big-endian.

struct LayoutCase {
  const char* name;
  bool is_64bit;
  bool padded;
  bool big_endian;
};

// Runs one builder scenario under each of the eight combinations of word size, padding and byte
// order.
class CatalogLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CatalogLayouts, SetsReadBackWithEveryKeyKind) {
  const LayoutCase& c = GetParam();
  CatalogLayout layout;
  layout.is_64bit = c.is_64bit;
  layout.padded = c.padded;
  layout.big_endian = c.big_endian;
  CatalogBuilder builder(layout);

  // Label indices run backwards, so entry order and label order differ; flag 8 shifts the
  // counts and the entry area; the payload is split over blocks on two pages.
  CatalogValueBlock numbers;
  numbers.short_name = "agegrp\t";  // trailing white space beyond blanks is trimmed too
  numbers.shifted = true;
  numbers.values = {CatalogValueEntry::numeric(1.0, 3), CatalogValueEntry::numeric(-2.5, 2),
                    CatalogValueEntry::numeric(3e9, 1), CatalogValueEntry::missing(5, 0)};
  numbers.labels = {{"missing D"}, {"three billion"}, {"minus two and a half"}, {"one"}};
  // The numbers payload is split: 120 bytes go in a block at page 4 offset 32 and the rest at page
  // 5 offset 64, so the reader must join a two-block chain before parsing.
  builder.add_chain(encode_value_block(numbers, layout),
                    {CatalogBlockPlace{4, 32, 120, {}, {}, {}}, CatalogBlockPlace{5, 64, {}, {}, {}, {}}});
  // Only the head of the chain gets an index reference; the second block is reached through the
  // chain.
  builder.add_reference(4, 32);

  CatalogValueBlock sexes;
  sexes.short_name = "$SEX";
  sexes.long_name = "$SEX_WITH_A_LONG_NAME  ";
  sexes.values = {CatalogValueEntry::text("M", 0), CatalogValueEntry::text("F", 1)};
  sexes.labels = {{"Male"}, {"Female"}};
  // add_set places the block and its reference at page 4 offset 1024 in one call.
  builder.add_set(sexes, 4, 1024);

  const auto catalog = read_catalog(builder.build());
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_EQ(catalog->size(), 2u);

  const ValueLabelSet* ages = catalog->find("AGEGRP");
  ASSERT_NE(ages, nullptr);
  // Lookup by the upper-cased key finds the set, while the stored name keeps its lower case with
  // the tab trimmed.
  EXPECT_EQ(ages->name, "agegrp");
  EXPECT_EQ(ages->value_type, ValueLabelType::Numeric);
  // Entries were written with label indices 3, 2, 1, 0, so the result follows label index, not
  // entry order. missing(5, 0) decodes to D, in line with 0x02 giving A.
  EXPECT_EQ(ages->labels, (std::vector<ValueLabel>{{tagged_key('D'), "missing D"},
                                                   {numeric_key(3e9), "three billion"},
                                                   {numeric_key(-2.5), "minus two and a half"},
                                                   {integer_key(1), "one"}}));

  const ValueLabelSet* sex = catalog->find("$SEX_WITH_A_LONG_NAME");
  ASSERT_NE(sex, nullptr);
  EXPECT_EQ(sex->name, "$SEX_WITH_A_LONG_NAME");  // the long name replaces the short one, trimmed
  EXPECT_EQ(sex->value_type, ValueLabelType::String);
  EXPECT_EQ(sex->labels, (std::vector<ValueLabel>{{string_key("M"), "Male"}, {string_key("F"), "Female"}}));
  // The long name replaces the short one; the short name is not kept as a second key.
  EXPECT_EQ(catalog->find("$SEX"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    All, CatalogLayouts,
    ::testing::Values(LayoutCase{"le64", true, false, false}, LayoutCase{"le64pad", true, true, false},
                      LayoutCase{"be64", true, false, true}, LayoutCase{"be64pad", true, true, true},
                      LayoutCase{"le32", false, false, false}, LayoutCase{"le32pad", false, true, false},
                      LayoutCase{"be32", false, false, true}, LayoutCase{"be32pad", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same geometry written in both byte orders must read back identically, with only swap
// recording the order. Padding with the default 64-bit layout gives padding 4.
TEST(CatalogHeader, ReadsGeometryInTheFileByteOrder) {
  for (bool big : {false, true}) {
    CatalogLayout layout;
    layout.big_endian = big;
    layout.padded = true;
    layout.header_length = 2048;
    layout.page_size = 1536;
    layout.page_count = 6;
    CatalogBuilder builder(layout);
    const Bytes bytes = builder.build();
    const CatalogBytes input(bytes);
    const auto header = read_catalog_header(input);
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_TRUE(header->is_64bit);
    EXPECT_EQ(header->padding, 4u);
    EXPECT_EQ(header->swap, big);
    EXPECT_EQ(header->header_length, 2048u);
    EXPECT_EQ(header->page_size, 1536u);
    EXPECT_EQ(header->page_count, 6u);
  }
}

// ---------------------------------------------------------------------------------------------
// Keys, names and text.

// Two special missing values keyed by their letters' own codes keep a label each.
TEST(NumericKeys, LettersStoredAsTheirCodesKeepTheirLabelsApart) {
  CatalogBuilder builder;
  CatalogValueBlock fruit;
  fruit.short_name = "XFMT";
  // missing('A', 0) stores the letter's own code, so A and Z must decode to different tags and
  // keep separate labels.
  fruit.values = {CatalogValueEntry::missing('A', 0), CatalogValueEntry::missing('Z', 1)};
  fruit.labels = {{"Apple"}, {"Zebra"}};
  builder.add_set(fruit, 4, 32);
  const auto catalog = read_catalog(builder.build());
  ASSERT_TRUE(catalog) << catalog.error().message;
  const ValueLabelSet* set = catalog->find("XFMT");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->labels, (std::vector<ValueLabel>{{tagged_key('A'), "Apple"}, {tagged_key('Z'), "Zebra"}}));
}

TEST(NumericKeys, DecodeFromTheSortableForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::array<std::uint8_t, 8> stored;
    ValueLabelKey expected;
  };
  // A key whose bytes 0 and 1 are zero and whose bytes 3 to 7 are 0xFF is a special missing value
  // chosen by byte 2. 0x00 gives _, 0x01 gives ., 0x02 to 0x1B give A to Z, and the letter codes
  // 0x41 to 0x5A give themselves. Other bytes tried here, such as 0x1C, 0x40 and 0x61, give '.'.
  // Among the numbers, whole values within int32 become Integer, while 0.5, 3e9, 2147483648.0 and
  // the infinities stay Numeric.
  const std::vector<Case> cases = {
      {{0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('D')},
      {{0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('_')},
      {{0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('.')},
      {{0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('A')},
      {{0x00, 0x00, 0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('Z')},
      {{0x00, 0x00, 0x1C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('.')},
      // Some writers store the letter's own code.
      {{0x00, 0x00, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('A')},
      {{0x00, 0x00, 0x4D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('M')},
      {{0x00, 0x00, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('Z')},
      {{0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('.')},
      {{0x00, 0x00, 0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('.')},
      {{0x00, 0x00, 0x61, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('.')},
      {{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tagged_key('.')},
      {{0xBF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, integer_key(1)},
      {{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, integer_key(-1)},
      {{0x3F, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, numeric_key(-2.5)},
      {{0xBF, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, numeric_key(0.5)},
      {{0xC1, 0xE6, 0x5A, 0x0B, 0xC0, 0x00, 0x00, 0x00}, numeric_key(3e9)},
      {{0xC1, 0xDF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x00}, integer_key(2147483647)},
      {{0xC1, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, numeric_key(2147483648.0)},
      {{0x3E, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, integer_key(std::numeric_limits<std::int32_t>::min())},
      {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, integer_key(0)},  // +0.0
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, integer_key(0)},  // decodes as -0.0
      {{0xFF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, numeric_key(kInf)},
      {{0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, numeric_key(-kInf)},
  };
  for (const Case& c : cases) {
    const ValueLabelKey key = decode_numeric_key(c.stored);
    EXPECT_EQ(key, c.expected) << "stored byte 0 " << int{c.stored[0]} << " byte 2 " << int{c.stored[2]}
                               << ", got variant " << key.variant_name();
  }
  // NaN is checked on its own: the test requires only a Numeric key holding some NaN, not a
  // particular bit pattern.
  const ValueLabelKey nan = decode_numeric_key(std::array<std::uint8_t, 8>{0xFF, 0xF8, 0, 0, 0, 0, 0, 0});
  const auto* numeric = std::get_if<ValueLabelKey::Numeric>(&nan.value);
  ASSERT_NE(numeric, nullptr);
  EXPECT_TRUE(std::isnan(numeric->value));
}

TEST(NumericKeys, VariantNamesAreTheMetadataNames) {
  EXPECT_EQ(numeric_key(2.5).variant_name(), "Numeric");
  EXPECT_EQ(integer_key(-3).variant_name(), "Integer");
  EXPECT_EQ(tagged_key('_').variant_name(), "Tagged");
  EXPECT_EQ(string_key("M").variant_name(), "String");
  EXPECT_EQ(value_label_type_name(ValueLabelType::Numeric), "Numeric");
  EXPECT_EQ(value_label_type_name(ValueLabelType::String), "String");
}

TEST(FormatNames, NormaliseToTheCatalogKey) {
  // Normalising trims white space (Unicode spaces included), drops the trailing run of dots, trims
  // again and upper-cases ASCII letters only. For example, "x.." becomes "X", and a name made only
  // of dots becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fmtA.", "FMTA"},
      {"FMTA", "FMTA"},
      {"$sex", "$SEX"},
      {"SEXFMT.", "SEXFMT"},
      {"a. .", "A."},  // dots go once, between the two trims
      {"x..", "X"},
      {"  sexfmt.  ", "SEXFMT"},
      {"\t$b.\n", "$B"},
      {"\xC2\xA0"
       "age."
       "\xE3\x80\x80",
       "AGE"},  // U+00A0 and U+3000 are white space
      {"\xE2\x80\x83"
       "dé.",
       "Dé"},  // U+2003; non-ASCII letters keep their case
      {"...", ""},
      {"", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(normalize_format_name(name), key) << name;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CatalogText, DecodesFieldsInTheCatalogEncoding) {
  struct Case {
    const char* label;
    Bytes field;
    std::uint8_t code;
    std::string expected;
  };
  // Trailing blanks and NULs go while leading ones stay, and bytes that are already valid UTF-8
  // are kept. Otherwise the header code picks the decoder: ISO-8859-1, US-ASCII, CP437 and the
  // codes 7 and 60 all fall back to windows-1252. A UTF-8 catalog turns bad bytes into U+FFFD, and
  // a byte-order mark overrides the code.
  const std::vector<Case> cases = {
      {"blanks and NULs trimmed", text_bytes(std::string_view("AGE  \0\0 \0", 9)), 0, "AGE"},
      {"leading blanks kept", text_bytes("  A "), 0, "  A"},
      {"all blank", text_bytes(std::string_view("   \0\0", 5)), 0, ""},
      {"latin-1 under code 0", text_bytes("caf\xE9"), 0, "caf\xC3\xA9"},
      {"latin-1 under code 29", text_bytes("caf\xE9"), 29, "caf\xC3\xA9"},
      {"US-ASCII reads as windows-1252", text_bytes("\x80"), 28, "\xE2\x82\xAC"},
      {"valid UTF-8 kept whatever the code", text_bytes("caf\xC3\xA9"), 0, "caf\xC3\xA9"},
      {"ISO-8859-2", text_bytes("\xA1"), 30, "\xC4\x84"},
      {"CP866", text_bytes("\x80"), 49, "\xD0\x90"},
      {"CP437 is no WHATWG label: windows-1252", text_bytes("caf\xE9"), 41, "caf\xC3\xA9"},
      {"code outside the catalog table: windows-1252", text_bytes("\xA5"), 60, "\xC2\xA5"},
      {"unknown code: windows-1252", text_bytes("\xA5"), 7, "\xC2\xA5"},
      {"UTF-8 catalog with a Latin-1 byte", text_bytes("caf\xE9"), 20, "caf\xEF\xBF\xBD"},
      {"UTF-16LE byte-order mark", Bytes{0xFF, 0xFE, 0x41, 0x04}, 0, "\xD1\x81"},
      {"UTF-16BE byte-order mark", Bytes{0xFE, 0xFF, 0x04, 0x41}, 0, "\xD1\x81"},
      // The mark selects UTF-8, which fails on E9: the bytes are then read as UTF-8 with U+FFFD.
      {"UTF-8 mark then invalid", Bytes{0xEF, 0xBB, 0xBF, 0xE9}, 0, "\xEF\xBB\xBF\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // catalog_encoding_for_code turns the header's code into the decoder that decode_catalog_text
    // applies.
    EXPECT_EQ(decode_catalog_text(c.field, catalog_encoding_for_code(c.code)), c.expected) << c.label;
  }
}

TEST(CatalogText, HeaderEncodingAppliesToNamesLabelsAndKeys) {
  CatalogLayout layout;
  layout.encoding_code = 29;  // ISO-8859-1, read as windows-1252
  CatalogBuilder builder(layout);
  CatalogValueBlock block;
  block.short_name = "$CIT\xC9";
  block.values = {CatalogValueEntry::text("Z\xFCrich", 0)};
  block.labels = {
      {"Stra\xDF"
       "e \x80"}};
  builder.add_set(block, 4, 32);
  const auto catalog = read_catalog(builder.build());
  ASSERT_TRUE(catalog) << catalog.error().message;
  // The set is found only under the decoded, upper-cased name, so set names go through the same
  // decoding as keys and labels. Byte 0x80 in the label comes out as the windows-1252 euro sign.
  const ValueLabelSet* set = catalog->find("$CIT\xC3\x89");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->labels, (std::vector<ValueLabel>{{string_key("Z\xC3\xBCrich"),
                                                   "Stra\xC3\x9F"
                                                   "e \xE2\x82\xAC"}}));
}

// ---------------------------------------------------------------------------------------------
// Index records and references.

TEST(CatalogIndex, ReferencesFromPageOneAndIndexPagesOnly) {
  CatalogLayout layout;
  layout.page_count = 6;
  CatalogBuilder builder(layout);
  const Bytes one = encode_value_block(sex_numeric("ONE"), layout);
  const Bytes three = encode_value_block(sex_numeric("THREE"), layout);
  const Bytes two = encode_value_block(sex_numeric("TWO"), layout);
  const Bytes other = encode_value_block(sex_numeric("OTHER"), layout);
  // Four blocks hold the same set under four names, so the names found show which references the
  // reader followed. ONE is reached through page 1 and THREE through index page 4. TWO sits behind
  // page 2, which is never read, and OTHER behind a reference of kind X.
  builder.add_chain(one, {CatalogBlockPlace{4, 32, {}, {}, {}, {}}});
  builder.add_chain(three, {CatalogBlockPlace{4, 1024, {}, {}, {}, {}}});
  builder.add_chain(two, {CatalogBlockPlace{4, 2048, {}, {}, {}, {}}});
  builder.add_chain(other, {CatalogBlockPlace{4, 3072, {}, {}, {}, {}}});

  builder.skip_on_page_one(40);  // junk before a record: the scan steps over it by 8
  builder.add_reference(4, 32);
  builder.add_reference(4, 3072, 'X');        // not a value-label reference
  builder.add_reference_on_page(4, 4, 1024);  // page 4 (from 0) carries "XLSR" at 16
  builder.add_reference_on_page(2, 4, 2048);  // page 2 is never read
  const auto catalog = read_catalog(builder.build());
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->size(), 2u);
  ASSERT_NE(catalog->find("ONE"), nullptr);
  ASSERT_NE(catalog->find("THREE"), nullptr);
  EXPECT_EQ(catalog->find("ONE")->labels, kSexLabels);
}

TEST(CatalogIndex, ReferencesAreFilteredSortedAndDeduplicated) {
  CatalogLayout layout;
  layout.page_count = 4;
  CatalogBuilder builder(layout);
  builder.add_reference(4, 600);
  builder.add_reference(3, 900);
  builder.add_reference(4, 600);  // duplicate
  builder.add_reference(5, 32);   // page_count + 1: kept here, yields nothing later
  builder.add_reference(6, 32);   // beyond page_count + 1: dropped
  builder.add_reference(4, 0);    // offset 0: dropped
  builder.add_reference(0, 32);   // page 0: dropped
  const Bytes bytes = builder.build();
  const CatalogBytes input(bytes);
  const auto header = read_catalog_header(input);
  ASSERT_TRUE(header);
  const auto refs = collect_block_refs(input, *header);
  ASSERT_TRUE(refs) << refs.error().message;
  // The result is sorted by (page, offset) and keeps one copy of each duplicate. Page 0, offset 0
  // and pages past page_count + 1 are dropped, while page_count + 1 itself is kept.
  EXPECT_EQ(*refs, (std::vector<CatalogBlockRef>{{3, 900}, {4, 600}, {5, 32}}));
  // key() packs the page into the high 32 bits and the offset into the low 32, so sorting by key
  // sorts by page, then offset: (4 << 32) | 600.
  EXPECT_EQ(CatalogBlockRef({4, 600}).key(), (std::uint64_t{4} << 32) | 600);
}

TEST(CatalogIndex, ReferenceToPageCountPlusOneYieldsNoSet) {
  CatalogLayout layout;
  layout.page_count = 4;
  CatalogBuilder builder(layout);
  // Page 5 is page_count + 1: the reference survives collection, but reading it gives neither a
  // set nor an error.
  builder.add_reference(5, 32);
  const auto catalog = read_catalog(builder.build());
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_TRUE(catalog->empty());
}

TEST(CatalogIndex, DuplicateReferencesGiveOneSet) {
  CatalogBuilder builder;
  // add_set already makes a reference to (4, 32); this second one is a duplicate and must not read
  // the set twice.
  builder.add_set(sex_numeric("SEXFMT"), 4, 32);
  builder.add_reference(4, 32);
  const auto catalog = read_catalog(builder.build());
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ(catalog->find("SEXFMT")->labels, kSexLabels);
}

TEST(CatalogIndex, SetAtTheHigherBlockWinsAmongNamesThatNormaliseAlike) {
  CatalogLayout layout;
  CatalogBuilder builder(layout);
  CatalogValueBlock later = sex_numeric("FMT.");
  later.labels = {{"later 1"}, {"later 2"}};
  // The record of the higher block comes first in the index: order is by (page, offset).
  builder.add_set(later, 5, 32);
  builder.add_set(sex_numeric("fmt"), 4, 2000);
  const auto catalog = read_catalog(builder.build());
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_EQ(catalog->size(), 1u);
  const ValueLabelSet* set = catalog->find("FMT");
  ASSERT_NE(set, nullptr);
  // The winner keeps its stored spelling "FMT.", and its first label shows that the block at (5,
  // 32) was taken, not the one at (4, 2000).
  EXPECT_EQ(set->name, "FMT.");
  EXPECT_EQ(set->labels[0].label, "later 1");
}

TEST(CatalogIndex, PagesTooSmallForRecordsHoldNone) {
  // Page 1 shorter than its scan offset (1000 bytes in the 64-bit layout); index pages of
  // 16 to 19 bytes cannot carry the mark.
  for (std::uint32_t page_size : {999u, 1000u, 19u, 16u, 1u}) {
    SCOPED_TRACE(page_size);
    CatalogLayout layout;
    layout.page_size = page_size;
    layout.page_count = 8;
    CatalogBuilder builder(layout);
    const auto catalog = read_catalog(builder.build());
    // A page too small for records is not an error; the catalog is simply empty.
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_TRUE(catalog->empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Chains and value blocks.

TEST(CatalogChains, StopAppendingAtTheFirstEmptyBlock) {
  CatalogLayout layout;
  CatalogBuilder builder(layout);
  const Bytes payload = encode_value_block(sex_numeric("SEXFMT"), layout);
  // Block 1 holds all but the last 3 bytes, block 2 has no payload, block 3 has the rest:
  // only block 1 is used, so the last label ("Female") is clipped to what it holds.
  const auto first = static_cast<std::uint16_t>(payload.size() - 3);
  // The third field is how many payload bytes a block holds. Block 2 holds 0, so reading stops
  // there and block 3 on page 5 is never joined.
  builder.add_chain(payload, {CatalogBlockPlace{4, 32, first, {}, {}, {}}, CatalogBlockPlace{4, 1024, 0, {}, {}, {}},
                              CatalogBlockPlace{5, 32, {}, {}, {}, {}}});
  builder.add_reference(4, 32);
  const auto catalog = read_catalog(builder.build());
  ASSERT_TRUE(catalog) << catalog.error().message;
  // The three missing bytes come off "Female", leaving "Fema"; clipping the last label here gives
  // a result, not an error.
  EXPECT_EQ(catalog->find("SEXFMT")->labels,
            (std::vector<ValueLabel>{{integer_key(1), "Male"}, {integer_key(2), "Fema"}}));
}

TEST(CatalogChains, ChainsWithoutUsablePayloadYieldNothing) {
  CatalogLayout layout;
  const Bytes payload = encode_value_block(sex_numeric("SEXFMT"), layout);
  struct Case {
    const char* label;
    std::vector<CatalogBlockPlace> blocks;
    Bytes payload;
  };
  // Each chain must give no set and no error: a total payload of 0, a first block with no payload,
  // and a claimed total of 105 bytes.
  const std::vector<Case> cases = {
      {"total payload 0", {CatalogBlockPlace{4, 32, {}, 0, {}, {}}}, {}},
      {"first block empty",
       {CatalogBlockPlace{4, 32, 0, {}, {}, {}}, CatalogBlockPlace{5, 32, {}, {}, {}, {}}},
       payload},
      {"105 bytes", {CatalogBlockPlace{4, 32, {}, 105, {}, {}}}, payload},
  };
  for (const Case& c : cases) {
    CatalogBuilder builder(layout);
    builder.add_chain(c.payload, c.blocks);
    builder.add_reference(4, 32);
    const auto catalog = read_catalog(builder.build());
    ASSERT_TRUE(catalog) << c.label << ": " << catalog.error().message;
    EXPECT_TRUE(catalog->empty()) << c.label;
  }
}

TEST(CatalogChains, FollowAtMostPageCountPlusOneBlocks) {
  // page_count 4: five blocks are followed; the sixth is never read, so its bytes (which would
  // complete the last label) are not joined.
  CatalogLayout layout;
  // Five blocks of 40 bytes give 200, short of the payload. The sixth block at offset 3000 holds
  // the rest, but with page_count 4 the reader stops after page_count + 1 = 5 blocks.
  layout.page_count = 4;
  CatalogBuilder builder(layout);
  CatalogValueBlock block = sex_numeric("SEXFMT");
  const Bytes payload = encode_value_block(block, layout);
  std::vector<CatalogBlockPlace> blocks;
  for (std::uint16_t i = 0; i < 5; ++i) {
    blocks.push_back(CatalogBlockPlace{4, static_cast<std::uint16_t>(32 + 400 * i), 40, {}, {}, {}});
  }
  const std::size_t in_five = 5 * 40;
  ASSERT_GT(payload.size(), in_five);
  blocks.push_back(CatalogBlockPlace{4, 3000, {}, {}, {}, {}});
  builder.add_chain(payload, blocks);
  builder.add_reference(4, 32);
  const Bytes bytes = builder.build();
  const CatalogBytes input(bytes);
  const auto header = read_catalog_header(input);
  ASSERT_TRUE(header);
  // read_block_chain is called directly so the joined bytes can be compared: exactly the first 200
  // payload bytes.
  const auto joined = read_block_chain(input, *header, CatalogBlockRef{4, 32});
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(*joined, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(in_five)));
}

TEST(CatalogBlocks, CountsAndIndicesFollowTheRules) {
  CatalogLayout layout;
  // V < L: label 1 is named by no entry and takes the entry at the start of the area.
  {
    CatalogValueBlock block = sex_numeric("FEW");
    block.values = {CatalogValueEntry::numeric(7.0, 0)};
    CatalogBuilder builder(layout);
    builder.add_set(block, 4, 32);
    const auto catalog = read_catalog(builder.build());
    ASSERT_TRUE(catalog) << catalog.error().message;
    // With one entry and two labels, label 1 has no entry naming it, so it takes the entry at the
    // start of the area, value 7 again.
    EXPECT_EQ(catalog->find("FEW")->labels,
              (std::vector<ValueLabel>{{integer_key(7), "Male"}, {integer_key(7), "Female"}}));
  }
  // A later entry naming the same index overwrites the earlier; entries past the first L are
  // stepped over without reading their label index.
  {
    CatalogValueBlock block = sex_numeric("MANY");
    // Entries name label 1 twice, then index 999. Value 2 overwrites value 1 for label 1. The
    // third entry lies past the first L = 2, so its index is never read. Label 0, named by no
    // entry, takes the entry at the start, value 1.
    block.values = {CatalogValueEntry::numeric(1.0, 1), CatalogValueEntry::numeric(2.0, 1),
                    CatalogValueEntry::numeric(3.0, 999)};
    CatalogBuilder builder(layout);
    builder.add_set(block, 4, 32);
    const auto catalog = read_catalog(builder.build());
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ(catalog->find("MANY")->labels,
              (std::vector<ValueLabel>{{integer_key(1), "Male"}, {integer_key(2), "Female"}}));
  }
  // No labels: no set.
  {
    CatalogValueBlock block = sex_numeric("NONE");
    // A label_count of 0 gives no set for this block and no error.
    block.label_count = 0;
    CatalogBuilder builder(layout);
    builder.add_set(block, 4, 32);
    const auto catalog = read_catalog(builder.build());
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_TRUE(catalog->empty());
  }
  // A label whose stored length runs past the payload is clipped.
  {
    CatalogValueBlock block = sex_numeric("CLIP");
    // The second label claims 200 bytes; as the last label it is cut at the payload's end and
    // still reads back whole.
    block.labels = {{"Male"}, {"Female", 200, {}}};
    CatalogBuilder builder(layout);
    builder.add_set(block, 4, 32);
    const auto catalog = read_catalog(builder.build());
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ(catalog->find("CLIP")->labels[1].label, "Female");
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged and hostile catalogs: each ends in its message, quickly, with allocations bounded by
// the file.

struct HostileCase {
  const char* label;
  // make builds the bytes lazily, so each case is built inside its own SCOPED_TRACE.
  std::function<Bytes()> make;
  std::string message;
};

// One set at page 4 offset 32, together with its reference.
Bytes catalog_with(const CatalogValueBlock& block, CatalogLayout layout = {}) {
  CatalogBuilder builder(layout);
  builder.add_set(block, 4, 32);
  return builder.build();
}

// Chains the sex_numeric payload over the given places and references the first one, so each case
// varies only the chain's geometry.
Bytes catalog_with_chain(const std::vector<CatalogBlockPlace>& blocks, CatalogLayout layout = {}) {
  CatalogBuilder builder(layout);
  builder.add_chain(encode_value_block(sex_numeric("SEXFMT"), layout), blocks);
  builder.add_reference(blocks.front().page, blocks.front().offset);
  return builder.build();
}

CatalogLayout layout_32bit() {
  CatalogLayout layout;
  layout.is_64bit = false;
  return layout;
}

std::vector<HostileCase> hostile_cases() {
  const std::string short_read = "failed to fill whole buffer";
  const std::string invalid_page = "catalog block pointer references invalid page";
  // build(n) cuts the built catalog to n bytes. Each case names the one message the read must end
  // in.
  return {
      // Header.
      {"163 bytes", [] { return CatalogBuilder().build(163); }, short_read},
      {"ends inside the 120-byte block", [] { return CatalogBuilder().build(300); }, short_read},
      {"magic",
       [] {
         // As the case labels show, the override fields are header length, page size, page count,
         // endian flag, and a switch that damages the magic number.
         return CatalogBuilder({}, CatalogHeaderOverrides{{}, {}, {}, {}, true}).build();
       },
       "unrecognized SAS catalog magic number"},
      {"endian flag 2",
       [] {
         return CatalogBuilder({}, CatalogHeaderOverrides{{}, {}, {}, 2, false}).build();
       },
       "unsupported endian flag in catalog header"},
      // Geometry larger than the file.
      {"page size 2^32 - 1",
       [] {
         // Geometry far beyond the file must end in the short-read message, not in a large
         // allocation or a long loop.
         return CatalogBuilder({}, CatalogHeaderOverrides{{}, 0xFFFF'FFFFu, {}, {}, false}).build();
       },
       short_read},
      {"header length 2^32 - 1",
       [] {
         return CatalogBuilder({}, CatalogHeaderOverrides{0xFFFF'FFFFu, {}, {}, {}, false}).build();
       },
       short_read},
      {"page count 2^62",
       [] {
         return CatalogBuilder({}, CatalogHeaderOverrides{{}, {}, std::uint64_t{1} << 62, {}, false}).build();
       },
       short_read},
      {"page count 2^64 - 1 with pages of 1 byte",
       [] {
         // With 1-byte pages, a page count of 2^64 - 1 would take 2^64 - 1 steps if walked page by
         // page.
         return CatalogBuilder({}, CatalogHeaderOverrides{{}, 1, ~std::uint64_t{0}, {}, false}).build();
       },
       short_read},
      {"page count 10^6 with pages of 1 byte",
       [] {
         return CatalogBuilder({}, CatalogHeaderOverrides{{}, 1, 1'000'000, {}, false}).build();
       },
       short_read},
      {"file cut inside page 3", [] { return CatalogBuilder().build(1024 + 3 * 4096 + 100); }, short_read},
      {"block header beyond the file",
       [] {
         CatalogBuilder builder;
         // A reference at offset 65000 of page 5 points past the end of the built file.
         builder.add_reference(5, 65000);
         return builder.build();
       },
       short_read},
      {"payload length beyond the file",
       [] {
         // The block claims a total payload of 0xFFFF bytes, more than the file holds from offset
         // 4000 onward.
         return catalog_with_chain({CatalogBlockPlace{5, 4000, {}, 0xFFFF, {}, {}}});
       },
       short_read},
      // Chains that come back on themselves or overlap.
      {"block linked to itself",
       [] {
         // The last two fields are the next block's page and offset. A block pointing back at
         // itself, or two blocks in a cycle, must be refused rather than followed forever.
         return catalog_with_chain({CatalogBlockPlace{4, 32, {}, {}, 4, 32}});
       },
       invalid_page},
      {"two blocks in a cycle",
       [] {
         return catalog_with_chain({CatalogBlockPlace{4, 32, 60, {}, {}, {}}, CatalogBlockPlace{5, 32, {}, {}, 4, 32}});
       },
       invalid_page},
      {"next header inside the previous header",
       [] {
         // The next block starts 8 bytes into the current block's own header at offset 32.
         return catalog_with_chain({CatalogBlockPlace{4, 32, 60, {}, 4, 40}});
       },
       invalid_page},
      {"next block inside the previous payload",
       [] {
         // The first block holds 100 payload bytes from offset 32, so a next block at 96 lies
         // inside them.
         return catalog_with_chain(
             {CatalogBlockPlace{4, 32, 100, {}, {}, {}}, CatalogBlockPlace{4, 96, {}, {}, {}, {}}});
       },
       invalid_page},
      // Value blocks.
      {"long name past the payload",
       [] {
         CatalogValueBlock block = sex_numeric("LONG");
         block.long_name = "LONG";
         // In the 32-bit layout, a payload cut to 120 bytes leaves no room for the long name the
         // block announces.
         block.payload_size = 120;
         return catalog_with(block, layout_32bit());
       },
       "catalog long-name block truncated"},
      {"entry area past the payload",
       [] {
         CatalogValueBlock block = sex_numeric("SHORT");
         block.payload_size = 120;  // 64-bit entries start at 138
         return catalog_with(block);
       },
       "catalog value block missing payload"},
      {"value entries in an empty area",
       [] {
         CatalogValueBlock block = sex_numeric("EMPTY");
         // The payload ends exactly where the entry area starts, at 138, yet the block still
         // declares values.
         block.payload_size = 138;
         return catalog_with(block);
       },
       "catalog value entry truncated"},
      {"fewer than 6 bytes at a value entry",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         block.value_count = 3;
         block.labels.clear();
         block.label_count = 2;
         // value_count 3 makes the reader look for a third entry where fewer than 6 bytes remain.
         block.values.push_back(CatalogValueEntry{{}, 0, 0, 4});  // 4 bytes then the end
         return catalog_with(block);
       },
       "catalog value entry truncated"},
      {"value entry longer than the area",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         // The entry's stored length of 5000 runs far past the area, while only 54 bytes are
         // written.
         block.values[1].stored_length = 5000;
         block.values[1].written_size = 54;
         return catalog_with(block);
       },
       "catalog value entry exceeds block"},
      {"no room for the label index",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         block.labels.clear();
         block.label_count = 2;
         // The entry ends exactly at the end of the area, so the label index after it has no
         // bytes.
         block.values[1] = CatalogValueEntry{{}, 1, 2, {}};  // 8 bytes, the last of the area
         return catalog_with(block);
       },
       "catalog value entry missing label index"},
      {"label index equal to the label count",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         // With two labels the valid indices are 0 and 1, so 2 is the first index out of range.
         block.values[1].label_index = 2;
         return catalog_with(block);
       },
       "catalog label index out of range"},
      {"default entry offset without 6 bytes after it",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         block.values.clear();
         block.labels.clear();
         block.label_count = 1;
         // With no entries, label 0 takes the entry at the start of the area, at 138, but only 5
         // bytes follow it where 6 are needed.
         block.payload_size = 138 + 5;
         return catalog_with(block);
       },
       "catalog value entry offset invalid"},
      {"value entry longer than the area (second pass)",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         block.values.clear();
         block.labels.clear();
         block.value_count = 0;
         block.label_count = 1;
         // With value_count 0 the first pass checks nothing, so the oversized entry is caught when
         // label 0 takes the entry at the start of the area.
         block.values.push_back(CatalogValueEntry{{}, 0, 100, 8});
         return catalog_with(block);
       },
       "catalog value entry truncated"},
      {"numeric entry with n below 24",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         // Numeric entries need a stored length of at least 24 bytes; 23 is one short.
         block.values[0].stored_length = 23;
         return catalog_with(block);
       },
       "catalog numeric value entry too short"},
      {"character entry with n below 10",
       [] {
         CatalogValueBlock block;
         block.short_name = "$V";
         block.values = {CatalogValueEntry::text("M", 0)};
         // Character entries need at least 10 bytes; 9 is one short.
         block.values[0].stored_length = 9;
         block.labels = {{"Male"}};
         return catalog_with(block);
       },
       "catalog string value entry too short"},
      {"label entry shorter than 10 bytes",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         // Label entries need 10 bytes, so a 9-byte one is refused outright rather than clipped.
         block.labels = {{"Male"}, {"", {}, 9}};
         return catalog_with(block);
       },
       "catalog label entry truncated"},
      {"label clipped at the end, then another label",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         block.values.push_back(CatalogValueEntry::numeric(3.0, 2));
         // Unlike the CLIP case, "Female" runs past the payload while "Other" is still to come, so
         // the read fails.
         block.labels = {{"Male"}, {"Female", 200, {}}, {"Other"}};
         return catalog_with(block);
       },
       "catalog label entry truncated"},
      // Stored counts far beyond the payload.
      {"label count 2^40",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         // A label count of 2^40 must end at the first label the payload cannot hold, not by
         // reserving room for 2^40 labels; memory_bound checks this.
         block.label_count = std::uint64_t{1} << 40;
         return catalog_with(block);
       },
       "catalog label entry truncated"},
      {"label count 2^64 - 1 and a label index near 2^32",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         // An index near 2^32 is within a count of 2^64 - 1, so it is not out of range; the read
         // still ends at a label the payload cannot hold.
         block.values[1].label_index = 0xFFFF'FFF0u;
         block.label_count = ~std::uint64_t{0};
         return catalog_with(block);
       },
       "catalog label entry truncated"},
      {"value count 2^64 - 1",
       [] {
         // The first pass stops at the end of the area; the one label then has no entry.
         CatalogValueBlock block = sex_numeric("V");
         block.labels.clear();
         block.value_count = ~std::uint64_t{0};
         block.label_count = 1;
         return catalog_with(block);
       },
       "catalog label entry truncated"},
      {"32-bit label count 2^32 - 1",
       [] {
         CatalogValueBlock block = sex_numeric("V");
         block.label_count = 0xFFFF'FFFFu;
         return catalog_with(block, layout_32bit());
       },
       "catalog label entry truncated"},
  };
}

// Each case must fail with its exact message, in under two seconds, with no single allocation
// above eight times the file plus 64 KiB.
TEST(HostileCatalogs, EndInTheirMessageQuicklyWithBoundedMemory) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.label);
    const Bytes bytes = c.make();
    const Measured measured = read_measured(bytes);
    // On an unexpected success, the number of sets read is printed.
    ASSERT_FALSE(measured.result) << "read " << measured.result->size() << " sets";
    EXPECT_EQ(measured.result.error().message, c.message);
    EXPECT_LE(measured.largest_allocation, memory_bound(bytes));
    EXPECT_LT(measured.seconds, 2.0);
  }
}

TEST(HostileCatalogs, DamagedRealCatalogsGiveOnlyTheDefinedMessages) {
  QUARRY_NEED_CORPUS();
  const std::set<std::string> messages = {"failed to fill whole buffer",
                                          "unrecognized SAS catalog magic number",
                                          "unsupported endian flag in catalog header",
                                          "catalog block pointer references invalid page",
                                          "catalog long-name block truncated",
                                          "catalog value block missing payload",
                                          "catalog value entry truncated",
                                          "catalog value entry exceeds block",
                                          "catalog value entry missing label index",
                                          "catalog label index out of range",
                                          "catalog value entry offset invalid",
                                          "catalog numeric value entry too short",
                                          "catalog string value entry too short",
                                          "catalog label entry truncated"};
  // Damage lands where it matters: the header geometry, the index records, the blocks.
  const std::vector<std::pair<std::size_t, std::size_t>> regions = {{0xC0, 0xE0}, {0x33F0, 0x3900}, {0x5020, 0x5360}};
  // A fixed seed makes each round reproducible. Each file gets 3000 rounds; each round changes 1
  // to 4 bytes within one region, a third of them to 0xFF, and one round in eight also truncates
  // the file.
  std::mt19937 random(20240611);
  for (const std::string& path : {kTestFormats, kMissingFormats}) {
    const Bytes original = read_whole_file(path);
    for (int round = 0; round < 3000; ++round) {
      Bytes bytes = original;
      const auto& [from, to] = regions[random() % regions.size()];
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) {
        const std::size_t at = from + random() % (to - from);
        bytes[at] = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random());
      }
      // The new size can be 0, so an empty input is exercised too.
      if (random() % 8 == 0) bytes.resize(random() % bytes.size());
      const Measured measured = read_measured(bytes);
      // A damaged read may still succeed, so only failures are checked for a known message; the
      // memory bound must hold either way.
      if (!measured.result) {
        ASSERT_TRUE(messages.contains(measured.result.error().message))
            << path << " round " << round << ": " << measured.result.error().message;
      }
      ASSERT_LE(measured.largest_allocation, memory_bound(bytes)) << path << " round " << round;
    }
  }
}

// The header claims 2^64 - 1 pages of 0 bytes, and the read must succeed at once with an empty
// catalog rather than visit each page.
TEST(HostileCatalogs, PageCountWithEmptyPagesEndsAtOnce) {
  // With pages of 0 bytes no page can hold a record, whatever page count the header claims.
  const Bytes bytes = CatalogBuilder({}, CatalogHeaderOverrides{{}, 0, ~std::uint64_t{0}, {}, false}).build();
  const Measured measured = read_measured(bytes);
  ASSERT_TRUE(measured.result) << measured.result.error().message;
  EXPECT_TRUE(measured.result->empty());
  EXPECT_LT(measured.seconds, 2.0);
}

TEST(HostileCatalogs, ZeroPageOrOffsetReferenceIsRefused) {
  const Bytes bytes = CatalogBuilder().build();
  const CatalogBytes input(bytes);
  const auto header = read_catalog_header(input);
  ASSERT_TRUE(header);
  // collect_block_refs already drops page 0 and offset 0; read_block_chain must refuse them too
  // when called directly.
  for (const CatalogBlockRef ref : {CatalogBlockRef{0, 32}, CatalogBlockRef{4, 0}}) {
    const auto chain = read_block_chain(input, *header, ref);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().message, "catalog block pointer references invalid page");
  }
}

TEST(HostileCatalogs, LongChainOfSmallPagesStaysWithinTheFile) {
  // Pages of 64 bytes and a chain through every one of them, each block claiming a full
  // 16-bit payload that runs into its neighbours: refused without joining 64 KiB per block.
  CatalogLayout layout;
  layout.page_size = 64;
  layout.page_count = 4000;
  CatalogBuilder builder(layout, CatalogHeaderOverrides{});
  std::vector<CatalogBlockPlace> blocks;
  for (std::uint32_t page = 20; page < 1000; ++page) {
    // 980 blocks each claiming 0xFFFF bytes would join about 64 MB. That is far above memory_bound
    // of a file of about 4000 pages of 64 bytes, roughly 2 MB, so the chain must be refused before
    // joining that much.
    blocks.push_back(CatalogBlockPlace{page, 8, 0, 0xFFFF, {}, {}});
  }
  builder.add_chain(Bytes(200, 0x41), blocks);
  // Page 1 is too small for records, so the chain is read from its reference directly.
  const Bytes base = builder.build();
  const CatalogBytes input(base);
  const auto header = read_catalog_header(input);
  ASSERT_TRUE(header);
  quarry::testing::begin_allocation_watch();
  const auto start = std::chrono::steady_clock::now();
  const auto chain = read_block_chain(input, *header, CatalogBlockRef{20, 8});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t largest = quarry::testing::end_allocation_watch();
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message, "catalog block pointer references invalid page");
  EXPECT_LE(largest, memory_bound(base));
  EXPECT_LT(seconds, 2.0);
}

}  // namespace
}  // namespace quarry::tools
