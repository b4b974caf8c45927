// The scan profile run of quarry-survey: one timed scan of every selected file on the worker
// pool, the scan CSV (to --out or standard output) and, with --out, the scan summary text and
// the structural CSV of the same files with its own summary beside it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corpus/corpus_summary.h"
#include "corpus/fixture_profile.h"
#include "corpus/scan_choices.h"
#include "corpus/scan_row.h"
#include "platform/progress.h"

namespace quarry::tools::survey {

/// The pieces of the structure profile's output the scan run reuses.
struct StructuralOutput {
  /// The summary text's path for a CSV path: its directory, its file stem + "_summary.txt".
  std::function<std::filesystem::path(const std::filesystem::path& csv_path)> summary_path_for;
  /// Writes the structural CSV of `reports` (with a sample row count of 0, the summary-only
  /// switch off) at `path` and its summary text at summary_path_for(path); the error text on
  /// failure.
  std::function<std::expected<void, std::string>(std::span<const corpus::FixtureReport> reports,
                                                 std::span<const std::string> root_labels,
                                                 const corpus::CorpusSummary& summary,
                                                 const std::filesystem::path& path)>
      write_corpus_csv;
};

struct ScanRunInputs {
  std::vector<corpus::ProfileJob> jobs;  // planned: largest first, equal sizes in path order
  std::vector<std::string> root_labels;
  std::optional<std::filesystem::path> out;
  ScanChoices choices;
  std::size_t threads = 0;  // 0: the pool's default
};

/// The path of the structural CSV beside the scan CSV `out`: a stem ending in "_scan_profile"
/// (13 bytes or more) loses that ending and gains "_profile", any other gains "_structural";
/// the extension stays; "corpus_scan_profile" stands in for a missing or non-UTF-8 stem.
[[nodiscard]] std::filesystem::path structural_csv_path_for(const std::filesystem::path& out);

/// Runs the scan profile. The progress bar draws on `progress_target` (standard error when it
/// is a terminal, by default). Errors are the texts survey_main prints.
[[nodiscard]] std::expected<void, std::string> run_scan_profile(
    const ScanRunInputs& inputs, const StructuralOutput& structural,
    platform::ProgressDrawTarget progress_target = platform::ProgressDrawTarget::standard_error());

}  // namespace quarry::tools::survey
