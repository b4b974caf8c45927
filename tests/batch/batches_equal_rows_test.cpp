// Batches equal rows: on generated data sets of every geometry (both layouts, both byte
// orders, data pages, mix pages, row subheaders, RLE, RDC, deleted rows), over every source,
// under the request variants the library supports, and on every real file of the corpus.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <ostream>
#include <random>

#include "batch_compare.h"
#include "quarry/file.h"
#include "quarry/projection.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"
#include "support/sources/sources.h"
#include "support/corpus/corpus_files.h"

namespace quarry::testing {
namespace {

// Encoding codes written into the generated header; `Content::encoded` picks its byte pool from
// them, and any code without a case of its own falls to the default pool.
constexpr std::uint8_t kUtf8 = 20;
constexpr std::uint8_t kWindows1252 = 62;
constexpr std::uint8_t kEucJp = 134;
constexpr std::uint8_t kIso2022Jp = 167;

// One page layout for a generated data set: word size, byte order, where rows are placed and how
// they are compressed.
struct Geometry {
  const char* name;
  bool is_64bit;
  Endian order;
  RowPlacement placement;
  Compression compression;
};

// Nine geometries; each is paired with all four encodings in `geometry_cases`.
const Geometry kGeometries[] = {
    {"data32le", false, Endian::Little, RowPlacement::DataPages, Compression::None},
    {"data64be", true, Endian::Big, RowPlacement::DataPages, Compression::None},
    {"mix32be", false, Endian::Big, RowPlacement::MixPage, Compression::None},
    {"mix64le", true, Endian::Little, RowPlacement::MixPage, Compression::None},
    {"subheaders64le", true, Endian::Little, RowPlacement::Subheaders, Compression::None},
    {"rle32le", false, Endian::Little, RowPlacement::Subheaders, Compression::Rle},
    {"rle64be", true, Endian::Big, RowPlacement::Subheaders, Compression::Rle},
    {"rdc64le", true, Endian::Little, RowPlacement::Subheaders, Compression::Rdc},
    {"rdc32be", false, Endian::Big, RowPlacement::Subheaders, Compression::Rdc},
};

RawCell raw(std::initializer_list<std::uint8_t> bytes) { return RawCell{Bytes(bytes)}; }

// A SAS missing value pattern: "." and the lettered ones differ in their high bytes.
RawCell missing(Endian order, std::uint8_t letter) {
  // The letter lands in bits 40 to 47 over fixed high bytes, so letter 0 gives 0xFFFF000000000000
  // and letter 0xC1 gives 0xFFFFC10000000000.
  Bytes b = encode_u64(order, 0xFFFF000000000000ULL | (std::uint64_t{letter} << 40));
  return RawCell{b};
}

// Draws cell values from one seeded generator. Every call advances the same stream, so the same
// seed and the same order of calls rebuild the same data set.
class Content {
 public:
  Content(std::uint64_t seed, std::uint8_t encoding, Endian order) : rng_(seed), encoding_(encoding), order_(order) {}

  // `pick` runs from 0 to 99: 0 to 7 are missing values, 8 to 11 special doubles, 12 to 19 values
  // with a fraction, 20 and 21 all-0xFF cells on columns narrower than 8 bytes, and the rest whole
  // numbers.
  Cell number(std::uint32_t width) {
    const int pick = uniform(0, 99);
    const double special[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              3e9, 9223372036854775808.0, -9223372036854775808.0, 1e-20, -0.0, 2147483648.0};
    // Pick 0 gives letter 0; picks 1 to 7 give letters 0xC1 to 0xC7.
    if (pick < 8) return missing(order_, static_cast<std::uint8_t>(pick == 0 ? 0 : 0xC0 + pick));
    if (pick < 12) return special[uniform(0, 7)];
    if (pick < 20) return uniform(-1000, 1000) + 0.25;
    // On 8-byte columns picks 20 and 21 fall through to a whole number instead.
    if (width < 8 && pick < 22) return RawCell{Bytes(width, 0xFF)};  // a NaN in few bytes
    return static_cast<double>(uniform(-100000, 100000));
  }

