// Cleaning of the short text fields of the header and the metadata: Unicode white-space
// trimming and the fixed-width field rule (trailing NUL/blank padding, lenient UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarry/utf8.h"

namespace quarry::internal {

/// `text` (UTF-8) without Unicode white space at either end (quarry/utf8.h).
[[nodiscard]] inline std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  return quarry::trim_unicode_white_space(text);
}

/// A fixed-width text field of the header: trailing 0x00 and 0x20 bytes dropped, the rest read
/// as UTF-8 with U+FFFD for malformed sequences, white space trimmed at both ends. Nothing
/// when the result is empty.
[[nodiscard]] std::optional<std::string> clean_text_field(std::span<const std::uint8_t> field);

}  // namespace quarry::internal
