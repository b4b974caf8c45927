/*
 * Builds byte images of sas7bdat files for tests from declarative specs. build(FileSpec) reserves
 * a zeroed header area and appends pages from write_page, which puts subheader pointers after the
 * page header, packs subheader bytes down from the page end, and adds packed rows and deleted-row
 * flag bits. It then writes header fields over the result and applies patches and truncation so
 * tests can damage files. to_file_spec turns a DatasetSpec into a FileSpec: TextPool lays out
 * column texts, metadata subheaders are packed by PagePacker, rows go on mix, data or
 * row-subheader pages, and the row size subheader gets its final counts last.
 */
#include "support/sas_writer/sas_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quarry::testing {
namespace {

// Written at offset 0 unless the header spec alters or replaces it.
constexpr std::array<std::uint8_t, 32> kMagic = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA, 0x81, 0x60,
    0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92, 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};

// Bytes of the header that must exist for the release block (offset + 120) to be complete.
constexpr std::size_t kReleaseBlock = 120;

// Subheader lengths SAS writes; the reader only needs the fields inside them.
constexpr std::size_t kRowSizeLength32 = 480;
constexpr std::size_t kRowSizeLength64 = 808;
constexpr std::size_t kFormatLabelLength32 = 52;
constexpr std::size_t kFormatLabelLength64 = 64;

// TextRef offsets are 16-bit, so no block may reach 64 KiB; SAS keeps its blocks well below.
constexpr std::size_t kDefaultMaxTextBlock = 32000;

// Every layout failure throws std::invalid_argument with the same prefix.
[[noreturn]] void layout_error(const std::string& what) {
  throw std::invalid_argument("sas_writer: " + what);
}

// Byte i holds bits 8i..8i+7 and goes at position i (little endian) or width-1-i (big endian).
// Bits above the width are dropped: 0x1234 in 4 bytes is 34 12 00 00 or 00 00 12 34.
Bytes encode_uint(Endian e, std::uint64_t v, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = 0; i < width; ++i) {
    const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
    out[e == Endian::Little ? i : width - 1 - i] = byte;
  }
  return out;
}

Endian other(Endian e) { return e == Endian::Little ? Endian::Big : Endian::Little; }

