// One row count for every read: the rows a file's pages hold, each page classified where it
// stands, must make the declared count, and every read checks that count alike. A whole read
// from any source and every window (from the first row, across the file, to its last row,
// under a limit, walking every page) gets its own rows from every layout the fixture writer
// makes, and fails with the same words on every file whose pages hold more rows than it
// declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quarry/columnar.h"
#include "quarry/pages.h"
#include "quarry/scan.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"
#include "support/sources/sources.h"

namespace quarry {
namespace {

using testing::Bytes;
using testing::DatasetSpec;
using testing::FileSpec;
using testing::OpenedFixture;
using testing::RowPlacement;
using testing::SourceKind;

// `rows` rows of (x = i, name = "r<i>").
DatasetSpec counted_table(RowPlacement placement, std::size_t rows = 1000) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("x"), testing::character_column("name", 8)};
  for (std::size_t i = 0; i < rows; ++i) spec.rows.push_back({static_cast<double>(i), "r" + std::to_string(i)});
  spec.placement = placement;
  return spec;
}

// The same rows as compressed row subheaders, `per_page` of them a page.
DatasetSpec compressed_table(testing::Compression compression, std::size_t per_page, std::size_t rows = 1000) {
  DatasetSpec spec = counted_table(RowPlacement::Subheaders, rows);
  spec.compression = compression;
  spec.rows_on_metadata_page = false;
  spec.max_rows_per_page = per_page;
  const CompressionKind kind = compression == testing::Compression::Rle ? CompressionKind::Rle : CompressionKind::Rdc;
  spec.compressor = [kind](std::span<const std::uint8_t> row) {
    return std::optional<Bytes>(testing::compress_row(kind, row));
  };
  return spec;
}

void delete_rows(DatasetSpec& spec, std::initializer_list<std::size_t> rows) {
  spec.deleted.assign(spec.rows.size(), false);
  for (const std::size_t r : rows) spec.deleted.at(r) = true;
}

// The x of every live row the fixture writes, in order.
std::vector<double> live_xs(const DatasetSpec& spec) {
  std::vector<double> xs;
  for (std::size_t i = 0; i < spec.rows.size(); ++i) {
    if (i < spec.deleted.size() && spec.deleted[i]) continue;
    xs.push_back(std::get<double>(spec.rows[i][0]));
  }
  return xs;
}

// The index of the last page that holds rows.
std::size_t last_row_page(const FileSpec& file) {
  const std::vector<std::size_t> pages = testing::row_pages(file);
  EXPECT_FALSE(pages.empty());
  return pages.empty() ? 0 : pages.back();
}

std::string text_of(const Result<ScanStats>& result) { return result ? "success" : result.error().to_string(); }

double x_of(std::span<const std::uint8_t> row, bool big_endian) {
  std::uint8_t bytes[8];
  std::memcpy(bytes, row.data(), 8);
  if (big_endian) std::reverse(std::begin(bytes), std::end(bytes));
  double x = 0;
  std::memcpy(&x, bytes, 8);
  return x;
}

// One read of a data set: raw rows or decoded values, with its window.
struct ReadOutcome {
  std::string status;
  std::vector<double> xs;
};

ReadOutcome read_xs(const Dataset& dataset, bool typed, const std::function<void(ScanRequest&)>& configure) {
  ScanRequest request(dataset);
  configure(request);
  ReadOutcome out;
  if (typed) {
    out.status = text_of(visit_rows(request, [&](std::uint64_t, std::span<const ValueRef> values) -> VisitResult {
      const auto& x = values[0].value;
      if (const auto* d = std::get_if<double>(&x)) out.xs.push_back(*d);
      else if (const auto* i = std::get_if<std::int64_t>(&x)) out.xs.push_back(static_cast<double>(*i));
      else if (const auto* j = std::get_if<std::int32_t>(&x)) out.xs.push_back(static_cast<double>(*j));
      else ADD_FAILURE() << "x is of kind " << static_cast<int>(values[0].code());
      return VisitFlow::Continue;
    }));
  } else {
    request.decode_mode = DecodeMode::Raw;
    const bool big_endian = dataset.layout().big_endian;
    out.status = text_of(visit_raw_rows(request, [&](std::uint64_t, std::span<const std::uint8_t> row) -> VisitResult {
      out.xs.push_back(x_of(row, big_endian));
      return VisitFlow::Continue;
    }));
  }
  return out;
}

// The same read through column batches of 4 rows, as the columnar sinks take them. A batch
// narrows its numbers, so x may come as an integer kind.
ReadOutcome read_batch_xs(const Dataset& dataset, const std::function<void(ScanRequest&)>& configure) {
  ScanRequest request(dataset);
  configure(request);
  request.batch_rows = BatchRows::fixed_rows(4);
  ReadOutcome out;
  out.status = text_of(visit_batches(request, [&](const DecodedBatch& batch) -> VisitResult {
    std::visit(
        [&](const auto& column) {
          using Column = std::decay_t<decltype(column)>;
          if constexpr (std::is_same_v<Column, Float64Column> || std::is_same_v<Column, Int64Column> ||
                        std::is_same_v<Column, Int32Column>) {
            for (const auto x : column.values) out.xs.push_back(static_cast<double>(x));
          } else {
            ADD_FAILURE() << "x is of kind " << static_cast<int>(Column::kind);
          }
        },
        batch.columns.front());
    return VisitFlow::Continue;
  }));
  return out;
}

struct Window {
  std::string name;
  std::function<void(ScanRequest&)> configure;
  std::uint64_t start = 0, end = 0;  // the live rows it hands on, before clipping to the count
};

