// Rows that a damaged page takes with it: a page whose type is not recognised holds no rows,
// so a walk to the end of the pages finds fewer rows than the header declares. Every scan
// that needs those rows, and the page table itself, must say so instead of reporting success;
// a scan whose window ends before the damage still succeeds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "quarry/pages.h"
#include "quarry/scan.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"
#include "support/sources/sources.h"

namespace quarry {
namespace {

using testing::Bytes;
using testing::DatasetSpec;
using testing::OpenedFixture;
using testing::SourceKind;

constexpr std::size_t kPerPage = 40;
constexpr std::size_t kRows = 3 * kPerPage;

// 120 rows of (x = i, name = "r<i>") on three row pages of 40, plain or RLE-compressed, with
// the rows in `deleted` deleted.
DatasetSpec three_row_pages(testing::Compression compression, const std::vector<std::size_t>& deleted = {}) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("x"), testing::character_column("name", 8)};
  for (std::size_t i = 0; i < kRows; ++i) spec.rows.push_back({static_cast<double>(i), "r" + std::to_string(i)});
  spec.max_rows_per_page = kPerPage;
  if (compression != testing::Compression::None) {
    spec.compression = compression;
    spec.placement = testing::RowPlacement::Subheaders;
    spec.rows_on_metadata_page = false;
    spec.compressor = [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(testing::rle_encode(row)); };
  }
  if (!deleted.empty()) {
    spec.deleted.assign(kRows, false);
    for (std::size_t d : deleted) spec.deleted[d] = true;
  }
  return spec;
}

// The file with row page `which` (0, 1 or 2) given a page type no reader knows (0x0300 of
// class "other", or 0x7777 of class "none", which no page SAS writes has).
Bytes lose_row_page(const DatasetSpec& spec, std::size_t which, std::uint16_t type = 0x0300) {
  testing::FileSpec file = testing::to_file_spec(spec);
  const std::vector<std::size_t> pages = testing::row_pages(file);
  EXPECT_EQ(pages.size(), 3u);
  file.pages.at(pages.at(which)).type = type;
  return testing::build(file);
}

Bytes lose_middle_page(const DatasetSpec& spec) { return lose_row_page(spec, 1); }

Result<ScanStats> raw_scan(const Dataset& dataset, auto configure, std::vector<std::uint64_t>* rows = nullptr,
                           std::vector<double>* xs = nullptr) {
  ScanRequest request(dataset);
  request.decode_mode = DecodeMode::Raw;
  configure(request);
  return visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
    if (rows) rows->push_back(row);
    if (xs) {
      double x = 0;
      std::memcpy(&x, bytes.data(), sizeof x);
      xs->push_back(x);
    }
    return VisitFlow::Continue;
  });
}

std::string error_text(const auto& result) { return result ? std::string("success") : result.error().to_string(); }

class LostRows : public ::testing::TestWithParam<std::tuple<SourceKind, testing::Compression>> {};

TEST_P(LostRows, WholeScansAndTheTableNameBothCounts) {
  const auto [source, compression] = GetParam();
  OpenedFixture fixture(lose_middle_page(three_row_pages(compression)), source);
  ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
  const Dataset& ds = fixture.dataset();
  const std::string expected = "corruption error: data set declares 120 rows but its pages hold 80";

  EXPECT_EQ(error_text(ds.page_descriptor_table()), expected);
  std::vector<std::uint64_t> rows;
  EXPECT_EQ(error_text(raw_scan(ds, [](ScanRequest&) {}, &rows)), expected);
  ScanRequest typed(ds);
  EXPECT_EQ(error_text(visit_rows(typed, [](std::uint64_t, std::span<const ValueRef>) -> VisitResult {
              return VisitFlow::Continue;
            })),
            expected);
  EXPECT_EQ(error_text(visit_batches(typed, [](const DecodedBatch&) -> VisitResult { return VisitFlow::Continue; })),
            expected);
  // A window or limit that needs rows past those the pages hold fails the same way.
  EXPECT_EQ(error_text(raw_scan(ds, [](ScanRequest& r) { r.row_window = RowWindow::first(81); })), expected);
  EXPECT_EQ(error_text(raw_scan(ds, [](ScanRequest& r) { r.row_window = RowWindow::range(70, 90); })), expected);
  EXPECT_EQ(error_text(raw_scan(ds, [](ScanRequest& r) { r.row_limit = 100; })), expected);
  // The failure is not cached: asking again gives it again.
  EXPECT_EQ(error_text(ds.page_descriptor_table()), expected);
}

TEST_P(LostRows, WindowsBeforeTheDamageSucceed) {
  const auto [source, compression] = GetParam();
  struct Case {
    const char* name;
    void (*configure)(ScanRequest&);
    std::uint64_t emitted;
  };
  const Case cases[] = {
      {"first 40", [](ScanRequest& r) { r.row_window = RowWindow::first(40); }, 40},
      {"range 10..30", [](ScanRequest& r) { r.row_window = RowWindow::range(10, 30); }, 20},
      {"limit 25", [](ScanRequest& r) { r.row_limit = 25; }, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data set each time, so no case profits from a table another one built.
    OpenedFixture fixture(lose_middle_page(three_row_pages(compression)), source);
    ASSERT_TRUE(fixture.result().has_value());
    std::vector<double> xs;
    auto stats = raw_scan(fixture.dataset(), c.configure, nullptr, &xs);
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->rows_emitted, c.emitted);
    ASSERT_FALSE(xs.empty());
    // The rows come from the first row page, untouched by the damage.
    for (std::size_t i = 1; i < xs.size(); ++i) EXPECT_EQ(xs[i], xs[0] + static_cast<double>(i));
    EXPECT_LT(xs.back(), static_cast<double>(kPerPage));
  }
}

