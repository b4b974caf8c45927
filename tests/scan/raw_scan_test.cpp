#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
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

// `n` rows of (x = i, name = "r<i>"), 16 bytes a row, at most `per_page` rows on a data page.
DatasetSpec numbered_rows(std::size_t n, std::size_t per_page = 0) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("x"), testing::character_column("name", 8)};
  for (std::size_t i = 0; i < n; ++i) {
    spec.rows.push_back({static_cast<double>(i), "r" + std::to_string(i)});
  }
  spec.max_rows_per_page = per_page;
  return spec;
}

struct Seen {
  std::vector<std::uint64_t> rows;
  std::vector<Bytes> bytes;
};

struct ScanOutcome {
  Result<ScanStats> stats;
  Seen seen;
  std::vector<ScanProgress> progress;
};

ScanOutcome scan(const Dataset& dataset, auto configure, std::optional<std::uint64_t> stop_at = std::nullopt) {
  ScanRequest request(dataset);
  request.decode_mode = DecodeMode::Raw;
  configure(request);
  ScanOutcome out{ScanStats{}, {}, {}};
  auto progress = std::make_shared<const ProgressCallback>([&](const ScanProgress& p) { out.progress.push_back(p); });
  request.progress = progress;
  out.stats = visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
    out.seen.rows.push_back(row);
    out.seen.bytes.emplace_back(bytes.begin(), bytes.end());
    if (stop_at && row == *stop_at) return VisitFlow::Stop;
    return VisitFlow::Continue;
  });
  return out;
}

std::size_t first_row_page(const PageDescriptorTable& table) {
  for (std::size_t i = 0; i < table.descriptors.size(); ++i) {
    if (table.descriptors[i].row_count > 0) return i;
  }
  return table.descriptors.size();
}

class RawScan : public ::testing::TestWithParam<SourceKind> {};