// The whole read and windows of every kind over `n` live rows.
std::vector<Window> windows_over(std::uint64_t n) {
  const auto back = [n](std::uint64_t k) { return n > k ? n - k : 0; };
  std::vector<Window> windows = {
      {"whole read", [](ScanRequest&) {}, 0, n},
      {"first 1", [](ScanRequest& r) { r.row_window = RowWindow::first(1); }, 0, 1},
      {"first 3", [](ScanRequest& r) { r.row_window = RowWindow::first(3); }, 0, 3},
      {"limit 2", [](ScanRequest& r) { r.row_limit = 2; }, 0, 2},
      {"first n + 10", [n](ScanRequest& r) { r.row_window = RowWindow::first(n + 10); }, 0, n + 10},
      {"to the last row from row 1", [n](ScanRequest& r) { r.row_window = RowWindow::range(1, n); }, 1, n},
      {"half, limit 1",
       [n](ScanRequest& r) {
         r.row_window = RowWindow::range(n / 2, n);
         r.row_limit = 1;
       },
       n / 2, std::min(n, n / 2 + 1)},
      {"every page walked, two rows at the middle",
       [n](ScanRequest& r) {
         r.row_window = RowWindow::range(n / 2, n / 2 + 2);
         r.walk_every_page = true;
       },
       n / 2, n / 2 + 2},
  };
  for (const std::uint64_t at : {n / 3, n / 2, back(3), back(1)}) {
    windows.push_back({fmt::format("range {}..{}", at, at + 2),
                       [at](ScanRequest& r) { r.row_window = RowWindow::range(at, at + 2); }, at, at + 2});
  }
  windows.push_back({"the last three rows", [n, back](ScanRequest& r) { r.row_window = RowWindow::range(back(3), n); },
                     back(3), n});
  // Windows with no end of their own, which claim the file holds no rows past them: from the
  // last row, and from past it (rows it does not hold).
  for (const std::uint64_t from : {back(1), n, n + 5}) {
    windows.push_back({fmt::format("from row {} on", from),
                       [from](ScanRequest& r) { r.row_window = RowWindow::range(from, ~std::uint64_t{0}); }, from,
                       ~std::uint64_t{0}});
  }
  return windows;
}

struct Shape {
  std::string name;
  Bytes bytes;
  std::vector<double> xs;  // the live rows' x, in order
};

// The host named in the header by the one writer known to start a mix page's rows right after
// its pointers, and hosts SAS names.
constexpr const char* kUnpaddedWriterHost = "WIN";
constexpr const char* kSasHost = "XP_PRO";

// The first mix page of a file the fixture writer makes, measured.
struct MixPage {
  std::size_t index = 0;
  std::size_t pointers = 0;
  std::uint32_t rows = 0;
  std::size_t after_pointers = 0;  // where the pointer table ends
  std::size_t lowest = 0;          // its lowest subheader's offset
};

MixPage mix_page_of(const FileSpec& file) {
  MixPage m;
  m.index = testing::row_pages(file).front();
  const testing::PageSpec& page = file.pages.at(m.index);
  m.pointers = page.subheaders.size();
  m.rows = page.row_count;
  m.after_pointers = 24 + 12 * m.pointers;
  m.lowest = file.header.page_size;
  for (const testing::SubheaderSpec& s : page.subheaders) m.lowest -= s.bytes.size();
  return m;
}

// A 32-bit table whose mix page has an odd pointer count, as the writer that names the host
// WIN makes it: its rows start right after the pointers, and the rows it has room for (its
// rows per mix page) end fewer than 4 bytes before its lowest subheader, so that on the 8-byte
// boundary SAS pads to the last of them would run into it. The width of the text column is
// chosen to leave that little room. With 300 rows the mix page is full; with fewer it holds
// them all. Its first row's first bytes are zero, so only where its rows fit tells their start.
DatasetSpec unpadded_mix_table(testing::Endian order, std::size_t rows = 300) {
  for (std::uint32_t width = 4; width < 400; ++width) {
    DatasetSpec spec = counted_table(RowPlacement::MixPage, 300);
    spec.header.byte_order = order;
    spec.header.host = kUnpaddedWriterHost;
    spec.columns[1].width = width;
    spec.mix_rows_after_pointers = true;
    const MixPage m = mix_page_of(testing::to_file_spec(spec));
    const std::size_t rows_end = m.after_pointers + m.rows * (8 + width);
    if (m.pointers % 2 == 1 && m.rows > 1 && m.lowest - rows_end < 4) {
      spec.rows.resize(std::min(rows, spec.rows.size()));
      return spec;
    }
  }
  ADD_FAILURE() << "no text width leaves fewer than 4 bytes after the mix page's rows";
  return counted_table(RowPlacement::MixPage, rows);
}

// The same table as SAS writes it, its rows on the 8-byte boundary, with the 4 bytes before
// them not zero: rows read from right after the pointers would be 4 bytes early.
DatasetSpec padded_mix_table(testing::Endian order) {
  DatasetSpec spec = unpadded_mix_table(order);
  spec.header.host = kSasHost;
  spec.mix_rows_after_pointers = false;
  return spec;
}

FileSpec padded_mix_file(testing::Endian order) {
  DatasetSpec spec = padded_mix_table(order);
  FileSpec file = testing::to_file_spec(spec);
  file.pages.at(testing::row_pages(file).front()).fill = 0xA5;
  return file;
}

// The first row's x: a single-precision 3.14 widened, whose first 4 bytes are not all zero in
// either byte order (00 00 00 60 little-endian, 40 09 1E B8 big-endian).
constexpr double kFirstX = 3.140000104904175;

