// The operating system's error as the tools carry it: its number, printed as
// "{message} (os error {code})" (platform/os_error.h).
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/os_error.h"

namespace quarry::tools {

struct OsError {
  int code = 0;

  /// The error of the last failed call (errno).
  [[nodiscard]] static OsError last() noexcept { return OsError{errno}; }
  [[nodiscard]] static OsError from(const std::error_code& ec) noexcept { return OsError{ec.value()}; }

  /// "No such file or directory (os error 2)".
  [[nodiscard]] std::string text() const { return platform::os_error_text(code); }
  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace quarry::tools