TEST_P(RawScan, WindowsLimitsAndStops) {
  const Bytes file = testing::build(numbered_rows(120, 50));
  OpenedFixture fixture(file, GetParam());
  ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
  const Dataset& ds = fixture.dataset();
  auto table = ds.page_descriptor_table();
  ASSERT_TRUE(table.has_value());
  const std::uint64_t descriptors = (*table)->descriptors.size();
  const std::size_t first_data = first_row_page(**table);
  ASSERT_EQ((*table)->descriptors[first_data].row_count, 50u);

  {
    SCOPED_TRACE("limit 10 within a page of 50");
    auto out = scan(ds, [](ScanRequest& r) { r.row_limit = 10; });
    ASSERT_TRUE(out.stats.has_value());
    EXPECT_EQ(out.seen.rows, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(out.stats->rows_emitted, 10u);
    EXPECT_EQ(out.stats->rows_seen, 50u);
    EXPECT_EQ(out.stats->pages_seen, first_data + 1);
  }
  // A window ends the scan once it is done, and pages wholly before a Range are passed over
  // unread: only the pages a window's rows lie on are visited and counted.
  {
    SCOPED_TRACE("range 5..8 ends with the page of row 7");
    auto out = scan(ds, [](ScanRequest& r) { r.row_window = RowWindow::range(5, 8); });
    ASSERT_TRUE(out.stats.has_value());
    EXPECT_EQ(out.seen.rows, (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_EQ(out.stats->rows_seen, 50u);
    // The metadata pages before row 5 hold no rows of the window either.
    EXPECT_EQ(out.stats->pages_seen, 1u);
    EXPECT_EQ(out.stats->fused_pages, 1u);
    EXPECT_EQ(out.stats->raw_bytes_read, 4096u);
  }
  {
    SCOPED_TRACE("range 60..63 passes over the pages before it");
    auto out = scan(ds, [](ScanRequest& r) { r.row_window = RowWindow::range(60, 63); });
    ASSERT_TRUE(out.stats.has_value());
    EXPECT_EQ(out.seen.rows, (std::vector<std::uint64_t>{60, 61, 62}));
    EXPECT_EQ(out.seen.bytes[0], testing::encode_row(numbered_rows(120, 50), 60));
    EXPECT_EQ(out.stats->rows_seen, 50u);
    EXPECT_EQ(out.stats->rows_emitted, 3u);
    EXPECT_EQ(out.stats->pages_seen, 1u);
    EXPECT_EQ(out.stats->fused_pages, 1u);
    EXPECT_EQ(out.stats->raw_bytes_read, 4096u);
  }
  {
    SCOPED_TRACE("range 49..51 spans two pages; range 100.. reaches the last");
    auto out = scan(ds, [](ScanRequest& r) { r.row_window = RowWindow::range(49, 51); });
    ASSERT_TRUE(out.stats.has_value());
    EXPECT_EQ(out.seen.rows, (std::vector<std::uint64_t>{49, 50}));
    EXPECT_EQ(out.stats->pages_seen, 2u);
    EXPECT_EQ(out.stats->rows_seen, 100u);
    auto tail = scan(ds, [](ScanRequest& r) { r.row_window = RowWindow::range(100, 500); });
    ASSERT_TRUE(tail.stats.has_value());
    ASSERT_EQ(tail.seen.rows.size(), 20u);
    EXPECT_EQ(tail.seen.rows.front(), 100u);
    EXPECT_EQ(tail.stats->pages_seen, 1u);
    EXPECT_EQ(tail.stats->rows_seen, 20u);
  }
  {
    SCOPED_TRACE("a window with a limit ends where the limit does");
    auto out = scan(ds, [](ScanRequest& r) {
      r.row_window = RowWindow::range(10, 100);
      r.row_limit = 45;
    });
    ASSERT_TRUE(out.stats.has_value());
    ASSERT_EQ(out.seen.rows.size(), 45u);
    EXPECT_EQ(out.seen.rows.back(), 54u);
    EXPECT_EQ(out.stats->pages_seen, 2u);
    EXPECT_EQ(out.stats->rows_seen, 100u);
  }
  {
    SCOPED_TRACE("first 0 and an empty range visit nothing");
    for (const RowWindow window : {RowWindow::first(0), RowWindow::range(70, 70), RowWindow::range(70, 20)}) {
      auto out = scan(ds, [&](ScanRequest& r) { r.row_window = window; });
      ASSERT_TRUE(out.stats.has_value());
      EXPECT_TRUE(out.seen.rows.empty());
      EXPECT_EQ(out.stats->pages_seen, 0u);
      EXPECT_EQ(out.stats->rows_seen, 0u);
      EXPECT_EQ(out.stats->raw_bytes_read, 0u);
    }
  }
  {
    SCOPED_TRACE("a visitor stop at row 3");
    auto out = scan(ds, [](ScanRequest&) {}, 3);
    ASSERT_TRUE(out.stats.has_value());
    EXPECT_EQ(out.stats->rows_emitted, 4u);
    // No progress report for the page of the stopping row.
    ASSERT_FALSE(out.progress.empty());
    EXPECT_EQ(out.progress.back().pages_seen, first_data);
  }
  {
    SCOPED_TRACE("progress after every page");
    auto out = scan(ds, [](ScanRequest&) {});
    ASSERT_TRUE(out.stats.has_value());
    ASSERT_EQ(out.progress.size(), descriptors);
    for (std::size_t i = 0; i < out.progress.size(); ++i) {
      EXPECT_EQ(out.progress[i].pages_seen, i + 1);
      EXPECT_EQ(out.progress[i].pages_total, descriptors);
      EXPECT_EQ(out.progress[i].raw_bytes_total, descriptors * 4096);
    }
    ASSERT_EQ(out.seen.rows.size(), 120u);
    // Every row's bytes are the row as written.
    for (std::size_t i = 0; i < 120; ++i) {
      EXPECT_EQ(out.seen.bytes[i], testing::encode_row(numbered_rows(120, 50), i)) << i;
    }
  }
}

// A window needs the page table only as far as its rows: damage past them (here the file
// ends inside its last page) cannot fail it, while a whole-file scan and the whole table
// still report it. The part built for the window is not taken for the whole table.
TEST_P(RawScan, WindowsNeverReadPastTheirRows) {
  Bytes file = testing::build(numbered_rows(120, 50));
  file.resize(file.size() - 100);
  const bool from_file = GetParam() == SourceKind::File;
  const std::string damage = from_file ? "corruption error: failed to fill whole buffer"
                                       : "corruption error: page extends beyond backing buffer";
  {
    OpenedFixture fixture(file, GetParam());
    ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
    auto out = scan(fixture.dataset(), [](ScanRequest& r) { r.row_window = RowWindow::first(10); });
    ASSERT_TRUE(out.stats.has_value()) << out.stats.error().to_string();
    EXPECT_EQ(out.seen.rows.size(), 10u);
    EXPECT_EQ(out.stats->rows_seen, 50u);
    auto ranged = scan(fixture.dataset(), [](ScanRequest& r) { r.row_window = RowWindow::range(55, 95); });
    ASSERT_TRUE(ranged.stats.has_value()) << ranged.stats.error().to_string();
    EXPECT_EQ(ranged.seen.rows.size(), 40u);
    EXPECT_EQ(ranged.stats->pages_seen, 1u);
    auto limited = scan(fixture.dataset(), [](ScanRequest& r) { r.row_limit = 99; });
    ASSERT_TRUE(limited.stats.has_value()) << limited.stats.error().to_string();
    EXPECT_EQ(limited.seen.rows.size(), 99u);
    // A window that must stand for the whole file walks every page, and meets the damage.
    auto walked = scan(fixture.dataset(), [](ScanRequest& r) {
      r.row_window = RowWindow::range(5, 8);
      r.walk_every_page = true;
    });
    ASSERT_FALSE(walked.stats.has_value());
    EXPECT_EQ(walked.stats.error().to_string(), damage);
    // Rows on the damaged page, the whole table and a whole-file scan still fail.
    auto into = scan(fixture.dataset(), [](ScanRequest& r) { r.row_window = RowWindow::range(95, 105); });
    ASSERT_FALSE(into.stats.has_value());
    EXPECT_EQ(into.stats.error().to_string(), damage);
    auto table = fixture.dataset().page_descriptor_table();
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().to_string(), damage);
    auto whole = scan(fixture.dataset(), [](ScanRequest&) {});
    ASSERT_FALSE(whole.stats.has_value());
    EXPECT_EQ(whole.stats.error().to_string(), damage);
    // From memory the table fails before any row; a file read whole in one pass fails at the
    // page it hits, after the rows of the two whole pages before it.
    EXPECT_EQ(whole.seen.rows.size(), from_file ? 100u : 0u);
  }
}

// The leading part a window builds is the start of the whole table, and is reused.
TEST_P(RawScan, TablePartsAreTheWholeTablesStart) {
  const Bytes file = testing::build(numbered_rows(120, 50));
  OpenedFixture fixture(file, GetParam());
  ASSERT_TRUE(fixture.result().has_value());
  const Dataset& ds = fixture.dataset();
  auto part = page_descriptor_table_for_rows(ds, 60);
  ASSERT_TRUE(part.has_value());
  EXPECT_FALSE(part->complete);
  auto again = page_descriptor_table_for_rows(ds, 20);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->table, part->table);
  auto whole = ds.page_descriptor_table();
  ASSERT_TRUE(whole.has_value());
  const auto& w = (*whole)->descriptors;
  const auto& p = part->table->descriptors;
  ASSERT_LT(p.size(), w.size());
  EXPECT_TRUE(std::equal(p.begin(), p.end(), w.begin()));
  EXPECT_EQ(part->table->located_rows, 100u);
  // Once the whole table is built, every part is the whole table; so is a part of all rows.
  auto after = page_descriptor_table_for_rows(ds, 10);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->complete);
  EXPECT_EQ(after->table, *whole);
  OpenedFixture fresh(file, GetParam());
  auto all = page_descriptor_table_for_rows(fresh.dataset(), 120);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->complete);
  EXPECT_EQ(all->table->descriptors, w);
}