  // Mostly whole days, with a rare fraction so that some batches fall back to doubles.
  Cell date() {
    const int pick = uniform(0, 199);
    // About one row in 200 (pick 0) carries half a day; picks 1 to 5 are missing.
    if (pick == 0) return 21915.5;
    if (pick < 6) return missing(order_, 0);
    return static_cast<double>(uniform(-30000, 30000));
  }
  Cell datetime() {
    const int pick = uniform(0, 199);
    // Pick 0 is a fractional value and pick 1 a large one; picks 2 to 5 are missing. The rest are
    // even numbers of seconds.
    if (pick == 0) return 12.25;
    if (pick == 1) return 9223372036854775808.0;
    if (pick < 6) return missing(order_, 0);
    return static_cast<double>(uniform(-2000000000, 2000000000)) * 2;
  }
  Cell time() {
    const int pick = uniform(0, 99);
    // Pick 0 is out of the day's range and picks 1 to 3 are missing. Others are whole seconds
    // within one day.
    if (pick == 0) return 2147483648.0;
    if (pick < 4) return missing(order_, 0);
    return static_cast<double>(uniform(0, 86399));
  }

  // Shares out of 100: 8 empty, 3 all-NUL, 3 with embedded NULs, 6 with leading blanks, 35 from
  // the pool, 20 encoded, 25 unique.
  Cell text(std::uint32_t width) {
    const int pick = uniform(0, 99);
    if (pick < 8) return std::string();
    if (pick < 11) return RawCell{Bytes(width, 0)};
    if (pick < 14) return raw({' ', 'a', 'b', 0, ' ', 0});
    if (pick < 20) return std::string("  lead");
    if (pick < 55) {
      // A small pool of repeated values: the dictionary's case.
      static const char* const kPool[] = {"alpha", "beta", "gamma", "delta"};
      return std::string(kPool[uniform(0, 3)]);
    }
    if (pick < 75) return encoded(uniform(0, 5));
    // Values that rarely repeat.
    return fmt::format("v{}", uniform(0, 1000000));
  }

  // Width-1 cells: a blank in 2 of 10 picks, a NUL in 1, and any byte in the rest, including bytes
  // that are not valid text on their own.
  Cell single_byte() {
    const int pick = uniform(0, 9);
    if (pick < 2) return std::string(" ");
    if (pick < 3) return raw({0});
    return raw({static_cast<std::uint8_t>(uniform(0, 255))});
  }

  // Public so that `mixed_spec` can draw its deleted-row steps from the same stream, after all
  // cell values.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  // Non-ASCII text of the data set's encoding, now and then malformed for it.
  Cell encoded(int pick) {
    switch (encoding_) {
      case kWindows1252: {
        static const Bytes kValues[] = {
            {0x43, 0x61, 0x66, 0xE9},         // Café in windows-1252
            {0x43, 0x61, 0x66, 0xC3, 0xA9},   // Café as UTF-8: repaired
            {0xC3, 0x78},                     // no repair
            {0x80, 0x20, 0x35},               // euro sign
            {0x81, 0x8D, 0x8F},               // bytes WHATWG maps to C1 controls
            {0xFF, 0xFE, 0xC2},
        };
        return RawCell{kValues[pick]};
      }
      case kEucJp: {
        static const Bytes kValues[] = {{0xA4, 0xA2, 0xA4, 0xA4}, {0xC6, 0xFC, 0xCB, 0xDC}, {0xA4, 0xA2},
                                        {0x8E, 0xB1}, {0xFF, 0xFF}, {0x41, 0xA4}};
        return RawCell{kValues[pick]};
      }
      case kIso2022Jp: {
        static const Bytes kValues[] = {{0x1B, 0x24, 0x42, 0x24, 0x22, 0x1B, 0x28, 0x42},
                                        {0x1B, 0x24, 0x42, 0x46, 0x7C, 0x1B, 0x28, 0x42},
                                        {0x1B, 0x24, 0x42},
                                        {0x41, 0x42},
                                        {0x1B, 0x28, 0x4A, 0x5C},
                                        {0x8E}};
        return RawCell{kValues[pick]};
      }
      default: {
        static const Bytes kValues[] = {{0xC3, 0xA9, 0x74, 0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80},
                                        {0x61, 0xFF, 0x62},             {0xC3, 0x28},       {0xED, 0xA0, 0x80}};
        return RawCell{kValues[pick]};
      }
    }
  }

