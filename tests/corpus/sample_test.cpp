#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "corpus/ascii.h"
#include "corpus/fixture_profile.h"
#include "corpus/row_sample.h"
#include "quarry/scan.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"
#include "support/sources/sources.h"

namespace quarry::tools::corpus {
namespace {

using quarry::testing::Bytes;
using quarry::testing::DatasetSpec;
using quarry::testing::OpenedFixture;
using quarry::testing::SourceKind;

SampleStats stats_of(std::uint64_t rows, std::uint64_t strings, std::uint64_t empty, std::uint64_t ascii,
                     std::uint64_t non_ascii, std::uint64_t total, std::uint64_t max, std::uint64_t numeric,
                     std::uint64_t null_numeric) {
  return SampleStats{rows, strings, empty, ascii, non_ascii, total, max, numeric, null_numeric};
}

std::string render(const SampleStats& s) {
  return "rows " + std::to_string(s.rows_sampled) + " strings " + std::to_string(s.string_cells) + " empty " +
         std::to_string(s.empty_string_cells) + " ascii " + std::to_string(s.ascii_string_cells) + " non-ascii " +
         std::to_string(s.non_ascii_string_cells) + " total " + std::to_string(s.total_trimmed_string_len) +
         " max " + std::to_string(s.max_trimmed_string_len) + " numeric " + std::to_string(s.numeric_like_cells) +
         " null " + std::to_string(s.null_numeric_like_cells);
}

// SAS missing values as stored little-endian: ".", ".A" and "._" (NaNs whose high bytes are
// the complement of the missing value's character).
const Bytes kMissingDot = {0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF};
const Bytes kMissingA = {0, 0, 0, 0, 0, 0xBE, 0xFF, 0xFF};
const Bytes kMissingUnderscore = {0, 0, 0, 0, 0, 0xA0, 0xFF, 0xFF};

TEST(SampleWindows, PlanTable) {
  struct Case {
    std::uint64_t n, rows;
    std::vector<RowWindow> windows;
  };
  const Case cases[] = {
      {256, 1000, {{0, 85}, {457, 542}, {914, 1000}}},
      {256, 257, {{0, 85}, {86, 171}, {171, 257}}},
      {4, 5, {{0, 1}, {2, 3}, {3, 5}}},
      {3, 100, {{0, 3}}},
      {256, 10, {{0, 10}}},
      {256, 256, {{0, 256}}},
      {5, 6, {{0, 1}, {2, 3}, {3, 6}}},
      {0, 100, {}},
      {256, 0, {}},
      // Far beyond any real file: the middle is computed without overflow.
      {6, ~std::uint64_t{0}, {{0, 2}, {(~std::uint64_t{0} - 2) / 2, (~std::uint64_t{0} - 2) / 2 + 2},
                              {~std::uint64_t{0} - 2, ~std::uint64_t{0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " rows " + std::to_string(c.rows));
    const std::vector<RowWindow> windows = plan_sample_windows(c.n, c.rows);
    EXPECT_EQ(windows, c.windows);
    std::uint64_t held = 0;
    for (const RowWindow& w : windows) held += w.end - w.start;
    EXPECT_EQ(held, std::min(c.n, c.rows));
  }
}

TEST(Ascii, WordAndBlockPathsFindAHighByteAnywhere) {
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 130u}) {
    std::vector<std::uint8_t> bytes(size, 'a');
    EXPECT_TRUE(is_all_ascii(bytes)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      bytes[at] = 0x80;
      EXPECT_FALSE(is_all_ascii(bytes)) << size << " at " << at;
      bytes[at] = 0x7F;
      EXPECT_TRUE(is_all_ascii(bytes)) << size << " at " << at;
      bytes[at] = 'a';
    }
  }
}

// The raw observer over hand-made rows: one column per case, so each row shows one rule.
TEST(RawObserver, CellTable) {
  const auto text = [](std::string s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* name;
    LogicalKind kind;
    std::uint32_t width;
    bool big_endian;
    Bytes cell;
    SampleStats expected;
  };
  const Case cases[] = {
      {"text trimmed of a NUL and blank mix", LogicalKind::String, 8, false, text(std::string("ab\0 \0 \0 ", 8)),
       stats_of(1, 1, 0, 1, 0, 2, 2, 0, 0)},
      {"inner blank stays", LogicalKind::String, 6, false, text("a b   "), stats_of(1, 1, 0, 1, 0, 3, 3, 0, 0)},
      {"leading blanks stay", LogicalKind::String, 6, false, text("  ab  "), stats_of(1, 1, 0, 1, 0, 4, 4, 0, 0)},
      {"blanks and NULs only", LogicalKind::String, 4, false, text(std::string(" \0 \0", 4)),
       stats_of(1, 1, 1, 1, 0, 0, 0, 0, 0)},
      {"single-byte e acute is one raw byte", LogicalKind::String, 4, false, text("\xE9   "),
       stats_of(1, 1, 0, 0, 1, 1, 1, 0, 0)},
      {"UTF-8 e acute", LogicalKind::String, 4, false, text("\xC3\xA9  "), stats_of(1, 1, 0, 0, 1, 2, 2, 0, 0)},
      {"bytes cells are trimmed too", LogicalKind::Bytes, 4, false, text(std::string("\x01\x02\0 ", 4)),
       stats_of(1, 1, 0, 1, 0, 2, 2, 0, 0)},
      {"number", LogicalKind::Float, 8, false, quarry::testing::encode_double(quarry::testing::Endian::Little, 1.5),
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 0)},
      {"missing .", LogicalKind::Float, 8, false, kMissingDot, stats_of(1, 0, 0, 0, 0, 0, 0, 1, 1)},
      {"missing .A in a date", LogicalKind::Date, 8, false, kMissingA, stats_of(1, 0, 0, 0, 0, 0, 0, 1, 1)},
      {"missing ._ big-endian", LogicalKind::Integer, 8, true, Bytes(kMissingUnderscore.rbegin(), kMissingUnderscore.rend()),
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 1)},
      {"plain NaN", LogicalKind::Float, 8, false,
       quarry::testing::encode_double(quarry::testing::Endian::Little, std::numeric_limits<double>::quiet_NaN()),
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 1)},
      {"infinity is a number", LogicalKind::Float, 8, false,
       quarry::testing::encode_double(quarry::testing::Endian::Little, std::numeric_limits<double>::infinity()),
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 0)},
      {"minus infinity big-endian", LogicalKind::Time, 8, true,
       quarry::testing::encode_double(quarry::testing::Endian::Big, -std::numeric_limits<double>::infinity()),
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 0)},
      // Short cells hold the most significant bytes: the NaN test sees the exponent.
      {"3-byte missing little-endian", LogicalKind::Float, 3, false, {0xFE, 0xFF, 0xFF},
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 1)},
      {"3-byte missing big-endian", LogicalKind::Float, 3, true, {0xFF, 0xFF, 0xFE},
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 1)},
      {"3-byte 1.0 little-endian", LogicalKind::Float, 3, false, {0x00, 0xF0, 0x3F},
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 0)},
      {"3-byte infinity big-endian", LogicalKind::Float, 3, true, {0x7F, 0xF0, 0x00},
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 0)},
      {"2-byte NaN whose fraction bits lie in the stored bytes", LogicalKind::Float, 2, true, {0x7F, 0xF8},
       stats_of(1, 0, 0, 0, 0, 0, 0, 1, 1)},
      {"zero-width number is missing", LogicalKind::Float, 0, false, {}, stats_of(1, 0, 0, 0, 0, 0, 0, 1, 1)},
      {"zero-width text is empty", LogicalKind::String, 0, false, {}, stats_of(1, 1, 1, 1, 0, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnDescriptor column;
    column.name = "c";
    column.offset = 2;  // after two bytes of another column
    column.width = c.width;
    column.kind = c.kind;
    RawObserverState state = make_raw_observer_state(std::span<const ColumnDescriptor>(&column, 1), c.big_endian);
    Bytes row = {0xAA, 0xAA};
    row.insert(row.end(), c.cell.begin(), c.cell.end());
    sample_row_visitor(state, row);
    EXPECT_EQ(render(state.stats), render(c.expected));
  }
}