// A 32-bit table of `rows` rows (10: on a mix page with room to spare; 300: a full one) as SAS
// pads it (its rows on the 8-byte boundary after an odd count of pointers), whose rows per
// mix page is one row short of what fits right after the pointers: one row more, or its lowest
// subheader one row lower, and the rows per mix page fit only right after the pointers.
DatasetSpec spare_room_mix_table(testing::Endian order, std::size_t rows = 10) {
  for (std::uint32_t width = 4; width < 400; ++width) {
    DatasetSpec spec = counted_table(RowPlacement::MixPage, 300);
    spec.header.byte_order = order;
    spec.header.host = kSasHost;
    spec.columns[1].width = width;
    const MixPage m = mix_page_of(testing::to_file_spec(spec));
    const std::size_t one_more = (m.rows + 1) * (8 + width);
    const bool fits_only_after_pointers =
        m.after_pointers + 4 + one_more > m.lowest && m.after_pointers + one_more <= m.lowest;
    if (m.pointers % 2 == 1 && fits_only_after_pointers) {
      spec.rows.resize(std::min(rows, spec.rows.size()));
      spec.rows[0][0] = kFirstX;
      spec.rows_per_mix_page = m.rows;  // what the writer counts for the page anyway
      return spec;
    }
  }
  ADD_FAILURE() << "no text width leaves room for one row more only right after the pointers";
  return counted_table(RowPlacement::MixPage, 10);
}

// The same 10 rows as the writer that names the host WIN writes them, stamped 8.0000M0 (as
// SAS 8.0 stamps its files): right after the pointers, its rows per mix page the rows it
// holds, so that they fit both ways, and the first 4 bytes after the pointers, the first
// row's, not zero.
DatasetSpec unpadded_writer_table(testing::Endian order) {
  DatasetSpec spec = spare_room_mix_table(order);
  spec.header.host = kUnpaddedWriterHost;
  spec.header.release = "8.0000M0";
  spec.mix_rows_after_pointers = true;
  spec.rows_per_mix_page = spec.rows.size();
  return spec;
}

const char* order_name(testing::Endian order) {
  return order == testing::Endian::Big ? "32-bit big-endian" : "32-bit little-endian";
}

Shape shape_of(std::string name, const DatasetSpec& spec) {
  return Shape{std::move(name), testing::build(spec), live_xs(spec)};
}

std::vector<Shape> writer_shapes() {
  std::vector<Shape> shapes;
  shapes.push_back(shape_of("data pages", counted_table(RowPlacement::DataPages)));
  shapes.push_back(shape_of("a mix page, then data pages", counted_table(RowPlacement::MixPage)));
  {
    DatasetSpec spec = counted_table(RowPlacement::DataPages);
    spec.extra_pages = 3;
    shapes.push_back(shape_of("data pages, three empty data pages after", spec));
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage);
    spec.extra_pages = 20;
    shapes.push_back(shape_of("a mix page, twenty empty data pages after", spec));
  }
  for (const RowPlacement placement : {RowPlacement::DataPages, RowPlacement::MixPage}) {
    DatasetSpec spec = counted_table(placement, 500);
    spec.max_rows_per_page = 5;
    shapes.push_back(shape_of(placement == RowPlacement::MixPage ? "five rows a page, a mix page first"
                                                                  : "five rows a page, data pages",
                              spec));
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::DataPages);
    delete_rows(spec, {0, 7, 500, 999});
    spec.extra_pages = 1;
    shapes.push_back(shape_of("deleted rows, the last one too, an empty data page after", spec));
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage);
    delete_rows(spec, {3, 998});
    spec.header.byte_order = testing::Endian::Big;
    shapes.push_back(shape_of("32-bit big-endian, a mix page, deleted rows", spec));
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::DataPages);
    spec.header.is_64bit = true;
    spec.header.byte_order = testing::Endian::Big;
    spec.extra_pages = 2;
    shapes.push_back(shape_of("64-bit big-endian, data pages, two empty pages after", spec));
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::DataPages);
    spec.rows_per_mix_page = 0;
    spec.max_rows_per_page = 4;
    shapes.push_back(shape_of("four rows a page, 0 rows per mix page", spec));
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage, 10);
    spec.extra_pages = 2;
    shapes.push_back(shape_of("every row on the mix page, two empty pages after", spec));
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::DataPages);
    FileSpec file = testing::to_file_spec(spec);
    file.pages.at(last_row_page(file)).block_count = 0;
    shapes.push_back(Shape{"the last row page of block count 0", testing::build(file), live_xs(spec)});
  }
  {
    DatasetSpec spec = compressed_table(testing::Compression::Rle, 50);
    spec.extra_pages = 2;
    shapes.push_back(shape_of("RLE rows, fifty a page, two empty data pages after", spec));
  }
  {
    DatasetSpec spec = compressed_table(testing::Compression::Rdc, 50);
    delete_rows(spec, {1, 999});
    shapes.push_back(shape_of("RDC rows, fifty a page, deleted rows", spec));
  }
  {
    DatasetSpec spec = compressed_table(testing::Compression::Rle, 60);
    spec.rows_on_metadata_page = true;
    spec.header.is_64bit = true;
    spec.header.byte_order = testing::Endian::Big;
    shapes.push_back(shape_of("64-bit big-endian RLE rows, some on the metadata page", spec));
  }
  for (const testing::Endian order : {testing::Endian::Little, testing::Endian::Big}) {
    shapes.push_back(shape_of(fmt::format("{}, host WIN, a full mix page of an odd pointer count, its rows right "
                                          "after the pointers",
                                          order_name(order)),
                              unpadded_mix_table(order)));
    shapes.push_back(Shape{fmt::format("{}, the same table as SAS pads it, the pad bytes not zero", order_name(order)),
                           testing::build(padded_mix_file(order)), live_xs(padded_mix_table(order))});
    shapes.push_back(shape_of(fmt::format("{}, host WIN, every row right after the pointers on a mix page with room "
                                          "for more",
                                          order_name(order)),
                              unpadded_writer_table(order)));
  }
  shapes.push_back(shape_of("no rows", counted_table(RowPlacement::DataPages, 0)));
  return shapes;
}

