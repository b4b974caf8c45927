/*
 * Builds catalog file images in memory for reader tests. The constructor sizes a zero-filled image
 * of the header plus `page_count` pages, then writes the signature, the layout bytes and the
 * header fields. add_set encodes a value-label set with encode_value_block, writes it as a
 * one-block chain with add_chain and indexes it with a record through add_reference. All writes go
 * through put_uint or patch, which grow the image when a position lies past its end, and build
 * hands back a copy. The layout's 32/64-bit, padding and endianness choices decide every field
 * width and offset.
 */
#include "support/catalog_builder/catalog_builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace quarry::testing {
namespace {

// The 32-byte signature copied to the start of every image; damage_magic flips byte 20 of it.
constexpr std::array<std::uint8_t, 32> kMagic = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0xC2, 0xEA, 0x81, 0x63, 0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92,
                                                 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};

// Writes the low `width` bytes of `value`, most significant first when big_endian: 0x0102 in 2
// bytes gives 01 02 big-endian and 02 01 little-endian.
void put(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, std::size_t width, bool big_endian) {
  if (at + width > out.size()) return;  // fields that do not fit a deliberately short piece are left out
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
    out[at + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

// Fills a fixed-width field: text longer than `width` is cut and the rest is padded with 0x20.
// Unlike put, it writes whatever bytes fit rather than dropping the whole field.
void put_text(std::vector<std::uint8_t>& out, std::size_t at, std::string_view text, std::size_t width) {
  for (std::size_t i = 0; i < width && at + i < out.size(); ++i) {
    out[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0x20;
  }
}

}  // namespace

std::array<std::uint8_t, 8> sortable_key(double value) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  // Non-negative values get the sign bit, negative values are complemented.
  bits = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  return out;
}

// Like sortable_key, the layout does not change these bytes.
std::array<std::uint8_t, 8> missing_key(std::uint8_t t) { return {0x00, 0x00, t, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; }

CatalogValueEntry CatalogValueEntry::numeric(double value, std::uint32_t label_index) {
  const auto key = sortable_key(value);
  // stored_length and written_size are left unset, so encode_value_block chooses their defaults.
  return CatalogValueEntry{{key.begin(), key.end()}, label_index, {}, {}};
}

CatalogValueEntry CatalogValueEntry::missing(std::uint8_t t, std::uint32_t label_index) {
  const auto key = missing_key(t);
  return CatalogValueEntry{{key.begin(), key.end()}, label_index, {}, {}};
}

CatalogValueEntry CatalogValueEntry::text(std::string_view key, std::uint32_t label_index) {
  return CatalogValueEntry{{key.begin(), key.end()}, label_index, {}, {}};
}

std::vector<std::uint8_t> encode_value_block(const CatalogValueBlock& block, const CatalogLayout& layout) {
  const bool big = layout.big_endian;
  const bool character = !block.short_name.empty() && block.short_name[0] == '$';
  const std::size_t shift = block.shifted ? 4 : 0;
  const std::size_t extra = block.shifted ? 20 : 0;
  // The payload starts with a fixed area of 138 bytes (64-bit) or 106 (32-bit). It grows by 20
  // when shifted and by 32 for a long name, and then all value entries follow, then all label
  // entries.
  const std::size_t base = layout.is_64bit ? 138 : 106;
  const std::size_t long_name_size = block.long_name ? 32 : 0;
  const std::size_t count_width = layout.is_64bit ? 8 : 4;

  std::vector<std::uint8_t> entries;
  for (const CatalogValueEntry& value : block.values) {
    // The default n is 32 for character sets and 48 for numeric ones. An entry is n + 6 bytes
    // unless written_size says otherwise, so the stored and the written size can disagree.
    const std::uint16_t stored = value.stored_length.value_or(character ? 32 : 48);
    std::vector<std::uint8_t> entry(value.written_size.value_or(std::size_t{stored} + 6), 0);
    put(entry, 2, stored, 2, big);
    // The label index goes at 10, or at 14 when padded.
    put(entry, 10 + layout.padding(), value.label_index, 4, big);
    if (character) {
      const std::size_t end = std::size_t{stored} + 6;
      // The key fills the last 16 bytes of the n + 6 bytes that the entry should have. With n = 32
      // that is bytes 22 to 37. A shorter written_size loses the tail, and with n + 6 under 16 no
      // key is written.
      if (end >= 16) {
        put_text(entry, end - 16, std::string_view(reinterpret_cast<const char*>(value.key.data()), value.key.size()),
                 16);
      }
    } else {
      // A numeric key is copied at 22, cut to the entry's written size.
      for (std::size_t i = 0; i < value.key.size() && 22 + i < entry.size(); ++i) entry[22 + i] = value.key[i];
    }
    entries.insert(entries.end(), entry.begin(), entry.end());
  }
  for (const CatalogLabelEntry& label : block.labels) {
    // A label entry defaults to 11 + length bytes, with k at 8 and the text from 10. "Yes" gives
    // 14 bytes: k = 3, text at 10 to 12 and one zero byte.
    std::vector<std::uint8_t> entry(label.written_size.value_or(11 + label.text.size()), 0);
    put(entry, 8, label.stored_length.value_or(static_cast<std::uint16_t>(label.text.size())), 2, big);
    for (std::size_t i = 0; i < label.text.size() && 10 + i < entry.size(); ++i) {
      entry[10 + i] = static_cast<std::uint8_t>(label.text[i]);
    }
    entries.insert(entries.end(), entry.begin(), entry.end());
  }

  const std::size_t area_start = base + extra + long_name_size;
  std::vector<std::uint8_t> payload(area_start, 0);
  payload.insert(payload.end(), entries.begin(), entries.end());

  std::uint16_t flags = block.shifted ? 8 : 0;
  // Derived flags: 8 when shifted, plus 32 (64-bit) or 128 (32-bit) for a long name. A shifted
  // 64-bit set with a long name gets 40, and block.flags replaces the whole value.
  if (block.long_name) flags = static_cast<std::uint16_t>(flags | (layout.is_64bit ? 32 : 128));
  put(payload, 2, block.flags.value_or(flags), 2, big);
  put_text(payload, 8, block.short_name, 8);
  // The value count sits at 42 (64-bit) or 38, and the label count at 50 or 42. Each is 8 or 4
  // bytes wide, and both move 4 bytes later when shifted.
  put(payload, (layout.is_64bit ? 42 : 38) + shift, block.value_count.value_or(block.values.size()), count_width, big);
  put(payload, (layout.is_64bit ? 50 : 42) + shift, block.label_count.value_or(block.labels.size()), count_width, big);
  if (block.long_name) put_text(payload, base + extra, *block.long_name, 32);
  // Resizing comes after every field is written, so it can cut entries or header fields off, or
  // zero-extend the payload.
  if (block.payload_size) payload.resize(*block.payload_size, 0);
  return payload;
}

// Size is header_length + page_count * page_size, which is 1024 + 5 * 4096 = 21504 with the
// defaults. Header overrides change only the stored values, never this size.
CatalogBuilder::CatalogBuilder(CatalogLayout layout, CatalogHeaderOverrides overrides)
    : layout_(layout),
      image_(std::size_t{layout.header_length} + std::size_t{layout.page_count} * layout.page_size, 0) {
  // The header fields and the text written below need at least 344 bytes, plus 4 when padded.
  if (layout_.header_length < 344 + layout_.padding()) throw std::invalid_argument("header too short for its fields");
  std::copy(kMagic.begin(), kMagic.end(), image_.begin());
  if (overrides.damage_magic) image_[20] ^= 0x01;
  // Bytes 32 and 35 hold '3' or '"' for the 64-bit and padded choices. Byte 37 is 0 for big-endian
  // and 1 for little-endian unless overridden, and byte 70 holds the encoding code.
  image_[32] = layout_.is_64bit ? '3' : '"';
  image_[35] = layout_.padded ? '3' : '"';
  image_[37] = overrides.endian_byte.value_or(layout_.big_endian ? 0 : 1);
  image_[70] = layout_.encoding_code;
  // The header length, page size and page count start at 196 (200 when padded); the page count is
  // 8 bytes in 64-bit files.
  const std::uint64_t fields = 196 + layout_.padding();
  put_uint(fields, overrides.header_length.value_or(layout_.header_length), 4);
  put_uint(fields + 4, overrides.page_size.value_or(layout_.page_size), 4);
  put_uint(fields + 8, overrides.page_count.value_or(layout_.page_count), layout_.is_64bit ? 8 : 4);
  // The 120-byte block after the page count is read but not used; give it recognisable text.
  const std::uint64_t tail = fields + 8 + (layout_.is_64bit ? 8 : 4) + 8;
  const std::string_view release = "9.0401M3Linux";
  std::copy(release.begin(), release.end(), image_.begin() + static_cast<std::ptrdiff_t>(tail));
  // The first index record goes at 1000 (64-bit) or 856 (32-bit), plus 8 when padded.
  page_one_next_ = (layout_.is_64bit ? 1000 : 856) + 2 * std::size_t{layout_.padding()};
}

std::size_t CatalogBuilder::record_length() const noexcept {
  return (layout_.is_64bit ? 284 : 212) + std::size_t{layout_.padding()};
}

std::uint64_t CatalogBuilder::position(std::uint32_t page, std::uint16_t offset) const noexcept {
  // Pages are 1-based and page 1 starts right after the header. With the defaults, page 4 at
  // offset 32 is 1024 + 3 * 4096 + 32 = 13344.
  return std::uint64_t{layout_.header_length} + (std::uint64_t{page} - 1) * layout_.page_size + offset;
}

void CatalogBuilder::put_uint(std::uint64_t position, std::uint64_t value, std::size_t width) {
  // Growing the image first means overrides and chains may write past the last page, and build
  // keeps the added bytes.
  if (position + width > image_.size()) image_.resize(static_cast<std::size_t>(position + width), 0);
  put(image_, static_cast<std::size_t>(position), value, width, layout_.big_endian);
}

void CatalogBuilder::patch(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  if (position + bytes.size() > image_.size()) image_.resize(static_cast<std::size_t>(position + bytes.size()), 0);
  std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(position));
}

void CatalogBuilder::add_chain(std::span<const std::uint8_t> payload, const std::vector<CatalogBlockPlace>& blocks) {
  // A block header is 16 bytes (32-bit) or 32 (64-bit): the next page in 4 bytes at 0, the next
  // offset at 4 or 8, and the stored length at 6 or 10. The payload follows the header.
  const std::size_t header_size = layout_.is_64bit ? 32 : 16;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const CatalogBlockPlace& block = blocks[i];
    const bool last = i + 1 == blocks.size();
    // A block that is not the last takes payload_bytes (0 if unset), capped at what remains, and
    // the last block takes the rest. A 300-byte payload over {100, last} places 100 bytes and then
    // 200, and the last block links to page 0, offset 0.
    const std::size_t bytes =
        std::min(payload.size() - taken, last ? payload.size() - taken : std::size_t{block.payload_bytes.value_or(0)});
    const std::uint64_t at = position(block.page, block.offset);
    const std::uint32_t next_page = block.next_page.value_or(last ? 0 : blocks[i + 1].page);
    const std::uint16_t next_offset = block.next_offset.value_or(last ? 0 : blocks[i + 1].offset);
    put_uint(at, next_page, 4);
    put_uint(at + (layout_.is_64bit ? 8 : 4), next_offset, 2);
    put_uint(at + (layout_.is_64bit ? 10 : 6), block.stored_length.value_or(static_cast<std::uint16_t>(bytes)), 2);
    patch(at + header_size, payload.subspan(taken, bytes));
    taken += bytes;
  }
}

