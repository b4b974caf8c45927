/*
 * Runs the structure profile and writes its outputs. run_structure_profile plans the jobs and
 * profiles each one on the worker pool while ProfileProgress drives the bar. It then finishes the
 * bar, prints the sample warnings and writes either the corpus CSV, with a summary text beside a
 * file, or the JSON report. The CSV writers share the 52-entry column list, and every row must
 * give exactly 52 fields in that order, whether it holds facts, an error or the summary-only
 * placeholder. OutputFile ties each file to its path so that failures name the output.
 */
#include "structure_run.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "corpus/fixture_json.h"
#include "corpus/fixture_profile.h"
#include "corpus/fixture_tags.h"
#include <fmt/format.h>

#include "csv/csv_writer.h"
#include "exec/pool.h"
#include "fs/os_error.h"
#include "fs/output_file.h"
#include "json/json_writer.h"
#include "progress.h"
#include "render/corpus_summary_text.h"
#include "text/number_text.h"
#include "text/path_text.h"
#include "text/utf8_text.h"

namespace quarry::tools::survey {
namespace {

using corpus::FixtureFacts;
using corpus::FixtureReport;

// This is the header order. The row writers emit their fields by position, so adding or moving a
// name here needs the same change in write_fact_columns and in both placeholder writers.
constexpr std::array<std::string_view, 52> kCorpusCsvColumns = {
    "corpus_roots",
    "corpus_sample_rows",
    "path",
    "file_name",
    "source_group",
    "status",
    "error",
    "size_megabytes",
    "table_name",
    "encoding",
    "compression",
    "row_count",
    "column_count",
    "row_len",
    "page_size",
    "page_count",
    "string_columns",
    "integer_columns",
    "float_columns",
    "date_columns",
    "datetime_columns",
    "time_columns",
    "bytes_columns",
    "numeric_like_columns",
    "string_width_sum",
    "string_width_max",
    "numeric_width_sum",
    "numeric_width_max",
    "date_format_columns",
    "datetime_format_columns",
    "time_format_columns",
    "date_formats",
    "datetime_formats",
    "time_formats",
    "rows_sampled",
    "string_cells",
    "empty_string_cells",
    "empty_string_ratio",
    "ascii_string_cells",
    "ascii_ratio",
    "non_ascii_string_cells",
    "avg_trimmed_string_len",
    "max_trimmed_string_len",
    "numeric_like_cells",
    "null_numeric_like_cells",
    "missing_numeric_ratio",
    "compression_class",
    "encoding_class",
    "size_class",
    "width_class",
    "content_class",
    "categorical_heavy",
};

// Columns 9 to 46 of a row that has no facts: 26 counts, empty texts and zero ratios.
constexpr std::size_t kFirstFactColumn = 8;
// Index 46 (compression_class) is the first class column, so indices 8 to 45 are the fact columns
// that the empty writer fills.
constexpr std::size_t kFirstClassColumn = 46;

// An empty span gives an empty string, and one root is returned unchanged.
[[nodiscard]] std::string join_roots(std::span<const std::string> roots, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(roots[i]);
  }
  return joined;
}

// part / whole rounded to six decimals; 0 when nothing was counted.
[[nodiscard]] double ratio(std::uint64_t part, std::uint64_t whole) noexcept {
  // For example, part 3 and whole 7 give 0.428571, and a whole of 0 gives 0.0 so that a row with
  // no cells never divides by zero.
  if (whole == 0) return 0.0;
  return round6(static_cast<double>(part) / static_cast<double>(whole));
}

[[nodiscard]] bool has_tag(const FixtureFacts& facts, std::string_view tag) noexcept {
  for (const std::string& t : facts.tags) {
    // The match is exact and case-sensitive against each tag.
    if (t == tag) return true;
  }
  return false;
}

void write_fact_columns(CsvWriter& w, const FixtureFacts& f) {
  const corpus::LogicalTypeCounts& t = f.logical_types;
  const corpus::SampleStats& s = f.sample;
  // A missing table name or encoding becomes an empty field, the same value the placeholder rows
  // write there.
  w.field(f.table_name.value_or(std::string()));
  w.field(f.encoding.value_or(std::string()));
  w.field(f.compression);
  w.field(f.row_count);
  w.field(f.column_count);
  // The narrower width fields are widened so that each is written as a uint64 field.
  w.field(std::uint64_t{f.row_len});
  w.field(std::uint64_t{f.page_size});
  w.field(f.page_count);
  w.field(t.string);
  w.field(t.integer);
  w.field(t.float_);
  w.field(t.date);
  w.field(t.datetime);
  w.field(t.time);
  w.field(t.bytes);
  w.field(t.numeric_like());
  w.field(f.widths.string_width_sum);
  w.field(std::uint64_t{f.widths.string_width_max});
  w.field(f.widths.numeric_width_sum);
  w.field(std::uint64_t{f.widths.numeric_width_max});
  w.field(f.temporal_formats.date_format_columns);
  w.field(f.temporal_formats.datetime_format_columns);
  w.field(f.temporal_formats.time_format_columns);
  w.field(corpus::join_name_counts(f.temporal_formats.date_formats));
  w.field(corpus::join_name_counts(f.temporal_formats.datetime_formats));
  w.field(corpus::join_name_counts(f.temporal_formats.time_formats));
  w.field(s.rows_sampled);
  w.field(s.string_cells);
  w.field(s.empty_string_cells);
  w.field(ratio(s.empty_string_cells, s.string_cells));
  w.field(s.ascii_string_cells);
  w.field(ratio(s.ascii_string_cells, s.string_cells));
  w.field(s.non_ascii_string_cells);
  // The average trimmed length is rounded to six decimals too: a total of 10 over 4 cells gives
  // 2.5, and no string cells give 0.0.
  w.field(ratio(s.total_trimmed_string_len, s.string_cells));
  w.field(s.max_trimmed_string_len);
  w.field(s.numeric_like_cells);
  w.field(s.null_numeric_like_cells);
  w.field(ratio(s.null_numeric_like_cells, s.numeric_like_cells));
  // compression_class repeats the raw compression text; the other class columns come from the
  // corpus tag helpers.
  w.field(f.compression);
  w.field(corpus::encoding_class(f.encoding));
  w.field(corpus::size_tag(f.page_size, f.page_count));
  w.field(corpus::width_tag(f.column_count, f.row_len));
  w.field(corpus::content_tag(f.column_count, t));
  // The flag is true only when the tags contain exactly "categorical-heavy".
  w.field(has_tag(f, "categorical-heavy"));
}

// Columns 9 to 46 of an error or summary-only row: texts empty, counts 0, ratios 0.0.
void write_empty_fact_columns(CsvWriter& w) {
  // Writes the 38 fields at indices 8 to 45, one for each column name.
  for (std::size_t i = kFirstFactColumn; i < kFirstClassColumn; ++i) {
    const std::string_view name = kCorpusCsvColumns[i];
    // Indices 8 to 10 (table_name, encoding, compression) and 31 to 33 (the three format lists)
    // are text columns and are written empty.
    const bool text = i <= 10 || (i >= 31 && i <= 33);  // names, encoding, compression, format lists
    if (text) {
      w.field(std::string_view());
    } else if (name.ends_with("_ratio") || name == "avg_trimmed_string_len") {
      w.field(0.0);
    } else {
      w.field(std::uint64_t{0});
    }
  }
}

void write_report_row(CsvWriter& w, std::string_view roots, std::uint64_t sample_rows, const FixtureReport& r) {
  w.field(roots);
  w.field(sample_rows);
  w.field(r.path);
  w.field(r.file_name);
  w.field(r.source_group);
  const FixtureFacts* facts = r.outcome.facts();
  // The outcome holds either facts or an error text. Status and error are chosen by which one is
  // present, and error_text is dereferenced only when there are no facts.
  w.field(std::string_view(facts != nullptr ? "profiled" : "error"));
  w.field(facts != nullptr ? std::string_view() : std::string_view(*r.outcome.error_text()));
  w.field(megabytes(r.size_bytes));
  if (facts != nullptr) {
    write_fact_columns(w, *facts);
  } else {
    write_empty_fact_columns(w);
    // Error rows mark the five class columns "unknown" and categorical_heavy false, which keeps
    // them apart from summary-only rows, whose class columns are empty.
    for (int i = 0; i < 5; ++i) w.field(std::string_view("unknown"));
    w.field(false);
  }
  w.row_end();
}

void write_summary_only_row(CsvWriter& w, std::string_view roots, std::uint64_t sample_rows) {
  w.field(roots);
  w.field(sample_rows);
  // Empty path, file_name, source_group, status and error, then 0.0 for size_megabytes.
  for (int i = 0; i < 5; ++i) w.field(std::string_view());  // path .. error
  w.field(0.0);
  write_empty_fact_columns(w);
  for (int i = 0; i < 5; ++i) w.field(std::string_view());
  w.field(false);
  w.row_end();
}

void write_csv_rows(CsvWriter& w, std::span<const FixtureReport> reports, std::span<const std::string> roots,
                    std::uint64_t sample_rows, bool summary_only) {
  // The header row is written even when there are no reports.
  for (const std::string_view column : kCorpusCsvColumns) w.field(column);
  w.row_end();
  const std::string joined = join_roots(roots, "|");
  // Summary-only output is the header plus exactly one placeholder row, whatever reports holds.
  if (summary_only) {
    write_summary_only_row(w, joined, sample_rows);
    return;
  }
  for (const FixtureReport& report : reports) write_report_row(w, joined, sample_rows, report);
}

void write_json_report(JsonWriter& w, std::span<const FixtureReport> reports, std::span<const std::string> roots,
                       std::uint64_t sample_rows, const corpus::CorpusSummary& summary, bool summary_only) {
  w.begin_object();
  w.member("roots", roots);
  w.member("sample_rows", sample_rows);
  w.key("summary");
  corpus::write_corpus_summary_json(w, summary);
  w.key("fixtures");
  w.begin_array();
  // Summary-only output still carries the summary and an empty fixtures array, so the document
  // keeps the same shape.
  if (!summary_only) {
    for (const FixtureReport& report : reports) corpus::write_fixture_report_json(w, report);
  }
  w.end_array();
  w.end_object();
}

[[nodiscard]] std::string os_text(int code) { return OsError{code != 0 ? code : EIO}.text(); }

// A file created or truncated for writing; closed (and checked) by close().
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path) : path_(path), stream_(std::fopen(path.c_str(), "wb")) {
    // errno is captured at construction because later calls may overwrite it; a failure that left
    // no code becomes EIO.
    if (stream_ == nullptr) open_error_ = errno != 0 ? errno : EIO;
  }
  ~OutputFile() {
    // A file left open by an early error return is closed here without checking the result;
    // close() is the path whose errors are reported.
    if (stream_ != nullptr) std::fclose(stream_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  [[nodiscard]] std::FILE* stream() const noexcept { return stream_; }
  /// "cannot create output {path}: {reason}": the system's reason alone would read as if an
  /// input had failed.
  [[nodiscard]] std::string open_failure() const {
    return output_not_created_message(path_, std::error_code(open_error_, std::generic_category()));
  }

  /// "cannot write output {path}: {reason}", for the same reason.
  [[nodiscard]] std::string write_failure(int code) const { return output_not_written_message(path_, os_text(code)); }

  /// Closes the file; the error of the close (which flushes what stdio still holds).
  [[nodiscard]] SurveyStatus close() {
    // This requires that stream() was non-null and that close() has not run yet. The exchange
    // clears stream_ so the destructor does not close the file a second time.
    std::FILE* stream = std::exchange(stream_, nullptr);
    // errno is cleared so that a failing fclose which sets no code still reports EIO through
    // os_text.
    errno = 0;
    if (std::fclose(stream) != 0) return std::unexpected(write_failure(errno));
    return {};
  }

 private:
  std::filesystem::path path_;
  std::FILE* stream_ = nullptr;
  int open_error_ = 0;
};

[[nodiscard]] SurveyStatus write_whole_file(const std::filesystem::path& path, std::string_view text) {
  OutputFile file(path);
  if (file.stream() == nullptr) return std::unexpected(file.open_failure());
  // errno is cleared for the same reason: a short write with errno 0 becomes EIO.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) {
    return std::unexpected(file.write_failure(errno));
  }
  return file.close();
}

