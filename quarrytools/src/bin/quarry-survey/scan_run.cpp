/*
 * Runs the scan profile. Every planned job is scanned on the worker pool, and a shared RunProgress
 * feeds the bar through BarSink. The scan CSV is then written to standard output or to the --out
 * file. With a file, the steps run in a fixed order: the scan CSV, its summary text, then the
 * structural CSV through the StructuralOutput callbacks. The first failure ends the run with its
 * message and leaves the later outputs unwritten. The bar is finished before any result is
 * examined.
 */
#include "scan_run.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "csv/csv_writer.h"
#include "exec/pool.h"
#include "fs/os_error.h"
#include "fs/output_file.h"
#include "render/scan_summary.h"
#include "text/path_text.h"
#include "text/utf8_text.h"

namespace quarry::tools::survey {
namespace {

constexpr std::string_view kScanPrefix = "profiling corpus scans";
constexpr std::string_view kBarTemplate =
    "{spinner:.green} {msg} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {percent:>3}%";

// The shared OS error text, "{message} (os error {code})", as the structure run writes it; a
// failure that left no code is an I/O error.
std::string os_message(int code) { return OsError{code != 0 ? code : EIO}.text(); }

// "cannot create output {path}: {reason}": the system's reason alone would read as if an input
// had failed.
std::string not_created(const std::filesystem::path& path, int code) {
  // An errno of 0 after a failed call is mapped to EIO, so the message always carries a reason.
  return output_not_created_message(path, std::error_code(code != 0 ? code : EIO, std::generic_category()));
}

// "cannot write output {path}: {reason}", for the same reason.
std::string not_written(const std::filesystem::path& path, int code) {
  return output_not_written_message(path, os_message(code));
}

/// The run's bar: the counters' updates drawn on the facility's bar.
class BarSink final : public corpus::ScanProgressSink {
 public:
  explicit BarSink(platform::ProgressBar& bar) : bar_(bar) {}
  void show(std::optional<std::uint64_t> position, const std::string& message) override {
    // An update with no position changes only the message and leaves the bar where the last
    // positioned update put it.
    if (position) bar_.set_position(*position);
    bar_.set_message(message);
  }

