// Text references, the completeness test of the page loop, and finishing the layout.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "internal/text_field.h"
#include "layout/metadata.h"

namespace quarry::layout {
namespace {

// The bytes of `ref` inside the gathered text, or nothing when it does not resolve. The end
// of a reference is taken in 16 bits and saturates, as the fields that hold it do.
std::optional<std::span<const std::uint8_t>> text_ref_bytes(const MetadataBuilder& b, TextRef ref) noexcept {
  if (ref.length == 0 || ref.block >= b.block_ends.size()) return std::nullopt;
  const std::uint64_t start = ref.block == 0 ? 0 : b.block_ends[ref.block - 1];
  const std::uint64_t end = b.block_ends[ref.block];
  if (start > end || end > b.text.size()) return std::nullopt;
  const std::uint64_t ref_end = std::min<std::uint64_t>(std::uint64_t{ref.offset} + ref.length, 0xFFFF);
  if (end - start < ref_end) return std::nullopt;
  return std::span<const std::uint8_t>(b.text).subspan(static_cast<std::size_t>(start + ref.offset),
                                                        static_cast<std::size_t>(ref_end - ref.offset));
}

bool entry_fits(const MetadataBuilder& b, const ColumnEntry& entry) noexcept {
  return text_ref_fits(b, entry.name) && text_ref_fits(b, entry.label) && text_ref_fits(b, entry.format);
}

}  // namespace

bool text_ref_fits(const MetadataBuilder& builder, TextRef ref) noexcept {
  return ref.length == 0 || text_ref_bytes(builder, ref).has_value();
}

bool metadata_complete(const MetadataBuilder& b) {
  if (!b.row_size || !b.column_count) return false;
  const std::uint64_t count = *b.column_count;
  if (b.names_seen < count || b.attributes_seen < count || b.formats_seen < count) return false;
  if (!text_ref_fits(b, b.row_size->compression) || !text_ref_fits(b, b.row_size->label)) return false;
  // Every entry below `count` is final here (names and formats have passed it), and a
  // reference that fits keeps fitting as text only grows: resume where the last call stopped.
  const std::size_t checked = static_cast<std::size_t>(std::min<std::uint64_t>(count, b.columns.size()));
  while (b.verified_columns < checked) {
    if (!entry_fits(b, b.columns[b.verified_columns])) return false;
    ++b.verified_columns;
  }
  return true;
}

std::optional<std::string> resolve_text_ref(const MetadataBuilder& builder, TextRef ref) {
  const auto bytes = text_ref_bytes(builder, ref);
  if (!bytes) return std::nullopt;
  std::string scratch;
  DecodeOutcome decoded = builder.encoding.decode_strict(*bytes, scratch);
  if (decoded.had_errors) decoded = decode_utf8_lossy(*bytes, scratch);
  // Writers pad the text with blanks or with NULs: the NULs at its end go as the blanks do,
  // in any mix, as they do from the header's table name. A NUL inside the text stays.
  std::string_view text = decoded.text;
  for (std::size_t before = text.size() + 1; text.size() != before;) {
    before = text.size();
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    text = internal::trim_unicode_white_space(text);
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

CompressionKind compression_kind_for_text(std::optional<std::string_view> text) noexcept {
  if (!text) return CompressionKind::None;
  const std::string_view trimmed = internal::trim_unicode_white_space(*text);
  if (trimmed == "SASYZCR2") return CompressionKind::Rdc;
  if (trimmed == "SASYZCRL") return CompressionKind::Rle;
  return CompressionKind::None;
}

Result<FinishedMetadata> finish_metadata(const MetadataBuilder& b, DatasetLayout header_layout) {
  if (!b.row_size) return fail(Error::metadata_other("row size subheader missing from SAS metadata"));
  const RowSizeInfo& row = *b.row_size;

  // Without a column size subheader every entry the subheaders made is a column.
  const std::uint64_t count =
      b.column_count ? *b.column_count
                     : std::min<std::uint64_t>(b.columns.size(), std::numeric_limits<std::uint32_t>::max());

  FinishedMetadata out{std::move(header_layout), resolve_text_ref(b, row.label)};
  DatasetLayout& layout = out.layout;
  const auto compression_text = resolve_text_ref(b, row.compression);
  layout.compression = compression_kind_for_text(compression_text);
  layout.row_count = row.row_count;
  layout.rows_per_mix_page = row.rows_per_mix_page;
  layout.deleted_row_count = row.deleted_row_count;
  layout.row_length = row.row_length;

  // A column size subheader always leaves at least `count` entries.
  const auto columns = static_cast<std::size_t>(std::min<std::uint64_t>(count, b.columns.size()));
  layout.columns.reserve(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    const ColumnEntry& entry = b.columns[i];
    ColumnDescriptor& column = layout.columns.emplace_back();
    auto name = resolve_text_ref(b, entry.name);
    column.name = name ? std::move(*name) : fmt::format("COL{}", entry.index + 1);
    column.format = resolve_text_ref(b, entry.format);
    column.label = resolve_text_ref(b, entry.label);
    column.index = entry.index;
    column.offset = entry.offset;
    column.width = entry.width;
    column.kind = logical_kind_for_column(entry.type_code, column.format);
  }
  return out;
}

}  // namespace quarry::layout
