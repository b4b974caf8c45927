// The parsed command line of quarry-probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarry::tools::inspect {

struct InspectArgs {
  std::filesystem::path input;  // as typed; need not be UTF-8
  bool json = false;
  std::uint64_t max_columns = 20;
  bool all_columns = false;
  /// Column names to report, in request order (absent: no name filter).
  std::optional<std::vector<std::string>> columns;
  /// Zero-based column indices to report, in request order (absent: no index filter).
  std::optional<std::vector<std::uint64_t>> column_indices;
};

}  // namespace quarry::tools::inspect
