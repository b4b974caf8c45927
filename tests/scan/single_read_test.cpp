// A scan of every row of a file source reads the file once: each byte at most once, in reads
// of whole runs of pages, never a page header alone. Small pages (4 KiB) make a per-page or
// second pass show at once. The counters and rows are those of the same scan from memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarry/columnar.h"
#include "quarry/file.h"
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

constexpr std::size_t kPage = 4096;

// The reads made while one is alive: (offset, bytes), in order.
class ReadLog {
 public:
  ReadLog() {
    reads().clear();
    detail::read_observer = [](std::uint64_t offset, std::size_t bytes) { reads().emplace_back(offset, bytes); };
  }
  ~ReadLog() { detail::read_observer = nullptr; }
  ReadLog(const ReadLog&) = delete;
  ReadLog& operator=(const ReadLog&) = delete;
  static std::vector<std::pair<std::uint64_t, std::size_t>>& reads() {
    static std::vector<std::pair<std::uint64_t, std::size_t>> log;
    return log;
  }
};

// No byte twice, every read at least one page, and so few reads that they must be runs.
void expect_one_pass(const std::vector<std::pair<std::uint64_t, std::size_t>>& reads, std::uint64_t file_size) {
  ASSERT_FALSE(reads.empty());
  auto sorted = reads;
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_GE(sorted[i].second, kPage) << "a read of " << sorted[i].second << " bytes at " << sorted[i].first;
    if (i > 0) {
      EXPECT_GE(sorted[i].first, sorted[i - 1].first + sorted[i - 1].second)
          << "bytes at " << sorted[i].first << " read twice";
    }
    total += sorted[i].second;
  }
  EXPECT_LE(total, file_size);
  const std::uint64_t pages = file_size / kPage;
  EXPECT_LE(reads.size(), pages / 8 + 2) << reads.size() << " reads for " << pages << " pages";
}

DatasetSpec small_pages(std::size_t rows) {
  DatasetSpec spec;
  spec.header.is_64bit = true;
  spec.header.page_size = kPage;
  spec.columns = {testing::numeric_column("x"), testing::character_column("s", 40),
                  testing::numeric_column("d", 8, "DATE9.")};
  for (std::size_t i = 0; i < rows; ++i) {
    spec.rows.push_back({static_cast<double>(i), "row " + std::to_string(i % 91), static_cast<double>(i % 3000)});
  }
  return spec;
}

void compress(DatasetSpec& spec, testing::Compression kind) {
  spec.compression = kind;
  spec.placement = testing::RowPlacement::Subheaders;
  spec.compressor = [kind](std::span<const std::uint8_t> row) {
    return std::optional<Bytes>(kind == testing::Compression::Rle ? testing::rle_encode(row) : testing::rdc_encode(row));
  };
}

void delete_every(DatasetSpec& spec, std::size_t n) {
  spec.deleted.assign(spec.rows.size(), false);
  for (std::size_t i = 3; i < spec.rows.size(); i += n) spec.deleted[i] = true;
}

struct Case {
  const char* name;
  DatasetSpec (*make)();
};

const Case kCases[] = {
    {"plain data pages", [] { return small_pages(6000); }},
    {"plain with deleted rows",
     [] {
       DatasetSpec spec = small_pages(6000);
       delete_every(spec, 7);
       return spec;
     }},
    {"mix page then data pages, deleted rows",
     [] {
       DatasetSpec spec = small_pages(6000);
       spec.placement = testing::RowPlacement::MixPage;
       delete_every(spec, 11);
       return spec;
     }},
    {"RLE rows beside metadata, deleted rows",
     [] {
       DatasetSpec spec = small_pages(6000);
       compress(spec, testing::Compression::Rle);
       delete_every(spec, 5);
       return spec;
     }},
    {"RDC rows",
     [] {
       DatasetSpec spec = small_pages(6000);
       compress(spec, testing::Compression::Rdc);
       return spec;
     }},
};

struct Outcome {
  ScanStats stats;
  std::vector<std::uint64_t> rows;
  Bytes bytes;  // every row's bytes, back to back
};

Result<Outcome> scan_all(const Dataset& dataset) {
  ScanRequest request(dataset);
  request.decode_mode = DecodeMode::Raw;
  Outcome out;
  auto stats = visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
    out.rows.push_back(row);
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    return VisitFlow::Continue;
  });
  if (!stats) return fail(std::move(stats).error());
  out.stats = *stats;
  return out;
}