TEST(RowCount, EveryLayoutOfTheWriterReadsOnEveryWindowAndSource) {
  for (const Shape& shape : writer_shapes()) {
    const std::uint64_t n = shape.xs.size();
    for (const SourceKind source : testing::kAllSources) {
      for (const bool typed : {false, true}) {
        for (const Window& window : windows_over(n)) {
          SCOPED_TRACE(fmt::format("{}, {}, {}, {}", shape.name, testing::source_name(source),
                                   typed ? "values" : "raw rows", window.name));
          // A fresh data set, so that no window profits from a table another read built.
          OpenedFixture fixture(shape.bytes, source);
          ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
          const ReadOutcome got = read_xs(fixture.dataset(), typed, window.configure);
          EXPECT_EQ(got.status, "success");
          if (got.status != "success") continue;
          const std::uint64_t end = std::min(window.end, n);
          const std::uint64_t start = std::min(window.start, end);
          const std::vector<double> expected(shape.xs.begin() + static_cast<std::ptrdiff_t>(start),
                                             shape.xs.begin() + static_cast<std::ptrdiff_t>(end));
          EXPECT_EQ(got.xs, expected);
        }
      }
    }
  }
}

struct Gain {
  std::string name;
  Bytes bytes;
  std::uint64_t declared;  // live rows the header declares
  std::uint64_t held;      // live rows the pages hold
};

// Files whose pages hold more rows than their header declares. No reader can tell a row the
// count leaves out from a count that is wrong, so every read fails.
std::vector<Gain> gains() {
  std::vector<Gain> out;
  const auto data_file = [] { return testing::to_file_spec(counted_table(RowPlacement::DataPages)); };
  {
    DatasetSpec spec = counted_table(RowPlacement::DataPages);
    spec.row_count = 999;
    out.push_back({"the header declares a row fewer", testing::build(spec), 999, 1000});
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::DataPages);
    spec.header.byte_order = testing::Endian::Big;
    delete_rows(spec, {10});
    spec.row_count = 990;
    out.push_back({"32-bit big-endian with a deleted row, the header declares ten rows fewer", testing::build(spec),
                   989, 999});
  }
  {
    DatasetSpec spec = compressed_table(testing::Compression::Rle, 50);
    spec.row_count = 999;
    out.push_back({"RLE rows, the header declares a row fewer", testing::build(spec), 999, 1000});
  }
  {
    DatasetSpec spec = compressed_table(testing::Compression::Rdc, 50);
    spec.row_count = 960;
    out.push_back({"RDC rows, the header declares forty rows fewer", testing::build(spec), 960, 1000});
  }
  {
    FileSpec file = data_file();
    testing::PageSpec& last = file.pages.at(last_row_page(file));
    last.block_count = static_cast<std::uint16_t>(last.row_count + 1);
    out.push_back({"the last row page's block count raised", testing::build(file), 1000, 1001});
  }
  {
    FileSpec file = data_file();
    const std::vector<std::size_t> rows = testing::row_pages(file);
    const std::uint32_t copied = file.pages.at(rows.at(1)).row_count;
    file.pages.insert(file.pages.begin() + static_cast<std::ptrdiff_t>(rows.at(1)), file.pages.at(rows.at(1)));
    out.push_back({"a data page written twice", testing::build(file), 1000, 1000 + copied});
  }
  {
    FileSpec file = data_file();
    testing::PageSpec metadata = file.pages.at(0);
    metadata.type = testing::page_type::data;
    const std::uint64_t claimed = metadata.subheaders.size();  // its block count
    file.pages.push_back(metadata);
    out.push_back({"a metadata page after the rows retyped as a data page", testing::build(file), 1000, 1000 + claimed});
  }
  {
    FileSpec file = data_file();
    testing::PageSpec empty;
    empty.type = testing::page_type::data;
    empty.block_count = 3;
    file.pages.push_back(empty);
    out.push_back({"an empty data page after the rows counts three", testing::build(file), 1000, 1003});
  }
  {
    // The mix page holds every row, and counts one more than the header declares.
    DatasetSpec spec = counted_table(RowPlacement::MixPage, 10);
    spec.row_count = 9;
    out.push_back({"every row on the mix page, the header declares a row fewer", testing::build(spec), 9, 10});
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage, 10);
    spec.row_count = 0;
    spec.extra_pages = 2;
    out.push_back({"every row on the mix page, the header declares none", testing::build(spec), 0, 10});
  }
  return out;
}

TEST(RowCount, PagesThatHoldMoreRowsThanDeclaredFailEveryReadAlike) {
  for (const Gain& gain : gains()) {
    const std::string expected =
        fmt::format("corruption error: data set declares {} rows but its pages hold {}", gain.declared, gain.held);
    for (const SourceKind source : testing::kAllSources) {
      for (const bool typed : {false, true}) {
        for (const Window& window : windows_over(gain.declared)) {
          // A window that asks for no row (an empty range: the file holds no rows) claims
          // nothing of the file.
          if (window.end <= window.start) continue;
          SCOPED_TRACE(fmt::format("{}, {}, {}, {}", gain.name, testing::source_name(source),
                                   typed ? "values" : "raw rows", window.name));
          OpenedFixture fixture(gain.bytes, source);
          ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
          EXPECT_EQ(read_xs(fixture.dataset(), typed, window.configure).status, expected);
        }
      }
      // The table itself, built first, fails the same way.
      OpenedFixture fixture(gain.bytes, source);
      ASSERT_TRUE(fixture.result().has_value());
      const auto table = fixture.dataset().page_descriptor_table();
      EXPECT_EQ(table ? std::string("success") : table.error().to_string(), expected) << gain.name;
    }
  }
}

// The rows per mix page in the row size subheader of `file`, set to `value`.
void set_rows_per_mix_page(FileSpec& file, std::uint64_t value) {
  testing::SubheaderSpec* row_size = testing::find_subheader(file, testing::SubheaderKind::RowSize);
  ASSERT_NE(row_size, nullptr);
  const testing::Geometry g = file.header.geometry();
  const Bytes stored = testing::encode_int(g, value);
  std::copy(stored.begin(), stored.end(), row_size->bytes.begin() + static_cast<std::ptrdiff_t>(15 * g.int_width()));
}

