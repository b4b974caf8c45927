// What the survey's profile runs share besides their inputs: the result type and how a run is
// executed (pool size and where the progress bar draws).
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "platform/progress.h"

namespace quarry::tools::survey {

/// Success or the run's one error message, which the program prints on standard error.
using SurveyStatus = std::expected<void, std::string>;

/// How a run is executed; the program uses the defaults, tests and benchmarks set them.
struct RunSettings {
  std::size_t threads = 0;  // 0: the pool's default size
  platform::ProgressDrawTarget progress = platform::ProgressDrawTarget::standard_error();
};

}  // namespace quarry::tools::survey
