// The scan row of one file: the 66-column CSV, a profiled row, the open- and scan-failure rows
// and the report beside each; and the progress of a run (steps, publication, weights once).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corpus/row_sample.h"
#include "corpus/scan_row.h"
#include "csv/csv_reader.h"
#include "support/compress/compress.h"
#include "text/number_text.h"
#include "support/sas_writer/sas_writer.h"

namespace quarry::tools::corpus {
namespace {

namespace fs = std::filesystem;
using quarry::testing::Bytes;
using quarry::testing::character_column;
using quarry::testing::DatasetSpec;
using quarry::testing::numeric_column;
using quarry::testing::TempFile;

// Writes one row through a CsvWriter into a string. The flush comes before the return so the
// caller gets the whole record, with its closing newline, as the golden comparisons below expect.
std::string csv_of(const CorpusScanCsvRow& row) {
  std::string out;
  CsvWriter csv(out);
  write_scan_csv_row(csv, row);
  (void)csv.flush();
  return out;
}

// Parses one written line back into its fields. The reader wants a header first, so a made-up one
// of kScanCsvColumns names goes ahead of the line. On a parse failure the expectations fail and
// the returned vector may come back short, which the callers' size checks then report.
std::vector<std::string> fields_of(const std::string& line) {
  // A header of as many names as the line has fields, so the reader accepts the record.
  std::string header;
  // With three columns this builds h,h,h: the first name has no leading comma and each later name
  // adds one.
  for (std::size_t i = 0; i < kScanCsvColumns; ++i) header += i ? ",h" : "h";
  const std::string text = header + "\n" + line;
  CsvReader reader(text);
  std::vector<std::string> fields;
  EXPECT_TRUE(reader.header().has_value());
  auto record = reader.next_record(fields);
  // The error message is streamed only when the reader returned an error. A result that holds
  // false, meaning no record, fails with an empty message.
  EXPECT_TRUE(record.has_value() && *record) << (record ? "" : record.error().message);
  return fields;
}

// The header is checked at its start, its end, one run in the middle and by separator count. 65
// commas with none trailing means exactly 66 names, and the closing newline shows the header is a
// whole line.
TEST(ScanCsv, HeaderHasTheSixtySixNamesInOrder) {
  std::string out;
  CsvWriter csv(out);
  write_scan_csv_header(csv);
  (void)csv.flush();
  EXPECT_TRUE(out.starts_with("corpus_roots,corpus_mode,corpus_projection,corpus_io_backend,corpus_batch_rows,"
                              "corpus_limit,path,file_name,source_group,status,error,size_megabytes,"));
  EXPECT_TRUE(out.ends_with(",pages_per_second,rows_per_page,raw_bytes_per_row,materialized_bytes_per_row,"
                            "materialization_ratio\n"));
  EXPECT_NE(out.find(",content_class,elapsed_ns,rows_per_second,bytes_per_second,rows_seen,"), std::string::npos);
  std::size_t commas = 0;
  for (const char c : out) commas += c == ',';
  EXPECT_EQ(commas, 65u);
  // A default row writes as many fields.
  EXPECT_EQ(fields_of(csv_of(CorpusScanCsvRow{})).size(), kScanCsvColumns);
}

// Builds the run-wide leading columns from two roots, one of them a failed-from list. The
// open-failure test shows they are joined with a pipe into corpus_roots.
ScanCorpusColumns columns_for(const ScanChoices& choices) {
  const std::vector<std::string> roots = {"data", "failed-from:old.csv"};
  return scan_corpus_columns(roots, choices);
}

// A file that cannot be opened still yields a full 66-field row. The run columns show the defaults
// beside the chosen mode and limit: typed_batches, full projection, auto backend, 256 batch rows
// and a limit of 1000.
TEST(ScanRow, OpenFailureRow) {
  ScanChoices choices;
  choices.limit = 1000;
  choices.mode = ScanMode::TypedBatches;
  const ScanCorpusColumns columns = columns_for(choices);
  EXPECT_EQ(columns.corpus_roots, "data|failed-from:old.csv");
  EXPECT_EQ(columns.corpus_limit, "1000");
  // No test creates this path, so opening fails with the operating system's not-found error before
  // any structure is read.
  const fs::path missing = fs::temp_directory_path() / "quarry-scan-row" / "nothing.sas7bdat";
  // A run of one file weighing one byte. After the failure both counters read 1, so a file that
  // never opens still counts as done and adds its whole weight.
  RunProgress run;
  run.total_files = 1;
  run.total_bytes = 1;
  FileProgress file(run, 1);
  const ScanFileResult result = bench_fixture_scan(missing, columns, choices, &file);
  const std::string os = "io error: No such file or directory (os error 2)";
  // source_group is read back from the result rather than spelled out, so only the columns around
  // it are pinned. Every profile column is empty, zero, 0.0 or unknown, and size_megabytes is 0.0.
  EXPECT_EQ(csv_of(result.row), "data|failed-from:old.csv,typed_batches,full,auto,256,1000," + missing.string() +
                                    ",nothing.sas7bdat," + result.row.source_group + ",error," + os +
                                    ",0.0,,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,0,0,0,0,0,0,unknown,unknown,"
                                    "unknown,unknown,unknown,0,0.0,0.0,0,0,0,0,0,0,0,0,0,0.0,0.0,0.0,0.0,0.0\n");
  // The report beside the row carries the same error text as the row's error column.
  ASSERT_NE(result.report.outcome.error_text(), nullptr);
  EXPECT_EQ(*result.report.outcome.error_text(), os);
  EXPECT_EQ(run.files_done.load(), 1u);
  EXPECT_EQ(run.bytes_done.load(), 1u);
}

// Eight columns: two strings of widths 10 and 3, 13 bytes in all, and six numerics, five of width
// 8 and clock of width 6. " DATE9. " and "DATE9." both count as DATE9., and the all-space format
// joins no format list, giving two date, one datetime and one time column.
DatasetSpec people(std::size_t rows) {
  DatasetSpec spec;
  spec.header.table_name = "PEOPLE";
  spec.columns = {character_column("name", 10), numeric_column("age", 8), numeric_column("born", 8, " DATE9. "),
                  numeric_column("seen", 8, "DATE9."), numeric_column("blank", 8, "   "),
                  numeric_column("at", 8, "DATETIME20."), numeric_column("clock", 6, "TIME8."),
                  character_column("note", 3)};
  // Even rows get an empty name and odd rows Ann, so 700 rows hold 350 empty names. Every row's
  // note is é, so each row has exactly one non-ASCII string cell.
  for (std::size_t i = 0; i < rows; ++i) {
    spec.rows.push_back({std::string(i % 2 ? "Ann" : ""), static_cast<double>(i), 100.0, 200.0, 1.0, 1e9, 3600.0,
                         std::string("é")});
  }
  return spec;
}

// Each of the five modes must give the same structural profile of the 700-row file. Among the
// columns checked, decode_batches is the one that differs by mode.
TEST(ScanRow, ProfiledRowInEveryMode) {
  const TempFile file(quarry::testing::build(people(700)));
  for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                              ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}) {
    ScanChoices choices;
    choices.mode = mode;
    choices.projection = ScanProjection::Mixed;
    const ScanFileResult result = bench_fixture_scan(file.path(), columns_for(choices), choices, nullptr);
    const CorpusScanCsvRow& r = result.row;
    ASSERT_EQ(r.status, "profiled") << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.table_name, "PEOPLE");
    EXPECT_EQ(r.compression, "uncompressed");
    EXPECT_EQ(r.compression_class, "uncompressed");
    EXPECT_EQ(r.row_count, 700u);
    EXPECT_EQ(r.column_count, 8u);
    EXPECT_EQ(r.string_columns, 2u);
    EXPECT_EQ(r.date_columns, 2u);
    EXPECT_EQ(r.numeric_like_columns, 6u);
    EXPECT_EQ(r.string_width_sum, 13u);
    EXPECT_EQ(r.string_width_max, 10u);
    EXPECT_EQ(r.numeric_width_max, 8u);
    EXPECT_EQ(r.date_format_columns, 2u);
    EXPECT_EQ(r.date_formats, "DATE9.=2");
    EXPECT_EQ(r.datetime_formats, "DATETIME20.=1");
    EXPECT_EQ(r.time_formats, "TIME8.=1");
    // mixed: four numeric-like columns then both string ones
    EXPECT_EQ(r.projected_columns, 6u);
    EXPECT_EQ(r.projected_string_columns, 2u);
    // 32 is four 8-byte numerics, and 45 adds the 13 string bytes on top.
    EXPECT_EQ(r.projected_numeric_width_sum, 32u);
    EXPECT_EQ(r.projected_physical_width_sum, 45u);
    EXPECT_EQ(r.size_class, "tiny");
    EXPECT_EQ(r.width_class, "narrow");
    EXPECT_EQ(r.content_class, "numeric-heavy");
    EXPECT_EQ(r.rows_emitted, 700u) << text_of(mode);
    EXPECT_GT(r.elapsed_ns, Uint128(0));
    EXPECT_GT(r.rows_per_second, 0.0);
    EXPECT_GT(r.raw_bytes_read, 0u);
    // rows_per_page is 700 over the pages seen, rounded by round6. It is 0 when no page was
    // counted, which keeps the division from running on zero.
    EXPECT_EQ(r.rows_per_page, r.pages_seen ? round6(700.0 / static_cast<double>(r.pages_seen)) : 0.0);
    // Batch modes use the default 256 batch rows, so 700 rows decode as 256, 256 and 188: three
    // batches. Row modes report none.
    EXPECT_EQ(r.decode_batches, uses_batches(mode) ? 3u : 0u) << text_of(mode);
    ASSERT_TRUE(result.report.outcome.is_profiled());
    const SampleStats& sample = result.report.outcome.facts()->sample;
    EXPECT_EQ(sample.rows_sampled, 700u);  // every scanned row, all columns
    // 1400 is 700 rows times two string columns. The 350 empty cells come from the even rows'
    // names and the 700 non-ASCII cells from the é in every note.
    EXPECT_EQ(sample.string_cells, 1400u);
    EXPECT_EQ(sample.empty_string_cells, 350u);
    EXPECT_EQ(sample.non_ascii_string_cells, 700u);
    // The report records the file's size as found on disk.
    EXPECT_EQ(result.report.size_bytes, fs::file_size(file.path()));
  }
  // numeric over an all-string file scans every column, the text stays "numeric".
  DatasetSpec text;
  text.columns = {character_column("a", 4), character_column("b", 4)};
  text.rows = {{std::string("x"), std::string("y")}};
  const TempFile text_file(quarry::testing::build(text));
  ScanChoices numeric;
  numeric.projection = ScanProjection::Numeric;
  const ScanFileResult all = bench_fixture_scan(text_file.path(), columns_for(numeric), numeric, nullptr);
  EXPECT_EQ(all.row.corpus_projection, "numeric");
  EXPECT_EQ(all.row.projected_columns, 2u);
  // With nothing but strings the content class is string-heavy, unlike the numeric-heavy people
  // file.
  EXPECT_EQ(all.row.content_class, "string-heavy");
}