// Every read of `bytes` (from every source, over every window of `live` rows, and the table
// on its own) fails with `expected`. The mix page holds the first rows, so that no read hands
// on any row. Raw rows: decoded values take the same drivers, which the cases above show.
void expect_every_read_fails(const Bytes& bytes, std::uint64_t live, const std::string& expected,
                             const std::string& name) {
  for (const SourceKind source : testing::kAllSources) {
    for (const Window& window : windows_over(live)) {
      SCOPED_TRACE(fmt::format("{}, {}, {}", name, testing::source_name(source), window.name));
      OpenedFixture fixture(bytes, source);
      ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
      const ReadOutcome got = read_xs(fixture.dataset(), false, window.configure);
      EXPECT_EQ(got.status, expected);
      EXPECT_TRUE(got.xs.empty());
    }
    OpenedFixture fixture(bytes, source);
    ASSERT_TRUE(fixture.result().has_value());
    const auto table = fixture.dataset().page_descriptor_table();
    EXPECT_EQ(table ? std::string("success") : table.error().to_string(), expected) << name;
  }
}

// Every layout with a mix page that the fixture writer makes.
std::vector<std::pair<std::string, DatasetSpec>> mix_page_layouts() {
  std::vector<std::pair<std::string, DatasetSpec>> layouts;
  layouts.emplace_back("32-bit little-endian", counted_table(RowPlacement::MixPage));
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage);
    spec.header.is_64bit = true;
    spec.extra_pages = 3;
    layouts.emplace_back("64-bit little-endian, empty pages after", spec);
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage);
    delete_rows(spec, {3, 998});
    spec.header.byte_order = testing::Endian::Big;
    layouts.emplace_back("32-bit big-endian, deleted rows", spec);
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage);
    spec.header.is_64bit = true;
    spec.header.byte_order = testing::Endian::Big;
    layouts.emplace_back("64-bit big-endian", spec);
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage, 500);
    spec.max_rows_per_page = 5;
    layouts.emplace_back("five rows a page", spec);
  }
  {
    DatasetSpec spec = counted_table(RowPlacement::MixPage, 10);
    spec.extra_pages = 2;
    layouts.emplace_back("every row on the mix page", spec);
  }
  return layouts;
}

// A mix page's block count counts its subheaders and the rows packed after them, and its
// subheader count places those rows: the block count less the subheader count is the rows the
// page holds, its rows per mix page or the rows declared when fewer. A subheader count one off
// would read every row a pointer's width early or late, a block count or a rows per mix page
// one off a row more or fewer: every read fails alike, naming the page and both counts. Where
// the page holds every row and counts one more, the pages hold a row past the declared count.
TEST(RowCount, AMixPageWhoseCountsDisagreeFailsEveryReadAlike) {
  // A mix page held to five rows whose header's rows per mix page counts its room, as the
  // fixture writer once wrote it: the room read as rows would be rows of zeros.
  {
    const FileSpec full = testing::to_file_spec(counted_table(RowPlacement::MixPage));
    const std::uint32_t room = full.pages.at(testing::row_pages(full).front()).row_count;
    DatasetSpec spec = counted_table(RowPlacement::MixPage, 500);
    spec.max_rows_per_page = 5;
    spec.rows_per_mix_page = room;
    const FileSpec file = testing::to_file_spec(spec);
    const std::size_t mix = testing::row_pages(file).front();
    const std::size_t subheaders = file.pages.at(mix).subheaders.size();
    const std::string expected = fmt::format(
        "corruption error: mix page {} has block count {} and subheader count {}, which disagree with its {} rows",
        mix, subheaders + 5, subheaders, room);
    for (const SourceKind source : testing::kAllSources) {
      for (const Window& window : windows_over(500)) {
        SCOPED_TRACE(fmt::format("five rows under a larger rows per mix page, {}, {}", testing::source_name(source),
                                 window.name));
        OpenedFixture fixture(testing::build(file), source);
        ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
        EXPECT_EQ(read_xs(fixture.dataset(), true, window.configure).status, expected);
      }
    }
  }
  struct Damage {
    std::string name;
    int subheaders = 0, blocks = 0, rows_per_mix_page = 0;  // changes of the stored counts
  };
  const Damage damages[] = {{"subheader count + 1", 1, 0, 0}, {"subheader count - 1", -1, 0, 0},
                            {"subheader count + 2", 2, 0, 0}, {"block count + 1", 0, 1, 0},
                            {"block count - 1", 0, -1, 0},    {"rows per mix page + 1", 0, 0, 1},
                            {"rows per mix page - 1", 0, 0, -1}};
  for (const auto& [layout, spec] : mix_page_layouts()) {
    const FileSpec healthy = testing::to_file_spec(spec);
    const std::size_t mix_index = testing::row_pages(healthy).front();
    const testing::PageSpec& mix = healthy.pages.at(mix_index);
    ASSERT_EQ(mix.type & 0xFF00, testing::page_type::mix) << layout;
    const auto subheaders = static_cast<int>(mix.subheaders.size());
    const auto rows = static_cast<int>(mix.row_count);
    const bool holds_every_row = spec.rows.size() == mix.row_count;
    const std::uint64_t live = live_xs(spec).size();
    for (const Damage& damage : damages) {
      // The rows per mix page is no count of the page: where the page holds every row, it
      // still has room for them, and the file reads as it is.
      if (holds_every_row && damage.rows_per_mix_page != 0) continue;
      FileSpec file = healthy;
      testing::PageSpec& page = file.pages.at(mix_index);
      page.subheader_count = static_cast<std::uint16_t>(subheaders + damage.subheaders);
      page.block_count = static_cast<std::uint16_t>(subheaders + rows + damage.blocks);
      if (damage.rows_per_mix_page != 0) set_rows_per_mix_page(file, static_cast<std::uint64_t>(rows + damage.rows_per_mix_page));
      const int counted = subheaders + rows + damage.blocks - (subheaders + damage.subheaders);
      const std::string expected =
          holds_every_row && counted == rows + 1
              ? fmt::format("corruption error: data set declares {} rows but its pages hold {}", live, live + 1)
              : fmt::format("corruption error: mix page {} has block count {} and subheader count {}, which "
                            "disagree with its {} rows",
                            mix_index, subheaders + rows + damage.blocks, subheaders + damage.subheaders,
                            rows + damage.rows_per_mix_page);
      expect_every_read_fails(testing::build(file), live, expected, fmt::format("{}, {}", layout, damage.name));
    }
  }
}

