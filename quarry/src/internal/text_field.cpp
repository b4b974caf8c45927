#include "internal/text_field.h"

#include "quarry/encoding.h"

namespace quarry::internal {
namespace {

// Decodes the well-formed UTF-8 sequence at text[i] (0 when it is not one) and its length.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

CodePoint decode_at(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return {};
  }
  if (text.size() - i < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0u) != 0x80u) return {};
    value = (value << 6) | (next & 0x3Fu);
  }
  return {value, length};
}

// Length of the code point that ends at text[end - 1], or 0 when none is well formed there.
std::size_t last_code_point_length(std::string_view text, std::size_t end) noexcept {
  std::size_t start = end - 1;
  // A UTF-8 sequence has at most three continuation bytes.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
  const CodePoint cp = decode_at(text, start);
  return start + cp.length == end ? cp.length : 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint cp = decode_at(text, begin);
    if (cp.length == 0 || !is_unicode_white_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = last_code_point_length(text, end);
    if (length == 0 || end - length < begin) break;
    if (!is_unicode_white_space(decode_at(text, end - length).value)) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> clean_text_field(std::span<const std::uint8_t> field) {
  std::size_t kept = field.size();
  while (kept > 0 && (field[kept - 1] == 0x00 || field[kept - 1] == 0x20)) --kept;
  std::string scratch;
  const DecodeOutcome decoded = decode_utf8_lossy(field.first(kept), scratch);
  const std::string_view trimmed = trim_unicode_white_space(decoded.text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace quarry::internal