 private:
  platform::ProgressBar& bar_;
};

std::expected<void, std::string> write_scan_csv(std::FILE* stream, std::span<const corpus::ScanFileResult> results) {
  CsvWriter csv(stream);
  corpus::write_scan_csv_header(csv);
  for (const corpus::ScanFileResult& result : results) corpus::write_scan_csv_row(csv, result.row);
  // Rows can sit in stdio buffers until this flush, so a write failure may only surface here; its
  // code becomes the OS error text.
  if (auto flushed = csv.flush(); !flushed) return std::unexpected(os_message(flushed.error().value()));
  return {};
}

}  // namespace

std::filesystem::path structural_csv_path_for(const std::filesystem::path& out) {
  constexpr std::string_view kScanEnding = "_scan_profile";
  std::string stem = out.stem().string();
  if (stem.empty() || !is_well_formed_utf8(stem)) stem = "corpus_scan_profile";
  // For example, "runs/big_scan_profile.csv" has the stem "big_scan_profile" and gets the name
  // "big_profile", while "runs/big.csv" gets "big_structural".
  std::string name = stem.size() >= kScanEnding.size() && stem.ends_with(kScanEnding)
                         ? stem.substr(0, stem.size() - kScanEnding.size()) + "_profile"
                         : stem + "_structural";
  const std::string extension = out.has_stem() ? out.extension().string() : std::string();
  // A lone "." or a non-UTF-8 extension is dropped; ".csv" is kept, which gives "big_profile.csv".
  if (extension.size() > 1 && is_well_formed_utf8(extension)) name += extension;
  std::filesystem::path result = out;
  // replace_filename keeps the directory part of out, so the structural CSV lands beside the scan
  // CSV.
  result.replace_filename(name);
  return result;
}

std::expected<void, std::string> run_scan_profile(const ScanRunInputs& inputs, const StructuralOutput& structural,
                                                  platform::ProgressDrawTarget progress_target) {
  const corpus::ScanCorpusColumns columns = corpus::scan_corpus_columns(inputs.root_labels, inputs.choices);

  std::uint64_t total_bytes = 0;
  for (const corpus::ProfileJob& job : inputs.jobs) {
    // This is a saturating sum of the job weights. Each planned weight is at least 1, so
    // total_bytes is 0 only when there are no jobs, and the bar length is then clamped to 1.
    total_bytes = total_bytes + job.weight < total_bytes ? UINT64_MAX : total_bytes + job.weight;
  }
  // The style and the opening message come with the bar, so its first frame shows them.
  platform::ProgressBar bar(total_bytes == 0 ? 1 : total_bytes,
                            platform::ProgressStyle::from_template(kBarTemplate).value_or(platform::ProgressStyle()),
                            corpus::progress_message(kScanPrefix, 0, inputs.jobs.size(), 0, total_bytes, 0),
                            std::move(progress_target));
  // The sink borrows the bar and progress points at the sink, so all three must outlive the pool
  // run below, which reports through progress.
  BarSink sink(bar);
  corpus::RunProgress progress;
  progress.prefix = std::string(kScanPrefix);
  progress.total_files = inputs.jobs.size();
  progress.total_bytes = total_bytes;
  progress.sink = &sink;
  bar.suspend([] {});  // the opening state, before the first job's update

  // A thread count of 0 selects the pool's default size.
  const std::size_t threads = inputs.threads == 0 ? default_pool_threads() : inputs.threads;
  std::optional<std::size_t> ran_out;
  auto results = map_indexed_noting_out_of_memory<corpus::ScanFileResult>(
      threads, inputs.jobs.size(),
      [&](std::size_t i) { return corpus::scan_profile_job(inputs.jobs[i], columns, inputs.choices, progress); },
      ran_out);
  // The bar is driven to its end and finished before the results are checked, so it is closed
  // whether or not a job failed.
  bar.set_position(total_bytes == 0 ? 1 : total_bytes);
  bar.finish_with_message("scan profiling complete");
  if (!results) return std::unexpected(results.error().text());
  // ran_out holds the index of the job that ran out of memory, and that job's path names the
  // failure.
  if (ran_out) return std::unexpected(fmt::format("{}: out of memory", tools::display_path(inputs.jobs[*ran_out].path)));

  // The rows are copied out before the reports are moved out of results at the end, because the
  // scan summary needs them after the CSV is written.
  std::vector<corpus::CorpusScanCsvRow> rows;
  rows.reserve(results->size());
  for (const corpus::ScanFileResult& result : *results) rows.push_back(result.row);

  // Without --out only the scan CSV is produced. Standard output is locked so that other threads'
  // stdio writes cannot interleave with it.
  if (!inputs.out) {
    ::flockfile(stdout);
    auto written = write_scan_csv(stdout, *results);
    ::funlockfile(stdout);
    return written;
  }

  std::FILE* file = std::fopen(inputs.out->c_str(), "wb");
  if (file == nullptr) return std::unexpected(not_created(*inputs.out, errno));
  auto written = write_scan_csv(file, *results);
  // The file is closed even when writing failed; a write error is reported ahead of a close error.
  const bool closed = std::fclose(file) == 0;
  if (!written) return std::unexpected(output_not_written_message(*inputs.out, written.error()));
  if (!closed) return std::unexpected(not_written(*inputs.out, errno));

  const ScanSummary summary = summarize_scan_rows(rows, inputs.jobs.size());
  const std::string text = render_scan_summary(summary, inputs.root_labels, columns);
  const std::filesystem::path summary_path = structural.summary_path_for(*inputs.out);
  std::FILE* summary_file = std::fopen(summary_path.c_str(), "wb");
  if (summary_file == nullptr) return std::unexpected(not_created(summary_path, errno));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), summary_file) == text.size();
  // errno is saved before fclose can change it, so a failed fwrite reports its own code and a
  // failed close reports the close's code.
  const int write_errno = errno;
  if (std::fclose(summary_file) != 0 || !wrote) {
    return std::unexpected(not_written(summary_path, wrote ? errno : write_errno));
  }

  std::vector<corpus::FixtureReport> reports;
  reports.reserve(results->size());
  // results is not read after this loop, so each report is moved rather than copied.
  for (corpus::ScanFileResult& result : *results) reports.push_back(std::move(result.report));
  const corpus::CorpusSummary corpus_summary = corpus::summarize_corpus(reports);
  // The structural CSV is written last, beside out, and the callback writes its own summary text
  // as well.
  return structural.write_corpus_csv(reports, inputs.root_labels, corpus_summary,
                                     structural_csv_path_for(*inputs.out));
}

}  // namespace quarry::tools::survey