  std::mt19937_64 rng_;
  std::uint8_t encoding_;
  Endian order_;
};

// Builds a data set of `rows` rows over seventeen columns. Each cell's generator is chosen by the
// column's type and format, and the geometry sets the header, placement and compression.
DatasetSpec mixed_spec(const Geometry& g, std::uint8_t encoding, std::size_t rows, std::uint64_t seed,
                       bool with_deleted) {
  DatasetSpec spec;
  spec.header.is_64bit = g.is_64bit;
  spec.header.byte_order = g.order;
  spec.header.encoding_code = encoding;
  spec.placement = g.placement;
  spec.compression = g.compression;
  if (g.compression != Compression::None) {
    // Any compression other than RLE is taken as RDC; `kGeometries` holds no other kind.
    const CompressionKind kind = g.compression == Compression::Rle ? CompressionKind::Rle : CompressionKind::Rdc;
    // Every seventh row stays uncompressed, as SAS does when compression would not pay.
    spec.compressor = [kind, n = std::size_t{0}](std::span<const std::uint8_t> row) mutable -> std::optional<Bytes> {
      // The counter is tested before it is bumped, so calls 3, 10, 17 and so on (counting from 0)
      // return no compressed form. `EncodeOptions` then receives the bumped, 1-based count.
      if (n++ % 7 == 3) return std::nullopt;
      return compress_row(kind, row, EncodeOptions{n});
    };
  }
  spec.columns = {
      numeric_column("n8", 8),           numeric_column("n3", 3),
      character_column("s8", 8),         numeric_column("n5", 5),
      numeric_column("d", 8, "DATE9"),   numeric_column("d4", 4, "YYMMDD10"),
      numeric_column("dt", 8, "DATETIME20"), numeric_column("t", 8, "TIME8"),
      character_column("s1", 1),         character_column("s20", 20),
      character_column("s40", 40),       numeric_column("i4", 4),
      // Side by side 8-byte cells, which the staging moves as vectors.
      numeric_column("q1", 8),           numeric_column("q2", 8),
      numeric_column("q3", 8, "DATE9"),  numeric_column("q4", 8),
      numeric_column("q5", 8, "TIME8"),
  };
  // Seeded with the geometry's byte order so that missing values are encoded in the file's order.
  Content content(seed, encoding, g.order);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<Cell> row;
    // Cells are drawn column by column in declaration order, so adding or reordering columns
    // changes every later value.
    for (const ColumnSpec& c : spec.columns) {
      if (c.type == ColumnType::Character) {
        row.push_back(c.width == 1 ? content.single_byte() : content.text(c.width));
      } else if (c.format == "DATE9" || c.format == "YYMMDD10") {
        row.push_back(content.date());
      } else if (c.format == "DATETIME20") {
        row.push_back(content.datetime());
      } else if (c.format == "TIME8") {
        row.push_back(content.time());
      } else {
        row.push_back(content.number(c.width));
      }
    }
    spec.rows.push_back(std::move(row));
  }
  // Row 0 is always deleted, and each later deletion comes 1 to 13 rows after the last. With zero
  // rows the mask is empty and the loop never runs.
  if (with_deleted) {
    spec.deleted.assign(rows, false);
    for (std::size_t r = 0; r < rows; r += 1 + static_cast<std::size_t>(content.uniform(0, 12))) {
      spec.deleted[r] = true;
    }
  }
  return spec;
}

// The request variants: decode modes, batch sizes, text settings, projections, windows, limits.
std::vector<std::pair<std::string, ScanRequest>> request_variants(const Dataset& dataset) {
  std::vector<std::pair<std::string, ScanRequest>> out;
  const std::uint64_t n = dataset.layout().row_count;

  out.emplace_back("typed auto", ScanRequest(dataset));

  ScanRequest lossless(dataset);
  lossless.decode_mode = DecodeMode::TypedLossless;
  lossless.batch_rows = BatchRows::fixed_rows(7);
  out.emplace_back("lossless 7", lossless);

  ScanRequest single(dataset);
  single.batch_rows = BatchRows::fixed_rows(1);
  single.row_limit = 40;
  out.emplace_back("batches of one row, limit 40", single);

  ScanRequest windowed(dataset);
  windowed.batch_rows = BatchRows::fixed_rows(64);
  // For 700 rows the window is rows 3 to 695 and the limit is 351, so the limit ends the scan
  // before the window does.
  windowed.row_window = RowWindow::range(3, n > 5 ? n - 5 : n);
  windowed.row_limit = n / 2 + 1;
  auto projection = build_projection({ColumnSelector::by_name("s20"), ColumnSelector::by_index(6),
                                      ColumnSelector::by_name("n3"), ColumnSelector::by_name("s1"),
                                      ColumnSelector::by_name("d")},
                                     dataset);
  // A failed projection is reported, but the variant still runs unprojected.
  EXPECT_TRUE(projection.has_value());
  if (projection) windowed.projection = *projection;
  out.emplace_back("projection, window, limit, batches of 64", windowed);

  ScanRequest untrimmed(dataset);
  untrimmed.trim_mode = 0;
  untrimmed.dictionary_mode = DictionaryMode::Always;
  untrimmed.repair_off = 1;
  untrimmed.temporal_dates = false;
  untrimmed.temporal_times = false;
  untrimmed.batch_rows = BatchRows::fixed_rows(300);
  out.emplace_back("untrimmed, dictionaries always, no repair, plain dates", untrimmed);

  ScanRequest both_ends(dataset);
  both_ends.trim_mode = 2;
  both_ends.dictionary_mode = DictionaryMode::Never;
  both_ends.batch_rows = BatchRows::target_bytes(5000);
  // For 700 rows this reads the first 233.
  both_ends.row_window = RowWindow::first(n / 3);
  out.emplace_back("both ends trimmed, no dictionary, 5000 bytes, first third", both_ends);

  ScanRequest strict(dataset);
  strict.strict_text = 1;
  strict.batch_rows = BatchRows::fixed_rows(50);
  out.emplace_back("strict text", strict);

  ScanRequest empty(dataset);
  // Start 90 lies past end 80, which exercises a window that selects no rows.
  empty.row_window = RowWindow::range(90, 80);
  out.emplace_back("empty window", empty);
  return out;
}

struct GeometryCase {
  Geometry geometry;
  std::uint8_t encoding;
  bool deleted;
};

// 9 geometries times 4 encodings gives 36 cases. The running index marks case 1, 4, 7 and so on as
// deleted, 12 in all. Because 4 is not a multiple of 3, the marked encoding shifts from one
// geometry to the next.
std::vector<GeometryCase> geometry_cases() {
  std::vector<GeometryCase> out;
  const std::uint8_t encodings[] = {kUtf8, kWindows1252, kEucJp, kIso2022Jp};
  std::size_t i = 0;
  for (const Geometry& g : kGeometries) {
    for (std::uint8_t e : encodings) out.push_back({g, e, (i++ % 3) == 1});
  }
  return out;
}

// Used by googletest to print a case's parameter.
void PrintTo(const GeometryCase& c, std::ostream* out) {
  *out << c.geometry.name << " encoding " << int{c.encoding} << (c.deleted ? " with deleted rows" : "");
}

class BatchesEqualRows : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(BatchesEqualRows, OverEverySourceAndRequest) {
  const GeometryCase& param = GetParam();
  const std::size_t rows = 700;
  // The seed depends only on the encoding, so geometries that share an encoding share their cell
  // values.
  DatasetSpec spec = mixed_spec(param.geometry, param.encoding, rows, 17 + param.encoding, param.deleted);
  const Bytes bytes = build(spec);
  // What the fixtures exercised, so that a change of content cannot quietly void the test.
  std::size_t narrowed = 0, fallbacks = 0, nulls = 0, served = 0, failures = 0;
  for (SourceKind source : kAllSources) {
    SCOPED_TRACE(source_name(source));
    // Each source reopens the same bytes, so sources are compared on identical content.
    OpenedFixture fixture(bytes, source);
    ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
    for (const auto& [name, request] : request_variants(fixture.dataset())) {
      SCOPED_TRACE(name);
      const BatchScanResult result = expect_batches_equal_rows(request);
      // A scan with no stats is counted as failed.
      if (!result.stats) ++failures;
      for (const BatchCopy& batch : result.batches) {
        for (const BatchColumnCopy& column : batch.columns) {
          if (column.kind == OutputKind::Date) ++narrowed;
          if (column.kind == OutputKind::Float64 && request.temporal_dates) ++fallbacks;
          for (bool valid : column.valid) nulls += valid ? 0 : 1;
          if (!column.codes) continue;
          // Codes equal to the empty-text or no-dictionary markers are left out of the count.
          for (std::uint32_t code : *column.codes) served += code != kEmptyTextCode && code != kNoDictionaryCode;
        }
      }
    }
  }
  EXPECT_GT(narrowed, 0u);
  EXPECT_GT(fallbacks, 0u);
  EXPECT_GT(nulls, 0u);
  EXPECT_GT(served, 0u) << "no dictionary served a value";
  // Only strict text may fail, and only where the content is malformed for the encoding.
  EXPECT_LE(failures, std::size(kAllSources));
}

// Each test name joins the geometry name, the encoding as a number, and a suffix when rows are
// deleted.
INSTANTIATE_TEST_SUITE_P(Geometries, BatchesEqualRows, ::testing::ValuesIn(geometry_cases()),
                         [](const auto& info) {
                           return fmt::format("{}_enc{}{}", info.param.geometry.name, info.param.encoding,
                                              info.param.deleted ? "_deleted" : "");
                         });

// Text cells of every width, first and last in the row (so that whole-block reads go past the
// cell's end or start before it), with random blanks, NULs, ASCII, UTF-8 and stray high bytes,
// under every trim mode and both the borrowed and the owned kernel.
TEST(BatchesEqualRowsOnText, CellsOfEveryWidthAndPlace) {
  // Fixed seed, so every run builds the same cells.
  std::mt19937_64 rng(5);
  // Widths cluster around 8, 16, 32, 64, 128 and 256, on each side of the boundary and on it, plus
  // 0.
  const std::uint32_t widths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100, 128, 200, 255, 256, 257, 300};
  const std::string pieces[] = {" ", "  ", std::string(1, '\0'), "a", "word", "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\x80"};
  std::size_t checked = 0;
  for (std::uint32_t width : widths) {
    for (bool last : {false, true}) {
      SCOPED_TRACE(fmt::format("width {} {}", width, last ? "last" : "first"));
      DatasetSpec spec;
      spec.columns = {character_column("t", width), numeric_column("n", 8)};
      if (last) std::swap(spec.columns[0], spec.columns[1]);
      for (int r = 0; r < 150; ++r) {
        Bytes cell;
        // The target length is between 0 and the width inclusive; width 0 always yields an empty
        // target.
        const std::size_t target = rng() % (width + 1);
        // Pieces are appended until the target is reached. Truncating to the width afterwards can
        // cut a multibyte piece and leave a stray lead byte.
        while (cell.size() < target) {
          const std::string& piece = pieces[rng() % std::size(pieces)];
          cell.insert(cell.end(), piece.begin(), piece.end());
        }
        cell.resize(std::min<std::size_t>(cell.size(), width));
        while (cell.size() < width) cell.push_back(rng() % 3 == 0 ? 0 : ' ');
        // The numeric cell holds the row index, which makes a misplaced row visible in the
        // comparison.
        std::vector<Cell> row{Cell{RawCell{cell}}, Cell{static_cast<double>(r)}};
        // The row is swapped together with the columns so each cell stays under its own column.
        if (last) std::swap(row[0], row[1]);
        spec.rows.push_back(std::move(row));
      }
      // Only the in-memory bytes source is used here. The other sources are covered by the
      // parameterised test.
      OpenedFixture fixture(build(spec), SourceKind::Bytes);
      ASSERT_TRUE(fixture.result().has_value());
      for (std::uint8_t trim : {0, 1, 2}) {
        for (std::uint8_t strict : {0, 1}) {
          ScanRequest request(fixture.dataset());
          request.trim_mode = trim;
          request.strict_text = strict;
          request.batch_rows = BatchRows::fixed_rows(64);
          SCOPED_TRACE(fmt::format("trim {} strict {}", trim, strict));
          expect_batches_equal_rows(request);
          ++checked;
        }
      }
    }
  }
  // 23 widths times 2 places times 3 trim modes times 2 strict settings gives 276 scans.
  EXPECT_EQ(checked, std::size(widths) * 2 * 6);
}