void CatalogBuilder::add_set(const CatalogValueBlock& block, std::uint32_t page, std::uint16_t offset) {
  const std::vector<std::uint8_t> payload = encode_value_block(block, layout_);
  // One block holds the whole payload with no link, and the set is then indexed from page 1 with
  // the default kind.
  add_chain(payload, {CatalogBlockPlace{page, offset, {}, {}, {}, {}}});
  add_reference(page, offset);
}

// A record is "XLSR" followed by the page and offset. In 64-bit files the page is 8 bytes at 8 and
// the offset is at 16; in 32-bit files the page is 4 bytes at 4 and the offset is at 8. The kind
// byte goes at 74 or 50, plus padding.
void CatalogBuilder::add_record(std::uint64_t at, std::uint64_t page, std::uint16_t offset, char kind) {
  const std::array<std::uint8_t, 4> mark = {'X', 'L', 'S', 'R'};
  patch(at, mark);
  if (layout_.is_64bit) {
    put_uint(at + 8, page, 8);
    put_uint(at + 16, offset, 2);
  } else {
    put_uint(at + 4, page, 4);
    put_uint(at + 8, offset, 2);
  }
  const std::array<std::uint8_t, 1> kind_byte = {static_cast<std::uint8_t>(kind)};
  patch(at + (layout_.is_64bit ? 74 : 50) + layout_.padding(), kind_byte);
}

