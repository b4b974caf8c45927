// Reading the subheaders of one metadata page into the MetadataBuilder.
#include <algorithm>
#include <limits>

#include "internal/byte_reader.h"
#include "layout/metadata.h"

namespace quarry::layout {
namespace {

using internal::ByteReader;
using internal::PageGeometry;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Row size subheader: the label and compression references sit at fixed distances from its
// end, so it must be long enough to hold both.
constexpr std::uint64_t kRowSizeMinimumForRefs = 130;
constexpr std::uint64_t kLabelRefFromEnd = 130;
constexpr std::uint64_t kCompressionRefFromEnd = 118;

template <class T>
Result<T> need(std::optional<T> value, std::string_view label) {
  if (!value) return fail(field_bounds_error(label));
  return *value;
}

Result<TextRef> read_text_ref(const ByteReader& r, std::uint64_t offset, std::string_view label) {
  const auto block = r.u16(offset);
  const auto within = r.u16(offset + 2);
  const auto length = r.u16(offset + 4);
  if (!block || !within || !length) return fail(field_bounds_error(label));
  return TextRef{*block, *within, *length};
}

// The entry at `position`, appending it when the list ends there (every counter is at most
// the list length, so at most one entry is ever appended here).
Result<ColumnEntry*> entry_at(MetadataBuilder& b, std::uint64_t position) {
  if (position < b.columns.size()) return &b.columns[static_cast<std::size_t>(position)];
  if (b.columns.size() >= b.limits.max_columns) return fail(field_bounds_error("column count"));
  ColumnEntry& entry = b.columns.emplace_back();
  entry.index = b.columns.size() - 1;
  return &entry;
}

// Entries of the names and attributes subheaders follow a header of 2w + 12 bytes.
std::uint64_t entry_count(std::uint64_t length, std::uint64_t w, std::uint64_t entry_size) noexcept {
  const std::uint64_t overhead = 2 * w + 12;
  return length < overhead ? 0 : (length - overhead) / entry_size;
}

Status parse_row_size(const ByteReader& r, const PageGeometry& g, MetadataBuilder& b) {
  const std::size_t w = g.int_width;
  RowSizeInfo info;
  QUARRY_ASSIGN_OR_RETURN(const std::uint64_t row_length, need(r.uint(g.is_64bit ? 40 : 20, w), "row length"));
  if (row_length > kU32Max) return fail(Error::metadata_other("row length exceeds u32"));
  info.row_length = static_cast<std::uint32_t>(row_length);
  QUARRY_ASSIGN_OR_RETURN(info.row_count, need(r.uint(g.is_64bit ? 48 : 24, w), "total rows"));
  QUARRY_ASSIGN_OR_RETURN(info.rows_per_mix_page, need(r.uint(g.is_64bit ? 120 : 60, w), "rows per page"));
  // SAS keeps the number of rows it has flagged as deleted at 7 x w; the total above still
  // counts them. A count above the total cannot be right and is capped.
  if (auto deleted = r.uint(7 * w, w)) info.deleted_row_count = std::min(*deleted, info.row_count);
  if (r.size() < kRowSizeMinimumForRefs) return fail(missing_label_ref_error());
  QUARRY_ASSIGN_OR_RETURN(info.compression, read_text_ref(r, r.size() - kCompressionRefFromEnd, "compression ref"));
  QUARRY_ASSIGN_OR_RETURN(info.label, read_text_ref(r, r.size() - kLabelRefFromEnd, "label ref"));
  b.row_size = info;
  return {};
}

Status parse_column_size(const ByteReader& r, const PageGeometry& g, MetadataBuilder& b) {
  QUARRY_ASSIGN_OR_RETURN(const std::uint64_t count, need(r.uint(g.int_width, g.int_width), "column count"));
  if (count > kU32Max) return fail(Error::metadata_other("column count exceeds u32"));
  // More columns than the file has room for attribute entries cannot be real, and would
  // otherwise size the entry list by a number read from the file.
  if (count > b.limits.max_columns) return fail(field_bounds_error("column count"));
  b.column_count = static_cast<std::uint32_t>(count);
  const auto wanted = static_cast<std::size_t>(count);
  if (b.columns.size() < wanted) {
    const std::size_t first_new = b.columns.size();
    b.columns.resize(wanted);
    for (std::size_t i = first_new; i < wanted; ++i) b.columns[i].index = i;
  }
  return {};
}

Status parse_column_text(const ByteReader& r, const PageGeometry& g, MetadataBuilder& b) {
  const auto block = r.bytes().subspan(g.int_width);
  // Blocks are disjoint parts of the file, so together they cannot outgrow it; pointers
  // that overlap on one large subheader would otherwise copy it without end.
  if (std::uint64_t{b.text.size()} + block.size() > b.limits.max_text_bytes) {
    return fail(field_bounds_error("column text"));
  }
  b.text.insert(b.text.end(), block.begin(), block.end());
  b.block_ends.push_back(b.text.size());
  return {};
}

Status parse_column_names(const ByteReader& r, const PageGeometry& g, MetadataBuilder& b) {
  const std::uint64_t w = g.int_width;
  const std::uint64_t n = entry_count(r.size(), w, 8);
  for (std::uint64_t j = 0; j < n; ++j) {
    QUARRY_ASSIGN_OR_RETURN(const TextRef name, read_text_ref(r, w + 8 + 8 * j, "column name text ref"));
    QUARRY_ASSIGN_OR_RETURN(ColumnEntry * entry, entry_at(b, b.names_seen + j));
    entry->name = name;
  }
  b.names_seen += n;
  return {};
}

Status parse_column_attributes(const ByteReader& r, const PageGeometry& g, MetadataBuilder& b) {
  const std::uint64_t w = g.int_width;
  const std::uint64_t n = entry_count(r.size(), w, w + 8);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t p = w + 8 + j * (w + 8);
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, need(r.uint(p, g.int_width), "column offset"));
    if (offset > kU32Max) return fail(Error::metadata_other("column offset exceeds u32"));
    QUARRY_ASSIGN_OR_RETURN(const std::uint32_t width, need(r.u32(p + w), "column width"));
    const auto type_code = r.u8(p + w + 6);
    if (!type_code) return fail(Error::metadata_other("column attrs type code missing"));
    QUARRY_ASSIGN_OR_RETURN(ColumnEntry * entry, entry_at(b, b.attributes_seen + j));
    entry->offset = static_cast<std::uint32_t>(offset);
    entry->width = width;
    entry->type_code = *type_code;
  }
  b.attributes_seen += n;
  return {};
}

