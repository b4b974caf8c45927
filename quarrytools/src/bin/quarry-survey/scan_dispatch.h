// The hand-over from the command line to the scan profile run.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "corpus/scan_choices.h"
#include "run_settings.h"

namespace quarry::tools::survey {

/// Times one scan of every file in `files` (sorted, duplicate-free, never empty) with
/// `choices`, writing the scan CSV to `out` or standard output (and, with `out`, its summary
/// and the structural CSV beside it). `roots` are written into every output.
[[nodiscard]] SurveyStatus run_scan_profile_dispatch(std::span<const std::filesystem::path> files,
                                                     std::span<const std::string> roots,
                                                     const std::optional<std::filesystem::path>& out,
                                                     const ScanChoices& choices, RunSettings settings);

}  // namespace quarry::tools::survey