// The real files written by SAS: every one (but the three damaged on purpose) over a memory
// map and a buffered file, typed and lossless.
const std::filesystem::path kData = QUARRY_SHARED_DATA;

// Matched on the file name only, in any subdirectory.
bool damaged(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  return name == "invalid_lengths.sas7bdat" || name == "sas_infinite_loop.sas7bdat" ||
         name == "mixed_data_one.sas7bdat.oom";
}

TEST(BatchesEqualRowsOnRealFiles, EveryFileOverEverySource) {
  // Skips the test when the corpus is absent.
  QUARRY_NEED_CORPUS();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kData)) {
    if (entry.is_regular_file() && entry.path().extension() == ".sas7bdat" && !damaged(entry.path())) {
      files.push_back(entry.path());
    }
  }
  // Directory iteration order is unspecified; sorting fixes the order of traces and failures.
  std::sort(files.begin(), files.end());
  // A low count means the corpus path resolved to the wrong place or the filter dropped files.
  ASSERT_GT(files.size(), 100u);
  std::size_t batches = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    // The map is opened by `open_in_memory` and must outlive `mapped`, which is read again after
    // the loop.
    auto map = MappedFile::open(path);
    ASSERT_TRUE(map.has_value());
    auto mapped = open_in_memory(*map);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
    auto file = ReadFile::open(path);
    ASSERT_TRUE(file.has_value());
    auto buffered = open_buffered(path, std::move(*file));
    ASSERT_TRUE(buffered.has_value()) << buffered.error().to_string();
    // Each file is opened twice, once from the memory map and once buffered, and both get the same
    // two requests.
    for (const Dataset* dataset : {&*mapped, &*buffered}) {
      ScanRequest typed(*dataset);
      batches += expect_batches_equal_rows(typed).batches.size();
      ScanRequest lossless(*dataset);
      lossless.decode_mode = DecodeMode::TypedLossless;
      lossless.batch_rows = BatchRows::fixed_rows(100);
      batches += expect_batches_equal_rows(lossless).batches.size();
    }
    // A small batch size and dictionaries on every owned column, from memory only.
    ScanRequest small(*mapped);
    small.batch_rows = BatchRows::fixed_rows(33);
    small.dictionary_mode = DictionaryMode::Always;
    batches += expect_batches_equal_rows(small).batches.size();
  }
  // Guards against scans that pass because they yield almost no batches.
  EXPECT_GT(batches, 500u);
}

}  // namespace
}  // namespace quarry::testing