TEST(RawObserver, CellsBeyondTheRowAreEmptyAndCountsSaturate) {
  std::vector<ColumnDescriptor> columns(2);
  columns[0].offset = 0;
  columns[0].width = 8;
  columns[0].kind = LogicalKind::Float;
  columns[1].offset = 8;
  columns[1].width = 4;
  columns[1].kind = LogicalKind::String;
  RawObserverState state = make_raw_observer_state(columns, false);
  // A 6-byte row holds neither cell whole: a missing number and an empty text.
  const Bytes short_row = {1, 2, 3, 4, 5, 6};
  sample_row_visitor(state, short_row);
  EXPECT_EQ(render(state.stats), render(stats_of(1, 1, 1, 1, 0, 0, 0, 1, 1)));

  const std::uint64_t max = ~std::uint64_t{0};
  state.stats = stats_of(max, max, max, max, max, max - 1, 3, max, max);
  Bytes row = quarry::testing::encode_double(quarry::testing::Endian::Little, 2.0);
  for (char c : std::string("abc ")) row.push_back(static_cast<std::uint8_t>(c));
  sample_row_visitor(state, row);
  EXPECT_EQ(render(state.stats), render(stats_of(max, max, max, max, max, max, 3, max, max)));
}

// The typed sample and the raw observer over the same stored rows.
struct BothForms {
  SampleStats typed;
  SampleStats raw;
};

