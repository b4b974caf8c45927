#include "scan_dispatch.h"

namespace quarry::tools::survey {

SurveyStatus run_scan_profile_dispatch(std::span<const std::filesystem::path> /*files*/,
                                       std::span<const std::string> /*roots*/,
                                       const std::optional<std::filesystem::path>& /*out*/,
                                       const ScanChoices& /*choices*/, RunSettings /*settings*/) {
  return std::unexpected(std::string("scan profiling is not built yet"));
}

}  // namespace quarry::tools::survey
