#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarry/pages.h"
#include "quarry/scan.h"
#include "support/corpus/corpus_files.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;

const fs::path& kData = testing::kCorpusRoot;

// Files damaged on purpose (the corpus README lists them); they must fail, not scan.
const std::set<std::string>& kDamaged = testing::kDamagedSas7bdatFiles;

std::vector<std::string> corpus_files() { return testing::manifest_data_files(testing::DataFiles::Intact); }

Result<Dataset> open_as(const fs::path& path, bool mapped) {
  if (mapped) {
    auto map = MappedFile::open(path);
    if (!map) return fail(std::move(map).error());
    return open_in_memory(*map);
  }
  auto file = ReadFile::open(path);
  if (!file) return fail(std::move(file).error());
  return open_buffered(path, std::move(*file));
}

TEST(RealFiles, EveryFileScansToItsLiveRowCount) {
  QUARRY_NEED_CORPUS();
  const auto files = corpus_files();
  ASSERT_GT(files.size(), 130u);
  for (const auto& rel : files) {
    for (bool mapped : {true, false}) {
      SCOPED_TRACE(rel + (mapped ? " (mapped)" : " (file)"));
      auto ds = open_as(kData / rel, mapped);
      ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
      ScanRequest request(*ds);
      request.decode_mode = DecodeMode::Raw;
      std::uint64_t rows = 0;
      std::uint64_t expected_row = 0;
      const std::uint32_t row_length = ds->layout().row_length;
      auto stats = visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
        EXPECT_EQ(row, expected_row++);
        EXPECT_EQ(bytes.size(), row_length);
        ++rows;
        return VisitFlow::Continue;
      });
      ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
      const auto& layout = ds->layout();
      EXPECT_EQ(rows, layout.row_count - layout.deleted_row_count);
      EXPECT_EQ(stats->rows_emitted, rows);
      EXPECT_EQ(stats->rows_seen, layout.row_count);
    }
  }
}

// The live rows of a whole read, or the error it ends with.
struct WholeRead {
  std::vector<std::vector<std::uint8_t>> rows;
  std::string error;
};

WholeRead read_rows(const Dataset& ds, const auto& configure) {
  ScanRequest request(ds);
  request.decode_mode = DecodeMode::Raw;
  configure(request);
  WholeRead out;
  auto stats = visit_raw_rows(request, [&](std::uint64_t, std::span<const std::uint8_t> bytes) -> VisitResult {
    out.rows.emplace_back(bytes.begin(), bytes.end());
    return VisitFlow::Continue;
  });
  if (!stats) out.error = stats.error().to_string();
  return out;
}

Result<Dataset> open_from_memory(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                            std::istreambuf_iterator<char>());
  return open_in_memory(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(bytes)));
}

