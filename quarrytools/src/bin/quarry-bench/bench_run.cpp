/*
 * Benchmarks the scan of one fixture file. The command line becomes either a help request or a set
 * of options. run_bench opens the dataset and picks the projection once, refuses to run when
 * standard output is the fixture, times each of `repeat` scans with a fresh request, and keeps
 * only the last run's counters. fill_bench_rates turns the summed time into the average and the
 * rates. bench_main renders the result as JSON on standard output, or sends a message to standard
 * error with exit status 1.
 */
#include "bench_run.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "cli/standard_streams.h"
#include "corpus/scan_steps.h"
#include "fs/file_identity.h"
#include "json/json_writer.h"
#include "text/utf8_text.h"

namespace quarry::tools::bench {
namespace {

// Reads the option's next argument and maps it through `parse`. A missing argument passes on
// next_arg_value's error; an unparsed one becomes, for example, "invalid --mode value: fast".
template <class T>
std::expected<T, std::string> choice_value(ArgStream& args, std::string_view option,
                                           std::optional<T> (*parse)(std::string_view) noexcept) {
  auto value = next_arg_value(args, option);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto parsed = parse(*value)) return *parsed;
  return std::unexpected("invalid " + std::string(option) + " value: " + *value);
}

}  // namespace

// Options apply in order, so a repeated option keeps its last value; -h returns help at once,
// unless an earlier argument already failed.
std::expected<std::variant<BenchOptions, BenchHelp>, std::string> parse_bench_args(ArgStream& args) {
  BenchOptions options;
  std::string arg;
  while (args.next(arg)) {
    if (arg == "-h" || arg == "--help") return BenchHelp{};
    if (arg == "--fixture") {
      auto value = next_arg_bytes(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      options.fixture = std::move(*value);
    } else if (arg == "--mode") {
      auto value = choice_value(args, arg, parse_scan_mode);
      if (!value) return std::unexpected(std::move(value.error()));
      options.mode = *value;
    } else if (arg == "--projection") {
      auto value = choice_value(args, arg, parse_scan_projection);
      if (!value) return std::unexpected(std::move(value.error()));
      options.projection = *value;
    } else if (arg == "--io-backend") {
      auto value = choice_value(args, arg, parse_io_backend);
      if (!value) return std::unexpected(std::move(value.error()));
      options.io_backend = *value;
    } else if (arg == "--repeat" || arg == "--limit" || arg == "--batch-rows") {
      auto value = parse_usize_arg(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      if (arg == "--repeat") {
        // Checked again in run_bench, for options built without this parser.
        if (*value == 0) return std::unexpected(std::string("invalid --repeat value: 0"));
        options.repeat = *value;
      } else if (arg == "--limit") {
        // A limit of 0 means no limit: "--limit 0" leaves the field empty, "--limit 5" sets 5.
        options.limit = *value == 0 ? std::nullopt : std::optional<std::uint64_t>(*value);
      } else {
        options.batch_rows = *value;
      }
    } else {
      return std::unexpected("unexpected argument: " + arg);
    }
  }
  return options;
}

void fill_bench_rates(BenchReport& report) {
  // Integer division rounds down (10 ns over 3 runs gives 3). It relies on run_bench having
  // refused a repeat of 0.
  report.elapsed_ns_avg = report.elapsed_ns_total / Uint128(report.repeat);
  const double seconds = report.elapsed_ns_avg.to_double() / 1'000'000'000.0;
  report.rows_per_second = 0.0;
  report.bytes_per_second = 0.0;
  if (seconds > 0.0) {
    // The last run's counters over the average time: 1000 rows at an average of 2,000,000 ns
    // (0.002 s) give 500,000 rows per second.
    report.rows_per_second = static_cast<double>(report.stats_last.rows_emitted) / seconds;
    report.bytes_per_second = static_cast<double>(report.stats_last.raw_bytes_read) / seconds;
  }
}

std::expected<BenchReport, std::string> run_bench(const BenchOptions& options) {
  if (!options.fixture) return std::unexpected(std::string("missing required --fixture"));
  if (options.repeat == 0) return std::unexpected(std::string("invalid --repeat value: 0"));
  // The report goes to standard output; sent into the fixture, it would extend the data set,
  // so the run stops before the first timed scan.
  const std::filesystem::path fixture(*options.fixture);
  if (auto refused = standard_output_overwriting_inputs(std::span(&fixture, 1))) {
    return std::unexpected(std::move(*refused));
  }
  ScanChoices choices;
  choices.limit = options.limit;
  choices.batch_rows = options.batch_rows;
  choices.projection = options.projection;
  choices.io_backend = options.io_backend;
  choices.mode = options.mode;

  // The dataset is opened once and shared by every run, so opening it is never timed.
  auto dataset = open_for_scan(fixture, options.io_backend);
  if (!dataset) return std::unexpected(dataset.error().to_string());
  const std::optional<ColumnProjection> projection = select_projection(*dataset, options.projection);

  Uint128 total_ns;
  ScanStats last_stats;
  for (std::uint64_t run = 0; run < options.repeat; ++run) {
    // Emplaced inside the block so that the result outlives the request that produced it.
    std::optional<Result<ScanStats>> stats;
    std::chrono::steady_clock::time_point started;
    {
      // The request is assembled outside the clock; the scan, and the release of everything it
      // holds (the request's own references included), inside it.
      ScanRequest request = scan_request_for(*dataset, choices, projection);
      started = std::chrono::steady_clock::now();
      stats.emplace(run_scan_request(request, options.mode, nullptr));
    }
    // Taken after the block closes, so the request's destruction counts toward the run.
    const auto ended = std::chrono::steady_clock::now();
    // The first failing run ends the benchmark with its error; no partial report is made.
    if (!*stats) return std::unexpected(stats->error().to_string());
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started).count();
    // A negative duration counts as 0, and the saturating sum caps the total instead of wrapping.
    total_ns = saturating_add(total_ns, Uint128(elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0));
    // Each run overwrites the previous counters; only the last reaches the report.
    last_stats = **stats;
  }

  BenchReport report;
  // The lossy UTF-8 form is only for display; the scan opened the path from the original bytes.
  report.fixture = to_utf8_lossy(*options.fixture);
  report.mode = options.mode;
  report.projection = options.projection;
  report.io_backend = options.io_backend;
  report.limit = options.limit;
  report.repeat = options.repeat;
  report.elapsed_ns_total = total_ns;
  report.stats_last = last_stats;
  fill_bench_rates(report);
  return report;
}

std::string render_bench_report(const BenchReport& report) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.member("fixture", report.fixture);
  json.member("mode", text_of(report.mode));
  json.member("projection", text_of(report.projection));
  json.member("io_backend", text_of(report.io_backend));
  json.member("limit", report.limit);
  json.member("repeat", report.repeat);
  json.member("elapsed_ns_total", report.elapsed_ns_total);
  json.member("elapsed_ns_avg", report.elapsed_ns_avg);
  json.member("rows_per_second", report.rows_per_second);
  json.member("bytes_per_second", report.bytes_per_second);
  // The last run's counters go in a nested object under "stats_last".
  json.key("stats_last");
  json.begin_object();
  const ScanStats& s = report.stats_last;
  json.member("rows_seen", s.rows_seen);
  json.member("rows_emitted", s.rows_emitted);
  json.member("pages_seen", s.pages_seen);
  json.member("fused_pages", s.fused_pages);
  json.member("indexed_pages", s.indexed_pages);
  json.member("compressed_pages", s.compressed_pages);
  json.member("raw_bytes_read", s.raw_bytes_read);
  json.member("row_bytes_materialized", s.row_bytes_materialized);
  json.member("decode_batches", s.decode_batches);
  json.end_object();
  json.end_object();
  json.end_document(JsonTarget::StandardOutput);
  return out;
}

int bench_main(ArgStream args) {
  auto parsed = parse_bench_args(args);
  if (!parsed) {
    // Parse errors go to standard error with status 1, while the help text goes to standard error
    // with status 0.
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 1;
  }
  if (std::holds_alternative<BenchHelp>(*parsed)) {
    std::fwrite(kBenchUsage.data(), 1, kBenchUsage.size(), stderr);
    return 0;
  }
  auto report = run_bench(std::get<BenchOptions>(*parsed));
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().c_str());
    return 1;
  }
  write_stdout_or_exit(render_bench_report(*report));
  return 0;
}

}  // namespace quarry::tools::bench
