// Test-side writer of .sas7bcat bytes from a description: the header, index records on page 1
// and on index pages, value-label blocks split over block chains. Every stored field can be
// overridden, so the same description yields the hostile variants (bad counts, cycles,
// lengths past the file) that the reader must refuse cleanly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarry::testing {

struct CatalogLayout {
  bool is_64bit = true;
  bool padded = false;  // byte 35 "3": 4 more bytes in the header, the records and value entries
  bool big_endian = false;
  std::uint8_t encoding_code = 0;
  std::uint32_t header_length = 1024;
  std::uint32_t page_size = 4096;
  std::uint32_t page_count = 5;  // pages written (and stored, unless overridden)

  [[nodiscard]] std::uint32_t padding() const noexcept { return padded ? 4 : 0; }
};

/// Header fields stored differently from the physical layout.
struct CatalogHeaderOverrides {
  std::optional<std::uint32_t> header_length;
  std::optional<std::uint32_t> page_size;
  std::optional<std::uint64_t> page_count;
  std::optional<std::uint8_t> endian_byte;  // byte 37
  bool damage_magic = false;                // flips a byte of the signature
};

/// The 8 stored bytes of a numeric key in its sortable form (big-endian; positive values with
/// the sign bit set, negative values complemented).
[[nodiscard]] std::array<std::uint8_t, 8> sortable_key(double value);
/// The 8 stored bytes of a special missing value: 00 00 t FF FF FF FF FF.
[[nodiscard]] std::array<std::uint8_t, 8> missing_key(std::uint8_t t);

struct CatalogValueEntry {
  /// Numeric sets: the 8 stored key bytes (written at offset 22). Character sets: the key
  /// text, blank-padded to the last 16 bytes of the entry.
  std::vector<std::uint8_t> key;
  std::uint32_t label_index = 0;
  std::optional<std::uint16_t> stored_length;  // the n field (entry is n + 6 bytes); default 48 / 32
  std::optional<std::size_t> written_size;     // bytes actually written; default n + 6

  static CatalogValueEntry numeric(double value, std::uint32_t label_index);
  static CatalogValueEntry missing(std::uint8_t t, std::uint32_t label_index);
  static CatalogValueEntry text(std::string_view key, std::uint32_t label_index);
};

struct CatalogLabelEntry {
  CatalogLabelEntry(std::string label_text, std::optional<std::uint16_t> stored = {},
                    std::optional<std::size_t> written = {})
      : text(std::move(label_text)), stored_length(stored), written_size(written) {}

  std::string text;
  std::optional<std::uint16_t> stored_length;  // k; default text.size()
  std::optional<std::size_t> written_size;     // default 11 + text.size()
};

struct CatalogValueBlock {
  std::string short_name;                // 8 bytes, blank-padded; "$..." makes a character set
  std::optional<std::string> long_name;  // 32 bytes; sets the long-name flag
  bool shifted = false;                  // flag 8: counts 4 bytes and entries 20 bytes later
  std::vector<CatalogValueEntry> values;
  std::vector<CatalogLabelEntry> labels;
  std::optional<std::uint64_t> value_count;  // stored V; default values.size()
  std::optional<std::uint64_t> label_count;  // stored L; default labels.size()
  std::optional<std::uint16_t> flags;        // replaces the derived flags
  std::optional<std::size_t> payload_size;   // cut or zero-extend the encoded payload
};

/// The joined payload of one value-label set, as the reader sees it.
[[nodiscard]] std::vector<std::uint8_t> encode_value_block(const CatalogValueBlock& block, const CatalogLayout& layout);

/// One block of a chain: its place and, optionally, stored fields that differ from the
/// payload split and the link to the next block.
struct CatalogBlockPlace {
  std::uint32_t page = 4;  // 1-based
  std::uint16_t offset = 32;
  std::optional<std::uint16_t> payload_bytes;  // bytes of the payload placed here; the last block takes the rest
  std::optional<std::uint16_t> stored_length;  // payload length field; default payload_bytes
  std::optional<std::uint32_t> next_page;      // default: the next block's, 0 for the last
  std::optional<std::uint16_t> next_offset;
};

class CatalogBuilder {
 public:
  explicit CatalogBuilder(CatalogLayout layout = {}, CatalogHeaderOverrides overrides = {});

  [[nodiscard]] const CatalogLayout& layout() const noexcept { return layout_; }

  /// Writes `payload` over the chain `blocks`, linking each block to the next.
  void add_chain(std::span<const std::uint8_t> payload, const std::vector<CatalogBlockPlace>& blocks);
  /// A value-label set in one block at (page, offset), referenced from page 1.
  void add_set(const CatalogValueBlock& block, std::uint32_t page, std::uint16_t offset);

  /// An index record on page 1, after the records already there.
  void add_reference(std::uint64_t page, std::uint16_t offset, char kind = 'O');
  /// An index record on page `index_page` (3 or later); its first record puts "XLSR" at 16.
  void add_reference_on_page(std::uint32_t index_page, std::uint64_t page, std::uint16_t offset, char kind = 'O');
  /// Leaves `bytes` unused on page 1 before the next record (the scan steps over them by 8).
  void skip_on_page_one(std::size_t bytes);

  /// Overwrites bytes at an absolute position, growing the file if needed.
  void patch(std::uint64_t position, std::span<const std::uint8_t> bytes);
  /// Absolute position of (1-based page, offset).
  [[nodiscard]] std::uint64_t position(std::uint32_t page, std::uint16_t offset) const noexcept;

  /// The whole file; `size` cuts it (or extends it with zeros).
  [[nodiscard]] std::vector<std::uint8_t> build(std::optional<std::size_t> size = std::nullopt) const;

 private:
  void put_uint(std::uint64_t position, std::uint64_t value, std::size_t width);
  void add_record(std::uint64_t position, std::uint64_t page, std::uint16_t offset, char kind);
  [[nodiscard]] std::size_t record_length() const noexcept;

  CatalogLayout layout_;
  std::vector<std::uint8_t> image_;
  std::size_t page_one_next_ = 0;                   // next record offset on page 1
  std::map<std::uint32_t, std::size_t> page_next_;  // next record offset on later index pages
};

}  // namespace quarry::testing