// A file that opens but fails while scanning: a compressed row on a later page is malformed.
TEST(ScanRow, ScanFailureKeepsTheStructureAndZeroesTheTiming) {
  // Forty people rows, RLE-compressed, stored in subheaders, at most five to a page, so row 37
  // cannot sit earlier than the eighth page. compressed_rows holds 40 entries, all empty except
  // row 37's.
  DatasetSpec spec = people(40);
  spec.compression = quarry::testing::Compression::Rle;
  spec.placement = quarry::testing::RowPlacement::Subheaders;
  spec.max_rows_per_page = 5;
  spec.compressor = [](std::span<const std::uint8_t> row) {
    return std::optional<Bytes>(quarry::testing::rle_encode(row));
  };
  spec.compressed_rows.assign(40, std::nullopt);
  spec.compressed_rows[37] = Bytes{0x00};  // a copy command without its bytes
  const TempFile file(quarry::testing::build(spec));
  for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                              ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}) {
    ScanChoices choices;
    choices.mode = mode;
    // One file of weight 5. Wherever the scan stopped, the counters must end at one file and 5
    // bytes, with no job left counted as active.
    RunProgress run;
    run.total_files = 1;
    run.total_bytes = 5;
    FileProgress progress(run, 5);
    const ScanFileResult result = bench_fixture_scan(file.path(), columns_for(choices), choices, &progress);
    const CorpusScanCsvRow& r = result.row;
    EXPECT_EQ(r.status, "error") << text_of(mode);
    EXPECT_TRUE(r.error.starts_with("compression error: ")) << r.error;
    EXPECT_EQ(r.table_name, "PEOPLE");
    EXPECT_EQ(r.compression, "compressed");
    EXPECT_EQ(r.column_count, 8u);
    // All 8 columns are projected because the default projection is full.
    EXPECT_EQ(r.projected_columns, 8u);
    EXPECT_EQ(r.content_class, "numeric-heavy");
    // The structure columns survive the failure. Every field from index 49, elapsed_ns, to the
    // last column must read 0 or 0.0, so a failed scan reports no timing or throughput.
    const std::vector<std::string> fields = fields_of(csv_of(r));
    ASSERT_EQ(fields.size(), kScanCsvColumns);
    for (std::size_t i = 49; i < kScanCsvColumns; ++i) {
      EXPECT_TRUE(fields[i] == "0" || fields[i] == "0.0") << kScanCsvHeader[i] << " = " << fields[i];
    }
    ASSERT_NE(result.report.outcome.error_text(), nullptr);
    // The report's error text matches the row's error column exactly.
    EXPECT_EQ(*result.report.outcome.error_text(), r.error);
    EXPECT_EQ(run.files_done.load(), 1u);
    EXPECT_EQ(run.bytes_done.load(), 5u);
    EXPECT_EQ(run.active_jobs.load(), 0u);
  }
}

