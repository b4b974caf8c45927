// How one page stores its rows: none, one contiguous run, or a list of individually located
// rows (subheaders stored as is, compressed rows, and packed rows after the pointer table).
#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "internal/byte_reader.h"
#include "pages/build_internal.h"
#include "quarry/pages.h"
#include "quarry/saturating.h"

namespace quarry {

namespace {

using internal::ByteReader;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Subheaders whose signature marks them as metadata hold no rows even when their pointer's
// type byte says they might. Every route decides it here, so that they all find the same rows.
[[nodiscard]] bool metadata_signature(std::uint32_t signature) {
  switch (signature) {
    case 0xF6F6F6F6:  // column size
    case 0xF7F7F7F7:  // row size
    case 0xFFFFFBFE:  // column format and label
    case 0xFFFFFC00:  // subheader counts
    case 0xFFFFFFFC:  // column attributes
    case 0xFFFFFFFD:  // column text
    case 0xFFFFFFFE:  // column list
    case 0xFFFFFFFF:  // column name
    // SAS keeps these beside an integrity constraint (a primary key), on the amended page it
    // writes last, with type byte 1 and often as long as a short row: taken for rows, they
    // would be counted past the declared count and fail a sound file.
    case 0xFFFFFFFB:
    case 0xFFFFFFFA:
      return true;
    default:
      return false;
  }
}

// Rows that fit after `data_start`, before any class rule; 0 when not even one does.
[[nodiscard]] std::uint64_t rows_that_fit(const DatasetLayout& layout, std::uint64_t data_start) {
  if (layout.page_size <= data_start || layout.row_length == 0) return 0;
  return (layout.page_size - data_start) / layout.row_length;
}

// The class rule of a page's row cap: data pages are limited by a non-zero block count, mix
// pages by a non-zero rows-per-mix-page, and no other class holds packed rows.
[[nodiscard]] std::uint64_t class_cap(const DatasetLayout& layout, PageClass cls, std::uint64_t fit,
                                      std::uint16_t block_count) {
  switch (cls) {
    case PageClass::Data: return block_count != 0 ? std::min<std::uint64_t>(fit, block_count) : fit;
    case PageClass::Mix:
      return layout.rows_per_mix_page != 0 ? std::min(fit, layout.rows_per_mix_page) : fit;
    default: return 0;
  }
}

[[nodiscard]] std::uint32_t to_u32_saturating(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min(v, kU32Max));
}

// Deleted-row flags. SAS marks a data or mix page holding deleted rows by the 0x0080 bit of
// its page type, and keeps one flag bit per row position, most significant bit first, in
// ceil(capacity / 8) bytes that end where the page's row area ends: at the page end on a data
// page, at the lowest subheader on a mix page. The capacity counts the flag bit of every row:
// floor(8 × area / (8 × row length + 1)) rows of the area from the first row to the area end.
struct DeletedFlags {
  std::uint32_t offset = 0;    // page offset of the first flag byte
  std::uint64_t capacity = 0;  // row positions the flags cover
};

[[nodiscard]] std::uint64_t row_area_end(const DatasetLayout& layout, PageClass cls, const ByteReader& page,
                                         std::uint64_t slots, std::uint64_t table_end) {
  std::uint64_t end = layout.page_size;
  if (cls != PageClass::Mix) return end;
  for (std::uint64_t j = 0; j < slots; ++j) {
    const std::uint64_t at = layout.page_header_size + j * layout.pointer_size;
    const auto offset = page.uint(at, layout.int_width);
    const auto length = page.uint(at + layout.int_width, layout.int_width);
    if (!offset || !length || *length == 0 || *offset < table_end) continue;
    if (saturating_add(*offset, *length) > layout.page_size) continue;
    end = std::min(end, *offset);
  }
  return end;
}

// Locates the flags of a page whose `rows` packed rows start at `data_start`, or fails when
// they cannot lie beside those rows.
[[nodiscard]] Result<DeletedFlags> locate_deleted_flags(const DatasetLayout& layout, std::uint64_t page_index,
                                                        std::uint64_t area_end, std::uint64_t data_start,
                                                        std::uint64_t rows) {
  DeletedFlags flags;
  if (area_end > data_start) {
    const std::uint64_t area = area_end - data_start;
    flags.capacity = (8 * area) / (8 * std::uint64_t{layout.row_length} + 1);
  }
  const std::uint64_t flag_bytes = (flags.capacity + 7) / 8;
  const std::uint64_t rows_end = saturating_add(data_start, saturating_mul(rows, layout.row_length));
  if (rows > flags.capacity || area_end < flag_bytes || area_end - flag_bytes < rows_end) {
    return fail(Error::corruption_other(fmt::format("deleted-row flags of page {} overlap its rows", page_index)));
  }
  flags.offset = static_cast<std::uint32_t>(area_end - flag_bytes);  // below the page size
  return flags;
}

[[nodiscard]] bool flag_set(const ByteReader& page, const DeletedFlags& flags, std::uint64_t i) {
  const auto byte = page.u8(flags.offset + i / 8);
  return byte && (*byte & (0x80u >> (i % 8))) != 0;
}

[[nodiscard]] bool page_has_deleted_rows(std::uint16_t page_type, PageClass cls) {
  return (page_type & kPageTypeDeletedRows) != 0 && (cls == PageClass::Data || cls == PageClass::Mix);
}

// `area_end` is where the page's row area ends (row_area_end), and with it its deleted-row flags.
[[nodiscard]] Result<PageDescriptor> contiguous_rows(const DatasetLayout& layout, const ByteReader& page,
                                                     PageDescriptor d, PageClass cls, std::uint16_t page_type,
                                                     std::uint64_t data_start, std::uint64_t rows,
                                                     std::uint64_t area_end, bool count_only) {
  if (rows == 0) return d;  // NoRows
  d.storage = RowStorage::Contiguous;
  d.data_start = static_cast<std::uint32_t>(data_start);  // checked by mix_page_data_start
  d.row_count = to_u32_saturating(rows);
  if (!count_only && page_has_deleted_rows(page_type, cls)) {
    QUARRY_ASSIGN_OR_RETURN(const DeletedFlags flags,
                            locate_deleted_flags(layout, d.page_index, area_end, data_start, d.row_count));
    std::uint32_t deleted = 0;
    for (std::uint32_t i = 0; i < d.row_count; ++i) deleted += flag_set(page, flags, i) ? 1u : 0u;
    if (deleted > 0) {
      d.deleted_rows = deleted;
      d.deleted_flags_offset = flags.offset;
    }
  }
  return d;
}

}  // namespace

