// The error of a program run: one message for the user plus the causes it wraps. Programs
// print only the outermost message; the causes are kept for debugging and tests.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quarry/error.h"

namespace quarry::tools {

class RunError {
 public:
  explicit RunError(std::string message) : message_(std::move(message)) {}
  /// A library error becomes its display text ("metadata error: ..."), so QUARRY_TRY and
  /// QUARRY_ASSIGN_OR_RETURN work unchanged in functions returning RunResult. Memory the
  /// library could not have reads "out of memory", as the programs' own report of it does.
  RunError(const quarry::Error& error) : message_(display_text(error)) {}  // NOLINT(google-explicit-constructor)

  /// `message`, wrapping `cause` (whose own message and causes follow it in causes()).
  [[nodiscard]] static RunError wrap(std::string message, RunError cause);
  /// The operating system's description of `code` ("Broken pipe (os error 32)").
  [[nodiscard]] static RunError from_os(std::error_code code);

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  /// The wrapped messages, outermost first.
  [[nodiscard]] const std::vector<std::string>& causes() const noexcept { return causes_; }

 private:
  [[nodiscard]] static std::string display_text(const quarry::Error& error);

  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using RunResult = std::expected<T, RunError>;
using RunStatus = std::expected<void, RunError>;

/// The operating system's text for an error code, "Broken pipe (os error 32)".
[[nodiscard]] std::string describe_os_error(std::error_code code);

/// Writes the error's own message and "\n" to standard error in one locked write.
void report_failure(const RunError& error);

}  // namespace quarry::tools