// The line of a failed write to standard output (the JSON report's; the CSV writer reports
// the operating system's text alone).
[[nodiscard]] std::string stdout_failure(const std::error_code& code) {
  return "failed writing to standard output: " + os_text(code.value());
}

[[nodiscard]] SurveyStatus write_json_output(std::span<const FixtureReport> reports, std::span<const std::string> roots,
                                             std::uint64_t sample_rows, const corpus::CorpusSummary& summary,
                                             bool summary_only, const std::optional<std::filesystem::path>& out) {
  if (!out) {
    // Standard output stays locked for the whole document and its flush, so other stdio writers
    // cannot split the report.
    flockfile(stdout);
    JsonWriter w(stdout);
    write_json_report(w, reports, roots, sample_rows, summary, summary_only);
    w.end_document(JsonTarget::StandardOutput);
    auto flushed = w.flush();
    funlockfile(stdout);
    if (!flushed) return std::unexpected(stdout_failure(flushed.error()));
    return {};
  }
  OutputFile file(*out);
  if (file.stream() == nullptr) return std::unexpected(file.open_failure());
  JsonWriter w(file.stream());
  write_json_report(w, reports, roots, sample_rows, summary, summary_only);
  w.end_document(JsonTarget::File);
  // A flush failure here is reported with the file's path, unlike the standard-output branch.
  if (auto flushed = w.flush(); !flushed) return std::unexpected(file.write_failure(flushed.error().value()));
  return file.close();
}

