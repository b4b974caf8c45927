// Small UTF-8 helpers the programs share: decoding one scalar at a time, lossy repair of
// byte strings (paths, untrusted text) and the Unicode white-space set used for trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quarry/utf8.h"

namespace quarry::tools {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

/// The library's decoding step (quarry/utf8.h): one rule for the whole system.
using Utf8Step = quarry::Utf8Step;
using quarry::decode_utf8_step;

/// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_well_formed_utf8(std::string_view text) noexcept;

/// Appends `text` to `out`, each ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);
[[nodiscard]] std::string to_utf8_lossy(std::string_view text);

/// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

/// Number of scalars (an ill-formed subpart counts as one, as it would after repair).
[[nodiscard]] std::size_t count_scalars(std::string_view text) noexcept;

/// The Unicode White_Space property (the library's, backed by ICU).
using quarry::is_unicode_white_space;

/// `text` without trailing Unicode white space (ill-formed bytes are never white space).
[[nodiscard]] std::string_view trim_end_white_space(std::string_view text) noexcept;
/// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace quarry::tools