// What a failing read may have handed on before it failed.
enum class BeforeFailing : std::uint8_t {
  NoRow,         // nothing
  RowsInPlace,   // the window's first rows, none of them shifted (a read that visits each page
                 // as it classifies it meets the damage only after the rows before it)
};

// Every read of `bytes`, from every source, by every route (raw rows, values, and the column
// batches the columnar sinks take) over every window of its live rows `xs`, gives the window's
// rows of `xs`; or, where `error` is not empty, fails with it having handed on what `before`
// allows, and the table on its own fails with it too.
void expect_every_route(const Bytes& bytes, const std::vector<double>& xs, const std::string& error,
                        const std::string& name, BeforeFailing before = BeforeFailing::NoRow) {
  const std::string expected = error.empty() ? "success" : error;
  for (const SourceKind source : testing::kAllSources) {
    for (const int route : {0, 1, 2}) {
      for (const Window& window : windows_over(xs.size())) {
        SCOPED_TRACE(fmt::format("{}, {}, {}, {}", name, testing::source_name(source),
                                 route == 0 ? "raw rows" : route == 1 ? "values" : "batches", window.name));
        OpenedFixture fixture(bytes, source);
        ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
        const ReadOutcome got = route == 2 ? read_batch_xs(fixture.dataset(), window.configure)
                                           : read_xs(fixture.dataset(), route == 1, window.configure);
        EXPECT_EQ(got.status, expected);
        const std::uint64_t end = std::min<std::uint64_t>(window.end, xs.size());
        const std::uint64_t start = std::min(window.start, end);
        std::vector<double> rows(xs.begin() + static_cast<std::ptrdiff_t>(start),
                                 xs.begin() + static_cast<std::ptrdiff_t>(end));
        if (!error.empty()) {
          if (before == BeforeFailing::RowsInPlace && got.xs.size() <= rows.size()) rows.resize(got.xs.size());
          else rows.clear();
        }
        EXPECT_EQ(got.xs, rows);
      }
    }
    if (error.empty()) continue;
    OpenedFixture fixture(bytes, source);
    ASSERT_TRUE(fixture.result().has_value());
    const auto table = fixture.dataset().page_descriptor_table();
    EXPECT_EQ(table ? std::string("success") : table.error().to_string(), error) << name;
  }
}

// The page offset of the rows of page `mix_index` in the table on its own, from every source.
void expect_rows_start(const Bytes& bytes, std::size_t mix_index, std::uint64_t start, const std::string& name) {
  for (const SourceKind source : testing::kAllSources) {
    SCOPED_TRACE(fmt::format("{}, {}", name, testing::source_name(source)));
    OpenedFixture fixture(bytes, source);
    ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
    const auto table = fixture.dataset().page_descriptor_table();
    ASSERT_TRUE(table) << table.error().to_string();
    const PageDescriptor& mix_page = (*table)->descriptors.at(mix_index);
    EXPECT_EQ(mix_page.storage, RowStorage::Contiguous);
    EXPECT_EQ(mix_page.data_start, start);
  }
}

// `file` with its mix page's lowest subheader's pointer offset lowered by one row length (its
// pointer is the last: the writer places subheaders from the page end down).
FileSpec lowest_subheader_a_row_lower(const FileSpec& file, std::uint64_t row_length) {
  FileSpec damaged = file;
  const MixPage m = mix_page_of(file);
  damaged.pages.at(m.index).patches.push_back(
      {24 + 12 * (m.pointers - 1), testing::encode_int(file.header.geometry(), m.lowest - row_length)});
  return damaged;
}

std::string no_room(std::size_t page, std::uint64_t rows) {
  return fmt::format(
      "corruption error: mix page {} has no room for its {} rows between its subheader pointers and its subheaders",
      page, rows);
}

std::string counts_disagree(const MixPage& m, std::uint64_t rows) {
  return fmt::format(
      "corruption error: mix page {} has block count {} and subheader count {}, which disagree with its {} rows",
      m.index, m.pointers + m.rows, m.pointers, rows);
}

