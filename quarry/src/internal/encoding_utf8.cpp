// UTF-8 validation and lossy UTF-8 decoding, and the ASCII scan both rely on.
#include <simdjson.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "internal/encoding_internal.h"
#include "quarry/encoding.h"
#include "quarry/utf8.h"

namespace quarry {
namespace encoding_internal {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Below this length the vectorised validator's dispatch costs more than a plain loop.
constexpr std::size_t kVectorisedMinimum = 64;

std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Index of the first byte with its high bit set, given a word whose high bits are masked.
std::size_t first_high_byte(std::uint64_t masked) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(masked)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(masked)) / 8;
  }
}

// Length of the well-formed sequence at `pos`, or 0 when it is malformed. Writes the length of
// the maximal malformed subpart (at least 1) to `bad_length` in that case.
std::size_t sequence_at(std::span<const std::uint8_t> in, std::size_t pos, std::size_t& bad_length) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  const Utf8Step step = decode_utf8_step(text, pos);
  if (!step.valid) {
    bad_length = step.length;
    return 0;
  }
  return step.length;
}

bool valid_utf8_scalar(std::span<const std::uint8_t> in) noexcept {
  std::size_t pos = ascii_prefix_length(in);
  while (pos < in.size()) {
    if (in[pos] < 0x80) {
      ++pos;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = sequence_at(in, pos, bad);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace

std::size_t ascii_prefix_length(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Four words per step for long cells, then one word, then single bytes.
  for (; i + 32 <= n; i += 32) {
    const std::uint64_t any =
        load_word(p + i) | load_word(p + i + 8) | load_word(p + i + 16) | load_word(p + i + 24);
    if ((any & kHighBits) != 0) break;
  }
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t masked = load_word(p + i) & kHighBits;
    if (masked != 0) return i + first_high_byte(masked);
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

void append_utf8(std::string& out, char32_t cp) { append_utf8_scalar(out, cp); }

DecodeOutcome decode_utf8(std::span<const std::uint8_t> input, std::string& scratch, bool strict) {
  if (is_valid_utf8(input)) return {as_chars(input), false, true};
  if (strict) return {{}, true, false};
  scratch.clear();
  scratch.reserve(input.size() + 16);
  std::size_t pos = 0;
  while (pos < input.size()) {
    // Copy the valid run up to the next malformed subpart in one piece.
    const std::size_t run_start = pos;
    std::size_t bad = 0;
    while (pos < input.size()) {
      if (input[pos] < 0x80) {
        pos += ascii_prefix_length(input.subspan(pos));
        continue;
      }
      const std::size_t length = sequence_at(input, pos, bad);
      if (length == 0) break;
      pos += length;
    }
    scratch.append(as_chars(input.subspan(run_start, pos - run_start)));
    if (pos < input.size()) {
      scratch.append(kReplacementUtf8);
      pos += bad;
    }
  }
  return {scratch, true, false};
}

}  // namespace encoding_internal

bool is_valid_utf8(std::span<const std::uint8_t> input) noexcept {
  if (input.size() < encoding_internal::kVectorisedMinimum) {
    return encoding_internal::valid_utf8_scalar(input);
  }
  return simdjson::validate_utf8(reinterpret_cast<const char*>(input.data()), input.size());
}

DecodeOutcome decode_utf8_lossy(std::span<const std::uint8_t> input, std::string& scratch) {
  return encoding_internal::decode_utf8(input, scratch, false);
}

}  // namespace quarry
