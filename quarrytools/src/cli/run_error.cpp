#include "cli/run_error.h"

#include <cstdio>

#include "platform/os_error.h"

namespace quarry::tools {

std::string RunError::display_text(const quarry::Error& error) {
  // Held in place, without an allocation: a worker that ran out of memory still leaves it.
  const auto* io = error.get_if<quarry::IoError>();
  if (io != nullptr && io->message == quarry::kOutOfMemoryText) return std::string(quarry::kOutOfMemoryText);
  return error.to_string();
}

RunError RunError::wrap(std::string message, RunError cause) {
  RunError outer(std::move(message));
  outer.causes_.reserve(cause.causes_.size() + 1);
  outer.causes_.push_back(std::move(cause.message_));
  for (auto& inner : cause.causes_) outer.causes_.push_back(std::move(inner));
  return outer;
}

RunError RunError::from_os(std::error_code code) { return RunError(describe_os_error(code)); }

std::string describe_os_error(std::error_code code) { return quarry::platform::os_error_text(code); }

void report_failure(const RunError& error) {
  // The message and its line end go out under one lock, so the line is never interleaved.
  flockfile(stderr);
  std::fwrite(error.message().data(), 1, error.message().size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

}  // namespace quarry::tools