PageClass page_class(std::uint16_t page_type) noexcept {
  if ((page_type & 0x9000) != 0) return PageClass::None;
  if (page_type > 0x3FFF) return PageClass::Metc;
  switch ((page_type >> 8) & 0x0F) {
    case 0: return PageClass::Meta;
    case 1: return PageClass::Data;
    case 2: return PageClass::Mix;
    case 4: return PageClass::Amd;
    default: return PageClass::Other;
  }
}

Result<std::uint32_t> mix_page_data_start(const DatasetLayout& layout, std::uint64_t pointer_count) {
  // The packed rows of a mix page start on an 8-byte boundary past the pointer table.
  const std::uint64_t table = saturating_mul(pointer_count, layout.pointer_size);
  std::uint64_t start = saturating_add(layout.page_header_size, table);
  if (table % 8 != 0) start = saturating_add(start, 8 - table % 8);
  if (start > kU32Max) return fail(Error::corruption_other("page data start exceeds u32"));
  return static_cast<std::uint32_t>(start);
}

namespace {

// How many rows a classification takes from a page. A page says how many rows it holds in
// two ways: by a count of its own (a data page's non-zero block count, one row per row
// subheader), which holds whatever the header declares, or only as room for rows (a data
// page with block count 0, the packed rows of a mix page), which holds as many of the rows
// left as fit. A page's rows in the table are capped at the rows left either way; the rows
// it holds in its own count are what the pages hold, past the declared count too.
struct RowLimits {
  std::uint64_t counted = 0;  // cap on rows the page counts itself
  std::uint64_t room = 0;     // cap on rows it only has room for
  bool count_only = false;    // the count alone: no deleted-row flags are read
};

// The packed rows of a mix page by its own count. A mix page's block count counts its
// subheaders and the rows packed after its pointer table, so on every mix page SAS writes,
// the block count less the subheader count is the rows it holds: the rows per mix page, or
// the rows declared when fewer. Its subheader count also places those rows (they start after
// the pointer table), so a count one off reads every row a pointer's width early or late:
// a page whose counts disagree with the rows it has room for is damaged. `taken` is the rows
// the table takes from the page (its room, or the rows left when fewer), `room` what it has
// room for, `left` the declared rows left for it. Where the page counts more than the rows
// left but no more than its room, it holds rows past the declared count, which the count of
// the rows the pages hold then finds. A block count of 0 counts nothing, as on a data page.
[[nodiscard]] Result<std::uint64_t> mix_page_own_rows(std::uint64_t page_index, std::uint16_t block_count,
                                                      std::uint16_t subheader_count, std::uint64_t taken,
                                                      std::uint64_t room, std::uint64_t left) {
  if (block_count == 0) return taken;
  if (block_count >= subheader_count) {
    const std::uint64_t own = block_count - subheader_count;
    if (own == taken || (own > taken && own <= room && taken == left)) return own;
  }
  return fail(Error::corruption_other(
      fmt::format("mix page {} has block count {} and subheader count {}, which disagree with its {} rows",
                  page_index, block_count, subheader_count, taken)));
}

// Where the packed rows of a mix page start. SAS moves them to the 8-byte boundary after the
// pointer table (mix_page_data_start), which leaves 4 bytes after the pointers of a 32-bit
// page with an odd pointer count, whatever its release, and leaves in them whatever its buffer
// held. The one writer known to start them right after the pointers instead names the host
// kUnpaddedWriterHost in the header (it stamps releases SAS stamps too, so the release tells
// nothing); on its pages they start right after the pointers where
//  - the `rows` the page holds would run at the boundary past its row area's end (its lowest
//    subheader, or the page end) while right after the pointers they fit; or
//  - the 4 bytes right after the pointers are neither all zero nor all blanks. That writer
//    pads with zeros or blanks where it pads at all, so such bytes are its first row's.
// Otherwise, and on every page of any other host, they start at the boundary: a SAS page whose
// rows do not fit there is damaged, and check_mix_rows_fit fails it once its counts have been
// checked, rather than reading every row 4 bytes early. Where the rows fit both ways nothing
// else tells: the rows per mix page is no evidence (a count one off would move every row), and
// a page of that writer whose first row begins with 4 zero bytes or blanks reads from the
// boundary.
constexpr std::string_view kUnpaddedWriterHost = "WIN";

[[nodiscard]] bool mix_rows_fit(const DatasetLayout& layout, std::uint64_t start, std::uint64_t area_end,
                                std::uint64_t rows) noexcept {
  return saturating_add(start, saturating_mul(rows, layout.row_length)) <= area_end;
}

[[nodiscard]] bool unpadded_writer(const DatasetLayout& layout) noexcept {
  return layout.sas_host == kUnpaddedWriterHost;
}

[[nodiscard]] std::uint64_t mix_page_rows_start(const DatasetLayout& layout, const ByteReader& page,
                                                std::uint64_t padded, std::uint64_t table_end,
                                                std::uint64_t area_end, std::uint64_t rows) {
  if (padded == table_end) return padded;
  if (!mix_rows_fit(layout, padded, area_end, rows)) {
    return unpadded_writer(layout) && mix_rows_fit(layout, table_end, area_end, rows) ? table_end : padded;
  }
  if (!unpadded_writer(layout)) return padded;
  const auto pad = page.u32(table_end);  // the same test in either byte order
  return pad && *pad != 0 && *pad != 0x20202020 ? table_end : padded;
}

[[nodiscard]] Status check_mix_rows_fit(const DatasetLayout& layout, std::uint64_t page_index,
                                        std::uint64_t data_start, std::uint64_t area_end, std::uint64_t rows) {
  if (mix_rows_fit(layout, data_start, area_end, rows)) return {};
  return fail(Error::corruption_other(
      fmt::format("mix page {} has no room for its {} rows between its subheader pointers and its subheaders",
                  page_index, rows)));
}

[[nodiscard]] Result<PageDescriptor> classify(std::span<const std::uint8_t> page_bytes, const Dataset& dataset,
                                              std::uint64_t page_index, std::uint64_t first_row,
                                              std::uint16_t page_type, std::uint16_t block_count,
                                              std::uint16_t subheader_count, std::vector<RowSpan>& spans,
                                              bool held) {
  const DatasetLayout& layout = dataset.layout();
  const ByteReader page(page_bytes, layout.big_endian);
  const PageClass cls = page_class(page_type);
  const bool compressed = layout.compression != CompressionKind::None;

  PageDescriptor d;
  d.page_index = page_index;
  d.first_row = first_row;

  if (cls == PageClass::None || cls == PageClass::Other) return d;
  if ((cls == PageClass::Meta || cls == PageClass::Metc) && !compressed) return d;
  if (cls != PageClass::Data && subheader_count == 0 && compressed) {
    d.storage = RowStorage::Compressed;
    return d;
  }
  if (first_row >= layout.row_count && !held) return d;
  const std::uint64_t remaining = layout.row_count > first_row ? layout.row_count - first_row : 0;
  const RowLimits limits{held ? UINT64_MAX : remaining, remaining, held};

  if (subheader_count == 0 || cls == PageClass::Data) {
    std::uint64_t data_start = layout.page_header_size;
    if (cls != PageClass::Data) {
      QUARRY_ASSIGN_OR_RETURN(data_start, mix_page_data_start(layout, 0));
    }
    const std::uint64_t fit = rows_that_fit(layout, data_start);
    const std::uint64_t room = fit == 0 ? 0 : class_cap(layout, cls, fit, block_count);
    const bool counted = cls == PageClass::Data && block_count != 0;
    std::uint64_t rows = std::min(counted ? limits.counted : limits.room, room);
    if (cls == PageClass::Mix) {
      QUARRY_ASSIGN_OR_RETURN(const std::uint64_t own,
                              mix_page_own_rows(page_index, block_count, subheader_count, rows, room, limits.room));
      if (held) rows = own;
    }
    if (fit == 0) return d;
    // No pointers: the row area ends at the page end.
    return contiguous_rows(layout, page, d, cls, page_type, data_start, rows, layout.page_size, limits.count_only);
  }

  // Pointer scan (meta and metc pages only get here in compressed data sets).
  const std::uint64_t page_size = layout.page_size;
  const std::uint64_t header = layout.page_header_size;
  const std::uint64_t pointer_size = layout.pointer_size;
  const std::size_t w = layout.int_width;
  const std::uint64_t slots =
      std::min<std::uint64_t>(page_size > header ? (page_size - header) / pointer_size : 0, subheader_count);
  const std::uint64_t table_end = header + slots * pointer_size;
  const std::uint64_t quota =
      block_count != 0 ? std::min<std::uint64_t>(limits.counted, block_count) : limits.counted;
  // What the page can physically hold: one span per row-length stretch of the page plus one
  // per pointer. Only overlapping pointers can ask for more.
  const std::uint64_t span_limit =
      (layout.row_length != 0 ? page_size / layout.row_length : 0) + slots;
  const std::size_t first_span = spans.size();
  if (first_span > kU32Max) return fail(Error::corruption_other("row span count exceeds u32"));
  std::uint64_t produced = 0;
  bool any_compressed = false;
  std::uint32_t deleted = 0;

  auto add_span = [&](std::uint64_t offset, std::uint64_t length, bool is_compressed, bool is_deleted,
                      const char* offset_error) -> Status {
    if (produced >= span_limit) {
      return fail(Error::corruption_other(fmt::format("page {} holds more row spans than fit in it", page_index)));
    }
    if (offset > kU32Max) return fail(Error::corruption_other(offset_error));
    if (length > kU32Max) return fail(compressed_row_length_error());
    spans.push_back(RowSpan{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length),
                            static_cast<std::uint8_t>(is_compressed ? 1 : 0),
                            static_cast<std::uint8_t>(is_deleted ? 1 : 0)});
    ++produced;
    any_compressed = any_compressed || is_compressed;
    deleted += is_deleted ? 1u : 0u;
    return {};
  };

