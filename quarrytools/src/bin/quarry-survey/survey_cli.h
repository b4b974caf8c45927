// The front of quarry-survey: the option loop, the root labels, the file selection (a walk of
// the inputs, or the failed rows of an earlier run's CSV), the checks of the option
// combinations, and the hand-over to the structure or the scan profile.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "run_settings.h"
#include "survey_options.h"

namespace quarry::tools::survey {

inline constexpr std::string_view kSurveyUsage =
    "usage: quarry-survey INPUT [INPUT ...] [--failed-from PATH] [--sample-rows N] [--format json|csv] "
    "[--summary-only] [--out PATH] [--scan-mode "
    "raw_rows|typed_rows|typed_lossless_rows|typed_batches|typed_lossless_batches] [--scan-projection "
    "full|numeric|strings|mixed] [--scan-batch-rows N] [--scan-io-backend "
    "auto|mmap-preferred|buffered-preferred|buffered-only] [--scan-limit N]";

/// The option loop: the first bad argument's message, or the options.
[[nodiscard]] std::expected<SurveyOptions, std::string> parse_survey_options(ArgStream& args);

/// The label of an input: its display text, trailing "\" and "/" removed when it is at least
/// two bytes long.
[[nodiscard]] std::string root_label(const std::filesystem::path& path);

/// The root labels of a run: one per input, then "failed-from:{label}" for the CSV.
[[nodiscard]] std::vector<std::string> root_labels(const SurveyOptions& options);

/// The paths of the rows whose status is "error" in `csv_path`, restricted to those under an
/// input when inputs are given; sorted in path order, duplicates removed. Only a regular file
/// is read, never waited for ("failed to read {}: io error: not a regular file" for a FIFO or
/// a device, the system's words for a directory or a missing file).
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> read_failed_paths(
    const std::filesystem::path& csv_path, std::span<const std::filesystem::path> inputs);

/// The whole program after the program name: parse, select, check, run. Help goes to
/// standard error.
[[nodiscard]] SurveyStatus run_survey(ArgStream args, RunSettings settings = {});

/// run_survey over the process's command line.
[[nodiscard]] SurveyStatus run_survey_cli(int argc, const char* const* argv);

/// The program entry: 0 on success, else the message and a line feed on standard error and 1.
[[nodiscard]] int survey_main(int argc, const char* const* argv);

}  // namespace quarry::tools::survey