TEST_P(RawScan, CompressedRowsAreExpandedAndCounted) {
  for (auto kind : {CompressionKind::Rle, CompressionKind::Rdc}) {
    SCOPED_TRACE(kind == CompressionKind::Rle ? "rle" : "rdc");
    DatasetSpec spec;
    spec.columns = {testing::character_column("text", 192), testing::numeric_column("x")};
    for (int i = 0; i < 100; ++i) spec.rows.push_back({std::string(static_cast<std::size_t>(i % 7), 'a'), 1.0 * i});
    spec.placement = testing::RowPlacement::Subheaders;
    spec.compression = kind == CompressionKind::Rle ? testing::Compression::Rle : testing::Compression::Rdc;
    spec.compressor = [kind](std::span<const std::uint8_t> row) {
      return std::optional<Bytes>(testing::compress_row(kind, row));
    };
    OpenedFixture fixture(testing::build(spec), GetParam());
    ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
    auto out = scan(fixture.dataset(), [](ScanRequest&) {});
    ASSERT_TRUE(out.stats.has_value()) << out.stats.error().to_string();
    EXPECT_EQ(out.stats->rows_emitted, 100u);
    EXPECT_EQ(out.stats->row_bytes_materialized, 20000u);
    auto table = fixture.dataset().page_descriptor_table();
    std::uint64_t compressed_pages = 0;
    for (const auto& d : (*table)->descriptors) compressed_pages += d.storage == RowStorage::Compressed;
    EXPECT_EQ(out.stats->compressed_pages, compressed_pages);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(out.seen.bytes[i], testing::encode_row(spec, i)) << i;
  }
}