// Every window over every intact file, from every source, is the slice of the whole read
// with its numbers: whether a window's part of the table is trusted by its shape or only
// after every row is counted, no healthy file is refused and no row moves.
TEST(RealFiles, EveryWindowIsASliceOfTheWholeRead) {
  QUARRY_NEED_CORPUS();
  for (const auto& rel : corpus_files()) {
    // The whole read of one source is the reference for the windows of all three: that the
    // sources agree on whole reads is the reference-file suites' to show.
    auto whole_ds = open_as(kData / rel, true);
    ASSERT_TRUE(whole_ds.has_value()) << rel << ": " << whole_ds.error().to_string();
    const WholeRead whole = read_rows(*whole_ds, [](ScanRequest&) {});
    ASSERT_EQ(whole.error, "") << rel;
    const std::uint64_t n = whole.rows.size();
    for (const char* source : {"mapped", "file", "bytes"}) {
      SCOPED_TRACE(rel + " (" + source + ")");
      const auto open = [&]() -> Result<Dataset> {
        if (std::string_view(source) == "bytes") return open_from_memory(kData / rel);
        return open_as(kData / rel, std::string_view(source) == "mapped");
      };
      struct Window {
        std::string name;
        std::function<void(ScanRequest&)> configure;
        std::uint64_t start, end;
      };
      std::vector<Window> windows = {
          {"first 1", [](ScanRequest& r) { r.row_window = RowWindow::first(1); }, 0, 1},
          {"first 3", [](ScanRequest& r) { r.row_window = RowWindow::first(3); }, 0, 3},
          {"limit 2", [](ScanRequest& r) { r.row_limit = 2; }, 0, 2},
      };
      for (const std::uint64_t at : {n / 3, n / 2, n > 3 ? n - 3 : 0}) {
        windows.push_back({"range at " + std::to_string(at),
                           [at](ScanRequest& r) { r.row_window = RowWindow::range(at, at + 2); }, at, at + 2});
      }
      windows.push_back({"last row", [n](ScanRequest& r) { r.row_window = RowWindow::range(n - 1, n); }, n - 1, n});
      windows.push_back({"half, limit 1", [n](ScanRequest& r) {
                           r.row_window = RowWindow::range(n / 2, n);
                           r.row_limit = 1;
                         },
                         n / 2, n / 2 + 1});
      for (const Window& w : windows) {
        SCOPED_TRACE(w.name);
        // A fresh data set, so that no window profits from a table an earlier one built.
        auto ds = open();
        ASSERT_TRUE(ds.has_value());
        const WholeRead got = read_rows(*ds, w.configure);
        ASSERT_EQ(got.error, "");
        const std::uint64_t end = std::min(w.end, n);
        const std::uint64_t start = std::min(w.start, end);
        ASSERT_EQ(got.rows.size(), end - start);
        for (std::uint64_t i = start; i < end; ++i) EXPECT_EQ(got.rows[i - start], whole.rows[i]) << "row " << i;
      }
    }
  }
}

