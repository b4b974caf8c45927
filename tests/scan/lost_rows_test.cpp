// Rows that a damaged page takes with it: a page whose type is not recognised holds no rows,
// so a walk to the end of the pages finds fewer rows than the header declares. Every scan
// that needs those rows, and the page table itself, must say so instead of reporting success;
// a scan whose window ends before the damage still succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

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

// 120 rows of (x = i, name = "r<i>") on three row pages of 40, plain, RLE- or RDC-compressed,
// with the rows in `deleted` deleted.
DatasetSpec three_row_pages(testing::Compression compression, const std::vector<std::size_t>& deleted = {}) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("x"), testing::character_column("name", 8)};
  for (std::size_t i = 0; i < kRows; ++i) spec.rows.push_back({static_cast<double>(i), "r" + std::to_string(i)});
  spec.max_rows_per_page = kPerPage;
  if (compression != testing::Compression::None) {
    spec.compression = compression;
    spec.placement = testing::RowPlacement::Subheaders;
    spec.rows_on_metadata_page = false;
    const CompressionKind kind =
        compression == testing::Compression::Rle ? CompressionKind::Rle : CompressionKind::Rdc;
    spec.compressor = [kind](std::span<const std::uint8_t> row) {
      return std::optional<Bytes>(testing::compress_row(kind, row));
    };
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

// The x of the rows that a window of live rows [start, end) hands on before the count of the
// pages fails it. A file read by positioned reads is counted as it is read, each row handed on
// once the pages before it are counted: the window gives what the whole read gives at those
// numbers (the rows the pages hold, in their order), then fails. From memory the table is
// built, and fails, before any row is handed on.
std::vector<double> handed_on_before_failure(const Bytes& bytes, SourceKind source, std::uint64_t start,
                                             std::uint64_t end) {
  if (source != SourceKind::File) return {};
  OpenedFixture fixture(bytes, SourceKind::File);
  EXPECT_TRUE(fixture.result().has_value());
  if (!fixture.result().has_value()) return {};
  std::vector<double> whole;
  EXPECT_NE(error_text(raw_scan(fixture.dataset(), [](ScanRequest&) {}, nullptr, &whole)), "success");
  const auto at = [&](std::uint64_t k) { return static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, whole.size())); };
  return std::vector<double>(whole.begin() + at(start), whole.begin() + at(std::max(start, end)));
}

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

// Before the damage, the pages of an uncompressed data set show by their regular shape that
// the window's rows have their numbers, and the window succeeds. The pages of a compressed
// data set have no such shape: every row is counted first, and the loss fails the window.
TEST_P(LostRows, WindowsBeforeTheDamage) {
  const auto [source, compression] = GetParam();
  struct Case {
    const char* name;
    void (*configure)(ScanRequest&);
    std::uint64_t start, emitted;
  };
  const Case cases[] = {
      {"first 40", [](ScanRequest& r) { r.row_window = RowWindow::first(40); }, 0, 40},
      {"range 10..30", [](ScanRequest& r) { r.row_window = RowWindow::range(10, 30); }, 10, 20},
      {"limit 25", [](ScanRequest& r) { r.row_limit = 25; }, 0, 25},
  };
  const Bytes bytes = lose_middle_page(three_row_pages(compression));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data set each time, so no case profits from a table another one built.
    OpenedFixture fixture(bytes, source);
    ASSERT_TRUE(fixture.result().has_value());
    std::vector<double> xs;
    auto stats = raw_scan(fixture.dataset(), c.configure, nullptr, &xs);
    if (compression != testing::Compression::None) {
      EXPECT_EQ(error_text(stats), "corruption error: data set declares 120 rows but its pages hold 80");
      EXPECT_EQ(xs, handed_on_before_failure(bytes, source, c.start, c.start + c.emitted));
      continue;
    }
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->rows_emitted, c.emitted);
    ASSERT_FALSE(xs.empty());
    // The rows come from the first row page, untouched by the damage.
    for (std::size_t i = 1; i < xs.size(); ++i) EXPECT_EQ(xs[i], xs[0] + static_cast<double>(i));
    EXPECT_LT(xs.back(), static_cast<double>(kPerPage));
  }
}

