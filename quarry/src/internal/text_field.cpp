/*
 * Drops trailing padding, decodes leniently, trims Unicode white space at both ends, and reports
 * an empty result as nothing.
 */
#include "internal/text_field.h"

#include "quarry/encoding.h"
#include "quarry/utf8.h"

namespace quarry::internal {

std::optional<std::string> clean_text_field(std::span<const std::uint8_t> field) {
  // Only trailing NUL and blank bytes are cut, in any mix; inner ones stay.
  std::size_t kept = field.size();
  while (kept > 0 && (field[kept - 1] == 0x00 || field[kept - 1] == 0x20)) --kept;
  std::string scratch;
  const DecodeOutcome decoded = decode_utf8_lossy(field.first(kept), scratch);
  const std::string_view trimmed = quarry::trim_unicode_white_space(decoded.text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace quarry::internal