BothForms sample_both(const Dataset& dataset, std::uint64_t n) {
  BothForms out;
  const SampleOutcome typed = sample_fixture_rows_detailed(dataset, n);
  EXPECT_FALSE(typed.error.has_value()) << *typed.error;
  out.typed = typed.stats;
  RawObserverState state = make_raw_observer_state(dataset);
  ScanRequest request(dataset);
  auto scanned = visit_raw_rows(request, [&](std::uint64_t, std::span<const std::uint8_t> row) -> VisitResult {
    sample_row_visitor(state, row);
    return VisitFlow::Continue;
  });
  EXPECT_TRUE(scanned.has_value());
  out.raw = state.stats;
  return out;
}

class TypedSample : public ::testing::TestWithParam<SourceKind> {};

TEST_P(TypedSample, CountsBlanksAccentsAndMissingValues) {
  DatasetSpec spec;
  spec.columns = {quarry::testing::character_column("s", 6), quarry::testing::numeric_column("x"),
                  quarry::testing::numeric_column("d", 8, "DATE9")};
  using quarry::testing::RawCell;
  spec.rows = {
      {std::string("abc"), 1.0, 100.0},
      {std::string("      "), RawCell{kMissingDot}, RawCell{kMissingA}},
      {std::string("\xC3\xA9"), std::numeric_limits<double>::infinity(), RawCell{kMissingUnderscore}},
      {RawCell{Bytes{'a', 0, ' ', 0, 0, ' '}}, 0.0, 0.0},
      {std::string(""), 2.0, RawCell{kMissingDot}},
  };
  OpenedFixture fixture(quarry::testing::build(spec), GetParam());
  ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
  const BothForms both = sample_both(fixture.dataset(), 256);
  // 5 rows; texts "abc", "", "é" (2 bytes), "a", "": 2 empty, 4 ASCII, 1 not, 6 bytes, max 3;
  // 10 numeric cells, 4 of them missing (infinity is a number).
  EXPECT_EQ(render(both.typed), render(stats_of(5, 5, 2, 4, 1, 6, 3, 10, 4)));
  EXPECT_EQ(render(both.raw), render(both.typed));
}

TEST_P(TypedSample, SingleByteEncodingIsMeasuredAfterDecoding) {
  DatasetSpec spec;
  spec.header.encoding_code = 62;  // WINDOWS-1252
  spec.columns = {quarry::testing::character_column("s", 4)};
  spec.rows = {{std::string("\xE9")}, {std::string("caf\xE9")}};
  OpenedFixture fixture(quarry::testing::build(spec), GetParam());
  ASSERT_TRUE(fixture.result().has_value());
  const BothForms both = sample_both(fixture.dataset(), 256);
  // The typed sample counts the UTF-8 text ("é" is 2 bytes), the raw observer the stored byte.
  EXPECT_EQ(render(both.typed), render(stats_of(2, 2, 0, 0, 2, 7, 5, 0, 0)));
  EXPECT_EQ(render(both.raw), render(stats_of(2, 2, 0, 0, 2, 5, 4, 0, 0)));
}

