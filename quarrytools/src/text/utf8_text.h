// Small UTF-8 helpers the programs share: decoding one scalar at a time, lossy repair of
// byte strings (paths, untrusted text) and the Unicode white-space set used for trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarry::tools {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

/// One step of UTF-8 decoding. `length` is at least 1. An ill-formed sequence gives
/// `valid == false`, `value == U+FFFD` and the length of its maximal subpart, so that a
/// lossy decode emits one U+FFFD per maximal subpart (Unicode's recommended practice).
struct Utf8Step {
  char32_t value;
  std::size_t length;
  bool valid;
};

/// Decodes the scalar that starts at `text[pos]`; `pos` must be below text.size().
[[nodiscard]] Utf8Step decode_utf8_step(std::string_view text, std::size_t pos) noexcept;

/// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_well_formed_utf8(std::string_view text) noexcept;

/// Appends `text` to `out`, each ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);
[[nodiscard]] std::string to_utf8_lossy(std::string_view text);

/// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

/// Number of scalars (an ill-formed subpart counts as one, as it would after repair).
[[nodiscard]] std::size_t count_scalars(std::string_view text) noexcept;

/// The Unicode White_Space set: tab, line feed, vertical tab, form feed, carriage return,
/// blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] constexpr bool is_unicode_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// `text` without trailing Unicode white space (ill-formed bytes are never white space).
[[nodiscard]] std::string_view trim_end_white_space(std::string_view text) noexcept;
/// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace quarry::tools
