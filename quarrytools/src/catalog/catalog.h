// Value-label sets of a SAS format catalog (.sas7bcat).
//
// A catalog stores user-defined formats; the reader keeps only what value labels need: the
// header, the index records that point at value-label blocks, the block chains holding one
// set each, and the set's value entries and labels. Everything else in the file is skipped.
// The converter reads one catalog per run and lends the result, read-only, to every
// conversion; the Parquet writer looks a column's display format up in it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarry/encoding.h"

namespace quarry {
class ReadFile;
}

namespace quarry::tools {

/// A failure of the catalog reader. Its message is shown as it stands (no kind prefix): the
/// run fails with exactly this text, e.g. "catalog label index out of range".
struct CatalogError {
  std::string message;

  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

template <class T>
using CatalogResult = std::expected<T, CatalogError>;
using CatalogStatus = std::expected<void, CatalogError>;

enum class ValueLabelType : std::uint8_t {
  Numeric,
  String,  // the stored short name begins with "$"
};

/// "Numeric" or "String", the names under which the Parquet metadata writes the type.
[[nodiscard]] std::string_view value_label_type_name(ValueLabelType type) noexcept;

/// The value side of one label.
struct ValueLabelKey {
  /// A numeric key that is not an integer within the signed 32-bit range (NaN and the
  /// infinities included).
  struct Numeric {
    double value;
    friend bool operator==(const Numeric&, const Numeric&) = default;
  };
  /// A numeric key with no fractional part within -2147483648 ... 2147483647 (-0.0 gives 0).
  struct Integer {
    std::int32_t value;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  /// A special missing value: '.', '_' or a capital letter A to Z.
  struct Tagged {
    char tag;
    friend bool operator==(const Tagged&, const Tagged&) = default;
  };
  /// A key of a character set.
  struct String {
    std::string text;
    friend bool operator==(const String&, const String&) = default;
  };
  using Variant = std::variant<Numeric, Integer, Tagged, String>;

  Variant value;

  /// "Numeric", "Integer", "Tagged" or "String": the member name of the key's JSON object.
  [[nodiscard]] std::string_view variant_name() const noexcept;
  friend bool operator==(const ValueLabelKey&, const ValueLabelKey&) = default;
};

struct ValueLabel {
  ValueLabelKey key;
  std::string label;
  friend bool operator==(const ValueLabel&, const ValueLabel&) = default;
};

struct ValueLabelSet {
  std::string name;  // as stored (decoded, trailing white space removed), not normalised
  ValueLabelType value_type = ValueLabelType::Numeric;
  std::vector<ValueLabel> labels;  // in label-index order 0, 1, 2, ...
  friend bool operator==(const ValueLabelSet&, const ValueLabelSet&) = default;
};

/// The catalog key of a format name: surrounding Unicode white space removed, then every
/// trailing "." (once), then white space again, then ASCII letters upper-cased. "fmtA." and
/// "FMTA" share a key; "$sex" becomes "$SEX"; "a. ." becomes "A.".
[[nodiscard]] std::string normalize_format_name(std::string_view name);

/// The sets of one catalog, by normalised format name. Immutable once read; safe to share
/// between threads.
class ValueLabelCatalog {
 public:
  using Map = std::map<std::string, ValueLabelSet, std::less<>>;

  /// The set stored under `key`, which must already be normalised; null when there is none.
  /// The pointer is valid as long as the catalog.
  [[nodiscard]] const ValueLabelSet* find(std::string_view key) const noexcept;
  /// Stores `set` under the normalised form of its name, replacing a set already there.
  void insert(ValueLabelSet set);

  [[nodiscard]] std::size_t size() const noexcept { return sets_.size(); }
  [[nodiscard]] bool empty() const noexcept { return sets_.empty(); }
  [[nodiscard]] const Map& sets() const noexcept { return sets_; }

 private:
  Map sets_;
};

/// What the reader takes from the catalog header.
struct CatalogHeader {
  bool is_64bit = false;      // byte 32 is "3"
  std::uint32_t padding = 0;  // 4 when byte 35 is "3", else 0
  bool swap = false;          // the file is big-endian (byte 37 is 0)
  TextEncoding encoding = TextEncoding::utf8();
  std::uint32_t header_length = 0;  // where page 0 starts
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;  // 32 bits wide in the 32-bit layout
};

/// Where a chain of blocks starts: a 1-based page number and a byte offset in that page.
/// Ordered by page, then offset, which is the order in which the sets are read.
struct CatalogBlockRef {
  std::uint32_t page = 0;  // low 32 bits of the stored page number
  std::uint16_t offset = 0;