INSTANTIATE_TEST_SUITE_P(Sources, TypedSample, ::testing::ValuesIn(quarry::testing::kAllSources),
                         [](const auto& info) { return std::string(quarry::testing::source_name(info.param)); });

// Row i holds i letters "x", so the trimmed-length total tells which rows were sampled.
DatasetSpec ten_rows(bool compressed) {
  DatasetSpec spec;
  spec.columns = {quarry::testing::character_column("s", 12), quarry::testing::numeric_column("n")};
  for (int i = 0; i < 10; ++i) spec.rows.push_back({std::string(static_cast<std::size_t>(i), 'x'), double(i)});
  spec.max_rows_per_page = 2;
  if (compressed) {
    spec.compression = quarry::testing::Compression::Rle;
    spec.placement = quarry::testing::RowPlacement::Subheaders;
    spec.compressor = [](std::span<const std::uint8_t> row) {
      return std::optional<Bytes>(quarry::testing::rle_encode(row));
    };
  }
  return spec;
}

TEST(TypedSampleWindows, HeadMiddleAndTailRowsAreTheOnesCounted) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "rle" : "uncompressed");
    OpenedFixture fixture(quarry::testing::build(ten_rows(compressed)), SourceKind::Mapped);
    ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
    // n = 4 of 10: rows 0, 4, 8 and 9 -> 0 + 4 + 8 + 9 letters; row 0 is empty.
    EXPECT_EQ(render(sample_fixture_rows(fixture.dataset(), 4)), render(stats_of(4, 4, 1, 4, 0, 21, 9, 4, 0)));
    // n = 3 takes the first three rows.
    EXPECT_EQ(render(sample_fixture_rows(fixture.dataset(), 3)), render(stats_of(3, 3, 1, 3, 0, 3, 2, 3, 0)));
    EXPECT_EQ(render(sample_fixture_rows(fixture.dataset(), 0)), render(SampleStats{}));
    EXPECT_EQ(sample_fixture_rows(fixture.dataset(), 1000).rows_sampled, 10u);
  }
}

// A file whose pages hold ten rows while its header declares none, or one: the sample claims
// the file holds those rows and no more, so it fails as any failed sample does, from every
// source; a sample of no rows claims nothing. A file that declares and holds none samples
// nothing, without an error.
TEST(TypedSampleWindows, AFileWhosePagesHoldMoreRowsThanDeclaredFailsTheSample) {
  for (const bool compressed : {false, true}) {
    for (const std::uint64_t declared : {0u, 1u}) {
      DatasetSpec spec = ten_rows(compressed);
      spec.row_count = declared;
      const Bytes bytes = quarry::testing::build(spec);
      for (const SourceKind source : quarry::testing::kAllSources) {
        SCOPED_TRACE(std::string(compressed ? "rle" : "uncompressed") + ", declares " + std::to_string(declared) +
                     ", " + quarry::testing::source_name(source));
        OpenedFixture fixture(bytes, source);
        ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
        const SampleOutcome outcome = sample_fixture_rows_detailed(fixture.dataset(), 256);
        EXPECT_EQ(outcome.error.value_or("no error"),
                  "corruption error: data set declares " + std::to_string(declared) + " rows but its pages hold 10");
        EXPECT_EQ(render(outcome.stats), render(SampleStats{}));
        EXPECT_FALSE(sample_fixture_rows_detailed(fixture.dataset(), 0).error.has_value());
      }
    }
    DatasetSpec none = ten_rows(compressed);
    none.rows.clear();
    OpenedFixture empty(quarry::testing::build(none), SourceKind::Mapped);
    ASSERT_TRUE(empty.result().has_value()) << empty.result().error().to_string();
    const SampleOutcome outcome = sample_fixture_rows_detailed(empty.dataset(), 256);
    EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    EXPECT_EQ(outcome.stats.rows_sampled, 0u);
  }
}