// A full mix page (its writer puts no row more on it) of an odd pointer count. On a page whose
// header names the host WIN, the rows start right after the pointers where only there they
// fit; SAS puts them on the 8-byte boundary, and a page of any other host whose rows do not
// fit there is damaged: every read fails, naming the page, rather than reading every row 4
// bytes early. So a lowest subheader one row length lower, which may leave room for the rows
// only right after the pointers, fails the read where they no longer fit where they start; a
// rows per mix page one more is a count the page disagrees with; where the rows fit neither
// way, every read fails too.
TEST(RowCount, AMixPageStartsItsRowsWhereTheyFit) {
  for (const testing::Endian order : {testing::Endian::Little, testing::Endian::Big}) {
    struct Full {
      std::string name;
      DatasetSpec spec;
      bool after_pointers;  // where the writer put the rows
      std::uint8_t fill;    // the bytes it leaves unwritten, the 4 before rows on the boundary among them
      // Whether its rows, a row length lower, still fit right after the pointers, where the
      // fixture is made to say.
      std::optional<bool> lowered_fits_after_pointers;
    };
    const Full fulls[] = {
        {"host WIN, rows right after the pointers, fewer than 4 bytes left", unpadded_mix_table(order), true, 0,
         false},
        {"SAS, the same text width, rows on the boundary, stale pad bytes", padded_mix_table(order), false, 0xA5,
         std::nullopt},
        {"SAS, rows on the boundary, a row more would fit only right after the pointers",
         spare_room_mix_table(order, 300), false, 0xA5, true},
    };
    for (const Full& full : fulls) {
      const std::string name = fmt::format("{}, {}", order_name(order), full.name);
      FileSpec file = testing::to_file_spec(full.spec);
      const MixPage m = mix_page_of(file);
      file.pages.at(m.index).fill = full.fill;
      ASSERT_EQ(m.pointers % 2, 1u) << name;
      const std::uint64_t row_length = testing::row_length_of(full.spec);
      const std::size_t start = m.after_pointers + (full.after_pointers ? 0 : 4);
      const std::vector<double> xs = live_xs(full.spec);
      const Bytes bytes = testing::build(file);
      expect_rows_start(bytes, m.index, start, name);
      expect_every_route(bytes, xs, "", name);

      FileSpec one_more = file;
      set_rows_per_mix_page(one_more, m.rows + 1);
      expect_every_route(testing::build(one_more), xs, counts_disagree(m, m.rows + 1),
                         name + ", rows per mix page + 1");
      // A row length lower, the rows still fit where they start only where the page kept room
      // for more (SAS keeps room for a page's deleted-row flags); on a page of SAS's that has
      // none they may fit right after the pointers, but its host says it pads them.
      const bool lowered_fits = start + m.rows * row_length <= m.lowest - row_length;
      if (full.lowered_fits_after_pointers) {
        EXPECT_FALSE(lowered_fits) << name;
        EXPECT_EQ(m.after_pointers + m.rows * row_length <= m.lowest - row_length, *full.lowered_fits_after_pointers)
            << name;
      }
      expect_every_route(testing::build(lowest_subheader_a_row_lower(file, row_length)), xs,
                         lowered_fits ? "" : no_room(m.index, m.rows),
                         name + ", the lowest subheader's offset one row length lower");

      if (!full.after_pointers) continue;
      // The same page under every other host: only the boundary holds its rows, and they do
      // not fit there.
      for (const char* host : {kSasHost, "WIN_NT", "WIN_PRO", "", "win"}) {
        FileSpec other = file;
        other.header.host = host;
        expect_every_route(testing::build(other), xs, no_room(m.index, m.rows),
                           fmt::format("{}, host \"{}\"", name, host));
      }
      // One row more than fits after the pointers, by both of the page's counts.
      FileSpec crowded = file;
      testing::PageSpec& page = crowded.pages.at(m.index);
      page.block_count = static_cast<std::uint16_t>(m.pointers + m.rows + 1);
      set_rows_per_mix_page(crowded, m.rows + 1);
      expect_every_read_fails(testing::build(crowded), xs.size(), no_room(m.index, m.rows + 1), name);
    }
  }
}

// A mix page with room to spare holds rows that fit where they start either way; only its
// writer tells where that is, and the header's host names it: SAS pads its rows to the
// boundary, leaving stale bytes in the pad, whatever its release (8.0000M0 and 9.0000M0, which
// the other writer stamps too, among them); the writer that names the host WIN starts them
// right after the pointers, or pads with zeros (or blanks) where it pads. Neither a rows per
// mix page one more nor a lowest subheader one row lower moves them: the rows per mix page then
// fits only right after the pointers, but it is no count of the rows the page holds.
TEST(RowCount, AMixPageWithRoomToSpareStartsItsRowsWhereItsWriterPutThem) {
  struct Case {
    std::string name;
    std::string host;
    std::string release;
    bool after_pointers = false;  // where the writer puts the rows
    Bytes pad;                    // the 4 bytes it leaves before rows on the boundary
  };
  const Case cases[] = {
      {"host WIN, release 8.0000M0, right after the pointers", "WIN", "8.0000M0", true, {}},
      {"host WIN, release 9.0000M0, right after the pointers", "WIN", "9.0000M0", true, {}},
      {"host WIN, release 9.0401M6, right after the pointers", "WIN", "9.0401M6", true, {}},
      {"host WIN, on the boundary, pad bytes zero", "WIN", "9.0000M0", false, {0, 0, 0, 0}},
      {"host WIN, on the boundary, pad bytes blank", "WIN", "8.0000M0", false, {0x20, 0x20, 0x20, 0x20}},
      {"host XP_PRO, release 9.0000M0, on the boundary, pad bytes stale", "XP_PRO", "9.0000M0", false,
       {0xA1, 0x0C, 0xA1, 0x0C}},
      {"host WIN_NT, release 8.0000M0, on the boundary, pad bytes stale", "WIN_NT", "8.0000M0", false,
       {0xA4, 0x32, 0x00, 0x00}},
      {"host X64_7PRO, release 9.0202M3, on the boundary, pad bytes stale", "X64_7PRO", "9.0202M3", false,
       {0x6C, 0xF7, 0x00, 0x00}},
      {"no host, release 9.0000M0, on the boundary, pad bytes stale", "", "9.0000M0", false,
       {0x41, 0x72, 0x75, 0x62}},
  };
  for (const testing::Endian order : {testing::Endian::Little, testing::Endian::Big}) {
    for (const Case& c : cases) {
      DatasetSpec spec = c.after_pointers ? unpadded_writer_table(order) : spare_room_mix_table(order);
      spec.header.host = c.host;
      spec.header.release = c.release;
      const std::vector<double> xs = live_xs(spec);
      FileSpec healthy = testing::to_file_spec(spec);
      const MixPage m = mix_page_of(healthy);
      ASSERT_EQ(m.rows, xs.size());
      if (!c.after_pointers) healthy.pages.at(m.index).patches.push_back({m.after_pointers, c.pad});
      FileSpec one_more = healthy;
      set_rows_per_mix_page(one_more, spec.rows_per_mix_page.value() + 1);
      const std::pair<const char*, FileSpec> files[] = {
          {"as written", healthy},
          {"rows per mix page + 1", one_more},
          {"the lowest subheader's offset one row length lower",
           lowest_subheader_a_row_lower(healthy, testing::row_length_of(spec))},
      };
      for (const auto& [damage, file] : files) {
        const std::string name = fmt::format("{}, {}, {}", order_name(order), c.name, damage);
        const Bytes bytes = testing::build(file);
        expect_rows_start(bytes, m.index, m.after_pointers + (c.after_pointers ? 0 : 4), name);
        expect_every_route(bytes, xs, "", name);
      }
    }
  }
}

