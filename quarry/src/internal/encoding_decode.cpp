// Decoding dispatch of TextEncoding, and the decoders that need no converter: single-byte tables,
// UTF-16 and the replacement encoding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "internal/encoding_internal.h"
#include "quarry/encoding.h"

namespace quarry {
namespace encoding_internal {
namespace {

// Writes the UTF-8 form of a BMP code point at `out` and returns the end.
char* put_bmp(char* out, std::uint16_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

DecodeOutcome decode_single_byte(const SingleByteTable& table, std::span<const std::uint8_t> input,
                                 std::string& scratch, bool strict) {
  const std::size_t prefix = ascii_prefix_length(input);
  if (prefix == input.size()) return {as_chars(input), false, true};
  // Every byte becomes at most three UTF-8 bytes (all table entries are in the BMP).
  scratch.resize(prefix + (input.size() - prefix) * 3);
  char* const begin = scratch.data();
  std::memcpy(begin, input.data(), prefix);
  char* out = begin + prefix;
  bool had_errors = false;
  for (std::size_t i = prefix; i < input.size(); ++i) {
    const std::uint8_t b = input[i];
    if (b < 0x80) {
      *out++ = static_cast<char>(b);
      continue;
    }
    const std::uint16_t cp = table[b - 0x80u];
    if (cp == kUnmapped) {
      had_errors = true;
      if (strict) break;
    }
    out = put_bmp(out, cp);
  }
  scratch.resize(static_cast<std::size_t>(out - begin));
  return {scratch, had_errors, false};
}

// The WHATWG shared UTF-16 decoder: an unpaired surrogate, or an odd byte at the end, becomes
// U+FFFD.
DecodeOutcome decode_utf16(std::span<const std::uint8_t> input, std::string& scratch, bool big_endian,
                           bool strict) {
  scratch.clear();
  scratch.reserve(input.size() / 2 * 3 + 3);
  bool had_errors = false;
  const auto error = [&] {
    had_errors = true;
    scratch.append(kReplacementUtf8);
    return strict;
  };
  char32_t lead = 0;  // pending leading surrogate, 0 when none
  std::size_t i = 0;
  for (; i + 1 < input.size(); i += 2) {
    const auto unit = static_cast<char32_t>(big_endian ? (input[i] << 8) | input[i + 1]
                                                       : (input[i + 1] << 8) | input[i]);
    if (lead != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(scratch, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        continue;
      }
      lead = 0;
      if (error()) return {scratch, true, false};
      // The unit is decoded afresh below.
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (error()) return {scratch, true, false};
    } else {
      append_utf8(scratch, unit);
    }
  }
  // A pending surrogate and an odd last byte together are one error, as in the standard.
  if (lead != 0 || i < input.size()) error();
  return {scratch, had_errors, false};
}

DecodeOutcome decode_with(const EncodingInfo& info, std::span<const std::uint8_t> input, std::string& scratch,
                          bool strict) {
  switch (info.kind) {
    case DecoderKind::Utf8:
      return decode_utf8(input, scratch, strict);
    case DecoderKind::SingleByte:
      return decode_single_byte(*info.table, input, scratch, strict);
    case DecoderKind::Utf16Le:
      return decode_utf16(input, scratch, false, strict);
    case DecoderKind::Utf16Be:
      return decode_utf16(input, scratch, true, strict);
    case DecoderKind::Icu:
      if (info.ascii_transparent && ascii_prefix_length(input) == input.size()) {
        return {as_chars(input), false, true};
      }
      return decode_icu(info, input, scratch, strict);
    case DecoderKind::Replacement:
      break;
  }
  // The replacement encoding: any input at all is one error.
  if (input.empty()) return {as_chars(input), false, true};
  scratch.assign(kReplacementUtf8);
  return {scratch, true, false};
}

DecodeOutcome decode(std::uint16_t id, std::span<const std::uint8_t> input, std::string& scratch,
                     BomHandling bom, bool strict) {
  if (bom == BomHandling::Sniff && input.size() >= 2) {
    if (input.size() >= 3 && input[0] == 0xEF && input[1] == 0xBB && input[2] == 0xBF) {
      return decode_utf8(input.subspan(3), scratch, strict);
    }
    if (input[0] == 0xFF && input[1] == 0xFE) return decode_utf16(input.subspan(2), scratch, false, strict);
    if (input[0] == 0xFE && input[1] == 0xFF) return decode_utf16(input.subspan(2), scratch, true, strict);
  }
  return decode_with(encoding_info(id), input, scratch, strict);
}

}  // namespace
}  // namespace encoding_internal

DecodeOutcome TextEncoding::decode_lossy(std::span<const std::uint8_t> input, std::string& scratch,
                                         BomHandling bom) const {
  return encoding_internal::decode(id_, input, scratch, bom, false);
}

DecodeOutcome TextEncoding::decode_strict(std::span<const std::uint8_t> input, std::string& scratch,
                                          BomHandling bom) const {
  return encoding_internal::decode(id_, input, scratch, bom, true);
}

}  // namespace quarry