  const std::size_t minimum_pointer = layout.is_64bit ? 18 : 10;
  for (std::uint64_t j = 0; j < slots; ++j) {
    if (block_count != 0 && produced >= quota) break;
    const std::uint64_t at = header + j * pointer_size;
    if (!page.has(at, pointer_size)) break;
    if (pointer_size < minimum_pointer) {
      return fail(Error::corruption_other(layout.is_64bit ? "64-bit pointer too short" : "32-bit pointer too short"));
    }
    const std::uint64_t offset = *page.uint(at, w);
    const std::uint64_t length = *page.uint(at + w, w);
    const std::uint8_t compression = *page.u8(at + 2 * w);
    const std::uint8_t type = *page.u8(at + 2 * w + 1);
    if (offset < table_end || length == 0 || saturating_add(offset, length) > page_size) continue;

    switch (compression) {
      case 0: {  // stored as is
        if (type == 0) break;
        if (length >= w) {
          std::uint32_t signature = *page.u32(offset);
          if (layout.big_endian && layout.is_64bit && signature == 0xFFFFFFFF && length >= 8) {
            signature = *page.load<std::uint32_t>(offset + 4, true);
          }
          if (metadata_signature(signature)) break;
        }
        if (layout.row_length == 0 || length < layout.row_length) break;
        // A subheader of rows: as many whole rows as it holds, up to the quota.
        for (std::uint64_t at_row = offset; offset + length - at_row >= layout.row_length && produced < quota;
             at_row += layout.row_length) {
          QUARRY_TRY(add_span(at_row, layout.row_length, false, false, "borrowed row offset exceeds u32"));
        }
        break;
      }
      case 1:  // a truncated subheader
        break;
      case 4:  // one compressed row
      case 5:  // a deleted compressed row (1 | 4): located like any row, never a live one
        if (produced < quota) {
          if (offset > kU32Max) return fail(compressed_row_offset_error());
          QUARRY_TRY(add_span(offset, length, true, compression == 5, "compressed row offset exceeds u32"));
        }
        break;
      default:
        return fail(Error::corruption_other(fmt::format("unsupported subheader compression mode {}", compression)));
    }
  }