// Real files whose pages came to hold another number of rows than their header declares:
// a data page or the mix page lost its type (one bit), a page was cut out of the file (with
// the header's page count lowered to match, or not), the header's rows per mix page or the
// block counts of the first two data pages were lowered by one, or an RLE page gained a
// pointer slot that reads as one more row. Every window fails as the whole read does, the
// windows before the damage too. From memory, where the count comes first, a window returns
// no row; read by positioned reads, where the pages are counted as they are read, it returns
// what the whole read returns at its rows' numbers before it fails, no other rows. A raised or
// lowered rows per mix page shows on the mix page itself, whose counts then disagree with it.
TEST(RealFiles, EveryWindowOfAFileThatLostOrGainedRowsFails) {
  QUARRY_NEED_CORPUS();
  const std::string loop = "parso/src/test/resources/dates/sas7bdat/date_format_time_loop.sas7bdat";
  const std::string errors = "parso/src/test/resources/sas7bdat/fileserrors.sas7bdat";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<std::streamoff, char>> patches;
    std::pair<std::streamoff, std::streamoff> cut;  // bytes [first, second) taken out; {0, 0}: none
    std::string held;  // rows the pages hold, as the error says; "whole": the whole read's error;
                       // anything else than a number: the error itself
    // The error of a whole read from the file, which visits each page's rows as it reads the
    // page, where a row before the count's end cannot be read at all; empty: the count's.
    std::string streamed = {};
  };
  // 32 KiB pages after a 32 KiB header: page k starts at 32768 (k + 1); its type is 32 bytes on,
  // its block count 34. The mix page (page 0) holds 76 rows, each data page 97.
  const Case cases[] = {
      {"a data page lost its type", loop, {{65569, '\0'}}, {0, 0}, "4349"},
      {"the mix page lost its type", loop, {{32801, '\0'}}, {0, 0}, "4370"},
      // The header still counts the page: the file ends a page early, as a cut file does.
      {"a page cut out", loop, {}, {98304, 131072}, "whole"},
      {"a page cut out, page count lowered", loop, {{208, '\x2e'}}, {98304, 131072}, "4349"},
      {"rows per mix page lowered", loop, {{64848, 75}}, {0, 0},
       "corruption error: mix page 0 has block count 126 and subheader count 50, which disagree with its 75 rows"},
      {"two data pages lowered alike", loop, {{65570, '\x60'}, {98338, '\x60'}}, {0, 0}, "4444"},
      {"an RLE pointer slot too many", errors, {{1044, '\x4a'}}, {0, 0}, "",
       "compression error: RLE insert exceeds output length"},
      // The pages hold a row more than declared: the header's row count (8 bytes at 64776) is
      // lowered, or the last row page (46, of 5 rows) counts 6. A mix page given room for a
      // row more than its counts hold disagrees with them.
      {"rows per mix page raised", loop, {{64848, 77}}, {0, 0},
       "corruption error: mix page 0 has block count 126 and subheader count 50, which disagree with its 77 rows"},
      {"the header declares a row fewer", loop, {{64776, '\x5d'}}, {0, 0}, "4446"},
      {"the last row page's block count raised", loop, {{32768 * 47 + 34, 6}}, {0, 0}, "4447"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path copy = dir.path() / "damaged.sas7bdat";
    {
      std::ifstream in(kData / c.file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const auto& [at, value] : c.patches) bytes.at(static_cast<std::size_t>(at)) = value;
      if (c.cut.second != 0) {
        bytes.erase(static_cast<std::size_t>(c.cut.first), static_cast<std::size_t>(c.cut.second - c.cut.first));
      }
      std::ofstream(copy, std::ios::binary) << bytes;
    }
    for (const char* source : {"mapped", "file"}) {
      auto whole_ds = open_as(copy, std::string_view(source) == "mapped");
      ASSERT_TRUE(whole_ds.has_value()) << c.name << ": " << whole_ds.error().to_string();
      const std::uint64_t declared = whole_ds->layout().row_count;
      const WholeRead whole_read = read_rows(*whole_ds, [](ScanRequest&) {});
      const std::string& whole = whole_read.error;
      EXPECT_NE(whole, "") << c.name;
      const bool counted = !c.held.empty() && std::all_of(c.held.begin(), c.held.end(), [](char d) {
        return d >= '0' && d <= '9';
      });
      const std::string lost =
          c.held == "whole" ? whole
          : counted || c.held.empty()
              ? fmt::format("corruption error: data set declares {} rows but its pages hold {}", declared,
                            c.held.empty() ? std::to_string(declared + 1) : c.held)
              : c.held;
      // One count for every read: the whole read fails with the windows' words.
      const bool streamed = std::string_view(source) == "file" && !c.streamed.empty();
      EXPECT_EQ(whole, streamed ? c.streamed : lost) << c.name << ", " << source;
      for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {63, 65}, {200, 203},
                                       {297, 299}, {declared - 1, declared}}) {
        SCOPED_TRACE(fmt::format("{}, {}, range {}..{}", c.name, source, start, end));
        auto ds = open_as(copy, std::string_view(source) == "mapped");
        ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
        const WholeRead got = read_rows(*ds, [&](ScanRequest& r) { r.row_window = RowWindow::range(start, end); });
        if (std::string_view(source) == "mapped") {
          EXPECT_EQ(got.error, lost);
          EXPECT_TRUE(got.rows.empty());
          continue;
        }
        // The whole read by positioned reads stops at a row it cannot read (it hands on the
        // rows before it); a window that needs that row fails with it too.
        const std::size_t readable = whole_read.rows.size();
        EXPECT_EQ(got.error, streamed && start <= readable && readable < end ? c.streamed : lost);
        if (!streamed || end <= readable) {
          const auto at = [&](std::uint64_t k) { return static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, readable)); };
          EXPECT_TRUE(std::equal(got.rows.begin(), got.rows.end(), whole_read.rows.begin() + at(start),
                                 whole_read.rows.begin() + at(end)));
          EXPECT_EQ(got.rows.size(), static_cast<std::size_t>(at(end) - at(start)));
        }
      }
    }
  }
}