// A window after a lost page would otherwise get the rows after it in place of its own: the
// rows of the lost page take no numbers, so every later row moves up by that many.
TEST_P(LostRows, WindowsAfterTheDamageFail) {
  const auto [source, compression] = GetParam();
  struct Case {
    const char* name;
    std::size_t page;
    std::uint16_t type;
    void (*configure)(ScanRequest&);
  };
  const Case cases[] = {
      {"first 3, first page lost", 0, 0x0300, [](ScanRequest& r) { r.row_window = RowWindow::first(3); }},
      {"first 3, first page 0x7777", 0, 0x7777, [](ScanRequest& r) { r.row_window = RowWindow::first(3); }},
      {"limit 3, first page lost", 0, 0x0300, [](ScanRequest& r) { r.row_limit = 3; }},
      {"range 50..53, first page lost", 0, 0x7777, [](ScanRequest& r) { r.row_window = RowWindow::range(50, 53); }},
      {"range 45..50, middle page lost", 1, 0x0300, [](ScanRequest& r) { r.row_window = RowWindow::range(45, 50); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedFixture fixture(lose_row_page(three_row_pages(compression), c.page, c.type), source);
    ASSERT_TRUE(fixture.result().has_value());
    std::vector<std::uint64_t> rows;
    EXPECT_EQ(error_text(raw_scan(fixture.dataset(), c.configure, &rows)),
              "corruption error: data set declares 120 rows but its pages hold 80");
    EXPECT_TRUE(rows.empty());
  }
}

// The comp page SAS writes among the pages of a compressed data set holds no rows and loses
// none: a window after it keeps to the part of the table it needs.
TEST_P(LostRows, AWindowAfterACompPageStaysShort) {
  const auto [source, compression] = GetParam();
  testing::FileSpec file = testing::to_file_spec(three_row_pages(compression));
  const std::vector<std::size_t> pages = testing::row_pages(file);
  testing::PageSpec comp;
  comp.type = 0x9000;
  file.pages.insert(file.pages.begin() + static_cast<std::ptrdiff_t>(pages.at(0)), comp);
  OpenedFixture fixture(testing::build(file), source);
  ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
  std::vector<double> xs;
  auto stats = raw_scan(fixture.dataset(), [](ScanRequest& r) { r.row_window = RowWindow::first(3); }, nullptr, &xs);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(xs, (std::vector<double>{0, 1, 2}));
  auto part = page_descriptor_table_for_rows(fixture.dataset(), 3);
  ASSERT_TRUE(part.has_value()) << part.error().to_string();
  EXPECT_FALSE(part->complete);
}

TEST_P(LostRows, DeletedRowsAreNotCountedAsLost) {
  const auto [source, compression] = GetParam();
  // Three rows deleted, one on the first page and two on the last: 117 live rows declared.
  const std::vector<std::size_t> deleted = {5, 100, 101};
  {
    SCOPED_TRACE("intact");
    OpenedFixture fixture(testing::build(three_row_pages(compression, deleted)), source);
    ASSERT_TRUE(fixture.result().has_value());
    auto stats = raw_scan(fixture.dataset(), [](ScanRequest&) {});
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->rows_emitted, 117u);
  }
  {
    SCOPED_TRACE("middle page lost");
    OpenedFixture fixture(lose_middle_page(three_row_pages(compression, deleted)), source);
    ASSERT_TRUE(fixture.result().has_value());
    EXPECT_EQ(error_text(raw_scan(fixture.dataset(), [](ScanRequest&) {})),
              "corruption error: data set declares 117 rows but its pages hold 77");
  }
}

INSTANTIATE_TEST_SUITE_P(SourcesAndCompression, LostRows,
                         ::testing::Combine(::testing::ValuesIn(testing::kAllSources),
                                            ::testing::Values(testing::Compression::None, testing::Compression::Rle)),
                         [](const auto& info) {
                           return std::string(testing::source_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == testing::Compression::None ? "_plain" : "_rle");
                         });

// A data set without columns reads no rows, whatever its header declares: nothing is lost.
TEST(LostRowsWithoutColumns, ReadNothingAndSucceed) {
  for (SourceKind source : testing::kAllSources) {
    SCOPED_TRACE(testing::source_name(source));
    DatasetSpec spec;
    spec.row_count = 5;
    OpenedFixture fixture(testing::build(spec), source);
    ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
    EXPECT_TRUE(fixture.dataset().page_descriptor_table().has_value());
    auto stats = raw_scan(fixture.dataset(), [](ScanRequest&) {});
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->rows_emitted, 0u);
  }
}

// A compressed data set whose pages give no row at all keeps its own refusal, from every
// source and whether the table is built first or by the scan's own reads.
TEST(LostRowsCompressedWithoutRows, KeepTheUnsupportedLayoutRefusal) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("x")};
  spec.compression = testing::Compression::Rdc;
  spec.placement = testing::RowPlacement::Subheaders;
  spec.row_count = 5;
  const Bytes file = testing::build(spec);
  for (SourceKind source : testing::kAllSources) {
    SCOPED_TRACE(testing::source_name(source));
    OpenedFixture fixture(file, source);
    ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
    const std::string refusal =
        "unsupported: compressed dataset layout compiled no row producers; this compressed page layout is not "
        "implemented yet";
    EXPECT_EQ(error_text(raw_scan(fixture.dataset(), [](ScanRequest&) {})), refusal);
    // The table itself is found; the refusal is the scan's, before and after it is cached.
    EXPECT_TRUE(fixture.dataset().page_descriptor_table().has_value());
    EXPECT_EQ(error_text(raw_scan(fixture.dataset(), [](ScanRequest&) {})), refusal);
  }
}

}  // namespace
}  // namespace quarry
