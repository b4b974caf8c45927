// The options record of quarry-survey, filled by its hand-written option loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "corpus/scan_choices.h"

namespace quarry::tools::survey {

enum class ProfileOutputFormat : std::uint8_t { Json, Csv };

/// The sample size when --sample-rows is not given.
inline constexpr std::uint64_t kDefaultSampleRows = 256;

struct SurveyOptions {
  std::vector<std::filesystem::path> inputs;  // command-line order, duplicates kept
  std::optional<std::filesystem::path> failed_from;
  std::uint64_t sample_rows = kDefaultSampleRows;
  ProfileOutputFormat format = ProfileOutputFormat::Json;
  bool format_given = false;  // --format appeared at least once
  bool summary_only = false;
  std::optional<std::filesystem::path> out;
  std::optional<ScanMode> scan_mode;
  ScanProjection scan_projection = ScanProjection::Full;
  std::uint64_t scan_batch_rows = kDefaultScanBatchRows;
  IoBackend scan_io_backend = IoBackend::Auto;
  std::optional<std::uint64_t> scan_limit;  // absent: no limit (--scan-limit 0 too)
  bool help = false;
};

}  // namespace quarry::tools::survey