// The same file with pages that hold no row after its rows, as other writers leave them (one
// or three data pages of block count 0, the header's page count raised to match), or with its
// last row page of block count 0, which then holds the rows left: every read, whole or
// windowed, from every source, gets the file's own rows.
TEST(RealFiles, PagesWithoutRowsAfterTheRowsChangeNoRead) {
  QUARRY_NEED_CORPUS();
  const fs::path loop = kData / "parso/src/test/resources/dates/sas7bdat/date_format_time_loop.sas7bdat";
  std::string original;
  {
    std::ifstream in(loop, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto reference_ds = open_as(loop, true);
  ASSERT_TRUE(reference_ds.has_value());
  const WholeRead reference = read_rows(*reference_ds, [](ScanRequest&) {});
  ASSERT_EQ(reference.error, "");
  const std::uint64_t n = reference.rows.size();
  ASSERT_EQ(n, 4446u);
  // 47 pages of 32 KiB after a 32 KiB header; the 64-bit page count is at 208, a page's type
  // 32 bytes into it and its block count 34.
  const auto with_empty_pages = [&](std::size_t count) {
    std::string bytes = original;
    std::string page(32768, '\0');
    page[33] = '\x01';  // 0x0100 in little-endian order: a data page, block count 0
    for (std::size_t i = 0; i < count; ++i) bytes += page;
    bytes[208] = static_cast<char>(47 + count);
    return bytes;
  };
  std::string last_page_of_room = original;
  last_page_of_room[32768 * 47 + 34] = '\0';
  const std::pair<const char*, std::string> variants[] = {
      {"an empty data page after the rows", with_empty_pages(1)},
      {"three empty data pages after the rows", with_empty_pages(3)},
      {"the last row page of block count 0", last_page_of_room},
  };
  struct Window {
    const char* name;
    RowWindow window;
    std::uint64_t start, end;
  };
  const Window windows[] = {
      {"whole read", RowWindow::all(), 0, n},
      {"first row", RowWindow::first(1), 0, 1},
      {"rows 200..202", RowWindow::range(200, 202), 200, 202},
      {"from row 4440 to the last", RowWindow::range(4440, n), 4440, n},
      {"from row 1 to the last", RowWindow::range(1, n), 1, n},
      {"first 5000", RowWindow::first(5000), 0, n},
  };
  for (const auto& [name, bytes] : variants) {
    testing::TempDir dir;
    const fs::path copy = dir.path() / "variant.sas7bdat";
    std::ofstream(copy, std::ios::binary) << bytes;
    for (const char* source : {"mapped", "file", "bytes"}) {
      for (const Window& w : windows) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", name, source, w.name));
        auto ds = std::string_view(source) == "bytes" ? open_from_memory(copy)
                                                      : open_as(copy, std::string_view(source) == "mapped");
        ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
        const WholeRead got = read_rows(*ds, [&](ScanRequest& r) { r.row_window = w.window; });
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.rows.size(), w.end - w.start);
        for (std::uint64_t i = w.start; i < w.end; ++i) EXPECT_EQ(got.rows[i - w.start], reference.rows[i]) << i;
      }
    }
  }
}

// The bytes of a real file, to damage a copy of.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// An unsigned integer of `width` bytes at `at`, in the file's byte order.
std::uint64_t stored_uint(const std::string& bytes, std::uint64_t at, int width, bool big_endian) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    v = (v << 8) | static_cast<std::uint8_t>(bytes.at(at + static_cast<std::uint64_t>(big_endian ? i : width - 1 - i)));
  }
  return v;
}