void CatalogBuilder::add_reference(std::uint64_t page, std::uint16_t offset, char kind) {
  // Page 1 counts from 0 as the reader does, so its bytes start at position(2, 0). With the 64-bit
  // defaults, 10 records fit (1000 + 10 * 284 = 3840), and the 11th would reach 4124 > 4096 and
  // throws.
  if (page_one_next_ + record_length() > layout_.page_size) throw std::length_error("page 1 is full");
  add_record(position(2, 0) + page_one_next_, page, offset, kind);
  page_one_next_ += record_length();
}

void CatalogBuilder::add_reference_on_page(std::uint32_t index_page, std::uint64_t page, std::uint16_t offset,
                                           char kind) {
  // `index_page` counts from 0 like the reader's page loop; its bytes start at position(index_page + 1, 0).
  std::size_t& next = page_next_.try_emplace(index_page, 16).first->second;
  if (next + record_length() > layout_.page_size) throw std::length_error("index page is full");
  add_record(position(index_page + 1, 0) + next, page, offset, kind);
  next += record_length();
}

// Skipped bytes stay zero but still count toward the page-1 fullness check.
void CatalogBuilder::skip_on_page_one(std::size_t bytes) { page_one_next_ += bytes; }

std::vector<std::uint8_t> CatalogBuilder::build(std::optional<std::size_t> size) const {
  // Works on a copy, so the builder can keep adding and build again.
  std::vector<std::uint8_t> out = image_;
  if (size) out.resize(*size, 0);
  return out;
}

}  // namespace quarry::testing