  // The packed rows after the pointer table: a mix page places them by the rows it holds,
  // its own count where it has one (the block count less the subheader count), else those
  // the table takes from it as they stand at the 8-byte boundary.
  QUARRY_ASSIGN_OR_RETURN(const std::uint32_t padded, mix_page_data_start(layout, slots));
  std::uint64_t data_start = padded;
  std::uint64_t area_end = page_size;
  if (cls == PageClass::Mix) {
    area_end = row_area_end(layout, cls, page, slots, table_end);
    const std::uint64_t fit_padded = rows_that_fit(layout, padded);
    const std::uint64_t taken = std::min(limits.room, fit_padded == 0 ? 0 : class_cap(layout, cls, fit_padded, 0));
    std::uint64_t packed = taken - std::min(taken, produced);
    if (produced == 0 && block_count != 0 && block_count >= subheader_count) packed = block_count - subheader_count;
    data_start = mix_page_rows_start(layout, page, padded, table_end, area_end, packed);
  }
  const std::uint64_t fit = rows_that_fit(layout, data_start);
  const std::uint64_t cap = std::min(limits.room, fit == 0 ? 0 : class_cap(layout, cls, fit, 0));

  if (produced == 0) {
    std::uint64_t rows = cap;
    if (cls == PageClass::Mix) {
      const std::uint64_t room = fit == 0 ? 0 : class_cap(layout, cls, fit, 0);
      QUARRY_ASSIGN_OR_RETURN(const std::uint64_t own,
                              mix_page_own_rows(page_index, block_count, subheader_count, cap, room, limits.room));
      if (held) rows = own;
      QUARRY_TRY(check_mix_rows_fit(layout, page_index, data_start, area_end, rows));
    }
    return contiguous_rows(layout, page, d, cls, page_type, data_start, rows, area_end, limits.count_only);
  }

