// The encoding registry behind TextEncoding and the decoders it dispatches to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarry/encoding.h"

namespace quarry::encoding_internal {

/// Characters of the bytes 0x80 to 0xFF of a single-byte encoding whose lower half is ASCII.
/// kUnmapped marks a byte without a character.
using SingleByteTable = std::array<std::uint16_t, 128>;
inline constexpr std::uint16_t kUnmapped = 0xFFFD;

enum class DecoderKind : std::uint8_t {
  Utf8,
  SingleByte,   // generated 128-entry table
  Utf16Le,
  Utf16Be,
  Icu,          // multi-byte encodings, through an ICU converter
  Replacement,  // any non-empty input is one U+FFFD
};

/// Number of distinct ICU converters; each thread opens at most one of each.
inline constexpr std::size_t kIcuSlotCount = 12;

struct EncodingInfo {
  std::string_view name;
  DecoderKind kind = DecoderKind::Utf8;
  const SingleByteTable* table = nullptr;  // SingleByte
  const char* icu_converter = nullptr;     // Icu: ICU's canonical converter name
  std::uint8_t icu_slot = 0;               // Icu: index of the per-thread converter
  bool ascii_transparent = true;
  // ICU's IBM PC tables rotate three controls (byte 0x1A -> U+001C, 0x1C -> U+007F,
  // 0x7F -> U+001A); the decoder undoes that so ASCII stays ASCII and no U+001A appears.
  bool rotated_controls = false;
  // gb18030 and GBK: a lone byte 0x80 is U+20AC, as in Windows code page 936 and the WHATWG
  // decoder; ICU's gb18030 table calls it malformed.
  bool euro_at_0x80 = false;
};

/// The entry of an id; an id outside the registry is treated as UTF-8.
[[nodiscard]] const EncodingInfo& encoding_info(std::uint16_t id) noexcept;

/// Length of the leading run of bytes below 0x80 (checked a word at a time).
[[nodiscard]] std::size_t ascii_prefix_length(std::span<const std::uint8_t> bytes) noexcept;

/// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

[[nodiscard]] inline std::string_view as_chars(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// Decodes with the entry's ICU converter (opened once per thread). `strict` stops at the first
/// malformed or unmapped sequence. The input must not be all ASCII for an ASCII-transparent
/// encoding (the caller returns such input itself).
[[nodiscard]] DecodeOutcome decode_icu(const EncodingInfo& info, std::span<const std::uint8_t> input,
                                       std::string& scratch, bool strict);

/// UTF-8 decoding that stops at the first malformed sequence (strict) or replaces each maximal
/// malformed subpart by U+FFFD.
[[nodiscard]] DecodeOutcome decode_utf8(std::span<const std::uint8_t> input, std::string& scratch,
                                        bool strict);

}  // namespace quarry::encoding_internal