// The raw observer's fast loop (every cell fits the row) counts exactly what its checked loop
// counts: blanks, NULs and high bytes at every place, NaNs and infinities, both byte orders.
TEST(RawObserver, FastLoopCountsAsTheCheckedLoop) {
  // add_column lays the nine columns end to end, each offset being the running total:
  // 8+8+13+5+8+8+1+21+0 = 72 bytes per row. The odd widths give a 5-byte float, a 1-byte string
  // and a zero-width time.
  std::vector<ColumnDescriptor> columns;
  std::uint32_t offset = 0;
  const auto add_column = [&](LogicalKind kind, std::uint32_t width) {
    ColumnDescriptor c;
    c.kind = kind;
    c.offset = offset;
    c.width = width;
    offset += width;
    columns.push_back(c);
  };
  add_column(LogicalKind::Float, 8);
  add_column(LogicalKind::Date, 8);
  add_column(LogicalKind::String, 13);
  add_column(LogicalKind::Float, 5);
  add_column(LogicalKind::Float, 8);
  add_column(LogicalKind::Bytes, 8);
  add_column(LogicalKind::String, 1);
  add_column(LogicalKind::String, 21);
  add_column(LogicalKind::Time, 0);
  std::uint64_t seed = 12345;
  // A 64-bit linear congruential generator with a fixed seed that returns the top byte, so every
  // run draws the same rows.
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint8_t>(seed >> 56);
  };
  // Blanks appear three times and NULs twice, so they come up often, with printable, high and
  // control bytes drawn between them.
  const std::uint8_t palette[] = {0x20, 0x00, 'a', 0xC3, 0xFF, 0xF0, 0x7F, 0x20, 0x00, 0x20};
  for (const bool big_endian : {false, true}) {
    RawObserverState fast = make_raw_observer_state(columns, big_endian);
    // checked is a copy of the fast state with its three cell lists emptied. Both states then see
    // identical rows, and their stats must match.
    RawObserverState checked = fast;
    checked.wide_numbers.clear();
    checked.wide_number_runs.clear();
    checked.other_cells.clear();
    for (int r = 0; r < 4000; ++r) {
      std::vector<std::uint8_t> row(offset);
      for (auto& b : row) b = palette[next() % std::size(palette)];
      // Every seventh row, starting with the first, is all blanks, so fully blank string and
      // numeric cells turn up regularly.
      if (r % 7 == 0) std::fill(row.begin(), row.end(), 0x20);
      sample_row_visitor(fast, row);
      sample_row_visitor(checked, row);
    }
    // Equality is checked for each byte order. The three lower bounds show the random rows really
    // hit missing numerics, non-ASCII strings and empty strings, so the match is not between zero
    // counts.
    EXPECT_EQ(fast.stats, checked.stats) << big_endian;
    EXPECT_GT(fast.stats.null_numeric_like_cells, 0u);
    EXPECT_GT(fast.stats.non_ascii_string_cells, 0u);
    EXPECT_GT(fast.stats.empty_string_cells, 0u);
  }
}