TEST(SingleRead, AWholeScanOfAFileReadsEachByteOnce) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = testing::build(c.make());
    ASSERT_GT(file.size(), 32 * kPage);

    OpenedFixture from_memory(file, SourceKind::Bytes);
    ASSERT_TRUE(from_memory.result().has_value()) << from_memory.result().error().to_string();
    auto expected = scan_all(from_memory.dataset());
    ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
    auto expected_table = from_memory.dataset().page_descriptor_table();
    ASSERT_TRUE(expected_table.has_value());

    OpenedFixture from_file(file, SourceKind::File);
    ASSERT_TRUE(from_file.result().has_value()) << from_file.result().error().to_string();
    {
      ReadLog log;
      auto got = scan_all(from_file.dataset());
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->stats, expected->stats);
      EXPECT_EQ(got->rows, expected->rows);
      EXPECT_TRUE(got->bytes == expected->bytes);
      expect_one_pass(ReadLog::reads(), file.size());
    }
    {
      // The pass kept no table behind it: asking for one builds it in a pass of its own, and
      // it is the table the bytes give.
      ReadLog log;
      auto table = from_file.dataset().page_descriptor_table();
      ASSERT_TRUE(table.has_value()) << table.error().to_string();
      expect_one_pass(ReadLog::reads(), file.size());
      EXPECT_EQ((*table)->descriptors, (*expected_table)->descriptors);
      EXPECT_EQ((*table)->spans, (*expected_table)->spans);
      EXPECT_EQ((*table)->located_rows, (*expected_table)->located_rows);
      EXPECT_EQ((*table)->deleted_rows, (*expected_table)->deleted_rows);
    }
  }
}

// Batch decoding keeps views into a page until the page ends: the one-pass driver must keep
// each page in place that long, and give the batches the counters of the scan from memory.
TEST(SingleRead, BatchScansOfAFileMatchTheScanFromMemory) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = testing::build(c.make());
    const auto batches = [](const Dataset& dataset) -> Result<std::pair<ScanStats, std::uint64_t>> {
      ScanRequest request(dataset);
      request.batch_rows = BatchRows::fixed_rows(100);
      std::uint64_t rows = 0;
      auto stats = visit_batches(request, [&](const DecodedBatch& batch) -> VisitResult {
        rows += batch.row_count;
        return VisitFlow::Continue;
      });
      if (!stats) return fail(std::move(stats).error());
      return std::pair(*stats, rows);
    };
    OpenedFixture from_memory(file, SourceKind::Bytes);
    OpenedFixture from_file(file, SourceKind::File);
    ASSERT_TRUE(from_memory.result().has_value());
    ASSERT_TRUE(from_file.result().has_value());
    auto expected = batches(from_memory.dataset());
    ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
    ReadLog log;
    auto got = batches(from_file.dataset());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->first, expected->first);
    EXPECT_EQ(got->second, expected->second);
    expect_one_pass(ReadLog::reads(), file.size());
  }
}

// The table of a file source asked for on its own reads runs of pages too, and a scan after
// it (over the cached table) reads the pages once more, nothing twice.
TEST(SingleRead, TheTableOfAFileIsBuiltFromRunsOfPages) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = testing::build(c.make());
    OpenedFixture from_memory(file, SourceKind::Bytes);
    ASSERT_TRUE(from_memory.result().has_value());
    auto expected = scan_all(from_memory.dataset());
    ASSERT_TRUE(expected.has_value());

    OpenedFixture from_file(file, SourceKind::File);
    ASSERT_TRUE(from_file.result().has_value());
    {
      ReadLog log;
      ASSERT_TRUE(from_file.dataset().page_descriptor_table().has_value());
      expect_one_pass(ReadLog::reads(), file.size());
    }
    {
      ReadLog log;
      auto got = scan_all(from_file.dataset());
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->stats, expected->stats);
      EXPECT_EQ(got->rows, expected->rows);
      expect_one_pass(ReadLog::reads(), file.size());
    }
  }
}

// A window over a mapped file that runs to the last row: from the first rows its scan reads
// nearly every page of the map anyway, so the table is built from the map too and nothing is
// read a second time through a descriptor; from deep in the file the table is built by
// positioned reads past the map's first part, each byte once, and the scan maps in only the
// window's pages.
TEST(SingleRead, AWindowToTheLastRowOfAMapReadsTheFileOnce) {
  // Larger than the part of a map that a table's build reads from the map itself.
  const Bytes file = testing::build(small_pages(200000));
  ASSERT_GT(file.size(), std::size_t{10} << 20);
  OpenedFixture mapped(file, SourceKind::Mapped);
  ASSERT_TRUE(mapped.result().has_value()) << mapped.result().error().to_string();
  const std::uint64_t n = mapped.dataset().layout().row_count;
  const auto scan_window = [&](std::uint64_t start) {
    // A fresh data set each time, so that no window finds the table of another.
    OpenedFixture fresh(file, SourceKind::Mapped);
    EXPECT_TRUE(fresh.result().has_value());
    ScanRequest request(fresh.dataset());
    request.decode_mode = DecodeMode::Raw;
    request.row_window = RowWindow::range(start, n);
    std::vector<std::uint64_t> rows;
    auto stats = visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t>) -> VisitResult {
      rows.push_back(row);
      return VisitFlow::Continue;
    });
    EXPECT_TRUE(stats.has_value()) << stats.error().to_string();
    return rows;
  };
  {
    SCOPED_TRACE("from the first row");
    ReadLog log;
    const auto rows = scan_window(0);
    EXPECT_EQ(rows.size(), n);
    EXPECT_TRUE(ReadLog::reads().empty()) << ReadLog::reads().size() << " positioned reads beside the map";
  }
  {
    SCOPED_TRACE("the last rows");
    ReadLog log;
    const auto rows = scan_window(n - 10);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front(), n - 10);
    expect_one_pass(ReadLog::reads(), file.size());
  }
}

