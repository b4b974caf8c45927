// Decoding of fixed-width character cells: blank trimming, the all-ASCII fast path, UTF-8
// validation, strict and lossy decoding through the data set's encoding, and the repair of
// UTF-8 text that was decoded as a single-byte encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarry/encoding.h"
#include "quarry/error.h"

namespace quarry::text {

/// A trimmed cell: the kept bytes (a view into the row) and whether all of them are ASCII.
struct PreparedCell {
  std::span<const std::uint8_t> bytes;
  bool ascii = true;
};

/// Trim modes: 0 keeps every byte, 1 drops trailing blanks, anything else both ends.
/// Blank bytes are 0x00 and 0x20 only.
[[nodiscard]] PreparedCell trim_text_cell(std::span<const std::uint8_t> cell, std::uint8_t trim_mode) noexcept;

/// True when every byte is below 0x80 (checked a word at a time).
[[nodiscard]] bool is_ascii(std::span<const std::uint8_t> bytes) noexcept;

/// True when every byte is 0x20 (NUL bytes do not count).
[[nodiscard]] bool all_spaces(std::span<const std::uint8_t> bytes) noexcept;

/// Undoes UTF-8 that was decoded as a single-byte encoding ("CafÃ©" -> "Café"). Returns `text`
/// itself when no repair applies; otherwise writes the repaired text into `out` and returns it.
[[nodiscard]] std::string_view repair_double_encoded_utf8(std::string_view text, std::uint8_t repair_off,
                                                          std::string& out);

/// The result of a cell decoder: a view of the cell (`owned` false) or of the scratch text.
/// Valid until the next call with the same scratch text or the end of the row's visit.
struct CellText {
  std::string_view text;
  bool owned = false;
};

/// Empty, ASCII or valid UTF-8 -> view of the cell; otherwise U+FFFD replacement, owned.
[[nodiscard]] CellText decode_string_cell_utf8(const PreparedCell& cell, std::string& scratch);

/// Decodes through `encoding`; a malformed sequence is the Decode error
/// "string decode failed under strict validation".
[[nodiscard]] Result<CellText> decode_string_cell_strict(const TextEncoding& encoding, std::uint8_t repair_off,
                                                         const PreparedCell& cell, std::string& scratch);

/// As decode_string_cell_strict, with U+FFFD for malformed sequences instead of the error.
[[nodiscard]] CellText decode_string_cell_lossy(const TextEncoding& encoding, std::uint8_t repair_off,
                                                const PreparedCell& cell, std::string& scratch);

/// Decodes an encoded cell's bytes and applies the repair step: the part the strict and lossy
/// decoders share. `strict` makes a malformed sequence an error.
[[nodiscard]] Result<CellText> decode_encoded(const TextEncoding& encoding, std::uint8_t repair_off,
                                              const PreparedCell& cell, std::string& scratch, bool strict);

inline constexpr std::string_view kStrictUtf8Error = "invalid UTF-8 in fixed-width string cell";
inline constexpr std::string_view kStrictEncodedError = "string decode failed under strict validation";

}  // namespace quarry::text