// Warnings of failed row samples, on standard error in job order (after the bar is gone).
void print_sample_warnings(std::span<const FixtureReport> reports) {
  for (const FixtureReport& report : reports) {
    if (const auto warning = corpus::sample_failure_warning(report)) {
      std::string line = *warning;
      line.push_back('\n');
      // Each warning goes out as its own line, and standard error is flushed once after the loop.
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  std::fflush(stderr);
}

}  // namespace

std::span<const std::string_view> corpus_csv_columns() noexcept { return kCorpusCsvColumns; }

// Builds the same header and rows as write_corpus_csv, into a string instead of a stream; no
// summary text is produced.
std::string corpus_csv_text(std::span<const FixtureReport> reports, std::span<const std::string> roots,
                            std::uint64_t sample_rows, bool summary_only) {
  std::string text;
  CsvWriter w(text);
  write_csv_rows(w, reports, roots, sample_rows, summary_only);
  return text;
}

std::string corpus_json_text(std::span<const FixtureReport> reports, std::span<const std::string> roots,
                             std::uint64_t sample_rows, const corpus::CorpusSummary& summary, bool summary_only) {
  std::string text;
  JsonWriter w(text);
  write_json_report(w, reports, roots, sample_rows, summary, summary_only);
  return text;
}

SurveyStatus write_corpus_csv(std::span<const FixtureReport> reports, std::span<const std::string> roots,
                              std::uint64_t sample_rows, const corpus::CorpusSummary& summary, bool summary_only,
                              const std::optional<std::filesystem::path>& out) {
  if (!out) {
    flockfile(stdout);
    CsvWriter w(stdout);
    write_csv_rows(w, reports, roots, sample_rows, summary_only);
    auto flushed = w.flush();
    funlockfile(stdout);
    // A standard-output failure carries the OS text alone, with no path.
    if (!flushed) return std::unexpected(os_text(flushed.error().value()));
    return {};
  }
  {
    OutputFile file(*out);
    if (file.stream() == nullptr) return std::unexpected(file.open_failure());
    CsvWriter w(file.stream());
    write_csv_rows(w, reports, roots, sample_rows, summary_only);
    if (auto flushed = w.flush(); !flushed) return std::unexpected(file.write_failure(flushed.error().value()));
    if (auto closed = file.close(); !closed) return closed;
  }
  // The summary text is written only after the CSV has been flushed and closed without error. For
  // example, out "runs/corpus.csv" gives "runs/corpus_summary.txt".
  return write_whole_file(summary_path_for(*out), render_summary(summary, roots, sample_rows));
}

std::filesystem::path summary_path_for(const std::filesystem::path& csv_path) {
  const std::string& native = csv_path.native();
  std::string_view stem = "quarry-survey";
  // A missing, empty or non-UTF-8 stem falls back to "quarry-survey".
  if (const auto s = path_file_stem(native); s && !s->empty() && is_well_formed_utf8(*s)) stem = *s;
  std::string name(stem);
  name.append("_summary.txt");

  std::string_view dir = native;
  // With a file name, trailing separators and then the name itself are stripped, which leaves the
  // directory with its final separator. "out/a.csv" keeps "out/" and gives "out/a_summary.txt",
  // and a bare "a.csv" gives "a_summary.txt".
  if (path_file_name(native)) {
    while (!dir.empty() && is_path_separator(dir.back())) dir.remove_suffix(1);
    while (!dir.empty() && !is_path_separator(dir.back())) dir.remove_suffix(1);
    return std::filesystem::path(std::string(dir) + name);
  }
  // Without a file name, the whole path is taken as the directory, and a '/' is added unless it
  // already ends in a separator.
  std::string joined(dir);
  if (!joined.empty() && !is_path_separator(joined.back())) joined.push_back('/');
  return std::filesystem::path(joined + name);
}

SurveyStatus run_structure_profile(const SurveyOptions& options, std::span<const std::filesystem::path> files,
                                   std::span<const std::string> roots, RunSettings settings) {
  // An explicitly requested JSON format is rejected before any job is planned, so no bar is ever
  // drawn.
  if (options.format_given && options.format == ProfileOutputFormat::Json) {
    return std::unexpected(std::string("corpus profiling currently supports only --format csv"));
  }
  const std::vector<corpus::ProfileJob> jobs = plan_profile_jobs(files);
  // The bar length is the saturating total of the job weights. Each job sends its start and end
  // updates through the pointer to progress it is given.
  ProfileProgress progress(kStructurePrefix, jobs.size(), total_weight(jobs), std::move(settings.progress));
  const std::size_t threads = settings.threads != 0 ? settings.threads : default_pool_threads();
  std::optional<std::size_t> ran_out;
  auto reports = map_indexed_noting_out_of_memory<FixtureReport>(
      threads, jobs.size(),
      [&](std::size_t i) { return corpus::profile_structure_job(jobs[i], options.sample_rows, &progress); }, ran_out);
  // The bar is finished before any error or warning is printed.
  progress.finish(kStructureFinished);
  if (!reports) return std::unexpected(reports.error().text());
  // ran_out holds the index of the job that ran out of memory, and that job's display path begins
  // the message.
  if (ran_out) return std::unexpected(fmt::format("{}: out of memory", tools::display_path(jobs[*ran_out].path)));
  // Warnings are printed, in job order, only when every job produced a report.
  print_sample_warnings(*reports);

  const corpus::CorpusSummary summary = corpus::summarize_corpus(*reports);
  // The Csv format writes the CSV and its summary; any other format goes to the JSON writer.
  if (options.format == ProfileOutputFormat::Csv) {
    return write_corpus_csv(*reports, roots, options.sample_rows, summary, options.summary_only, options.out);
  }
  return write_json_output(*reports, roots, options.sample_rows, summary, options.summary_only, options.out);
}

}  // namespace quarry::tools::survey