// Bytes of the file-backed mappings of this process that are resident.
std::uint64_t resident_file_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssFile:")) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// A window anywhere over a mapped file, ending before the last row or at it: the pages before
// it are read once by positioned reads (with the pages after it, where every row is counted),
// and of the map only about the window's own pages become resident, not the pages it passes
// over.
TEST(SingleRead, AWindowAnywhereInAMapReadsThePagesBeforeItOnceAndMapsInOnlyItsOwn) {
  DatasetSpec rle = small_pages(400000);
  compress(rle, testing::Compression::Rle);
  for (const DatasetSpec* spec : {new DatasetSpec(small_pages(400000)), new DatasetSpec(std::move(rle))}) {
    const std::unique_ptr<const DatasetSpec> owned(spec);
    const Bytes file = testing::build(*spec);
    const bool plain = spec->compression == testing::Compression::None;
    ASSERT_GT(file.size(), std::size_t{12} << 20);
    // Written once; each window maps it afresh, so that no window finds the pages or the table
    // of another.
    const testing::TempFile written(file);
    const std::uint64_t n = spec->rows.size();
    for (const std::uint64_t start : {n / 20, n / 4, n / 2, 3 * n / 4, 19 * n / 20, n - 10}) {
      for (const bool to_the_end : {false, true}) {
        const std::uint64_t end = to_the_end ? n : std::min(n, start + 100);
        SCOPED_TRACE(std::string(plain ? "plain" : "RLE") + ", rows " + std::to_string(start) + ".." +
                     std::to_string(end));
        auto map = MappedFile::open(written.path());
        ASSERT_TRUE(map.has_value()) << map.error().to_string();
        auto fresh = open_in_memory(std::move(*map));
        ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
        ScanRequest request(*fresh);
        request.decode_mode = DecodeMode::Raw;
        request.row_window = RowWindow::range(start, end);
        std::vector<std::uint64_t> rows;
        ReadLog log;
        const std::uint64_t resident_before = resident_file_bytes();
        auto stats = visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t>) -> VisitResult {
          rows.push_back(row);
          return VisitFlow::Continue;
        });
        const std::uint64_t resident_after = resident_file_bytes();
        ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
        ASSERT_EQ(rows.size(), end - start);
        EXPECT_EQ(rows.front(), start);
        expect_one_pass(ReadLog::reads(), file.size());
        // The window's share of the file, and room for what the kernel maps in at a fault (up
        // to a 2 MiB folio of the page cache) about the window and the last pages of the file.
        const std::uint64_t window_bytes = file.size() / n * (end - start);
        EXPECT_LE(resident_after - std::min(resident_after, resident_before), window_bytes + (std::uint64_t{4} << 20));
      }
    }
  }
}