// Every way a row page loses rows, on the first or the middle row page: a window or limit
// gets its own rows or fails as the whole read does, never other rows in their place.
TEST_P(LostRows, EveryKindOfLossFailsTheWindowsItMoves) {
  const auto [source, compression] = GetParam();
  const bool compressed = compression != testing::Compression::None;
  struct Damage {
    const char* name;
    void (*apply)(testing::PageSpec&);
    std::uint64_t held;  // rows the damaged file's pages hold
    bool plain, packed;  // applies to uncompressed / compressed data sets
  };
  const Damage damages[] = {
      // 0x0000 and 0x4000 are metadata classes, 0x0400 an amended page, 0x9000 the comp page:
      // none holds packed rows, and only 0x9000 drops the row subheaders of a compressed page.
      {"type 0x0000", [](testing::PageSpec& p) { p.type = 0x0000; }, 80, true, false},
      {"type 0x4000", [](testing::PageSpec& p) { p.type = 0x4000; }, 80, true, false},
      {"type 0x0400", [](testing::PageSpec& p) { p.type = 0x0400; }, 80, true, false},
      {"type 0x9000", [](testing::PageSpec& p) { p.type = 0x9000; }, 80, true, true},
      {"block count 10", [](testing::PageSpec& p) { p.block_count = 10; }, 90, true, true},
      {"subheader count 0", [](testing::PageSpec& p) { p.subheader_count = 0; }, 80, false, true},
  };
  struct Window {
    const char* name;
    void (*configure)(ScanRequest&);
    std::uint64_t start, past;  // its first row, and one past the last row it needs
  };
  const Window windows[] = {
      {"first 3", [](ScanRequest& r) { r.row_window = RowWindow::first(3); }, 0, 3},
      {"limit 3", [](ScanRequest& r) { r.row_limit = 3; }, 0, 3},
      {"range 45..47", [](ScanRequest& r) { r.row_window = RowWindow::range(45, 47); }, 45, 47},
      {"range 85..87", [](ScanRequest& r) { r.row_window = RowWindow::range(85, 87); }, 85, 87},
  };
  for (const Damage& damage : damages) {
    if (!(compressed ? damage.packed : damage.plain)) continue;
    for (const std::size_t which : {std::size_t{0}, std::size_t{1}}) {
      testing::FileSpec file = testing::to_file_spec(three_row_pages(compression));
      const std::vector<std::size_t> pages = testing::row_pages(file);
      ASSERT_EQ(pages.size(), 3u);
      damage.apply(file.pages.at(pages.at(which)));
      const Bytes bytes = testing::build(file);
      for (const Window& window : windows) {
        SCOPED_TRACE(std::string(damage.name) + (which == 0 ? ", first page, " : ", middle page, ") + window.name);
        OpenedFixture fixture(bytes, source);
        ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
        std::vector<double> xs;
        auto stats = raw_scan(fixture.dataset(), window.configure, nullptr, &xs);
        // Only an uncompressed window that ends on the pages before the damage is whole.
        if (!compressed && window.past <= which * kPerPage) {
          ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
          ASSERT_FALSE(xs.empty());
          for (std::size_t i = 0; i < xs.size(); ++i) {
            EXPECT_EQ(xs[i], static_cast<double>(window.past - xs.size() + i));
          }
          continue;
        }
        EXPECT_EQ(error_text(stats),
                  fmt::format("corruption error: data set declares 120 rows but its pages hold {}", damage.held));
        EXPECT_EQ(xs, handed_on_before_failure(bytes, source, window.start, window.past));
      }
    }
  }
}

