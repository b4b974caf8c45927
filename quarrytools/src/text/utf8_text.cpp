/*
 * Checks, repairs and measures UTF-8 text by stepping through it: an ASCII byte advances one
 * position, and any byte at or above 0x80 goes to the library's decode_utf8_step, whose validity
 * and length drive every loop here. The white-space trimmers forward to the library's Unicode
 * versions.
 */
#include "text/utf8_text.h"

#include <cstdint>

namespace quarry::tools {
namespace {

[[nodiscard]] constexpr std::uint8_t byte_at(std::string_view text, std::size_t pos) noexcept {
  return static_cast<std::uint8_t>(text[pos]);
}

}  // namespace

bool is_well_formed_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (byte_at(text, pos) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_step(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) { append_utf8_scalar(out, c); }

// Well-formed stretches are copied in bulk rather than byte by byte. For "a\xFFb" the step at
// position 1 is invalid, so "a" is flushed, U+FFFD appended, the run restarts at 2, and the final
// append copies "b".
void append_utf8_lossy(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  std::size_t run_start = 0;  // start of the pending well-formed run, copied in one go
  while (pos < text.size()) {
    if (byte_at(text, pos) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_step(text, pos);
    if (!step.valid) {
      out.append(text.substr(run_start, pos - run_start));
      append_utf8(out, kReplacementChar);
      // The next run starts after the whole ill-formed subpart, so a subpart longer than one byte
      // still yields a single U+FFFD.
      run_start = pos + step.length;
    }
    pos += step.length;
  }
  out.append(text.substr(run_start));
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_utf8_lossy(out, text);
  return out;
}

std::size_t count_scalars(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An ill-formed subpart advances by its step length and counts once, the same count
    // to_utf8_lossy's output would give.
    pos += byte_at(text, pos) < 0x80 ? 1 : decode_utf8_step(text, pos).length;
    ++count;
  }
  return count;
}

std::string_view trim_end_white_space(std::string_view text) noexcept { return trim_end_unicode_white_space(text); }

std::string_view trim_white_space(std::string_view text) noexcept { return trim_unicode_white_space(text); }

}  // namespace quarry::tools