TEST_P(RawScan, DeletedRowsAreSkippedAndTakeNoRowNumber) {
  DatasetSpec spec = numbered_rows(60, 25);
  spec.deleted.assign(60, false);
  for (std::size_t i : {0u, 7u, 8u, 24u, 25u, 59u}) spec.deleted[i] = true;
  OpenedFixture fixture(testing::build(spec), GetParam());
  ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();

  auto out = scan(fixture.dataset(), [](ScanRequest&) {});
  ASSERT_TRUE(out.stats.has_value()) << out.stats.error().to_string();
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < 60; ++i) {
    if (!spec.deleted[i]) live.push_back(i);
  }
  ASSERT_EQ(out.seen.rows.size(), live.size());
  for (std::size_t k = 0; k < live.size(); ++k) {
    EXPECT_EQ(out.seen.rows[k], k);
    EXPECT_EQ(out.seen.bytes[k], testing::encode_row(spec, live[k])) << k;
  }
  EXPECT_EQ(out.stats->rows_seen, 60u);
  EXPECT_EQ(out.stats->rows_emitted, live.size());

  // The window counts live rows: rows 0 and 1 are the first two rows a SAS user sees.
  auto windowed = scan(fixture.dataset(), [](ScanRequest& r) { r.row_window = RowWindow::range(0, 2); });
  ASSERT_TRUE(windowed.stats.has_value());
  ASSERT_EQ(windowed.seen.bytes.size(), 2u);
  EXPECT_EQ(windowed.seen.bytes[0], testing::encode_row(spec, 1));
  EXPECT_EQ(windowed.seen.bytes[1], testing::encode_row(spec, 2));
}

TEST_P(RawScan, RowLengthZeroVisitsNothing) {
  DatasetSpec spec = numbered_rows(0);
  spec.row_length = 0;
  spec.row_count = 5;
  OpenedFixture fixture(testing::build(spec), GetParam());
  ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
  auto out = scan(fixture.dataset(), [](ScanRequest&) {});
  ASSERT_TRUE(out.stats.has_value()) << out.stats.error().to_string();
  EXPECT_EQ(*out.stats, ScanStats{});
  EXPECT_TRUE(out.seen.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, RawScan, ::testing::ValuesIn(testing::kAllSources),
                         [](const auto& info) { return std::string(testing::source_name(info.param)); });

TEST(RawScanFile, PageMissingAtScanTimeIsAnIoError) {
  const Bytes file = testing::build(numbered_rows(600));
  testing::TempFile temp(file);
  auto reader = ReadFile::open(temp.path());
  ASSERT_TRUE(reader.has_value());
  auto ds = open_buffered(temp.path(), std::move(*reader));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  ASSERT_TRUE(ds->page_descriptor_table().has_value());
  // The file shrinks after its page table was built: the page it lost is told as the cut, as
  // over a map, not as a buffer that could not be filled.
  std::filesystem::resize_file(temp.path(), file.size() - 100);
  auto out = scan(*ds, [](ScanRequest&) {});
  ASSERT_FALSE(out.stats.has_value());
  EXPECT_EQ(out.stats.error().kind(), ErrorKind::Io);
  EXPECT_EQ(out.stats.error().to_string(), "io error: the file shrank while it was being read");
}

}  // namespace
}  // namespace quarry
