// SAS encoding codes and the text encodings that decode a data set's bytes to UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarry {

/// How a decode treats a leading byte-order mark.
enum class BomHandling : std::uint8_t {
  None,   // bytes are decoded as they stand in the encoding
  Sniff,  // EF BB BF selects UTF-8, FF FE UTF-16LE, FE FF UTF-16BE; the mark is dropped
};

/// What a decode produced. `text` is either a view of the input itself (no conversion was
/// needed) or a view of the caller's scratch string; it is valid until the next use of either.
struct DecodeOutcome {
  std::string_view text;
  bool had_errors = false;  // a malformed sequence was met (and, in lossy mode, replaced by U+FFFD)
  bool borrowed = false;    // `text` views the input bytes, not the scratch string
};

/// A handle to one encoding of the text converter: copyable, immutable, valid for the whole
/// program and usable from any thread (decoders that need per-thread state keep it per thread).
/// UTF-8 is the fallback for unknown names.
class TextEncoding {
 public:
  /// The UTF-8 encoding.
  [[nodiscard]] static TextEncoding utf8() noexcept;

  /// Canonical name of the encoding, as the WHATWG Encoding Standard writes it for the encodings
  /// it defines ("windows-1252", "UTF-8", "Shift_JIS", ...); our own name for the others
  /// ("IBM437", "x-mac-greek", "windows-950", "EUC-TW", "IBM942", ...). encoding_for_label of
  /// the name gives the encoding back.
  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] bool is_utf8() const noexcept;
  /// True for the single-byte family (IBM866, ISO-8859-*, KOI8-*, macintosh, windows-874,
  /// windows-125x, x-mac-*, the DOS/IBM code pages) and x-user-defined.
  [[nodiscard]] bool is_single_byte() const noexcept;
  /// True when every ASCII byte stands for itself and no byte sequence carries state, so an
  /// all-ASCII input decodes to itself (false for ISO-2022-JP, UTF-16, replacement).
  [[nodiscard]] bool is_ascii_transparent() const noexcept;

  /// Decodes `input` to UTF-8, replacing each malformed or unmapped sequence by U+FFFD (for
  /// UTF-8 input: one U+FFFD per maximal malformed subpart). When no conversion is needed (valid
  /// UTF-8 in UTF-8; ASCII in an ASCII-transparent encoding) the input itself is returned
  /// without a copy; otherwise the text is written into `scratch` (its old contents replaced).
  /// With BomHandling::Sniff a leading byte-order mark overrides the encoding and is dropped.
  /// Never fails and never throws on any input (allocation failure aside).
  [[nodiscard]] DecodeOutcome decode_lossy(std::span<const std::uint8_t> input, std::string& scratch,
                                           BomHandling bom = BomHandling::None) const;
  /// As decode_lossy, but stops at the first malformed sequence: `had_errors` is then true and
  /// `text` is unspecified.
  [[nodiscard]] DecodeOutcome decode_strict(std::span<const std::uint8_t> input, std::string& scratch,
                                            BomHandling bom = BomHandling::None) const;

  friend bool operator==(const TextEncoding&, const TextEncoding&) = default;

  /// Opaque index into the encoding table (implementation detail, stable within a build).
  explicit constexpr TextEncoding(std::uint16_t id) noexcept : id_(id) {}
  [[nodiscard]] constexpr std::uint16_t id() const noexcept { return id_; }

 private:
  std::uint16_t id_;
};

/// The canonical SAS name for an encoding code from the header (byte 70), or none.
[[nodiscard]] std::optional<std::string_view> encoding_name_for_code(std::uint8_t code) noexcept;

/// The encoding for a SAS encoding name; UTF-8 for no name or an unknown one. Never fails and
/// never allocates. Unicode white space around the name is ignored; the name is looked up as a
/// WHATWG label, then with "_" read as "-", then among the SAS names that are no label
/// (CP437, MACGREEK, BIG-5, CP949, ...), which decode with the encoding they name.
[[nodiscard]] TextEncoding encoding_for_label(std::optional<std::string_view> name);

/// The encoding for a WHATWG label (ASCII case-insensitive, ASCII white space trimmed), or none.
[[nodiscard]] std::optional<TextEncoding> lookup_whatwg_label(std::string_view label) noexcept;

/// Every encoding of the registry, UTF-8 first.
[[nodiscard]] std::span<const TextEncoding> known_text_encodings() noexcept;

/// Decodes bytes as UTF-8 with U+FFFD for every maximal malformed subpart (WHATWG/Unicode
/// practice); returns the input itself when it is valid.
[[nodiscard]] DecodeOutcome decode_utf8_lossy(std::span<const std::uint8_t> input, std::string& scratch);

/// True when the bytes are valid UTF-8 (vectorised).
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> input) noexcept;

}  // namespace quarry