  /// The 64-bit sort key: page in the upper half, offset in the low 16 bits.
  [[nodiscard]] constexpr std::uint64_t key() const noexcept { return (std::uint64_t{page} << 32) | offset; }
  friend constexpr auto operator<=>(const CatalogBlockRef&, const CatalogBlockRef&) = default;
};

/// The bytes of a catalog: exact reads at absolute offsets, and the total size. The reader
/// refuses, before sizing any buffer, a read that the size cannot satisfy.
class CatalogInput {
 public:
  CatalogInput() = default;
  CatalogInput(const CatalogInput&) = delete;
  CatalogInput& operator=(const CatalogInput&) = delete;
  virtual ~CatalogInput() = default;

  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;
  /// Fills `out` from `offset`; the caller has checked that the range lies within size().
  /// A failure returns the I/O layer's message.
  [[nodiscard]] virtual CatalogStatus read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

/// A catalog held in memory. The bytes are borrowed and must outlive the input.
class CatalogBytes final : public CatalogInput {
 public:
  explicit CatalogBytes(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return bytes_.size(); }
  [[nodiscard]] CatalogStatus read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

/// Reads every value-label set of the catalog. Errors (messages as they are shown):
/// "failed to fill whole buffer" when the file ends before a read is complete, the I/O
/// layer's message when a read fails otherwise, "unrecognized SAS catalog magic number",
/// "unsupported endian flag in catalog header", "catalog block pointer references invalid
/// page", and the value-block errors of parse_value_block. Chains that are empty or shorter
/// than 106 bytes and sets without labels are passed over.
[[nodiscard]] CatalogResult<ValueLabelCatalog> read_value_label_catalog(const CatalogInput& input);
[[nodiscard]] CatalogResult<ValueLabelCatalog> read_value_label_catalog(std::span<const std::uint8_t> bytes);
/// The opened catalog file, read by positioned reads; the file stays open (the caller closes it).
[[nodiscard]] CatalogResult<ValueLabelCatalog> read_value_label_catalog(const quarry::ReadFile& file);

// The reader's steps, in the order read_value_label_catalog runs them.

/// Checks the magic and the byte-order flag and reads the layout, encoding and page geometry.
[[nodiscard]] CatalogResult<CatalogHeader> read_catalog_header(const CatalogInput& input);

/// The encoding of a catalog encoding code: the codes 0, 20 and 28 to 51 name an encoding,
/// resolved as a WHATWG label; any other code, or a name that is no such label, gives
/// windows-1252.
[[nodiscard]] TextEncoding catalog_encoding_for_code(std::uint8_t code) noexcept;

/// The references of every value-label index record on page 1 and on the index pages 3 ...
/// page_count - 1, sorted by page and offset, duplicates dropped.
[[nodiscard]] CatalogResult<std::vector<CatalogBlockRef>> collect_block_refs(const CatalogInput& input,
                                                                             const CatalogHeader& header);

/// Appends to `refs` the value-label references of the index records in `area`: records of
/// `record_length` bytes beginning "XLSR" (other bytes are stepped over 8 at a time), kept
/// when the byte at `kind_offset` is "O" and the page number is within 1 ... page_count + 1
/// and the offset is not 0.
void scan_xlsr_records(std::span<const std::uint8_t> area, const CatalogHeader& header, std::size_t record_length,
                       std::size_t kind_offset, std::vector<CatalogBlockRef>& refs);

/// The joined payloads of the chain that starts at `ref`; empty when the chain yields nothing
/// (page beyond page_count, no payload, or fewer than 106 bytes). Errors: "catalog block
/// pointer references invalid page" for a page or offset of 0, and for a chain that comes
/// back to a block it has already visited or whose blocks overlap; "failed to fill whole
/// buffer" for a block or payload beyond the end of the file.
[[nodiscard]] CatalogResult<std::vector<std::uint8_t>> read_block_chain(const CatalogInput& input,
                                                                        const CatalogHeader& header,
                                                                        CatalogBlockRef ref);

/// The set held by the joined payload of one chain, or none when it has no labels. Errors:
/// "catalog long-name block truncated", "catalog value block missing payload", "catalog value
/// entry truncated", "catalog value entry exceeds block", "catalog value entry missing label
/// index", "catalog label index out of range", "catalog value entry offset invalid", "catalog
/// numeric value entry too short", "catalog string value entry too short", "catalog label
/// entry truncated". Memory stays within a small multiple of the payload's size whatever the
/// stored counts say.
[[nodiscard]] CatalogResult<std::optional<ValueLabelSet>> parse_value_block(std::span<const std::uint8_t> payload,
                                                                            const CatalogHeader& header);

/// A text field: trailing NUL and blank bytes dropped; valid UTF-8 kept as it is; otherwise
/// decoded in `encoding` with byte-order-mark sniffing, or, if that meets a malformed
/// sequence, read as UTF-8 with U+FFFD for every invalid sequence.
[[nodiscard]] std::string decode_catalog_text(std::span<const std::uint8_t> field, TextEncoding encoding);

/// A numeric key from its 8 stored bytes (always big-endian, in the sortable form in which
/// positive values carry the sign bit and negative values are complemented).
[[nodiscard]] ValueLabelKey decode_numeric_key(std::span<const std::uint8_t, 8> bytes) noexcept;

}  // namespace quarry::tools