TEST(TypedSampleWindows, WindowsArePlannedOverLiveRows) {
  DatasetSpec spec = ten_rows(false);
  spec.deleted.assign(10, false);
  spec.deleted[1] = spec.deleted[2] = true;  // 8 live rows: 0 and 3 .. 9
  OpenedFixture fixture(quarry::testing::build(spec), SourceKind::Mapped);
  ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
  ASSERT_EQ(fixture.dataset().layout().deleted_row_count, 2u);
  EXPECT_EQ(sampled_row_count(fixture.dataset().layout()), 8u);
  EXPECT_EQ(sample_fixture_rows(fixture.dataset(), 256).rows_sampled, 8u);
  // n = 4 of 8 live rows: live rows 0, 3, 6, 7 are stored rows 0, 5, 8, 9.
  EXPECT_EQ(render(sample_fixture_rows(fixture.dataset(), 4)), render(stats_of(4, 4, 1, 4, 0, 22, 9, 4, 0)));
}

TEST(TypedSampleWindows, BadRowInTheThirdWindowZeroesEveryCount) {
  DatasetSpec spec = ten_rows(true);
  // A copy command that promises more bytes than the stream holds.
  spec.compressed_rows.assign(10, std::nullopt);
  spec.compressed_rows[9] = Bytes{0x00};
  OpenedFixture fixture(quarry::testing::build(spec), SourceKind::Mapped);
  ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
  const SampleOutcome outcome = sample_fixture_rows_detailed(fixture.dataset(), 4);
  EXPECT_EQ(render(outcome.stats), render(SampleStats{}));
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_TRUE(outcome.error->starts_with("compression error: ")) << *outcome.error;
  // The same bad row outside every window is never expanded.
  EXPECT_EQ(sample_fixture_rows(fixture.dataset(), 3).rows_sampled, 3u);
}

// A page that cannot be read after the sampled rows: the sample still fails, in the single
// window case too, because that window's visit walks every page as the last visit does.
TEST(TypedSampleWindows, UnreadableLaterPageZeroesTheSampleInEveryWindowPlan) {
  for (std::uint64_t n : {std::uint64_t{3}, std::uint64_t{4}}) {
    SCOPED_TRACE("n " + std::to_string(n));
    const Bytes bytes = quarry::testing::build(ten_rows(false));
    quarry::testing::TempFile file(bytes);
    // Open buffered so that scans read pages from the file; build the page table, then cut
    // the last page away.
    auto read = ReadFile::open(file.path());
    ASSERT_TRUE(read.has_value());
    auto buffered = open_buffered(file.path(), std::move(*read));
    ASSERT_TRUE(buffered.has_value());
    ASSERT_TRUE(buffered->page_descriptor_table().has_value());
    std::filesystem::resize_file(file.path(), bytes.size() - 100);
    const SampleOutcome outcome = sample_fixture_rows_detailed(*buffered, n);
    EXPECT_EQ(render(outcome.stats), render(SampleStats{}));
    EXPECT_TRUE(outcome.error.has_value());
  }
}

// The same cut made while the file is mapped is told apart from a damaged file: the sample
// says the file shrank, which makes the profile an error of the file (fixture_profile).
TEST(TypedSampleWindows, AFileCutShortUnderItsMapSaysSo) {
  const Bytes bytes = quarry::testing::build(ten_rows(false));
  quarry::testing::TempFile file(bytes);
  auto map = MappedFile::open(file.path());
  ASSERT_TRUE(map.has_value());
  auto mapped = open_in_memory(std::move(*map));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
  ASSERT_TRUE(mapped->page_descriptor_table().has_value());
  std::filesystem::resize_file(file.path(), bytes.size() - 100);
  const SampleOutcome outcome = sample_fixture_rows_detailed(*mapped, 4);
  EXPECT_EQ(render(outcome.stats), render(SampleStats{}));
  EXPECT_TRUE(outcome.file_changed);
  EXPECT_EQ(outcome.error.value_or(""), "io error: the file shrank while it was being read");
}

}  // namespace
}  // namespace quarry::tools::corpus
