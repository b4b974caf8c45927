// Cleaning of the short text fields of the header and the metadata: Unicode white-space
// trimming and the fixed-width field rule (trailing NUL/blank padding, lenient UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarry::internal {

/// True for the code points with the Unicode White_Space property.
[[nodiscard]] constexpr bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// `text` (UTF-8) without Unicode white space at either end. Malformed bytes are never white
/// space, so they stop the trim where they stand.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;

/// A fixed-width text field of the header: trailing 0x00 and 0x20 bytes dropped, the rest read
/// as UTF-8 with U+FFFD for malformed sequences, white space trimmed at both ends. Nothing
/// when the result is empty.
[[nodiscard]] std::optional<std::string> clean_text_field(std::span<const std::uint8_t> field);

}  // namespace quarry::internal