// The intact files give every window its own rows, from the shape alone or after the count.
TEST_P(LostRows, WindowsOverIntactPagesGetTheirRows) {
  const auto [source, compression] = GetParam();
  const std::vector<std::size_t> none;
  const std::vector<std::size_t> deleted = {5, 44, 100};
  for (const auto* removed : {&none, &deleted}) {
    const Bytes bytes = testing::build(three_row_pages(compression, *removed));
    // The live rows' x values, in order.
    std::vector<double> live;
    for (std::size_t i = 0; i < kRows; ++i) {
      if (std::find(removed->begin(), removed->end(), i) == removed->end()) live.push_back(static_cast<double>(i));
    }
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{0, 1}, {0, 3}, {38, 42}, {45, 47}, {79, 81}, {85, 87},
                                                              {0, 80}, {100, 117}};
    for (const auto& [start, end] : ranges) {
      SCOPED_TRACE(fmt::format("{} deleted, range {}..{}", removed->size(), start, end));
      OpenedFixture fixture(bytes, source);
      ASSERT_TRUE(fixture.result().has_value());
      std::vector<double> xs;
      auto stats = raw_scan(
          fixture.dataset(), [&](ScanRequest& r) { r.row_window = RowWindow::range(start, end); }, nullptr, &xs);
      ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
      EXPECT_EQ(xs, std::vector<double>(live.begin() + static_cast<std::ptrdiff_t>(start),
                                        live.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
}

// Windows one after another over one data set, deep ones first: a part built for a deep
// window keeps no spans of the pages it passes over, and must serve no window that reads
// them, nor stand in for the whole table.
TEST_P(LostRows, SuccessiveWindowsOfOneDataSetGetTheirRows) {
  const auto [source, compression] = GetParam();
  OpenedFixture fixture(testing::build(three_row_pages(compression)), source);
  ASSERT_TRUE(fixture.result().has_value());
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{85, 87}, {90, 92}, {45, 47}, {0, 3},
                                                            {100, 120}, {86, 88}, {0, 120}};
  for (const auto& [start, end] : ranges) {
    SCOPED_TRACE(fmt::format("range {}..{}", start, end));
    std::vector<double> xs;
    auto stats = raw_scan(
        fixture.dataset(), [&](ScanRequest& r) { r.row_window = RowWindow::range(start, end); }, nullptr, &xs);
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    ASSERT_EQ(xs.size(), end - start);
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(xs[i], static_cast<double>(start + i));
  }
  std::vector<double> xs;
  ASSERT_TRUE(raw_scan(fixture.dataset(), [](ScanRequest&) {}, nullptr, &xs).has_value());
  EXPECT_EQ(xs.size(), kRows);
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
    std::uint64_t start, past;
  };
  const Case cases[] = {
      {"first 3, first page lost", 0, 0x0300, [](ScanRequest& r) { r.row_window = RowWindow::first(3); }, 0, 3},
      {"first 3, first page 0x7777", 0, 0x7777, [](ScanRequest& r) { r.row_window = RowWindow::first(3); }, 0, 3},
      {"limit 3, first page lost", 0, 0x0300, [](ScanRequest& r) { r.row_limit = 3; }, 0, 3},
      {"range 50..53, first page lost", 0, 0x7777, [](ScanRequest& r) { r.row_window = RowWindow::range(50, 53); },
       50, 53},
      {"range 45..50, middle page lost", 1, 0x0300, [](ScanRequest& r) { r.row_window = RowWindow::range(45, 50); },
       45, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = lose_row_page(three_row_pages(compression), c.page, c.type);
    OpenedFixture fixture(bytes, source);
    ASSERT_TRUE(fixture.result().has_value());
    std::vector<double> xs;
    EXPECT_EQ(error_text(raw_scan(fixture.dataset(), c.configure, nullptr, &xs)),
              "corruption error: data set declares 120 rows but its pages hold 80");
    // Never the window's own rows: those after the lost page, moved up, if any.
    EXPECT_EQ(xs, handed_on_before_failure(bytes, source, c.start, c.past));
    if (!xs.empty()) {
      EXPECT_GE(xs.front(), static_cast<double>(kPerPage + c.start));
    }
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
                                            ::testing::Values(testing::Compression::None, testing::Compression::Rle,
                                                              testing::Compression::Rdc)),
                         [](const auto& info) {
                           const testing::Compression c = std::get<1>(info.param);
                           return std::string(testing::source_name(std::get<0>(info.param))) +
                                  (c == testing::Compression::None  ? "_plain"
                                   : c == testing::Compression::Rle ? "_rle"
                                                                    : "_rdc");
                         });

// 1000 rows of (x = i, name = "r<i>") on pages as full as SAS fills them: the first rows on
// a mix page or, for the writer's other layout, on data pages only after the metadata page.
DatasetSpec full_pages(testing::RowPlacement placement) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("x"), testing::character_column("name", 8)};
  for (std::size_t i = 0; i < 1000; ++i) spec.rows.push_back({static_cast<double>(i), "r" + std::to_string(i)});
  spec.placement = placement;
  return spec;
}

