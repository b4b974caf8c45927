// The operating system's description of an error number, in the form every part of the
// system prints: "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>
#include <system_error>

namespace quarry::platform {

[[nodiscard]] inline std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

[[nodiscard]] inline std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

}  // namespace quarry::platform
