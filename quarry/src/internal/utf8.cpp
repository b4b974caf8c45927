/*
 * Decodes UTF-8 one scalar at a time, rejecting overlongs, surrogates and values past U+10FFFF;
 * encodes scalars back to UTF-8; and trims Unicode white space. Both trims walk the text with
 * decode_utf8_step, so a malformed sequence is never taken for white space and is kept.
 */
#include "quarry/utf8.h"

#include <unicode/uchar.h>

namespace quarry {
namespace {

[[nodiscard]] constexpr std::uint8_t byte_at(std::string_view text, std::size_t pos) noexcept {
  return static_cast<std::uint8_t>(text[pos]);
}

}  // namespace

// Needs pos < text.size(), since byte_at does not check the index. A failed step returns U+FFFD
// with the bytes consumed so far, always at least 1, so a caller's loop always advances.
Utf8Step decode_utf8_step(std::string_view text, std::size_t pos) noexcept {
  const std::uint8_t lead = byte_at(text, pos);
  if (lead < 0x80) return {lead, 1, true};

  // The lead byte fixes the length and the allowed range of the second byte, which excludes
  // overlongs (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and values past U+10FFFF (F4 90..).
  std::size_t need = 0;
  std::uint8_t second_lo = 0x80;
  std::uint8_t second_hi = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) second_lo = 0xA0;
    if (lead == 0xED) second_hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) second_lo = 0x90;
    if (lead == 0xF4) second_hi = 0x8F;
  } else {
    // Leads 80..C1 and F5..FF start no valid sequence: continuation bytes, overlong two-byte
    // forms, or values past U+10FFFF.
    return {kUtf8Replacement, 1, false};
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < need; ++i) {
    // Truncated at the end of the text: the bytes accepted so far are consumed as one bad step.
    if (pos + length >= text.size()) return {kUtf8Replacement, length, false};
    const std::uint8_t b = byte_at(text, pos + length);
    const std::uint8_t lo = i == 0 ? second_lo : std::uint8_t{0x80};
    const std::uint8_t hi = i == 0 ? second_hi : std::uint8_t{0xBF};
    if (b < lo || b > hi) return {kUtf8Replacement, length, false};
    // Example: C3 A9 gives lead bits 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (b & 0x3Fu);
    ++length;
  }
  return {value, length, true};
}

// The output length follows the value, for example 0xE9 below 0x800 gives C3 A9.
void append_utf8_scalar(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) noexcept {
  // In ASCII, only the space character and tab through carriage return count; the rest is left to
  // ICU's White_Space property.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_end_unicode_white_space(std::string_view text) noexcept {
  std::size_t end = 0;  // end of the last scalar that is not white space
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_step(text, pos);
    pos += step.length;
    if (!step.valid || !is_unicode_white_space(step.value)) end = pos;
  }
  // Text that is wholly white space leaves end at 0, so the result is empty.
  return text.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_step(text, pos);
    if (!step.valid || !is_unicode_white_space(step.value)) break;
    pos += step.length;
  }
  return trim_end_unicode_white_space(text.substr(pos));
}

}  // namespace quarry