  // Rows were found in subheaders; the packed rows the page has room for after its pointer
  // table are added as spans too, from the data start on.
  if (cap > produced) {
    const std::uint64_t padding = cap - produced;
    if (cls == PageClass::Mix) QUARRY_TRY(check_mix_rows_fit(layout, page_index, data_start, area_end, padding));
    std::optional<DeletedFlags> flags;
    if (!limits.count_only && page_has_deleted_rows(page_type, cls)) {  // a mix page: area_end is its own
      QUARRY_ASSIGN_OR_RETURN(flags, locate_deleted_flags(layout, page_index, area_end, data_start, padding));
    }
    for (std::uint64_t k = 0; k < padding; ++k) {
      const std::uint64_t offset = data_start + k * layout.row_length;
      const bool is_deleted = flags && flag_set(page, *flags, k);
      QUARRY_TRY(add_span(offset, layout.row_length, false, is_deleted, "contiguous row offset exceeds u32"));
    }
  }
  d.storage = any_compressed ? RowStorage::Compressed : RowStorage::Borrowed;
  d.first_span = static_cast<std::uint32_t>(first_span);
  d.row_count = static_cast<std::uint32_t>(produced);  // produced <= span_limit < 2^32
  d.span_count = d.row_count;
  d.deleted_rows = deleted;
  return d;
}

}  // namespace

Result<PageDescriptor> classify_page_rows(std::span<const std::uint8_t> page_bytes, const Dataset& dataset,
                                          std::uint64_t page_index, std::uint64_t first_row, std::uint16_t page_type,
                                          std::uint16_t block_count, std::uint16_t subheader_count,
                                          std::vector<RowSpan>& spans) {
  return classify(page_bytes, dataset, page_index, first_row, page_type, block_count, subheader_count, spans, false);
}

namespace pages_internal {

Result<std::uint64_t> rows_page_holds(std::span<const std::uint8_t> page_bytes, const Dataset& dataset,
                                      std::uint64_t page_index, std::uint64_t first_row, std::uint16_t page_type,
                                      std::uint16_t block_count, std::uint16_t subheader_count,
                                      std::vector<RowSpan>& scratch) {
  scratch.clear();
  QUARRY_ASSIGN_OR_RETURN(const PageDescriptor held, classify(page_bytes, dataset, page_index, first_row, page_type,
                                                              block_count, subheader_count, scratch, true));
  return std::uint64_t{held.row_count};
}

}  // namespace pages_internal

}  // namespace quarry
