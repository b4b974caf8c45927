// quarry-bench: repeated timed scans of one file in a chosen mode, projection and backend,
// reported as one JSON document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cli/args.h"
#include "corpus/scan_choices.h"
#include "num/uint128.h"
#include "quarry/scan.h"

namespace quarry::tools::bench {

inline constexpr std::string_view kBenchUsage =
    "usage: quarry-bench --fixture PATH --mode "
    "raw_rows|typed_rows|typed_lossless_rows|typed_batches|typed_lossless_batches [--projection "
    "full|numeric|strings|mixed] [--repeat N] [--limit N] [--batch-rows N] [--io-backend "
    "auto|mmap-preferred|buffered-preferred|buffered-only]\n";

struct BenchOptions {
  std::optional<std::string> fixture;  // the bytes as typed: opened as they are, shown lossily
  ScanMode mode = ScanMode::TypedRows;
  ScanProjection projection = ScanProjection::Full;
  std::uint64_t repeat = 1;
  std::optional<std::uint64_t> limit;  // a --limit of 0 leaves it absent
  std::uint64_t batch_rows = kDefaultScanBatchRows;
  IoBackend io_backend = IoBackend::Auto;

  friend bool operator==(const BenchOptions&, const BenchOptions&) = default;
};

/// The option loop met -h or --help: the usage text goes out and the run succeeds at once.
struct BenchHelp {};

/// Reads the command line left to right; the first error ends it. A --repeat of 0 is refused
/// with "invalid --repeat value: 0": the average divides by it and no run would be timed.
[[nodiscard]] std::expected<std::variant<BenchOptions, BenchHelp>, std::string> parse_bench_args(ArgStream& args);

struct BenchReport {
  std::string fixture;
  ScanMode mode = ScanMode::TypedRows;
  ScanProjection projection = ScanProjection::Full;
  IoBackend io_backend = IoBackend::Auto;
  std::optional<std::uint64_t> limit;
  std::uint64_t repeat = 1;
  Uint128 elapsed_ns_total;
  Uint128 elapsed_ns_avg;
  double rows_per_second = 0.0;
  double bytes_per_second = 0.0;
  ScanStats stats_last;
};

/// The average and the rates of a report from its total time and the last run's counters:
/// the average rounds down; with an average of 0 ns both rates are 0.
void fill_bench_rates(BenchReport& report);

/// Opens the fixture and selects the projection once, then times `repeat` scans. Errors are the
/// library's display texts ("missing required --fixture" without a fixture; "standard output:
/// output is one of the input files" when standard output is the fixture, before any scan).
[[nodiscard]] std::expected<BenchReport, std::string> run_bench(const BenchOptions& options);

/// The report as pretty JSON followed by a line feed.
[[nodiscard]] std::string render_bench_report(const BenchReport& report);

/// The whole program over its arguments: parses, runs, writes the report on standard output;
/// returns the exit status (messages on standard error).
[[nodiscard]] int bench_main(ArgStream args);

}  // namespace quarry::tools::bench