// Writes `bytes` at `offset`, growing `out` when needed.
void put(Bytes& out, std::size_t offset, std::span<const std::uint8_t> bytes) {
  // The gap grows with zeros when offset lies past the current end.
  if (offset + bytes.size() > out.size()) out.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Writes `bytes` at `offset` inside a fixed-size buffer, cutting what falls outside.
void put_clipped(Bytes& out, std::size_t offset, std::span<const std::uint8_t> bytes) {
  // Writes nothing when offset is past the end; otherwise writes only the prefix that fits.
  if (offset >= out.size()) return;
  const std::size_t n = std::min(bytes.size(), out.size() - offset);
  std::copy_n(bytes.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Text longer than width is cut, and shorter text is padded with pad.
Bytes padded_text(std::string_view text, std::size_t width, std::uint8_t pad) {
  Bytes out(width, pad);
  std::copy_n(text.begin(), std::min(text.size(), width), out.begin());
  return out;
}

// Patches apply in order, so a later one overwrites an earlier one. grow decides whether bytes
// past the end extend the buffer or are dropped.
void apply_patches(Bytes& out, const std::vector<Patch>& patches, bool grow) {
  for (const Patch& p : patches) {
    if (grow)
      put(out, p.offset, p.bytes);
    else
      put_clipped(out, p.offset, p.bytes);
  }
}

// True only when bits 0x9000 are clear, the value is at most 0x3FFF, and bits 8..11 equal 1. For
// example, 0x0100 and 0x0180 pass while 0x0200 does not.
bool is_data_class(std::uint16_t type) {
  return (type & 0x9000) == 0 && type <= 0x3FFF && ((type >> 8) & 0xF) == 1;
}

// JunkHigh affects only 8-byte fields: the upper 32 bits become h.junk_high and the lower 32 keep
// value. With junk_high 0xDEAD, value 4096 becomes 0x0000DEAD00001000. For other widths it matches
// Native.
Bytes header_number(const HeaderSpec& h, std::uint64_t value, std::size_t width, NumberForm form) {
  switch (form) {
    case NumberForm::Native:
      return encode_uint(h.byte_order, value, width);
    case NumberForm::Swapped:
      return encode_uint(other(h.byte_order), value, width);
    case NumberForm::JunkHigh:
      if (width == 8) {
        const std::uint64_t junk = (static_cast<std::uint64_t>(h.junk_high) << 32) | (value & 0xFFFFFFFFu);
        return encode_uint(h.byte_order, junk, width);
      }
      return encode_uint(h.byte_order, value, width);
  }
  return encode_uint(h.byte_order, value, width);
}

// Runs after the pages are assembled, so these fields overwrite any page bytes beneath them.
void write_header(const HeaderSpec& h, std::size_t pages, Bytes& out) {
  const Geometry g = h.geometry();
  Bytes magic(kMagic.begin(), kMagic.end());
  if (h.variant_magic) magic[15] = 0x63;
  // A given magic replaces all 32 bytes, overriding variant_magic. A shorter one is zero-padded
  // and a longer one is cut at 32 bytes.
  if (h.magic) {
    magic.assign(32, 0);
    std::copy_n(h.magic->begin(), std::min<std::size_t>(h.magic->size(), 32), magic.begin());
  }
  put(out, 0, magic);
  // Each of these single bytes can be overridden; the default follows the spec's width, alignment
  // and byte order.
  put(out, 32, Bytes{h.layout_byte.value_or(h.is_64bit ? 0x33 : 0x22)});
  put(out, 35, Bytes{h.alignment_byte.value_or(h.is_aligned() ? 0x33 : 0x32)});
  put(out, 37, Bytes{h.endian_byte.value_or(h.byte_order == Endian::Little ? 1 : 0)});
  put(out, 70, Bytes{h.encoding_code});
  put(out, 92, padded_text(h.table_name, 32, 0x20));

  // Four doubles sit back to back from the timestamps offset.
  const std::size_t ts = h.timestamps_offset();
  put(out, ts, encode_double(h.byte_order, h.created));
  put(out, ts + 8, encode_double(h.byte_order, h.modified));
  put(out, ts + 16, encode_double(h.byte_order, h.created_correction));
  put(out, ts + 24, encode_double(h.byte_order, h.modified_correction));
  // The stored_ values let a test write header size, page size or page count figures that differ
  // from those used for the layout. The page count defaults to the number of page specs and takes
  // int_width bytes.
  put(out, h.header_size_offset(),
      header_number(h, h.stored_header_size.value_or(h.header_size), 4, h.header_size_form));
  put(out, h.page_size_offset(), header_number(h, h.stored_page_size.value_or(h.page_size), 4, h.page_size_form));
  put(out, h.page_count_offset(),
      header_number(h, h.stored_page_count.value_or(pages), g.int_width(), h.page_count_form));
  put(out, h.release_offset(), padded_text(h.release, 8, 0x20));
  // With an empty host, those 16 bytes keep whatever was there before.
  if (!h.host.empty()) put(out, h.release_offset() + 8, padded_text(h.host, 16, 0x20));
}

// Builds one page of exactly h.page_size bytes.
Bytes write_page(const HeaderSpec& h, const PageSpec& p) {
  const Geometry g = h.geometry();
  const std::size_t ps = h.page_size;
  Bytes page(ps, p.fill);
  // A raw page skips the layout: the page is zeroed, the raw bytes are clipped to the page, and
  // then patches are applied.
  if (p.raw) {
    std::fill(page.begin(), page.end(), 0);
    put_clipped(page, 0, *p.raw);
    apply_patches(page, p.patches, false);
    return page;
  }
  const std::size_t phs = g.page_header_size();
  const std::size_t psz = g.pointer_size();
  const std::size_t w = g.int_width();
  if (ps < phs) layout_error("page smaller than its header");

  const auto subheaders = p.subheaders.size();
  // The counts default to subheaders plus rows and to subheaders. Overrides allow counts that
  // disagree with the content, and the casts wrap above 65535.
  const auto block_count = p.block_count.value_or(static_cast<std::uint16_t>(subheaders + p.row_count));
  const auto subheader_count = p.subheader_count.value_or(static_cast<std::uint16_t>(subheaders));
  const std::size_t type_at = g.page_type_offset();
  put_clipped(page, type_at, encode_u16(g.order, p.type));
  put_clipped(page, type_at + 2, encode_u16(g.order, block_count));
  put_clipped(page, type_at + 4, encode_u16(g.order, subheader_count));
  put_clipped(page, type_at + 6, Bytes{0, 0});

  // Automatic placement packs subheaders down from the page end in pointer order, as SAS does.
  const std::size_t table_end = phs + subheaders * psz;
  if (table_end > ps) layout_error("subheader pointers do not fit the page");
  std::size_t cursor = ps;
  std::size_t lowest = ps;
  for (std::size_t i = 0; i < subheaders; ++i) {
    const SubheaderSpec& s = p.subheaders[i];
    std::uint64_t offset = 0;
    // An explicit offset is used as given and is not checked against the page or the pointer
    // table. cursor does not move, so later automatic subheaders ignore it.
    if (s.offset) {
      offset = *s.offset;
    } else {
      // Automatic placement stacks subheaders downward: on a 4096-byte page, subheaders of 800 and
      // 500 bytes land at 3296 and 2796, and none may dip below the pointer table.
      if (s.bytes.size() > cursor || cursor - s.bytes.size() < table_end)
        layout_error("subheaders do not fit the page");
      cursor -= s.bytes.size();
      offset = cursor;
    }
    // A length override lets a pointer claim a size different from the bytes written.
    const std::uint64_t length = s.length.value_or(s.bytes.size());
    // Each pointer is the offset (w bytes), then the length (w bytes), the compression byte and
    // the type byte, zero-padded to the pointer size. pointer_tail then overwrites bytes after the
    // type byte, but only within that size.
    Bytes pointer = encode_int(g, offset);
    const Bytes len = encode_int(g, length);
    pointer.insert(pointer.end(), len.begin(), len.end());
    pointer.push_back(s.compression);
    pointer.push_back(s.type);
    pointer.resize(psz, 0);
    for (std::size_t k = 0; k < s.pointer_tail.size() && 2 * w + 2 + k < psz; ++k) pointer[2 * w + 2 + k] = s.pointer_tail[k];
    put_clipped(page, phs + i * psz, pointer);
    // With write_bytes false, only the pointer exists. lowest records the lowest written
    // subheader, which bounds the deleted-flag area of non-data pages.
    if (s.write_bytes && offset < ps) {
      put_clipped(page, static_cast<std::size_t>(offset), s.bytes);
      lowest = std::min(lowest, static_cast<std::size_t>(offset));
    }
  }

  const std::size_t data_start = p.data_start.value_or(data_start_for(g, p.type, subheaders));
  if (!p.rows.empty()) {
    // Rows must fit between data_start and the page end; otherwise this throws instead of
    // clipping.
    if (data_start > ps || p.rows.size() > ps - data_start) layout_error("packed rows do not fit the page");
    put_clipped(page, data_start, p.rows);
  }

  const bool any_deleted = std::find(p.deleted.begin(), p.deleted.end(), true) != p.deleted.end();
  if (any_deleted || p.write_deleted_flags) {
    // For non-data pages the flags end at the lowest subheader byte rather than the page end.
    const std::size_t capacity = std::max(p.row_capacity.value_or(p.row_count), p.deleted.size());
    const std::size_t area_end = is_data_class(p.type) ? ps : lowest;
    const std::size_t at = p.deleted_flags_offset.value_or(sas_deleted_flags_offset(area_end, capacity));
    Bytes flags((capacity + 7) / 8, 0);
    // Row r is bit 0x80 >> (r % 8) of byte r / 8, so a deleted row 9 sets byte 1 to 0x40.
    for (std::size_t r = 0; r < p.deleted.size(); ++r)
      if (p.deleted[r]) flags[r / 8] |= static_cast<std::uint8_t>(0x80u >> (r % 8));
    if (at > ps || flags.size() > ps - at) layout_error("deleted-row flags do not fit the page");
    put_clipped(page, at, flags);
  }

  // Patches come last and are clipped to the page.
  apply_patches(page, p.patches, false);
  return page;
}

}  // namespace

Bytes encode_u16(Endian e, std::uint16_t v) { return encode_uint(e, v, 2); }
Bytes encode_u32(Endian e, std::uint32_t v) { return encode_uint(e, v, 4); }
Bytes encode_u64(Endian e, std::uint64_t v) { return encode_uint(e, v, 8); }
Bytes encode_int(const Geometry& g, std::uint64_t v) { return encode_uint(g.order, v, g.int_width()); }
// Writes the IEEE 754 bit pattern of v.
Bytes encode_double(Endian e, double v) { return encode_uint(e, std::bit_cast<std::uint64_t>(v), 8); }

// The flags end exactly at area_end: a capacity of 20 rows needs 3 bytes, placed at area_end - 3,
// or at 0 if the area is smaller.
std::size_t sas_deleted_flags_offset(std::size_t area_end, std::size_t row_capacity) {
  const std::size_t bytes = (row_capacity + 7) / 8;
  return area_end >= bytes ? area_end - bytes : 0;
}

// Each row costs row_length bytes plus one flag bit. For an area of 4056 and a row length of 100,
// 32448 / 801 gives 40 rows.
std::size_t sas_row_capacity(std::size_t area, std::size_t row_length) {
  if (row_length == 0) return 0;
  return (8 * area) / (8 * row_length + 1);
}

// Data-class pages start rows right after the page header. Other pages start after the pointer
// table rounded up to 8 bytes: three 12-byte pointers take 36 bytes, padded to 40.
std::size_t data_start_for(const Geometry& g, std::uint16_t type, std::size_t pointers) {
  if (is_data_class(type)) return g.page_header_size();
  const std::size_t p = pointers * g.pointer_size();
  std::size_t start = g.page_header_size() + p;
  if (p % 8 != 0) start += 8 - p % 8;
  return start;
}

// ---------------------------------------------------------------------------------------------
// Subheaders.

Bytes signature_bytes(const Geometry& g, std::uint32_t value, SignatureForm form) {
  // The Sas form sign-extends signatures whose top 16 bits are 0xFFFF to the full integer width
  // and zero-pads others. Prefixed is always 8 bytes, FF FF FF FF and then the value big endian,
  // whatever the geometry.
  const std::size_t w = g.int_width();
  switch (form) {
    case SignatureForm::Sas:
      if ((value >> 16) == 0xFFFF) return encode_uint(g.order, 0xFFFFFFFF00000000ull | value, w);
      [[fallthrough]];
    case SignatureForm::ZeroPadded: {
      Bytes out = encode_u32(g.order, value);
      out.resize(w, 0);
      return out;
    }
    case SignatureForm::Prefixed: {
      Bytes out{0xFF, 0xFF, 0xFF, 0xFF};
      const Bytes sig = encode_u32(Endian::Big, value);
      out.insert(out.end(), sig.begin(), sig.end());
      return out;
    }
  }
  return {};
}

namespace {
// A TextRef is three u16 fields: block, offset, length.
void put_ref(Bytes& out, const Geometry& g, std::size_t at, TextRef r) {
  put(out, at, encode_u16(g.order, r.block));
  put(out, at + 2, encode_u16(g.order, r.offset));
  put(out, at + 4, encode_u16(g.order, r.length));
}

// Pads to length but never cuts the signature.
Bytes with_signature(const Geometry& g, std::uint32_t sig, SignatureForm form, std::size_t length) {
  Bytes out = signature_bytes(g, sig, form);
  out.resize(std::max(length, out.size()), 0);
  return out;
}
}  // namespace

// Fields sit at multiples of w: row length at 5w, row count at 6w, deleted count at 7w (only when
// set) and rows per mix page at 15w, so 20, 24, 28 and 60 in a 32-bit file. The label and
// compression refs count back from the end and need len ≥ 130.
Bytes row_size_subheader(const Geometry& g, const RowSizeFields& f) {
  const std::size_t w = g.int_width();
  const std::size_t len = f.length != 0 ? f.length : (g.is_64bit ? kRowSizeLength64 : kRowSizeLength32);
  Bytes out = with_signature(g, signature::row_size, f.form, len);
  put(out, 5 * w, encode_int(g, f.row_length));
  put(out, 6 * w, encode_int(g, f.row_count));
  if (f.deleted_row_count) put(out, 7 * w, encode_int(g, *f.deleted_row_count));
  put(out, 15 * w, encode_int(g, f.rows_per_mix_page));
  if (len >= 130) {
    put_ref(out, g, len - 130, f.label);
    put_ref(out, g, len - 118, f.compression);
  }
  out.resize(len);  // a short subheader keeps only what fits its length
  // Patches come after the length cut and may extend the subheader.
  apply_patches(out, f.patches, true);
  return out;
}

// The column count sits at w; the default length is 3w.
Bytes column_size_subheader(const Geometry& g, std::uint64_t column_count, std::size_t length, SignatureForm form) {
  const std::size_t w = g.int_width();
  const std::size_t len = length != 0 ? length : 3 * w;
  Bytes out = with_signature(g, signature::column_size, form, len);
  put(out, w, encode_int(g, column_count));
  out.resize(len);
  return out;
}

// The block bytes follow the signature directly, with no length field or padding.
Bytes column_text_subheader(const Geometry& g, std::span<const std::uint8_t> block, SignatureForm form) {
  Bytes out = signature_bytes(g, signature::column_text, form);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

Bytes column_names_subheader(const Geometry& g, std::span<const TextRef> names, SignatureForm form) {
  const std::size_t w = g.int_width();
  // Refs take 8 bytes each starting at w + 8; three names in a 32-bit file give 44 bytes, with
  // refs at 12, 20 and 28.
  Bytes out = with_signature(g, signature::column_names, form, 2 * w + 12 + 8 * names.size());
  for (std::size_t j = 0; j < names.size(); ++j) put_ref(out, g, w + 8 + 8 * j, names[j]);
  return out;
}

Bytes column_attrs_subheader(const Geometry& g, std::span<const ColumnAttr> attrs, SignatureForm form) {
  const std::size_t w = g.int_width();
  Bytes out = with_signature(g, signature::column_attrs, form, 2 * w + 12 + (w + 8) * attrs.size());
  for (std::size_t j = 0; j < attrs.size(); ++j) {
    // Each entry is w + 8 bytes: the offset (w bytes), the width as u32, and the type code at
    // +w+6.
    const std::size_t p = w + 8 + j * (w + 8);
    put(out, p, encode_int(g, attrs[j].offset));
    put(out, p + w, encode_u32(g.order, attrs[j].width));
    put(out, p + w + 6, Bytes{attrs[j].type_code});
  }
  return out;
}

Bytes format_label_subheader(const Geometry& g, TextRef format, TextRef label, std::size_t length,
                             SignatureForm form) {
  // The format and label refs sit at 46 and 52 in 64-bit files and at 34 and 40 in 32-bit ones.
  const std::size_t len = length != 0 ? length : (g.is_64bit ? kFormatLabelLength64 : kFormatLabelLength32);
  Bytes out = with_signature(g, signature::format_label, form, len);
  put_ref(out, g, g.is_64bit ? 46 : 34, format);
  put_ref(out, g, g.is_64bit ? 52 : 40, label);
  out.resize(len);
  return out;
}

Bytes unknown_subheader(const Geometry& g, std::uint32_t sig, std::size_t length, SignatureForm form) {
  return with_signature(g, sig, form, length);
}

// Each subheader carries a u32 1 right after its signature field. 64-bit files get a second
// constraint_fa subheader.
std::vector<SubheaderSpec> constraint_subheaders(const Geometry& g, SignatureForm form, std::uint32_t first) {
  const auto subheader = [&](std::uint32_t sig, std::size_t length) {
    Bytes bytes = unknown_subheader(g, sig, length, form);
    put(bytes, g.int_width(), encode_u32(g.order, 1));
    return make_subheader(SubheaderKind::Unknown, std::move(bytes), 1);
  };
  std::vector<SubheaderSpec> out = {subheader(first, g.is_64bit ? 56 : 42),
                                    subheader(signature::constraint_fa, g.is_64bit ? 44 : 34)};
  if (g.is_64bit) out.push_back(subheader(signature::constraint_fa, 44));
  return out;
}

// Lays out, in order: a column text holding the key, two empty pointers marked truncated, the
// constraint subheaders, and a 200-byte subheader of 0xA5 also marked truncated.
PageSpec constraint_page(const Geometry& g, SignatureForm form, std::uint32_t first) {
  PageSpec page;
  page.type = page_type::amd;
  const std::string_view key = "_PK0001_";
  page.subheaders.push_back(make_subheader(
      SubheaderKind::ColumnText,
      column_text_subheader(g, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), form), 1));
  for (int i = 0; i < 2; ++i) {
    SubheaderSpec empty;
    empty.compression = pointer_compression::truncated;
    page.subheaders.push_back(std::move(empty));
  }
  for (SubheaderSpec& s : constraint_subheaders(g, form, first)) page.subheaders.push_back(std::move(s));
  SubheaderSpec stale = make_subheader(SubheaderKind::Unknown, Bytes(200, 0xA5), 1);
  stale.compression = pointer_compression::truncated;
  page.subheaders.push_back(std::move(stale));
  return page;
}

// ---------------------------------------------------------------------------------------------
// File.

Bytes build(const FileSpec& spec) {
  const HeaderSpec& h = spec.header;
  // The header area starts zeroed; pages follow at h.header_size.
  Bytes out(h.header_size, 0);
  out.reserve(h.header_size + spec.pages.size() * h.page_size + spec.trailing.size());
  for (const PageSpec& p : spec.pages) {
    const Bytes page = write_page(h, p);
    out.insert(out.end(), page.begin(), page.end());
  }
  out.insert(out.end(), spec.trailing.begin(), spec.trailing.end());
  // The header fields win over a page that a too small header size puts under them.
  if (out.size() < h.release_offset() + kReleaseBlock) out.resize(h.release_offset() + kReleaseBlock, 0);
  // The page count written is the number of page specs, unless the header overrides it.
  write_header(h, spec.pages.size(), out);
  apply_patches(out, h.patches, true);
  // File-level patches apply after header patches and may extend the file.
  apply_patches(out, spec.patches, true);
  // truncate_at only shortens; a value at or past the size is ignored.
  if (spec.truncate_at && *spec.truncate_at < out.size()) out.resize(*spec.truncate_at);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Table level.

std::vector<std::uint64_t> column_offsets(const DatasetSpec& spec) {
  // An explicit offset resets the cursor. With widths 8 and 20 and an offset of 40 on the second
  // column, the offsets are 0 and 40, and a third automatic column goes at 60.
  std::vector<std::uint64_t> offsets;
  std::uint64_t cursor = 0;
  for (const ColumnSpec& c : spec.columns) {
    const std::uint64_t off = c.offset.value_or(cursor);
    offsets.push_back(off);
    cursor = off + c.width;
  }
  return offsets;
}

// Uses the furthest column end, so overlapping or reordered columns never shorten the row.
std::uint64_t row_length_of(const DatasetSpec& spec) {
  if (spec.row_length) return *spec.row_length;
  const auto offsets = column_offsets(spec);
  std::uint64_t end = 0;
  for (std::size_t j = 0; j < spec.columns.size(); ++j) end = std::max(end, offsets[j] + spec.columns[j].width);
  return end;
}

Bytes encode_cell(const Geometry& g, const ColumnSpec& column, const Cell& cell) {
  const std::size_t width = column.width;
  Bytes out(width, 0);
  if (const double* d = std::get_if<double>(&cell)) {
    // SAS keeps the high-order bytes of a shortened double: the tail of a little-endian
    // double, the head of a big-endian one.
    const Bytes full = encode_double(g.order, *d);
    // Eight bytes or more copy the whole double and leave the rest zero. Width 3 takes the last 3
    // bytes of a little-endian double.
    if (width >= 8) {
      std::copy(full.begin(), full.end(), out.begin());
    } else if (g.order == Endian::Little) {
      std::copy(full.end() - static_cast<std::ptrdiff_t>(width), full.end(), out.begin());
    } else {
      std::copy_n(full.begin(), width, out.begin());
    }
  } else if (const std::string* s = std::get_if<std::string>(&cell)) {
    out = padded_text(*s, width, 0x20);
  } else {
    const Bytes& raw = std::get<RawCell>(cell).bytes;
    // Raw bytes are cut to the width or zero-padded.
    std::copy_n(raw.begin(), std::min(raw.size(), width), out.begin());
  }
  return out;
}

namespace {
// Raw rows, when present, replace the cell rows entirely.
std::size_t stored_rows(const DatasetSpec& spec) {
  return spec.raw_rows.empty() ? spec.rows.size() : spec.raw_rows.size();
}
}  // namespace

// at() throws on an index past the rows. Cells beyond the columns are ignored, and cells reaching
// past the row are clipped.
Bytes encode_row(const DatasetSpec& spec, std::size_t row_index) {
  const auto rl = static_cast<std::size_t>(row_length_of(spec));
  if (!spec.raw_rows.empty()) {
    Bytes row = spec.raw_rows.at(row_index);
    row.resize(rl, 0);
    return row;
  }
  const Geometry g = spec.header.geometry();
  const auto offsets = column_offsets(spec);
  Bytes row(rl, 0);
  const auto& cells = spec.rows.at(row_index);
  for (std::size_t j = 0; j < cells.size() && j < spec.columns.size(); ++j)
    put_clipped(row, static_cast<std::size_t>(offsets[j]), encode_cell(g, spec.columns[j], cells[j]));
  return row;
}

namespace {

// Collects texts into column text blocks. Each text starts on a 4-byte boundary, as SAS
// lays them out; the padding is blanks and no reference points at it.
class TextPool {
 public:
  // Starts with one empty block, so the first text lands in block 0.
  explicit TextPool(std::size_t max_block) : max_block_(max_block) { blocks_.emplace_back(); }

  // Empty text yields a default TextRef and stores nothing. Each text pads to a multiple of 4
  // ("AGE" takes 4 bytes), and a text that would overflow the block opens a new one.
  TextRef add(std::string_view text) {
    if (text.empty()) return {};
    const std::size_t padded = (text.size() + 3) / 4 * 4;
    if (padded > max_block_) layout_error("text longer than a column text block");
    if (blocks_.back().size() + padded > max_block_) blocks_.emplace_back();
    Bytes& block = blocks_.back();
    TextRef r{static_cast<std::uint16_t>(blocks_.size() - 1), static_cast<std::uint16_t>(block.size()),
              static_cast<std::uint16_t>(text.size())};
    block.insert(block.end(), text.begin(), text.end());
    block.resize(block.size() + padded - text.size(), 0x20);
    return r;
  }

  // Moves the blocks out; the pool is not used afterwards.
  std::vector<Bytes> take() { return std::move(blocks_); }

 private:
  std::size_t max_block_;
  std::vector<Bytes> blocks_;
};

// Fills pages with subheaders: pointers grow from the page header, subheader bytes from the
// page end, and a page is full when the two would meet.
class PagePacker {
 public:
  PagePacker(const Geometry& g, std::size_t page_size, bool tail_pointer)
      : g_(g), page_size_(page_size), tail_pointer_(tail_pointer) {}

  // Counts one pointer for the candidate subheader plus one for a truncated tail pointer when
  // enabled, so that room is reserved before the tail pointers are appended.
  bool fits(const PageSpec& page, std::size_t bytes) const {
    std::size_t used = 0;
    for (const auto& s : page.subheaders) used += s.bytes.size();
    const std::size_t pointers = page.subheaders.size() + 1 + (tail_pointer_ ? 1 : 0);
    return g_.page_header_size() + pointers * g_.pointer_size() + used + bytes <= page_size_;
  }

  std::size_t used_bytes(const PageSpec& page) const {
    std::size_t used = 0;
    for (const auto& s : page.subheaders) used += s.bytes.size();
    return used;
  }

 private:
  Geometry g_;
  std::size_t page_size_;
  bool tail_pointer_;
};

// A pointer with no bytes, marked truncated.
SubheaderSpec tail_pointer() {
  SubheaderSpec s;
  s.compression = pointer_compression::truncated;
  return s;
}

}  // namespace

// Layout errors throw std::invalid_argument. When text_out is given, it receives the text blocks
// and refs.
FileSpec to_file_spec(const DatasetSpec& spec, TextLayout* text_out) {
  FileSpec file;
  file.header = spec.header;
  const Geometry g = spec.header.geometry();
  const std::size_t ps = spec.header.page_size;
  const std::size_t phs = g.page_header_size();
  const std::size_t psz = g.pointer_size();
  const std::size_t w = g.int_width();
  const std::uint64_t rl64 = row_length_of(spec);
  const auto rl = static_cast<std::size_t>(rl64);
  const std::size_t nrows = stored_rows(spec);
  const auto offsets = column_offsets(spec);
  const bool compressed = spec.compression != Compression::None;
  // Metadata pointers take type 1 in compressed files and 0 otherwise, unless overridden.
  const std::uint8_t meta_type = spec.metadata_pointer_type.value_or(compressed ? 1 : 0);
  auto is_deleted = [&](std::size_t i) { return i < spec.deleted.size() && spec.deleted[i]; };
  // Only deleted flags within the stored rows are counted.
  const auto deleted_total = static_cast<std::uint64_t>(std::count(spec.deleted.begin(),
      spec.deleted.begin() + static_cast<std::ptrdiff_t>(std::min(spec.deleted.size(), nrows)), true));

  // Column text: compression text first, then the file label, then each column's texts.
  std::string compression_text;
  if (spec.compression == Compression::Rle) compression_text = "SASYZCRL";
  if (spec.compression == Compression::Rdc) compression_text = "SASYZCR2";
  // An explicit compression text wins even when compression is None.
  if (spec.compression_text) compression_text = *spec.compression_text;
  const std::size_t max_block = spec.max_text_block != 0 ? spec.max_text_block : kDefaultMaxTextBlock;
  TextPool pool(max_block);
  TextLayout text;
  // The compression text goes in first, so when present it sits at offset 0 of block 0.
  text.compression = pool.add(compression_text);
  text.file_label = pool.add(spec.file_label.value_or(""));
  for (const ColumnSpec& c : spec.columns) {
    text.names.push_back(pool.add(c.name));
    text.formats.push_back(pool.add(c.format));
    text.labels.push_back(pool.add(c.label));
  }
  text.blocks = pool.take();

  // Metadata subheaders in the order SAS writes them.
  std::vector<SubheaderSpec> meta;
  RowSizeFields row_size;
  row_size.row_length = rl64;
  row_size.label = text.file_label;
  row_size.compression = text.compression;
  row_size.form = spec.signature_form;
  // The row counts here are provisional; the subheader is rebuilt at the end with the same length.
  meta.push_back(make_subheader(SubheaderKind::RowSize, row_size_subheader(g, row_size), meta_type));
  meta.push_back(make_subheader(SubheaderKind::ColumnSize,
                                column_size_subheader(g, spec.column_count.value_or(spec.columns.size()), 0, spec.signature_form), meta_type));
  for (const Bytes& block : text.blocks)
    meta.push_back(make_subheader(SubheaderKind::ColumnText, column_text_subheader(g, block, spec.signature_form), meta_type));

  const std::size_t room = ps > phs + 2 * psz ? ps - phs - 2 * psz : 0;
  // Entries per names or attrs subheader come from the page room left after the fixed 2w + 12
  // bytes, capped by the spec's limit and never below 1. A room of 4000 with w 8 fits (4000 - 28)
  // / 8 = 496 names.
  auto chunk_limit = [&](std::size_t asked, std::size_t entry) {
    const std::size_t fit = room > 2 * w + 12 ? (room - 2 * w - 12) / entry : 0;
    const std::size_t limit = asked != 0 ? std::min(asked, fit) : fit;
    return std::max<std::size_t>(limit, 1);
  };
  const std::size_t ncols = spec.columns.size();
  const std::size_t names_per = chunk_limit(spec.max_names_per_subheader, 8);
  // The j == 0 test makes one subheader even with no columns, and the break stops that empty case
  // after one pass.
  for (std::size_t j = 0; j == 0 || j < ncols; j += names_per) {
    const std::size_t n = std::min(names_per, ncols - std::min(j, ncols));
    meta.push_back(make_subheader(SubheaderKind::ColumnNames,
        column_names_subheader(g, std::span<const TextRef>(text.names).subspan(j, n), spec.signature_form), meta_type));
    if (ncols == 0) break;
  }
  std::vector<ColumnAttr> attrs;
  for (std::size_t j = 0; j < ncols; ++j) {
    const ColumnSpec& c = spec.columns[j];
    attrs.push_back({offsets[j], c.width,
                     c.type_code.value_or(static_cast<std::uint8_t>(c.type == ColumnType::Numeric ? 1 : 2))});
  }
  const std::size_t attrs_per = chunk_limit(spec.max_attrs_per_subheader, w + 8);
  for (std::size_t j = 0; j == 0 || j < ncols; j += attrs_per) {
    const std::size_t n = std::min(attrs_per, ncols - std::min(j, ncols));
    meta.push_back(make_subheader(SubheaderKind::ColumnAttrs,
        column_attrs_subheader(g, std::span<const ColumnAttr>(attrs).subspan(j, n), spec.signature_form), meta_type));
    if (ncols == 0) break;
  }
  // One format and label subheader per column.
  for (std::size_t j = 0; j < ncols; ++j)
    meta.push_back(make_subheader(SubheaderKind::FormatLabel, format_label_subheader(g, text.formats[j], text.labels[j], 0, spec.signature_form),
                                  meta_type));

  // Metadata pages.
  PagePacker packer(g, ps, spec.truncated_tail_pointer);
  std::vector<PageSpec>& pages = file.pages;
  pages.emplace_back();
  // A subheader that does not fit the current page starts a new one; one that does not fit an
  // empty page throws.
  for (SubheaderSpec& s : meta) {
    PageSpec* page = &pages.back();
    const bool page_full = spec.max_subheaders_per_meta_page != 0 &&
                           page->subheaders.size() >= spec.max_subheaders_per_meta_page;
    if (page_full || !packer.fits(*page, s.bytes.size())) {
      if (page->subheaders.empty()) layout_error("a metadata subheader does not fit an empty page");
      pages.emplace_back();
      page = &pages.back();
    }
    page->subheaders.push_back(std::move(s));
  }
  const std::size_t last_meta = pages.size() - 1;

  // The rows a mix page can hold, given the subheaders already on it. SAS writes this as
  // the rows per mix page whatever the placement.
  auto mix_start = [&](const PageSpec& page) -> std::size_t {
    // Counts the tail pointer that is appended later, so the rows start where they will land once
    // it exists.
    const std::size_t pointers = page.subheaders.size() + (spec.truncated_tail_pointer ? 1 : 0);
    if (spec.mix_rows_after_pointers) return phs + pointers * g.pointer_size();
    return data_start_for(g, page_type::mix, pointers);
  };
  auto mix_capacity = [&](const PageSpec& page) -> std::size_t {
    const std::size_t start = mix_start(page);
    const std::size_t end = ps - packer.used_bytes(page);
    if (end <= start || rl == 0) return 0;
    return spec.mix_rows_after_pointers ? (end - start) / rl : sas_row_capacity(end - start, rl);
  };
  const std::size_t mix_cap = mix_capacity(pages[last_meta]);
  // A mix page held to fewer rows than it has room for says so in the header: a reader takes
  // the rows per mix page from it while later pages hold rows, so a larger figure would make
  // it read the page's empty room as rows.
  const std::size_t mix_rows = spec.placement == RowPlacement::MixPage && spec.max_rows_per_page != 0
                                   ? std::min(mix_cap, spec.max_rows_per_page)
                                   : mix_cap;
  // An explicit rows-per-mix-page figure also caps the mix page's rows below.
  const std::uint64_t rpmp = spec.rows_per_mix_page.value_or(mix_rows);

  auto limit_rows = [&](std::size_t cap) {
    return spec.max_rows_per_page != 0 ? std::min(cap, spec.max_rows_per_page) : cap;
  };
  // The per-row flags are kept only when some row is deleted, so write_page omits the flag bytes
  // unless write_deleted_flags forces them. An explicit flag offset is set only for AfterRows or a
  // nonzero shift; the shift may be negative.
  auto set_flags = [&](PageSpec& page, std::size_t first, std::size_t count, std::size_t capacity,
                       std::size_t data_start) {
    page.row_capacity = capacity;
    page.write_deleted_flags = spec.write_deleted_flags;
    bool any = false;
    for (std::size_t r = 0; r < count; ++r) {
      page.deleted.push_back(is_deleted(first + r));
      any = any || page.deleted.back();
    }
    if (!any) page.deleted.clear();
    if (any && spec.mark_deleted_pages) page.type |= page_type_deleted_bit;
    if (spec.deleted_flags_at == DatasetSpec::FlagsAt::AfterRows || spec.deleted_flags_shift != 0) {
      std::size_t base = data_start + count * rl;
      // The Sas position is recomputed from the page end, or from below the subheader bytes on
      // non-data pages.
      if (spec.deleted_flags_at == DatasetSpec::FlagsAt::Sas) {
        std::size_t area_end = ps;
        if (!is_data_class(page.type)) area_end = ps - packer.used_bytes(page);
        base = sas_deleted_flags_offset(area_end, capacity);
      }
      page.deleted_flags_offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(base) + spec.deleted_flags_shift);
    }
  };
  auto pack_rows = [&](PageSpec& page, std::size_t first, std::size_t count) {
    for (std::size_t r = 0; r < count; ++r) {
      const Bytes row = encode_row(spec, first + r);
      page.rows.insert(page.rows.end(), row.begin(), row.end());
    }
    // Sets the count that write_page's default block count uses.
    page.row_count = static_cast<std::uint32_t>(count);
  };

  std::size_t next = 0;
  if (spec.placement == RowPlacement::DataPages || spec.placement == RowPlacement::MixPage) {
    if (spec.placement == RowPlacement::MixPage) {
      PageSpec& mix = pages[last_meta];
      mix.type = page_type::mix;
      // The mix page takes rows up to the smallest of its room, the per-page limit and the rows
      // per mix page.
      std::size_t cap = limit_rows(mix_cap);
      if (rpmp != 0) cap = std::min<std::size_t>(cap, static_cast<std::size_t>(rpmp));
      const std::size_t count = std::min(nrows, cap);
      pack_rows(mix, 0, count);
      if (spec.mix_rows_after_pointers) mix.data_start = mix_start(mix);
      set_flags(mix, 0, count, mix_cap, mix_start(mix));
      next = count;
    }
    // Data pages have no subheaders, so the room is the page less its header.
    const std::size_t data_cap = ps > phs ? sas_row_capacity(ps - phs, rl) : 0;
    const std::size_t per_page = limit_rows(data_cap);
    if (next < nrows && per_page == 0) layout_error("a row does not fit a data page");
    while (next < nrows) {
      PageSpec page;
      page.type = page_type::data;
      const std::size_t count = std::min(per_page, nrows - next);
      pack_rows(page, next, count);
      set_flags(page, next, count, data_cap, phs);
      pages.push_back(std::move(page));
      next += count;
    }
  } else {
    // Each row becomes a subheader: an explicit compressed payload first, then the compressor's
    // output, else the plain row.
    std::size_t on_page = 0;
    bool first_page = true;
    PageSpec* page = nullptr;
    const std::uint16_t row_page_type =
        spec.row_subheader_page_type.value_or(compressed ? page_type::meta : page_type::amd);
    auto new_page = [&] {
      pages.emplace_back();
      pages.back().type = row_page_type;
      on_page = 0;
      return &pages.back();
    };
    // Rows either share the last metadata page or begin on a fresh page.
    page = spec.rows_on_metadata_page ? &pages[last_meta] : new_page();
    for (std::size_t i = 0; i < nrows; ++i) {
      Bytes row = spec.raw_rows.empty() ? encode_row(spec, i) : spec.raw_rows[i];
      std::optional<Bytes> payload;
      if (i < spec.compressed_rows.size() && spec.compressed_rows[i]) payload = spec.compressed_rows[i];
      else if (spec.compressor) payload = spec.compressor(row);
      SubheaderSpec s;
      s.type = 1;
      if (payload) {
        s.kind = SubheaderKind::CompressedRow;
        s.bytes = std::move(*payload);
        // A deleted compressed row is marked only through its pointer's compression byte.
        s.compression = is_deleted(i) ? pointer_compression::deleted : pointer_compression::compressed;
      } else {
        s.kind = SubheaderKind::Row;
        s.bytes = std::move(row);
      }
      const bool full = spec.max_rows_per_page != 0 && on_page >= spec.max_rows_per_page;
      if (full || !packer.fits(*page, s.bytes.size())) {
        // Only a row that fails on an empty page other than the first throws; a full metadata page
        // just moves the row on.
        if (on_page == 0 && !first_page) layout_error("a row subheader does not fit an empty page");
        page = new_page();
      }
      // The page receiving the first row takes the row page type, including a shared metadata
      // page.
      if (first_page && nrows != 0) page->type = row_page_type;
      first_page = false;
      if (is_deleted(i) && payload && spec.mark_deleted_pages) page->type |= page_type_deleted_bit;
      page->subheaders.push_back(std::move(s));
      ++on_page;
    }
  }

  // Appended after packing, into the room fits reserved for it.
  if (spec.truncated_tail_pointer)
    for (PageSpec& p : pages)
      if (!p.subheaders.empty()) p.subheaders.push_back(tail_pointer());

  // Now that the rows are laid out, the row size subheader gets its final values (its
  // length does not change, so the pages stay as packed).
  row_size.row_count = spec.row_count.value_or(nrows);
  row_size.rows_per_mix_page = rpmp;
  if (spec.deleted_row_count) row_size.deleted_row_count = spec.deleted_row_count;
  else if (deleted_total != 0) row_size.deleted_row_count = deleted_total;
  // The first RowSize subheader is replaced by a rebuild of the same length, so the packed pages
  // stay valid.
  find_subheader(file, SubheaderKind::RowSize)->bytes = row_size_subheader(g, row_size);

  // Extra pages are empty data-type pages, filled with each page's fill byte.
  for (std::size_t i = 0; i < spec.extra_pages; ++i) {
    PageSpec p;
    p.type = page_type::data;
    pages.push_back(std::move(p));
  }
  file.trailing = spec.trailing;
  if (text_out) *text_out = std::move(text);
  return file;
}

Bytes build(const DatasetSpec& spec) { return build(to_file_spec(spec)); }

// nth counts matches across pages in order and decreases only on a match. Returns nullptr when
// there are fewer matches; page receives the page index.
SubheaderSpec* find_subheader(FileSpec& file, SubheaderKind kind, std::size_t nth, std::size_t* page) {
  for (std::size_t k = 0; k < file.pages.size(); ++k)
    for (SubheaderSpec& s : file.pages[k].subheaders)
      if (s.kind == kind && nth-- == 0) {
        if (page) *page = k;
        return &s;
      }
  return nullptr;
}

// A page counts when it has packed rows or any row subheader.
std::vector<std::size_t> row_pages(const FileSpec& file) {
  std::vector<std::size_t> pages;
  for (std::size_t k = 0; k < file.pages.size(); ++k) {
    const PageSpec& p = file.pages[k];
    const bool subheader_rows = std::any_of(p.subheaders.begin(), p.subheaders.end(), [](const SubheaderSpec& s) {
      return s.kind == SubheaderKind::Row || s.kind == SubheaderKind::CompressedRow;
    });
    if (p.row_count > 0 || subheader_rows) pages.push_back(k);
  }
  return pages;
}

// Returns how many were removed. Default counts follow in write_page, which derives them from the
// remaining list.
std::size_t erase_subheaders(FileSpec& file, SubheaderKind kind) {
  std::size_t n = 0;
  for (PageSpec& p : file.pages)
    n += static_cast<std::size_t>(std::erase_if(p.subheaders, [&](const SubheaderSpec& s) { return s.kind == kind; }));
  return n;
}

// ---------------------------------------------------------------------------------------------
// Temp files.

std::filesystem::path write_temp_file(std::span<const std::uint8_t> bytes, std::string_view stem) {
  // The process id plus a shared counter keep names distinct across threads and processes.
  static std::atomic<unsigned> counter{0};
  const auto name = "quarry-" + std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)) + ".sas7bdat";
  const auto path = std::filesystem::temp_directory_path() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so a failed flush also throws.
  if (!out) throw std::runtime_error("sas_writer: cannot write " + path.string());
  return path;
}

TempFile::TempFile(std::span<const std::uint8_t> bytes, std::string_view stem)
    : path_(write_temp_file(bytes, stem)) {}

// Removal errors are ignored, so destruction never throws.
TempFile::~TempFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace quarry::testing