// A mix page retyped as a metadata page still looks like one, and the data pages after it
// keep their regular shape: only where its rows lie, and the declared count, show the loss.
TEST(LostRowsOfAMixPage, FailTheWindowsAfterIt) {
  testing::FileSpec file = testing::to_file_spec(full_pages(testing::RowPlacement::MixPage));
  const std::vector<std::size_t> pages = testing::row_pages(file);
  ASSERT_GE(pages.size(), 4u);
  testing::PageSpec& mix = file.pages.at(pages.front());
  ASSERT_EQ(mix.type, testing::page_type::mix);
  ASSERT_GT(mix.row_count, 0u);
  // The data pages are full, so that the first of them cannot tell the part short.
  ASSERT_EQ(file.pages.at(pages[1]).row_count, file.pages.at(pages[2]).row_count);
  const std::string expected =
      fmt::format("corruption error: data set declares 1000 rows but its pages hold {}", 1000 - mix.row_count);
  mix.type = 0x0000;
  const Bytes bytes = testing::build(file);
  for (SourceKind source : testing::kAllSources) {
    for (const RowWindow& window : {RowWindow::first(3), RowWindow::range(500, 502)}) {
      const bool first = window.kind == RowWindow::Kind::First;
      SCOPED_TRACE(std::string(testing::source_name(source)) + (first ? " first" : " range"));
      OpenedFixture fixture(bytes, source);
      ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
      std::vector<double> xs;
      EXPECT_EQ(error_text(raw_scan(fixture.dataset(), [&](ScanRequest& r) { r.row_window = window; }, nullptr, &xs)),
                expected);
      EXPECT_EQ(xs, first ? handed_on_before_failure(bytes, source, 0, 3) : handed_on_before_failure(bytes, source, 500, 502));
    }
  }
}

// The rows per mix page in the row size subheader of `file`, lowered by one (32-bit layout).
void lower_rows_per_mix_page(testing::FileSpec& file) {
  for (testing::PageSpec& page : file.pages) {
    for (testing::SubheaderSpec& sub : page.subheaders) {
      if (sub.kind != testing::SubheaderKind::RowSize) continue;
      std::uint32_t value = 0;
      std::memcpy(&value, sub.bytes.data() + 15 * 4, 4);
      ASSERT_GT(value, 0u);
      --value;
      std::memcpy(sub.bytes.data() + 15 * 4, &value, 4);
      return;
    }
  }
  FAIL() << "no row size subheader";
}

// 1000 rows of data pages of four rows, as other writers lay them out: no rows on the last
// metadata page, and 0 rows per mix page in the header.
DatasetSpec four_rows_a_page() {
  DatasetSpec spec = full_pages(testing::RowPlacement::DataPages);
  spec.rows_per_mix_page = 0;
  spec.max_rows_per_page = 4;
  return spec;
}