struct ConstraintLayout {
  std::string name;
  bool is_64bit = false;
  testing::Endian order = testing::Endian::Little;
  testing::SignatureForm form = testing::SignatureForm::Sas;
};

const ConstraintLayout kConstraintLayouts[] = {
    {"32-bit little-endian", false, testing::Endian::Little},
    {"32-bit big-endian", false, testing::Endian::Big},
    {"64-bit little-endian", true, testing::Endian::Little},
    {"64-bit big-endian", true, testing::Endian::Big},
    {"64-bit big-endian, signatures in their first four bytes", true, testing::Endian::Big,
     testing::SignatureForm::ZeroPadded},
};

// A table in `layout` whose rows (16 bytes: no longer than any constraint subheader) the
// constraint page follows.
DatasetSpec constraint_table(const ConstraintLayout& layout, RowPlacement placement, std::size_t rows = 1000) {
  DatasetSpec spec = counted_table(placement, rows);
  spec.header.is_64bit = layout.is_64bit;
  spec.header.byte_order = layout.order;
  spec.header.host = "X64_10PRO";
  return spec;
}

std::string pages_hold(std::uint64_t declared, std::uint64_t held) {
  return fmt::format("corruption error: data set declares {} rows but its pages hold {}", declared, held);
}

// The subheaders SAS keeps beside an integrity constraint are metadata, whatever their length
// and type byte: on the amended page that ends the data set, on a mix page before the last
// rows, among the rows of a compressed data set, they hold no rows, so every read gets exactly
// the declared rows. The look past the count still reads that page: a count one row short
// fails. A stored subheader of any other signature, at least a row long, still holds rows.
TEST(RowCount, TheSubheadersOfAnIntegrityConstraintHoldNoRows) {
  for (const ConstraintLayout& layout : kConstraintLayouts) {
    const testing::Geometry g{layout.is_64bit, layout.order};
    {
      const DatasetSpec spec = constraint_table(layout, RowPlacement::DataPages);
      FileSpec file = testing::to_file_spec(spec);
      file.pages.push_back(testing::constraint_page(g, layout.form));
      const std::string name = layout.name + ", the constraint's amended page last";
      const std::vector<double> xs = live_xs(spec);
      expect_every_route(testing::build(file), xs, "", name);

      DatasetSpec short_spec = spec;
      short_spec.row_count = spec.rows.size() - 1;
      FileSpec short_file = testing::to_file_spec(short_spec);
      short_file.pages.push_back(testing::constraint_page(g, layout.form));
      expect_every_route(testing::build(short_file), std::vector<double>(xs.begin(), xs.end() - 1),
                         pages_hold(xs.size() - 1, xs.size()), name + ", a row fewer declared",
                         BeforeFailing::RowsInPlace);

      // The same page with its first constraint subheader under a signature no list holds:
      // a subheader of rows, as many as its length holds.
      FileSpec unknown = testing::to_file_spec(spec);
      unknown.pages.push_back(testing::constraint_page(g, layout.form, 0xFFFFFFF9));
      const std::uint64_t extra =
          testing::constraint_subheaders(g, layout.form).front().bytes.size() / testing::row_length_of(spec);
      expect_every_route(testing::build(unknown), xs, pages_hold(xs.size(), xs.size() + extra),
                         name + ", its first subheader of an unknown signature", BeforeFailing::RowsInPlace);
    }
    {
      DatasetSpec spec = constraint_table(layout, RowPlacement::MixPage, 500);
      spec.max_rows_per_page = 5;
      FileSpec file = testing::to_file_spec(spec);
      const std::size_t mix = testing::row_pages(file).front();
      testing::PageSpec& page = file.pages.at(mix);
      for (testing::SubheaderSpec& s : testing::constraint_subheaders(g, layout.form)) page.subheaders.push_back(s);
      const std::size_t rows_start = testing::data_start_for(g, page.type, page.subheaders.size());
      file.pages.push_back(testing::constraint_page(g, layout.form));
      const std::string name = layout.name + ", the constraint's subheaders on the mix page too";
      const Bytes bytes = testing::build(file);
      expect_rows_start(bytes, mix, rows_start, name);
      expect_every_route(bytes, live_xs(spec), "", name);
    }
    for (const testing::Compression compression : {testing::Compression::Rle, testing::Compression::Rdc}) {
      DatasetSpec spec = compressed_table(compression, 50);
      spec.header.is_64bit = layout.is_64bit;
      spec.header.byte_order = layout.order;
      FileSpec file = testing::to_file_spec(spec);
      // Before the rows of a page in the middle, and on an amended page last.
      std::vector<testing::SubheaderSpec>& middle = file.pages.at(testing::row_pages(file).at(5)).subheaders;
      const auto constraint = testing::constraint_subheaders(g, layout.form);
      middle.insert(middle.begin(), constraint.begin(), constraint.end());
      file.pages.push_back(testing::constraint_page(g, layout.form));
      expect_every_route(testing::build(file), live_xs(spec), "",
                         fmt::format("{}, {} rows, the constraint's subheaders among them and last", layout.name,
                                     compression == testing::Compression::Rle ? "RLE" : "RDC"));
    }
  }
}

}  // namespace
}  // namespace quarry