void store_uint(std::string& bytes, std::uint64_t at, int width, bool big_endian, std::uint64_t v) {
  for (int i = 0; i < width; ++i) {
    const auto at_byte = at + static_cast<std::uint64_t>(big_endian ? width - 1 - i : i);
    bytes.at(at_byte) = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

// The file offset of the first mix page of a file, found by the page types (16 bits 8 bytes
// before a page header's end).
std::optional<std::uint64_t> first_mix_page(const std::string& bytes, const DatasetLayout& layout) {
  for (std::uint64_t k = 0; k < layout.page_count; ++k) {
    const std::uint64_t at = layout.header_size + k * layout.page_size;
    const std::uint64_t type_at = at + layout.page_header_size - 8;
    if (type_at + 6 > bytes.size()) break;
    if (page_class(static_cast<std::uint16_t>(stored_uint(bytes, type_at, 2, layout.big_endian))) == PageClass::Mix) {
      return at;
    }
  }
  return std::nullopt;
}

// The mix page of every real file that has one, given a subheader count or a block count one
// off: its rows would be read a pointer's width early or late, or one row more or fewer. The
// block count less the subheader count is the rows the page holds on every mix page SAS
// wrote, so every read, whole or windowed, mapped or by positioned reads, fails with the page
// and both counts, and hands on no row. A page that holds every row of its file and counts
// one more (a block count raised, a subheader count lowered) holds a row past the count.
TEST(RealFiles, AMixPageWhoseCountsDisagreeFailsEveryRead) {
  QUARRY_NEED_CORPUS();
  std::size_t mix_pages = 0;
  std::size_t reads = 0;
  for (const auto& rel : corpus_files()) {
    const std::string original = file_bytes(kData / rel);
    auto healthy = open_from_memory(kData / rel);
    ASSERT_TRUE(healthy.has_value()) << rel;
    const DatasetLayout& layout = healthy->layout();
    const auto mix_at = first_mix_page(original, layout);
    if (!mix_at) continue;
    const std::uint64_t type_at = *mix_at + layout.page_header_size - 8;
    const auto u16_at = [&](std::uint64_t at) {
      return static_cast<int>(stored_uint(original, at, 2, layout.big_endian));
    };
    ++mix_pages;
    const std::uint64_t page = (type_at - layout.header_size) / layout.page_size;
    const int blocks = u16_at(type_at + 2);
    const int subheaders = u16_at(type_at + 4);
    const int rows = blocks - subheaders;
    const std::uint64_t live = layout.row_count - layout.deleted_row_count;
    const bool holds_every_row = static_cast<std::uint64_t>(rows) == layout.row_count &&
                                 static_cast<std::uint64_t>(rows) < layout.rows_per_mix_page;
    for (const auto& [d_blocks, d_subheaders] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
      std::string bytes = original;
      const auto put = [&](std::uint64_t at, int value) {
        store_uint(bytes, at, 2, layout.big_endian, static_cast<std::uint16_t>(value));
      };
      put(type_at + 2, blocks + d_blocks);
      put(type_at + 4, subheaders + d_subheaders);
      const std::string expected =
          holds_every_row && d_blocks - d_subheaders == 1
              ? fmt::format("corruption error: data set declares {} rows but its pages hold {}", live, live + 1)
              : fmt::format("corruption error: mix page {} has block count {} and subheader count {}, which "
                            "disagree with its {} rows",
                            page, blocks + d_blocks, subheaders + d_subheaders, rows);
      testing::TempDir dir;
      const fs::path copy = dir.path() / "damaged.sas7bdat";
      std::ofstream(copy, std::ios::binary) << bytes;
      const std::uint64_t n = live;
      for (const bool mapped : {true, false}) {
        for (const RowWindow& window : {RowWindow::all(), RowWindow::range(n / 2, n / 2 + 2)}) {
          SCOPED_TRACE(fmt::format("{}, blocks {:+}, subheaders {:+}, {}, window {}..{}", rel, d_blocks, d_subheaders,
                                   mapped ? "mapped" : "file", window.start, window.end));
          auto ds = open_as(copy, mapped);
          // A pointer slot that lands on the rows may not even read as one: the open refuses it.
          if (!ds) {
            EXPECT_NE(d_subheaders, 0) << ds.error().to_string();
            continue;
          }
          const WholeRead got = read_rows(*ds, [&](ScanRequest& r) { r.row_window = window; });
          EXPECT_EQ(got.error, expected);
          EXPECT_TRUE(got.rows.empty());
          ++reads;
        }
      }
    }
  }
  EXPECT_GE(mix_pages, 100u);
  // The block count changes never keep a file from opening; most subheader counts do not either.
  EXPECT_GE(reads, mix_pages * 2 * 2 * 2 + mix_pages * 2 * 2);
}

// The mix pages of the real files that SAS padded: 32-bit, an odd count of pointers, so that 4
// bytes lie between the pointers and the rows on the boundary. A rows per mix page one more,
// or raised to the rows that fit right after the pointers, or a lowest subheader one row
// length lower, never moves the rows: every read gives them as they stand or fails before
// any row, and a page with room to spare for its rows reads them whole.
TEST(RealFiles, APaddedMixPageKeepsItsRowsWhereItsRoomIsDamaged) {
  QUARRY_NEED_CORPUS();
  std::size_t pages = 0;
  std::size_t spare = 0;
  for (const auto& rel : corpus_files()) {
    auto healthy = open_as(kData / rel, true);
    ASSERT_TRUE(healthy.has_value()) << rel;
    const DatasetLayout& layout = healthy->layout();
    if (layout.is_64bit) continue;
    const std::string original = file_bytes(kData / rel);
    const bool big_endian = layout.big_endian;
    const auto uint_at = [&](std::uint64_t at) { return stored_uint(original, at, 4, big_endian); };
    const auto mix_at = first_mix_page(original, layout);
    if (!mix_at) continue;
    const std::uint64_t subheaders = stored_uint(original, *mix_at + 20, 2, big_endian);
    if (subheaders % 2 == 0) continue;
    ++pages;
    const std::uint64_t table_end = 24 + 12 * subheaders;
    std::uint64_t lowest = layout.page_size;
    std::uint64_t lowest_pointer = 0;
    for (std::uint64_t j = 0; j < subheaders; ++j) {
      const std::uint64_t offset = uint_at(*mix_at + 24 + 12 * j), length = uint_at(*mix_at + 28 + 12 * j);
      if (length == 0 || offset < table_end || offset + length > layout.page_size || offset >= lowest) continue;
      lowest = offset;
      lowest_pointer = *mix_at + 24 + 12 * j;
    }
    // The row size subheader's rows per mix page (at 60), on whichever page it lies.
    std::optional<std::uint64_t> rows_per_mix_page_at;
    for (std::uint64_t k = 0; k < layout.page_count && !rows_per_mix_page_at; ++k) {
      const std::uint64_t at = layout.header_size + k * layout.page_size;
      if (at + layout.page_size > original.size()) break;
      const std::uint64_t count = stored_uint(original, at + 20, 2, big_endian);
      for (std::uint64_t j = 0; j < count && 24 + 12 * (j + 1) <= layout.page_size; ++j) {
        const std::uint64_t offset = uint_at(at + 24 + 12 * j), length = uint_at(at + 28 + 12 * j);
        if (length >= 64 && offset + 64 <= layout.page_size && uint_at(at + offset) == 0xF7F7F7F7) {
          rows_per_mix_page_at = at + offset + 60;
          break;
        }
      }
    }
    ASSERT_TRUE(rows_per_mix_page_at) << rel;
    const std::uint64_t rows = stored_uint(original, *mix_at + 18, 2, big_endian) - subheaders;
    const bool room_to_spare = rows < layout.rows_per_mix_page;
    spare += room_to_spare ? 1 : 0;
    const WholeRead whole = read_rows(*healthy, [](ScanRequest&) {});
    ASSERT_EQ(whole.error, "") << rel;
    const std::uint64_t n = whole.rows.size();

    const std::pair<const char*, std::function<void(std::string&)>> damages[] = {
        {"rows per mix page + 1",
         [&](std::string& b) { store_uint(b, *rows_per_mix_page_at, 4, big_endian, layout.rows_per_mix_page + 1); }},
        {"rows per mix page raised to the rows that fit right after the pointers",
         [&](std::string& b) {
           store_uint(b, *rows_per_mix_page_at, 4, big_endian, (lowest - table_end) / layout.row_length);
         }},
        {"the lowest subheader's offset one row length lower",
         [&](std::string& b) { store_uint(b, lowest_pointer, 4, big_endian, lowest - layout.row_length); }},
    };
    for (const auto& [damage, apply] : damages) {
      std::string bytes = original;
      apply(bytes);
      testing::TempDir dir;
      const fs::path copy = dir.path() / "damaged.sas7bdat";
      std::ofstream(copy, std::ios::binary) << bytes;
      for (const bool mapped : {true, false}) {
        for (const RowWindow& window : {RowWindow::all(), RowWindow::range(n / 2, n / 2 + 2)}) {
          SCOPED_TRACE(fmt::format("{}, {}, {}, window {}..{}", rel, damage, mapped ? "mapped" : "file", window.start,
                                   window.end));
          auto ds = open_as(copy, mapped);
          ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
          const WholeRead got = read_rows(*ds, [&](ScanRequest& r) { r.row_window = window; });
          if (room_to_spare) {
            EXPECT_EQ(got.error, "");
          }
          if (!got.error.empty()) {
            EXPECT_TRUE(got.rows.empty());
            continue;
          }
          const std::uint64_t end = window.kind == RowWindow::Kind::All ? n : std::min(window.end, n);
          const std::uint64_t start = std::min(window.start, end);
          ASSERT_EQ(got.rows.size(), end - start);
          EXPECT_TRUE(std::equal(got.rows.begin(), got.rows.end(),
                                 whole.rows.begin() + static_cast<std::ptrdiff_t>(start)));
        }
      }
    }
  }
  EXPECT_GE(pages, 8u);
  EXPECT_GE(spare, 5u);
}

TEST(RealFiles, DeletedRowCountsMatchTheReferences) {
  QUARRY_NEED_CORPUS();
  // Stored rows and the rows their references (which leave deleted rows out) hold.
  const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> cases = {
      {"parso/src/test/resources/sas7bdat/all_rand_normal_with_deleted.sas7bdat", {37, 36}},
      {"parso/src/test/resources/sas7bdat/all_rand_normal_with_deleted2.sas7bdat", {37, 32}},
      {"parso/src/test/resources/sas7bdat/data_page_with_deleted.sas7bdat", {998, 997}},
      {"parso/src/test/resources/sas7bdat/comp_deleted.sas7bdat", {4, 3}},
      {"parso/src/test/resources/sas7bdat/all_rand_normal.sas7bdat", {37, 37}},
  };
  for (const auto& [rel, counts] : cases) {
    SCOPED_TRACE(rel);
    auto ds = open_as(kData / rel, true);
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    EXPECT_EQ(ds->header().row_count, counts.first);
    EXPECT_EQ(ds->header().row_count - ds->header().deleted_row_count, counts.second);
  }
}

TEST(RealFiles, DamagedFilesFailFast) {
  QUARRY_NEED_CORPUS();
  for (const auto& rel : kDamaged) {
    SCOPED_TRACE(rel);
    auto ds = open_as(kData / rel, true);
    if (!ds) continue;  // the open refused it: that is the expected outcome
    ScanRequest request(*ds);
    request.decode_mode = DecodeMode::Raw;
    auto stats = visit_raw_rows(request, [](std::uint64_t, std::span<const std::uint8_t>) -> VisitResult {
      return VisitFlow::Continue;
    });
    EXPECT_FALSE(stats.has_value());
  }
}

}  // namespace
}  // namespace quarry
