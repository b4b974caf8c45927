// UTF-8 decoding and Unicode white space: the one rule every part of the system uses.
//
// Well-formed sequences are those of Unicode Table 3-7: overlong forms, surrogates (U+D800..
// U+DFFF) and values above U+10FFFF are ill-formed wherever they occur. An ill-formed sequence
// is reported with the length of its maximal subpart, so that a lossy decode emits one U+FFFD
// per maximal subpart (Unicode's recommended practice, also the WHATWG decoder's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarry {

inline constexpr char32_t kUtf8Replacement = U'\uFFFD';

/// One step of UTF-8 decoding. `length` is at least 1. An ill-formed sequence gives
/// `valid == false`, `value == U+FFFD` and the length of its maximal subpart.
struct Utf8Step {
  char32_t value;
  std::size_t length;
  bool valid;
};

/// Decodes the scalar that starts at `text[pos]`; `pos` must be below text.size().
[[nodiscard]] Utf8Step decode_utf8_step(std::string_view text, std::size_t pos) noexcept;

/// Appends the UTF-8 encoding of a scalar value.
void append_utf8_scalar(std::string& out, char32_t scalar);

/// True for the code points with the Unicode White_Space property (ICU's u_isUWhiteSpace).
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;

/// `text` without Unicode white space at its end / at both ends. Ill-formed bytes are never
/// white space, so they stop the trim where they stand.
[[nodiscard]] std::string_view trim_end_unicode_white_space(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace quarry