// Records each publication as its position and message, in order, so tests can count and read
// them.
struct FakeSink : ScanProgressSink {
  std::vector<std::pair<std::optional<std::uint64_t>, std::string>> shown;
  void show(std::optional<std::uint64_t> position, const std::string& message) override {
    shown.emplace_back(position, message);
  }
};

TEST(ScanProgress, StepsAndEstimates) {
  constexpr std::uint64_t MiB = 1ULL << 20;
  // These cases pin the step by example. 1 GiB and 2 GiB step by a 256th (4 and 8 MiB), and 32 GiB
  // stops at 64 MiB. A file of up to 4 MiB steps by its whole size, 4 MiB plus one byte still
  // steps by 4 MiB, and zero gives a step of 1.
  EXPECT_EQ(progress_step_for(1024 * MiB), 4 * MiB);
  EXPECT_EQ(progress_step_for(32 * 1024 * MiB), 64 * MiB);
  EXPECT_EQ(progress_step_for(3 * MiB), 3 * MiB);
  EXPECT_EQ(progress_step_for(4 * MiB), 4 * MiB);
  EXPECT_EQ(progress_step_for(4 * MiB + 1), 4 * MiB);
  EXPECT_EQ(progress_step_for(2048 * MiB), 8 * MiB);
  EXPECT_EQ(progress_step_for(0), 1u);
  // progress_estimate scales the first argument by the second over the third and caps it at the
  // first: 10×5/10 = 5, while 10×50/10 is held to 10. A zero first or third argument gives 0.
  EXPECT_EQ(progress_estimate(10, 5, 0), 0u);
  EXPECT_EQ(progress_estimate(0, 5, 10), 0u);
  EXPECT_EQ(progress_estimate(10, 5, 10), 5u);
  EXPECT_EQ(progress_estimate(10, 50, 10), 10u);  // never beyond the weight
  // The product needs 128 bits: 2^63 x 2^62 / 2^63.
  EXPECT_EQ(progress_estimate(1ULL << 63, 1ULL << 62, 1ULL << 63), 1ULL << 62);
  // All three at the maximum still give the maximum, so the product does not wrap.
  EXPECT_EQ(progress_estimate(UINT64_MAX, UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(ScanProgress, PublishRulesAndWeightOnce) {
  constexpr std::uint64_t MiB = 1ULL << 20;
  FakeSink sink;
  RunProgress run;
  run.prefix = "profiling corpus scans";
  run.total_files = 2;
  // The total weight is 1027 MiB, which the message shows rounded as 1.0 GiB.
  run.total_bytes = 1024 * MiB + 3 * MiB;
  run.sink = &sink;

  // A 3 MiB file publishes nothing before its end.
  run.job_started();
  // Starting a job publishes at once, with no position.
  ASSERT_EQ(sink.shown.size(), 1u);
  EXPECT_EQ(sink.shown[0].first, std::nullopt);
  EXPECT_EQ(sink.shown[0].second, "profiling corpus scans 0/2 files, active 1, 0 B/1.0 GiB");
  {
    FileProgress small(run, 3 * MiB);
    // 48 pages of 64 KiB make the file's 3 MiB. Its step is its whole size, so the first 47 pages
    // publish nothing.
    for (std::uint64_t page = 1; page < 48; ++page) small.page_done(page * 64 * 1024, 48 * 64 * 1024);
    EXPECT_EQ(sink.shown.size(), 1u);
    small.page_done(48 * 64 * 1024, 48 * 64 * 1024);  // the estimate reaches the weight
    ASSERT_EQ(sink.shown.size(), 2u);
    EXPECT_EQ(sink.shown[1].first, std::optional<std::uint64_t>(3 * MiB));
    // Ending a file whose estimate already reached its weight does not add the bytes again. The
    // file count and active jobs move, and a new message shows 1/2 files.
    small.file_done();
    EXPECT_EQ(run.bytes_done.load(), 3 * MiB);  // counted once
    EXPECT_EQ(sink.shown.back().second, "profiling corpus scans 1/2 files, active 0, 3.0 MiB/1.0 GiB");
  }
  // A 1 GiB file publishes every 4 MiB: 256 updates over 1024 pages of 1 MiB.
  run.job_started();
  const std::size_t before = sink.shown.size();
  FileProgress big(run, 1024 * MiB);
  // With a 4 MiB step, every fourth 1 MiB page publishes: 1024 / 4 = 256 updates.
  for (std::uint64_t page = 1; page <= 1024; ++page) big.page_done(page * MiB, 1024 * MiB);
  EXPECT_EQ(sink.shown.size() - before, 256u);
  // A page callback going backwards adds nothing.
  big.page_done(MiB, 1024 * MiB);
  EXPECT_EQ(sink.shown.size() - before, 256u);
  big.file_done();
  // After file_done the bytes equal the run total of 3 + 1024 MiB, and the last publication sits
  // at that position.
  EXPECT_EQ(run.bytes_done.load(), run.total_bytes);
  EXPECT_EQ(run.files_done.load(), 2u);
  EXPECT_EQ(run.active_jobs.load(), 0u);
  EXPECT_EQ(sink.shown.back().first, std::optional<std::uint64_t>(run.total_bytes));
}

// A file that fails to scan midway still adds its whole weight once.
TEST(ScanProgress, PartialScanThenEnd) {
  RunProgress run;
  run.total_files = 1;
  run.total_bytes = 100ULL << 20;
  // The scan reaches 40 of 100 MiB. file_done adds the other 60 MiB so the total ends at the
  // file's weight.
  FileProgress file(run, 100ULL << 20);
  file.page_done(40ULL << 20, 100ULL << 20);
  EXPECT_EQ(run.bytes_done.load(), 40ULL << 20);
  file.file_done();
  EXPECT_EQ(run.bytes_done.load(), 100ULL << 20);
}

}  // namespace
}  // namespace quarry::tools::corpus
