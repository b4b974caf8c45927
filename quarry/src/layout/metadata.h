// The column metadata of a data set, gathered from the subheaders of its metadata pages
// (row size, column size, column text, column names, column attributes, format and label)
// and finished into the DatasetLayout with one ColumnDescriptor per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/header.h"
#include "quarry/dataset.h"
#include "quarry/encoding.h"
#include "quarry/error.h"

namespace quarry::layout {

/// Subheader signatures (the first four bytes of a subheader, as a number).
namespace signature {
inline constexpr std::uint32_t kRowSize = 0xF7F7F7F7;
inline constexpr std::uint32_t kColumnSize = 0xF6F6F6F6;
inline constexpr std::uint32_t kColumnText = 0xFFFFFFFD;
inline constexpr std::uint32_t kColumnNames = 0xFFFFFFFF;
inline constexpr std::uint32_t kColumnAttributes = 0xFFFFFFFC;
inline constexpr std::uint32_t kFormatAndLabel = 0xFFFFFBFE;
}  // namespace signature

/// A reference into the column text: which text block (in the order the blocks are met over
/// all metadata pages), the offset inside it, and the length (0: no text).
struct TextRef {
  std::uint16_t block = 0;
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
  friend bool operator==(const TextRef&, const TextRef&) = default;
};

/// The values of the last row size subheader seen.
struct RowSizeInfo {
  std::uint64_t row_count = 0;
  std::uint64_t rows_per_mix_page = 0;
  std::uint64_t deleted_row_count = 0;
  std::uint32_t row_length = 0;
  TextRef compression;
  TextRef label;
};

/// One column position as the subheaders describe it; zero or empty until one fills it.
struct ColumnEntry {
  std::size_t index = 0;  // always its position in the list
  std::uint32_t offset = 0;
  std::uint32_t width = 0;
  TextRef name;
  TextRef label;
  TextRef format;
  std::uint8_t type_code = 0;  // 1 numeric, 2 character
};

/// Caps on what a file can make the builder hold, derived from what the file can physically
/// contain, so a count read from a hostile file never sizes an allocation by itself.
struct MetadataLimits {
  std::uint64_t max_columns = 0;     // column entries (each needs an attribute entry in the file)
  std::uint64_t max_text_bytes = 0;  // column text gathered over all blocks

  /// The caps for a file of `data_length` bytes: every real column has an attribute entry
  /// of int_width + 8 bytes somewhere in the file, and text blocks are disjoint file bytes.
  [[nodiscard]] static MetadataLimits for_file(std::uint64_t data_length, const internal::PageGeometry& g) noexcept {
    return {data_length / (std::uint64_t{g.int_width} + 8), data_length};
  }
};

/// The state gathered over the metadata pages of one open.
struct MetadataBuilder {
  MetadataBuilder(TextEncoding text_encoding, MetadataLimits caps) : encoding(text_encoding), limits(caps) {}

  std::optional<RowSizeInfo> row_size;
  std::vector<std::uint8_t> text;         // every column text block, back to back
  std::vector<std::uint64_t> block_ends;  // block i spans [end of block i - 1 (or 0), block_ends[i])
  TextEncoding encoding;
  std::vector<ColumnEntry> columns;
  std::optional<std::uint32_t> column_count;
  std::uint64_t names_seen = 0;
  std::uint64_t attributes_seen = 0;
  std::uint64_t formats_seen = 0;
  MetadataLimits limits;

  // Columns known to be complete: their references are final (names and formats have passed
  // them) and fit. Text only grows, so this never goes back; it keeps metadata_complete
  // linear over a whole open.
  mutable std::size_t verified_columns = 0;
};

/// Reads every subheader of one metadata page (exactly page-size bytes) into the builder.
/// Subheaders that are empty, marked compressed, outside the page or shorter than int_width
/// are skipped. Errors, all Metadata with an Other text: "{label} exceeds bounds" (subheader
/// count, subheader pointer, pointer offset, pointer length, row length, total rows, rows per
/// page, compression ref, label ref, column count, column name text ref, column offset, column
/// width, column format ref, column label ref, column text), "pointer compression byte missing",
/// "subheader pointer overflow", "row length exceeds u32", "column count exceeds u32", "column
/// offset exceeds u32", "column attrs type code missing", "row size subheader missing label ref".
/// "column count exceeds bounds" and "column text exceeds bounds" also report a file that
/// describes more columns or text than it can hold (see MetadataLimits).
[[nodiscard]] Status parse_metadata_subheaders(std::span<const std::uint8_t> page, const internal::PageGeometry& geometry,
                                               MetadataBuilder& builder);

/// True once nothing more is needed: row size and column size seen, names, attributes and
/// formats for every column, and every reference fits the text gathered so far.
[[nodiscard]] bool metadata_complete(const MetadataBuilder& builder);

/// True when `ref` is empty or lies inside a gathered text block.
[[nodiscard]] bool text_ref_fits(const MetadataBuilder& builder, TextRef ref) noexcept;

/// The text of `ref`, decoded with the data set's encoding (UTF-8 with U+FFFD when that
/// fails) and trimmed of white space; nothing when it is empty or does not resolve.
[[nodiscard]] std::optional<std::string> resolve_text_ref(const MetadataBuilder& builder, TextRef ref);

/// The logical kind of a column from its type code and display format.
[[nodiscard]] LogicalKind logical_kind_for_column(std::uint8_t type_code, std::optional<std::string_view> format);

/// The compression kind of a compression text: "SASYZCRL" Rle, "SASYZCR2" Rdc, else None.
[[nodiscard]] CompressionKind compression_kind_for_text(std::optional<std::string_view> text) noexcept;

struct FinishedMetadata {
  DatasetLayout layout;
  std::optional<std::string> file_label;
};

/// Finishes the layout: `header_layout` carries the header's values (release, geometry,
/// sizes, flags); the columns and the row size values are filled in. Error: Metadata "row
/// size subheader missing from SAS metadata" when no row size subheader was seen.
[[nodiscard]] Result<FinishedMetadata> finish_metadata(const MetadataBuilder& builder, DatasetLayout header_layout);

}  // namespace quarry::layout