// Every damage that leaves a file's pages holding another number of rows than the header
// declares, whether the part of the table before a window can show it or not (a page cut
// from the file, a lowered count on the mix page, data pages lowered alike, a data page read
// as a mix page, one retyped or overwritten): every window fails as the whole read does, the
// windows before the damage too, since no look at the pages before a window tells a page cut
// from the middle from a file cut at its end (a file that ends before the pages its header
// counts fails with the whole read's error for that).
TEST(LostRowsOfAFullFile, EveryWindowFailsWhereThePagesHoldAnotherCount) {
  struct Damage {
    const char* name;
    DatasetSpec (*spec)();
    void (*apply)(testing::FileSpec&, const std::vector<std::size_t>& row_pages);
    // Fails with an error of its own, the whole read's: the file ends before the pages its
    // header counts, or the mix page's counts disagree with its room.
    bool own_error = false;
  };
  const auto mix = [] { return full_pages(testing::RowPlacement::MixPage); };
  const auto data = [] { return full_pages(testing::RowPlacement::DataPages); };
  const Damage damages[] = {
      {"a data page cut out, page count kept", mix,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) {
         f.header.stored_page_count = f.pages.size();
         f.pages.erase(f.pages.begin() + static_cast<std::ptrdiff_t>(rows.at(2)));
       },
       true},
      {"a data page cut out, page count lowered", mix,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) {
         f.pages.erase(f.pages.begin() + static_cast<std::ptrdiff_t>(rows.at(2)));
       }},
      {"the first data page cut out", data,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) {
         f.pages.erase(f.pages.begin() + static_cast<std::ptrdiff_t>(rows.at(0)));
       }},
      {"rows per mix page lowered", mix,
       [](testing::FileSpec& f, const std::vector<std::size_t>&) { lower_rows_per_mix_page(f); }, true},
      {"first two data pages lowered alike", mix,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) {
         for (const std::size_t k : {rows.at(1), rows.at(2)}) {
           f.pages.at(k).block_count = static_cast<std::uint16_t>(f.pages.at(k).row_count - 1);
         }
       }},
      {"every data page but the last lowered alike", data,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) {
         for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
           f.pages.at(rows[i]).block_count = static_cast<std::uint16_t>(f.pages.at(rows[i]).row_count - 1);
         }
       }},
      {"the last row page lowered", data,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) { f.pages.at(rows.back()).block_count = 1; }},
      {"the first data page read as a mix page", data,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) {
         f.pages.at(rows.at(0)).type = testing::page_type::mix;
       },
       true},
      {"four a page: first data page retyped 0x0000 with a subheader", four_rows_a_page,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) {
         f.pages.at(rows.at(0)).type = testing::page_type::meta;
         f.pages.at(rows.at(0)).subheader_count = 1;
       }},
      {"four a page: a metadata page copied over the first data page", four_rows_a_page,
       [](testing::FileSpec& f, const std::vector<std::size_t>& rows) {
         f.pages.at(rows.at(0)) = f.pages.at(rows.at(0) - 1);
       }},
  };
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{0, 3}, {10, 11}, {111, 113}, {200, 203}, {500, 502},
                                                             {990, 1000}, {999, 1000}, {5, 1000}};
  for (const Damage& damage : damages) {
    testing::FileSpec file = testing::to_file_spec(damage.spec());
    const std::vector<std::size_t> rows = testing::row_pages(file);
    ASSERT_GE(rows.size(), 4u) << damage.name;
    damage.apply(file, rows);
    const Bytes bytes = testing::build(file);
    for (SourceKind source : testing::kAllSources) {
      std::string whole;
      {
        SCOPED_TRACE(std::string(damage.name) + ", " + testing::source_name(source) + ", whole read");
        OpenedFixture fixture(bytes, source);
        ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
        whole = error_text(raw_scan(fixture.dataset(), [](ScanRequest&) {}));
        EXPECT_NE(whole, "success");
      }
      for (const auto& [start, end] : windows) {
        SCOPED_TRACE(fmt::format("{}, {}, range {}..{}", damage.name, testing::source_name(source), start, end));
        OpenedFixture fixture(bytes, source);
        ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
        std::vector<double> xs;
        const auto stats = raw_scan(
            fixture.dataset(), [&](ScanRequest& r) { r.row_window = RowWindow::range(start, end); }, nullptr, &xs);
        if (damage.own_error) {
          EXPECT_EQ(error_text(stats), whole);
        } else {
          EXPECT_TRUE(
              error_text(stats).starts_with("corruption error: data set declares 1000 rows but its pages hold "))
              << error_text(stats);
        }
        EXPECT_EQ(xs, handed_on_before_failure(bytes, source, start, end));
      }
    }
  }
}

// The same layouts intact: every window gets its own rows, also where the part before it
// is the mix page alone and also over data pages of four rows.
TEST(LostRowsOfAFullFile, IntactLayoutsGiveEveryWindowItsRows) {
  for (const DatasetSpec& spec :
       {full_pages(testing::RowPlacement::MixPage), full_pages(testing::RowPlacement::DataPages), four_rows_a_page()}) {
    const Bytes bytes = testing::build(spec);
    for (SourceKind source : testing::kAllSources) {
      for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {10, 11}, {111, 113},
                                       {500, 502}, {999, 1000}, {5, 1000}}) {
        SCOPED_TRACE(fmt::format("{} rows a page, {}, range {}..{}", spec.max_rows_per_page,
                                 testing::source_name(source), start, end));
        OpenedFixture fixture(bytes, source);
        ASSERT_TRUE(fixture.result().has_value());
        std::vector<double> xs;
        const auto stats = raw_scan(
            fixture.dataset(), [&](ScanRequest& r) { r.row_window = RowWindow::range(start, end); }, nullptr, &xs);
        ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
        ASSERT_EQ(xs.size(), end - start);
        for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(xs[i], static_cast<double>(start + i));
      }
    }
  }
}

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