// The table wanted on its own, as a profile that samples a few windows wants it before their
// scans: of a mapped file it is built through the map, which reads only the pages' headers of
// a plain file, and the map's pages are released behind the build, so that no more than a
// stretch of them is resident at its end (the scans of the windows then map in their own).
// No page is read by positioned reads: the file has none past its rows.
TEST(SingleRead, TheTableAloneOfAMapKeepsNoneOfItsPagesResident) {
  // Wide rows of text that RLE cannot shorten, so that a file of few rows is large.
  DatasetSpec plain;
  plain.header.is_64bit = true;
  plain.header.page_size = kPage;
  plain.columns = {testing::numeric_column("x"), testing::character_column("s", 500)};
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < 36000; ++i) {
    std::string text(500, ' ');
    for (char& c : text) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>('a' + (state >> 16) % 26);
    }
    plain.rows.push_back({static_cast<double>(i), std::move(text)});
  }
  DatasetSpec rle = plain;
  compress(rle, testing::Compression::Rle);
  for (const DatasetSpec* spec : {&plain, &rle}) {
    SCOPED_TRACE(spec->compression == testing::Compression::None ? "plain" : "RLE");
    const Bytes file = testing::build(*spec);
    ASSERT_GT(file.size(), std::size_t{16} << 20);
    OpenedFixture fixture(file, SourceKind::Mapped);
    ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
    ReadLog log;
    const std::uint64_t resident_before = resident_file_bytes();
    const auto table = fixture.dataset().page_descriptor_table();
    const std::uint64_t resident_after = resident_file_bytes();
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    EXPECT_EQ((*table)->located_rows, spec->rows.size());
    EXPECT_TRUE(ReadLog::reads().empty());
    // The stretch released at a time (4 MiB), and room for what the kernel maps in at a fault
    // (up to a 2 MiB folio of the page cache) about the page the build ended at.
    EXPECT_LE(resident_after - std::min(resident_after, resident_before), std::uint64_t{8} << 20);
    // The released pages read as before: the table is the one built from the same bytes in
    // memory.
    OpenedFixture from_memory(file, SourceKind::Bytes);
    ASSERT_TRUE(from_memory.result().has_value());
    const auto expected = from_memory.dataset().page_descriptor_table();
    ASSERT_TRUE(expected.has_value());
    EXPECT_TRUE((*table)->descriptors == (*expected)->descriptors);
    EXPECT_TRUE((*table)->spans == (*expected)->spans);
  }
}

// A file whose header counts many pages past its rows (zeros, as a file extended to the
// header's size holds): a whole read looks at every one of them for rows past the declared
// count, and reads them as it reads the rest, in large positioned reads, once; a mapped file
// too, whose pages past the rows it never maps in. A cut while it looks is met at the first
// page that lost its bytes, and fails the read at once with the cut.
TEST(SingleRead, TheLookPastTheCountReadsInRunsAndStopsAtACut) {
  constexpr std::size_t kPagesPast = 3000;
  DatasetSpec rle = small_pages(3000);
  compress(rle, testing::Compression::Rle);
  for (const DatasetSpec* spec : {new DatasetSpec(small_pages(3000)), new DatasetSpec(std::move(rle))}) {
    const std::unique_ptr<const DatasetSpec> owned(spec);
    testing::FileSpec layout = testing::to_file_spec(*spec);
    const std::size_t row_end = layout.header.header_size + layout.pages.size() * kPage;  // where the zeros start
    layout.header.stored_page_count = layout.pages.size() + kPagesPast;
    layout.trailing = Bytes(kPagesPast * kPage, 0);
    const Bytes file = testing::build(layout);
    for (const SourceKind source : {SourceKind::Mapped, SourceKind::File}) {
      SCOPED_TRACE(std::string(spec->compression == testing::Compression::None ? "plain, " : "RLE, ") +
                   testing::source_name(source));
      {
        OpenedFixture fixture(file, source);
        ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
        ReadLog log;
        const std::uint64_t resident_before = resident_file_bytes();
        auto scanned = scan_all(fixture.dataset());
        const std::uint64_t resident_after = resident_file_bytes();
        ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
        EXPECT_EQ(scanned->rows.size(), spec->rows.size());
        expect_one_pass(ReadLog::reads(), file.size());
        if (source == SourceKind::Mapped) {
          // The rows' pages come through the map, the pages past them by positioned reads.
          for (const auto& [offset, bytes] : ReadLog::reads()) EXPECT_GE(offset + bytes, row_end);
          EXPECT_LE(resident_after - std::min(resident_after, resident_before), row_end + (std::uint64_t{4} << 20));
        }
      }
      // Cut to a few pages past the rows by the first read that reaches a page past them.
      OpenedFixture fixture(file, source);
      ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
      struct Cut {
        std::string path;
        std::uint64_t from = 0, length = 0;
        bool done = false;
        std::size_t reads_after = 0;
      };
      static Cut cut;
      cut = Cut{fixture.path().string(), row_end + 8 * kPage, row_end + 10 * kPage};
      detail::read_observer = [](std::uint64_t offset, std::size_t bytes) {
        if (cut.done) {
          ++cut.reads_after;
        } else if (offset + bytes > cut.from) {
          cut.done = ::truncate(cut.path.c_str(), static_cast<off_t>(cut.length)) == 0;
        }
      };
      auto scanned = scan_all(fixture.dataset());
      detail::read_observer = nullptr;
      ASSERT_TRUE(cut.done);
      ASSERT_FALSE(scanned.has_value());
      EXPECT_EQ(scanned.error().to_string(), "io error: the file shrank while it was being read");
      // The read that came up short, and the read of its first page alone that tells why.
      EXPECT_LE(cut.reads_after, 2u);
    }
  }
}

}  // namespace
}  // namespace quarry