Status parse_format_and_label(const ByteReader& r, const PageGeometry& g, MetadataBuilder& b) {
  QUARRY_ASSIGN_OR_RETURN(const TextRef format, read_text_ref(r, g.is_64bit ? 46 : 34, "column format ref"));
  QUARRY_ASSIGN_OR_RETURN(const TextRef label, read_text_ref(r, g.is_64bit ? 52 : 40, "column label ref"));
  QUARRY_ASSIGN_OR_RETURN(ColumnEntry * entry, entry_at(b, b.formats_seen));
  entry->format = format;
  entry->label = label;
  b.formats_seen += 1;
  return {};
}

// The signature is the first four bytes. A big-endian file of the 64-bit layout stores it
// sign-extended to eight bytes, so there the four bytes FF FF FF FF defer to the next four.
std::uint32_t read_signature(const ByteReader& r, const PageGeometry& g) noexcept {
  const std::uint32_t first = r.u32(0).value_or(0);
  if (g.is_64bit && g.big_endian && r.size() >= 8 && first == 0xFFFFFFFFu) {
    return r.load<std::uint32_t>(4, true).value_or(first);
  }
  return first;
}

Status parse_subheader(std::span<const std::uint8_t> bytes, const PageGeometry& g, MetadataBuilder& b) {
  const ByteReader r(bytes, g.big_endian);
  switch (read_signature(r, g)) {
    case signature::kRowSize:
      return parse_row_size(r, g, b);
    case signature::kColumnSize:
      return parse_column_size(r, g, b);
    case signature::kColumnText:
      return parse_column_text(r, g, b);
    case signature::kColumnNames:
      return parse_column_names(r, g, b);
    case signature::kColumnAttributes:
      return parse_column_attributes(r, g, b);
    case signature::kFormatAndLabel:
      return parse_format_and_label(r, g, b);
    default:
      return {};  // subheaders of other kinds carry nothing the layout needs
  }
}

}  // namespace

Status parse_metadata_subheaders(std::span<const std::uint8_t> page, const PageGeometry& geometry,
                                 MetadataBuilder& builder) {
  const PageGeometry& g = geometry;
  const ByteReader r(page, g.big_endian);
  QUARRY_ASSIGN_OR_RETURN(const std::uint16_t stored_count, need(r.u16(g.page_header_size - 4), "subheader count"));
  const std::uint64_t room = page.size() < g.page_header_size ? 0 : (page.size() - g.page_header_size) / g.pointer_size;
  const std::uint64_t pointers = std::min<std::uint64_t>(stored_count, room);

  const std::size_t w = g.int_width;
  for (std::uint64_t i = 0; i < pointers; ++i) {
    QUARRY_ASSIGN_OR_RETURN(const auto pointer_bytes,
                            need(r.slice(g.page_header_size + i * g.pointer_size, g.pointer_size), "subheader pointer"));
    const ByteReader pointer(pointer_bytes, g.big_endian);
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, need(pointer.uint(0, w), "pointer offset"));
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t length, need(pointer.uint(w, w), "pointer length"));
    const auto compression = pointer.u8(2 * w);
    if (!compression) return fail(Error::metadata_other("pointer compression byte missing"));

    // Empty and compressed (or truncated) subheaders hold no metadata.
    if (length == 0 || *compression != 0) continue;
    if (offset > std::numeric_limits<std::uint64_t>::max() - length) return fail(subheader_pointer_overflow_error());
    if (offset + length > page.size() || length < w) continue;
    QUARRY_TRY(parse_subheader(page.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)), g,
                               builder));
  }
  return {};
}

}  // namespace quarry::layout
