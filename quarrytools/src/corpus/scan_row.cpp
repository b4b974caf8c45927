/*
 * Times one scan of one file and turns it into a CSV row and a profile report. The file is opened
 * with the chosen backend, and structural and projection fields are filled from its header and
 * layout. The chosen scan then runs with a raw row observer that counts cell contents, and the
 * elapsed time and scan counters fill the timing fields. scan_profile_job wraps this with the
 * run's progress bookkeeping, and the header array and write_scan_csv_row must list the fields in
 * the same order.
 */
#include "corpus/scan_row.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "corpus/corpus_summary.h"
#include "corpus/fixture_tags.h"
#include "corpus/row_sample.h"
#include "corpus/scan_steps.h"
#include "corpus/source_group.h"
#include "text/number_text.h"
#include "text/path_text.h"

namespace quarry::tools::corpus {
namespace {

// Only String and Bytes are string-like; every other kind counts on the numeric-like side in
// fill_projection.
bool is_string_like(LogicalKind kind) noexcept { return kind == LogicalKind::String || kind == LogicalKind::Bytes; }

void fill_structure(CorpusScanCsvRow& row, const FixtureFacts& facts) {
  // An absent table name or encoding is written as empty text.
  row.table_name = facts.table_name.value_or("");
  row.encoding = facts.encoding.value_or("");
  row.compression = facts.compression;
  row.row_count = facts.row_count;
  row.column_count = facts.column_count;
  row.row_len = facts.row_len;
  row.page_size = facts.page_size;
  row.page_count = facts.page_count;
  const LogicalTypeCounts& t = facts.logical_types;
  row.string_columns = t.string;
  row.integer_columns = t.integer;
  row.float_columns = t.float_;
  row.date_columns = t.date;
  row.datetime_columns = t.datetime;
  row.time_columns = t.time;
  row.bytes_columns = t.bytes;
  row.numeric_like_columns = t.numeric_like();
  row.string_width_sum = facts.widths.string_width_sum;
  row.string_width_max = facts.widths.string_width_max;
  row.numeric_width_sum = facts.widths.numeric_width_sum;
  row.numeric_width_max = facts.widths.numeric_width_max;
  const TemporalFormats& f = facts.temporal_formats;
  row.date_format_columns = f.date_format_columns;
  row.datetime_format_columns = f.datetime_format_columns;
  row.time_format_columns = f.time_format_columns;
  row.date_formats = join_name_counts(f.date_formats);
  row.datetime_formats = join_name_counts(f.datetime_formats);
  row.time_formats = join_name_counts(f.time_formats);
  // Repeats the compression text, so it must come after row.compression is set; the other class
  // columns come from the tag helpers.
  row.compression_class = row.compression;
  row.encoding_class = std::string(encoding_class(facts.encoding));
  row.size_class = std::string(size_tag(row.page_size, row.page_count));
  row.width_class = std::string(width_tag(row.column_count, row.row_len));
  row.content_class = std::string(content_tag(row.column_count, facts.logical_types));
}

// Counts the projected columns and their widths. Without a projection every column counts;
// projected indices beyond the layout are skipped. Example: widths 8, 20 (String), 8 with
// projection {0, 1} give 2 columns, physical sum 28, string sum 20, numeric sum 0.
void fill_projection(CorpusScanCsvRow& row, const DatasetLayout& layout,
                     const std::optional<ColumnProjection>& projection) {
  const auto count = [&row](const ColumnDescriptor& c) {
    ++row.projected_columns;
    row.projected_physical_width_sum += c.width;
    if (is_string_like(c.kind)) {
      ++row.projected_string_columns;
      row.projected_string_width_sum += c.width;
    } else {
      ++row.projected_numeric_like_columns;
      row.projected_numeric_width_sum += c.width;
    }
  };
  if (!projection) {
    for (const ColumnDescriptor& c : layout.columns) count(c);
    return;
  }
  for (const ProjectedColumn& p : projection->columns()) {
    if (p.index < layout.columns.size()) count(layout.columns[p.index]);
  }
}

double ratio(std::uint64_t numerator, std::uint64_t denominator) {
  // A zero denominator yields 0 instead of infinity or NaN, so a scan that emitted no rows or
  // pages writes 0.
  return denominator == 0 ? 0.0 : round6(static_cast<double>(numerator) / static_cast<double>(denominator));
}

void fill_timing(CorpusScanCsvRow& row, const ScanStats& s) {
  row.rows_seen = s.rows_seen;
  row.rows_emitted = s.rows_emitted;
  row.pages_seen = s.pages_seen;
  row.fused_pages = s.fused_pages;
  row.indexed_pages = s.indexed_pages;
  row.compressed_pages = s.compressed_pages;
  row.raw_bytes_read = s.raw_bytes_read;
  row.row_bytes_materialized = s.row_bytes_materialized;
  row.decode_batches = s.decode_batches;
  // Rates are left unset when no time was measured, which avoids dividing by zero; elapsed_ns must
  // be filled before this call. Example: 2,000,000 rows in 500,000,000 ns is 0.5 s, so 4,000,000
  // rows per second.
  if (row.elapsed_ns != Uint128(0)) {
    const double seconds = row.elapsed_ns.to_double() / 1'000'000'000.0;
    row.rows_per_second = round6(static_cast<double>(s.rows_emitted) / seconds);
    row.bytes_per_second = round6(static_cast<double>(s.raw_bytes_read) / seconds);
    row.pages_per_second = round6(static_cast<double>(s.pages_seen) / seconds);
  }
  row.rows_per_page = ratio(s.rows_emitted, s.pages_seen);
  row.raw_bytes_per_row = ratio(s.raw_bytes_read, s.rows_emitted);
  row.materialized_bytes_per_row = ratio(s.row_bytes_materialized, s.rows_emitted);
  row.materialization_ratio = ratio(s.row_bytes_materialized, s.raw_bytes_read);
}

}  // namespace

// Computed once per run and copied into every row; the roots are joined with '|', and an absent
// limit writes an empty field rather than 0.
ScanCorpusColumns scan_corpus_columns(std::span<const std::string> root_labels, const ScanChoices& choices) {
  ScanCorpusColumns columns;
  for (std::size_t i = 0; i < root_labels.size(); ++i) {
    if (i > 0) columns.corpus_roots += '|';
    columns.corpus_roots += root_labels[i];
  }
  columns.corpus_mode = std::string(text_of(choices.mode));
  columns.corpus_projection = std::string(text_of(choices.projection));
  columns.corpus_io_backend = std::string(text_of(choices.io_backend));
  columns.corpus_limit = choices.limit ? std::to_string(*choices.limit) : std::string();
  columns.corpus_batch_rows = choices.batch_rows;
  return columns;
}

// Must stay in the order write_scan_csv_row writes its fields; listing more names than
// kScanCsvColumns fails to compile.
const std::array<std::string_view, kScanCsvColumns> kScanCsvHeader = {
    "corpus_roots", "corpus_mode", "corpus_projection", "corpus_io_backend", "corpus_batch_rows", "corpus_limit",
    "path", "file_name", "source_group", "status", "error", "size_megabytes", "table_name", "encoding",
    "compression", "row_count", "column_count", "row_len", "page_size", "page_count", "string_columns",
    "integer_columns", "float_columns", "date_columns", "datetime_columns", "time_columns", "bytes_columns",
    "numeric_like_columns", "string_width_sum", "string_width_max", "numeric_width_sum", "numeric_width_max",
    "date_format_columns", "datetime_format_columns", "time_format_columns", "date_formats", "datetime_formats",
    "time_formats", "projected_columns", "projected_string_columns", "projected_numeric_like_columns",
    "projected_physical_width_sum", "projected_string_width_sum", "projected_numeric_width_sum",
    "compression_class", "encoding_class", "size_class", "width_class", "content_class", "elapsed_ns",
    "rows_per_second", "bytes_per_second", "rows_seen", "rows_emitted", "pages_seen", "fused_pages",
    "indexed_pages", "compressed_pages", "raw_bytes_read", "row_bytes_materialized", "decode_batches",
    "pages_per_second", "rows_per_page", "raw_bytes_per_row", "materialized_bytes_per_row",
    "materialization_ratio"};

void write_scan_csv_header(CsvWriter& csv) {
  for (const std::string_view name : kScanCsvHeader) csv.field(name);
  csv.row_end();
}

// Writes the fields in exactly kScanCsvHeader's order, one row per call, ending it with row_end.
void write_scan_csv_row(CsvWriter& csv, const CorpusScanCsvRow& r) {
  const auto u = [&csv](std::uint64_t v) { csv.field(v); };
  csv.field(r.corpus_roots);
  csv.field(r.corpus_mode);
  csv.field(r.corpus_projection);
  csv.field(r.corpus_io_backend);
  u(r.corpus_batch_rows);
  csv.field(r.corpus_limit);
  csv.field(r.path);
  csv.field(r.file_name);
  csv.field(r.source_group);
  csv.field(r.status);
  csv.field(r.error);
  csv.field(r.size_megabytes);
  csv.field(r.table_name);
  csv.field(r.encoding);
  csv.field(r.compression);
  // The braced lists need one element type, so the narrower width fields are widened to
  // std::uint64_t.
  for (const std::uint64_t v : {r.row_count, r.column_count, std::uint64_t{r.row_len}, std::uint64_t{r.page_size},
                                r.page_count, r.string_columns, r.integer_columns, r.float_columns, r.date_columns,
                                r.datetime_columns, r.time_columns, r.bytes_columns, r.numeric_like_columns,
                                r.string_width_sum, std::uint64_t{r.string_width_max}, r.numeric_width_sum,
                                std::uint64_t{r.numeric_width_max}, r.date_format_columns, r.datetime_format_columns,
                                r.time_format_columns}) {
    u(v);
  }
  csv.field(r.date_formats);
  csv.field(r.datetime_formats);
  csv.field(r.time_formats);
  for (const std::uint64_t v : {r.projected_columns, r.projected_string_columns, r.projected_numeric_like_columns,
                                r.projected_physical_width_sum, r.projected_string_width_sum,
                                r.projected_numeric_width_sum}) {
    u(v);
  }
  csv.field(r.compression_class);
  csv.field(r.encoding_class);
  csv.field(r.size_class);
  csv.field(r.width_class);
  csv.field(r.content_class);
  // Written as decimal text because the value is 128 bits wide.
  csv.field(r.elapsed_ns.to_string());
  csv.field(r.rows_per_second);
  csv.field(r.bytes_per_second);
  for (const std::uint64_t v : {r.rows_seen, r.rows_emitted, r.pages_seen, r.fused_pages, r.indexed_pages,
                                r.compressed_pages, r.raw_bytes_read, r.row_bytes_materialized, r.decode_batches}) {
    u(v);
  }
  csv.field(r.pages_per_second);
  csv.field(r.rows_per_page);
  csv.field(r.raw_bytes_per_row);
  csv.field(r.materialized_bytes_per_row);
  csv.field(r.materialization_ratio);
  csv.row_end();
}

// When progress is given, every exit path calls file_done exactly once, so the run's file, byte
// and active-job counters stay balanced whether the open or the scan fails.
ScanFileResult bench_fixture_scan(const std::filesystem::path& path, const ScanCorpusColumns& columns,
                                  const ScanChoices& choices, FileProgress* progress) {
  ScanFileResult result;
  CorpusScanCsvRow& row = result.row;
  FixtureReport& report = result.report;
  report.path = tools::display_path(path);
  report.file_name = report_file_name(report.path);
  report.source_group = derive_source_group(std::string_view(report.path));
  report.size_bytes = file_size_or_zero(path);

  row.corpus_roots = columns.corpus_roots;
  row.corpus_mode = columns.corpus_mode;
  row.corpus_projection = columns.corpus_projection;
  row.corpus_io_backend = columns.corpus_io_backend;
  row.corpus_batch_rows = columns.corpus_batch_rows;
  row.corpus_limit = columns.corpus_limit;
  row.path = report.path;
  row.file_name = report.file_name;
  row.source_group = report.source_group;
  row.size_megabytes = round6(static_cast<double>(report.size_bytes) / 1'000'000.0);

  // Records the failure in both the CSV row and the report; the text is copied into the row before
  // it is moved into the outcome.
  const auto fail_with = [&](std::string text) {
    row.status = "error";
    row.error = text;
    report.outcome = ProfileOutcome::error(std::move(text));
  };

  auto dataset = open_for_scan(path, choices.io_backend);
  // An open failure returns with the structural, projection and timing fields left at their
  // defaults.
  if (!dataset) {
    if (progress != nullptr) progress->file_done();
    fail_with(dataset.error().to_string());
    return result;
  }
  // The structural fields depend on the header and layout only, so they are taken from the
  // facts now; the facts of the report are made again after the scan with its counts.
  fill_structure(row, profile_columns(dataset->header(), dataset->layout(), SampleStats{}));
  // An empty optional means every column is read, which is also how fill_projection counts it.
  const std::optional<ColumnProjection> projection = select_projection(*dataset, choices.projection);
  fill_projection(row, dataset->layout(), projection);

  RawObserverState observed = make_raw_observer_state(*dataset);
  // Every row the scan visits is counted from its stored bytes into `observed`, which must outlive
  // the scan.
  const RowObserver observer = [&observed](std::uint64_t, std::span<const std::uint8_t> bytes) {
    sample_row_visitor(observed, bytes);
  };

  // The clock starts after the open and the layout work, so the timing covers building the
  // request, the scan and releasing the request.
  const auto started = std::chrono::steady_clock::now();
  std::optional<Result<ScanStats>> stats;
  {
    SharedProgressCallback callback;
    if (progress != nullptr) {
      // The callback holds a raw pointer, so the FileProgress must outlive the scan.
      callback = std::make_shared<const ProgressCallback>(
          [progress](const ScanProgress& p) { progress->page_done(p.raw_bytes_read, p.raw_bytes_total); });
    }
    ScanRequest request = scan_request_for(*dataset, choices, projection, std::move(callback));
    stats.emplace(run_scan_request(request, choices.mode, &observer));
  }  // the scan's request and the page callback are released here, inside the timed section
  // Called before the result is checked, so a failed scan still finishes its file in the progress
  // counters, inside the timed span.
  if (progress != nullptr) progress->file_done();
  if (!*stats) {
    fail_with(stats->error().to_string());
    return result;
  }
  row.status = "profiled";
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The duration is split into whole seconds and a nanosecond remainder and combined in saturating
  // 128-bit arithmetic. Example: 2.5 s gives 2 × 1,000,000,000 + 500,000,000 = 2,500,000,000 ns.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  row.elapsed_ns = saturating_add(
      saturating_mul(Uint128(static_cast<std::uint64_t>(whole.count())), Uint128(1'000'000'000)),
      Uint128(static_cast<std::uint64_t>(rest.count())));
  fill_timing(row, **stats);
  // The report's facts are built again, now with the cell counts gathered by the observer during
  // the scan.
  report.outcome = ProfileOutcome::profiled(profile_columns(dataset->header(), dataset->layout(), observed.stats));
  return result;
}

ScanFileResult scan_profile_job(const ProfileJob& job, const ScanCorpusColumns& columns, const ScanChoices& choices,
                                RunProgress& progress) {
  // The job counts as active before its file is opened; file_done inside bench_fixture_scan takes
  // it off again. The FileProgress lives on this frame for the whole scan.
  progress.job_started();
  FileProgress file(progress, job.weight);
  return bench_fixture_scan(job.path, columns, choices, &file);
}

}  // namespace quarry::tools::corpus
