#include "catalog/catalog.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "quarry/error.h"
#include "quarry/utf8.h"

namespace quarry::tools {
namespace {

constexpr std::string_view kShortReadText = "failed to fill whole buffer";
constexpr std::string_view kInvalidPageText = "catalog block pointer references invalid page";

// Twelve zero bytes, then the catalog's signature (it differs from a data set's at byte 15).
constexpr std::array<std::uint8_t, 32> kCatalogMagic = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA, 0x81, 0x63,
    0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92, 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};

constexpr std::size_t kHeaderPrefixSize = 164;
// The joined payload of a chain must at least reach the end of the 32-bit value-block header.
constexpr std::size_t kMinimumPayloadSize = 106;
// An index page (3 and later) is recognised by "XLSR" at bytes 16..19; its records start there.
constexpr std::size_t kIndexPageRecordStart = 16;
constexpr std::array<std::uint8_t, 4> kXlsr = {'X', 'L', 'S', 'R'};

std::unexpected<CatalogError> catalog_fail(std::string_view message) {
  return std::unexpected(CatalogError{std::string(message)});
}

// Refuses a range that the input cannot hold, before any buffer is sized for it. An empty
// range is always readable (a zero-length read at any position succeeds).
CatalogStatus check_range(const CatalogInput& input, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return {};
  const std::uint64_t size = input.size();
  if (offset > size || length > size - offset) return catalog_fail(kShortReadText);
  return {};
}

CatalogStatus read_exact(const CatalogInput& input, std::uint64_t offset, std::span<std::uint8_t> out) {
  QUARRY_TRY(check_range(input, offset, out.size()));
  if (out.empty()) return {};
  return input.read(offset, out);
}

// An unsigned integer of `width` bytes at `offset`; the caller has checked the bounds.
std::uint64_t load_uint(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width,
                        bool big_endian) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t index = big_endian ? i : width - 1 - i;
    value = (value << 8) | bytes[offset + index];
  }
  return value;
}

std::uint16_t load_u16(std::span<const std::uint8_t> bytes, std::size_t offset, bool big_endian) noexcept {
  return static_cast<std::uint16_t>(load_uint(bytes, offset, 2, big_endian));
}

std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t offset, bool big_endian) noexcept {
  return static_cast<std::uint32_t>(load_uint(bytes, offset, 4, big_endian));
}

// header_length + page_index * page_size + within, or none when that passes 2^64 (such a
// position lies beyond any file).
std::optional<std::uint64_t> file_position(const CatalogHeader& header, std::uint64_t page_index,
                                           std::uint64_t within) noexcept {
  std::uint64_t position = 0;
  if (__builtin_mul_overflow(page_index, std::uint64_t{header.page_size}, &position)) return std::nullopt;
  if (__builtin_add_overflow(position, std::uint64_t{header.header_length}, &position)) return std::nullopt;
  if (__builtin_add_overflow(position, within, &position)) return std::nullopt;
  return position;
}

// Unicode white space (the White_Space property), the library's rule.
std::string_view trim_white_space(std::string_view text) noexcept { return quarry::trim_unicode_white_space(text); }

void trim_trailing_white_space(std::string& text) { text.resize(quarry::trim_end_unicode_white_space(text).size()); }

struct ChainBlock {
  std::uint64_t position;  // of the block header in the file
  std::uint16_t payload_length;
};

// True when a block header at `position` would share bytes with a header already visited.
bool overlaps_visited(const std::set<std::uint64_t>& visited, std::uint64_t position, std::uint64_t header_size) {
  const auto next = visited.lower_bound(position);
  if (next != visited.end() && *next - position < header_size) return true;
  if (next != visited.begin() && position - *std::prev(next) < header_size) return true;
  return false;
}

// At most this many labels of an entry area of `area_size` bytes can be read: each needs ten
// bytes and puts the next one at least eleven bytes further on (or at the end of the area).
std::uint64_t readable_label_limit(std::size_t area_size) noexcept {
  return area_size >= 10 ? (area_size - 10) / 11 + 1 : 0;
}

}  // namespace

std::string_view value_label_type_name(ValueLabelType type) noexcept {
  return type == ValueLabelType::String ? "String" : "Numeric";
}

std::string_view ValueLabelKey::variant_name() const noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"Numeric", "Integer", "Tagged", "String"};
  return kNames[value.index()];
}

std::string normalize_format_name(std::string_view name) {
  std::string_view view = trim_white_space(name);
  while (!view.empty() && view.back() == '.') view.remove_suffix(1);
  view = trim_white_space(view);
  std::string key(view);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

const ValueLabelSet* ValueLabelCatalog::find(std::string_view key) const noexcept {
  const auto it = sets_.find(key);
  return it == sets_.end() ? nullptr : &it->second;
}

void ValueLabelCatalog::insert(ValueLabelSet set) {
  std::string key = normalize_format_name(set.name);
  sets_.insert_or_assign(std::move(key), std::move(set));
}

CatalogStatus CatalogBytes::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return catalog_fail(kShortReadText);
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

TextEncoding catalog_encoding_for_code(std::uint8_t code) noexcept {
  static const TextEncoding fallback = lookup_whatwg_label("windows-1252").value_or(TextEncoding::utf8());
  // The catalog names encodings only for these codes (their names are those of the data-set
  // code table); every other code reads as windows-1252, not as the data sets' UTF-8.
  const bool named = code == 0 || code == 20 || (code >= 28 && code <= 51);
  if (!named) return fallback;
  const std::optional<std::string_view> name = encoding_name_for_code(code);
  if (!name) return fallback;
  return lookup_whatwg_label(*name).value_or(fallback);
}

CatalogResult<CatalogHeader> read_catalog_header(const CatalogInput& input) {
  std::array<std::uint8_t, kHeaderPrefixSize> prefix{};
  QUARRY_TRY(read_exact(input, 0, prefix));
  if (!std::equal(kCatalogMagic.begin(), kCatalogMagic.end(), prefix.begin())) {
    return catalog_fail("unrecognized SAS catalog magic number");
  }
  const std::uint8_t endian = prefix[37];
  if (endian > 1) return catalog_fail("unsupported endian flag in catalog header");

  CatalogHeader header;
  header.is_64bit = prefix[32] == '3';
  header.padding = prefix[35] == '3' ? 4 : 0;
  header.swap = endian == 0;
  header.encoding = catalog_encoding_for_code(prefix[70]);

  // After the prefix: the padding, 32 unused bytes, then the page geometry.
  std::uint64_t position = kHeaderPrefixSize + header.padding + 32;
  std::array<std::uint8_t, 8> field{};
  const std::span<const std::uint8_t> field_view(field);

  QUARRY_TRY(read_exact(input, position, std::span(field).first(4)));
  header.header_length = load_u32(field_view, 0, header.swap);
  position += 4;
  QUARRY_TRY(read_exact(input, position, std::span(field).first(4)));
  header.page_size = load_u32(field_view, 0, header.swap);
  position += 4;
  const std::size_t count_width = header.is_64bit ? 8 : 4;
  QUARRY_TRY(read_exact(input, position, std::span(field).first(count_width)));
  header.page_count = load_uint(field_view, 0, count_width, header.swap);
  position += count_width + 8;

  // The file must reach past the next 120 bytes, although none of them is used.
  std::array<std::uint8_t, 120> tail{};
  QUARRY_TRY(read_exact(input, position, tail));
  return header;
}

void scan_xlsr_records(std::span<const std::uint8_t> area, const CatalogHeader& header, std::size_t record_length,
                       std::size_t kind_offset, std::vector<CatalogBlockRef>& refs) {
  // A record must hold its page number and offset (up to byte 18) and its kind byte.
  if (record_length < 18 || kind_offset >= record_length) return;
  std::size_t position = 0;
  while (record_length <= area.size() && position <= area.size() - record_length) {
    const auto record = area.subspan(position, record_length);
    if (!std::equal(kXlsr.begin(), kXlsr.end(), record.begin())) {
      position += 8;
      continue;
    }
    if (record[kind_offset] == 'O') {  // a reference to a value-label block
      const std::uint64_t page =
          header.is_64bit ? load_uint(record, 8, 8, header.swap) : std::uint64_t{load_u32(record, 4, header.swap)};
      const std::uint16_t offset = load_u16(record, header.is_64bit ? 16 : 8, header.swap);
      if (offset != 0 && page != 0 && page - 1 <= header.page_count) {
        refs.push_back(CatalogBlockRef{static_cast<std::uint32_t>(page & 0xFFFF'FFFFu), offset});
      }
    }
    position += record_length;
  }
}

CatalogResult<std::vector<CatalogBlockRef>> collect_block_refs(const CatalogInput& input, const CatalogHeader& header) {
  const std::size_t record_length = (header.is_64bit ? 284 : 212) + std::size_t{header.padding};
  const std::size_t kind_offset = (header.is_64bit ? 74 : 50) + std::size_t{header.padding};
  const std::size_t first_page_start = (header.is_64bit ? 1000 : 856) + 2 * std::size_t{header.padding};
  std::vector<CatalogBlockRef> refs;
  std::vector<std::uint8_t> page;

  // Reads page `index` whole into `page` (sized only once the file is known to hold it).
  const auto read_page = [&](std::uint64_t index) -> CatalogStatus {
    const std::optional<std::uint64_t> position = file_position(header, index, 0);
    if (!position) return catalog_fail(kShortReadText);
    QUARRY_TRY(check_range(input, *position, header.page_size));
    page.resize(header.page_size);
    return read_exact(input, *position, page);
  };

  if (header.page_count >= 2) {
    QUARRY_TRY(read_page(1));
    // A page smaller than the scan offset holds no records.
    if (page.size() > first_page_start) {
      scan_xlsr_records(std::span<const std::uint8_t>(page).subspan(first_page_start), header, record_length,
                        kind_offset, refs);
    }
  }

  if (header.page_count >= 4) {
    // Pages 3 .. page_count - 1 are read in order, so the reader fails exactly when the last
    // of them lies beyond the file. Checking that first bounds the loop below by the file's
    // size, whatever page count the header claims.
    if (header.page_size > 0) {
      const std::optional<std::uint64_t> end = file_position(header, header.page_count, 0);
      if (!end) return catalog_fail(kShortReadText);
      QUARRY_TRY(check_range(input, *end - header.page_size, header.page_size));
    }
    // A page shorter than 20 bytes cannot carry the "XLSR" mark at bytes 16..19.
    if (header.page_size >= kIndexPageRecordStart + kXlsr.size()) {
      std::array<std::uint8_t, 4> mark{};
      for (std::uint64_t index = 3; index < header.page_count; ++index) {
        const std::optional<std::uint64_t> mark_position = file_position(header, index, kIndexPageRecordStart);
        if (!mark_position) return catalog_fail(kShortReadText);
        QUARRY_TRY(read_exact(input, *mark_position, mark));
        if (mark != kXlsr) continue;
        QUARRY_TRY(read_page(index));
        scan_xlsr_records(std::span<const std::uint8_t>(page).subspan(kIndexPageRecordStart), header, record_length,
                          kind_offset, refs);
      }
    }
  }

  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

CatalogResult<std::vector<std::uint8_t>> read_block_chain(const CatalogInput& input, const CatalogHeader& header,
                                                          CatalogBlockRef ref) {
  if (ref.page == 0 || ref.offset == 0) return catalog_fail(kInvalidPageText);
  if (ref.page > header.page_count) return std::vector<std::uint8_t>{};

  const std::size_t header_size = header.is_64bit ? 32 : 16;
  std::vector<ChainBlock> blocks;
  // Header positions of the chain so far. A chain that returns to one of its blocks, or
  // whose headers overlap, is damaged: following it would repeat the same bytes up to
  // page_count + 1 times and join a payload far larger than the file.
  std::set<std::uint64_t> visited;
  std::array<std::uint8_t, 32> raw{};
  std::uint32_t page = ref.page;
  std::uint16_t offset = ref.offset;
  for (;;) {
    const std::optional<std::uint64_t> position = file_position(header, page - 1, offset);
    if (!position) return catalog_fail(kShortReadText);
    if (overlaps_visited(visited, *position, header_size)) return catalog_fail(kInvalidPageText);
    const auto block_header = std::span(raw).first(header_size);
    QUARRY_TRY(read_exact(input, *position, block_header));
    visited.insert(*position);

    const std::span<const std::uint8_t> fields(block_header);
    const std::uint32_t next_page = load_u32(fields, 0, header.swap);
    const std::uint16_t next_offset = load_u16(fields, header.is_64bit ? 8 : 4, header.swap);
    const std::uint16_t payload_length = load_u16(fields, header.is_64bit ? 10 : 6, header.swap);
    blocks.push_back(ChainBlock{*position, payload_length});
    // At most page_count + 1 blocks are followed.
    if (next_page == 0 || next_offset == 0 || next_page > header.page_count || blocks.size() > header.page_count) {
      break;
    }
    page = next_page;
    offset = next_offset;
  }

  std::uint64_t total = 0;
  for (const ChainBlock& block : blocks) total += block.payload_length;
  if (total == 0) return std::vector<std::uint8_t>{};

  // The payloads that are joined: those before the first block without one. Each must lie in
  // the file, and no two blocks may share bytes, so the joined payload never exceeds the file.
  const auto used_end =
      std::find_if(blocks.begin(), blocks.end(), [](const ChainBlock& block) { return block.payload_length == 0; });
  std::vector<ChainBlock> used(blocks.begin(), used_end);
  std::uint64_t joined_size = 0;
  for (const ChainBlock& block : used) {
    QUARRY_TRY(check_range(input, block.position + header_size, block.payload_length));
    joined_size += block.payload_length;
  }
  std::vector<ChainBlock> by_position = used;
  std::sort(by_position.begin(), by_position.end(),
            [](const ChainBlock& a, const ChainBlock& b) { return a.position < b.position; });
  for (std::size_t i = 1; i < by_position.size(); ++i) {
    const ChainBlock& before = by_position[i - 1];
    if (by_position[i].position - before.position < header_size + before.payload_length) {
      return catalog_fail(kInvalidPageText);
    }
  }

  std::vector<std::uint8_t> payload(static_cast<std::size_t>(joined_size));
  std::size_t filled = 0;
  for (const ChainBlock& block : used) {
    QUARRY_TRY(
        read_exact(input, block.position + header_size, std::span(payload).subspan(filled, block.payload_length)));
    filled += block.payload_length;
  }
  if (payload.size() < kMinimumPayloadSize) return std::vector<std::uint8_t>{};
  return payload;
}

CatalogResult<std::optional<ValueLabelSet>> parse_value_block(std::span<const std::uint8_t> payload,
                                                              const CatalogHeader& header) {
  if (payload.size() < kMinimumPayloadSize) return std::nullopt;
  const bool big = header.swap;
  const std::uint16_t flags = load_u16(payload, 2, big);
  // Flag 8 moves the counts 4 bytes and the entry area 20 bytes further on.
  const std::size_t shift = (flags & 8) != 0 ? 4 : 0;
  const std::size_t extra = (flags & 8) != 0 ? 20 : 0;
  const bool has_long_name = (flags & (header.is_64bit ? 32 : 128)) != 0;
  const std::size_t base = header.is_64bit ? 138 : 106;
  const std::size_t count_width = header.is_64bit ? 8 : 4;
  const std::uint64_t value_count = load_uint(payload, (header.is_64bit ? 42 : 38) + shift, count_width, big);
  const std::uint64_t label_count = load_uint(payload, (header.is_64bit ? 50 : 42) + shift, count_width, big);

  ValueLabelSet set;
  set.name = decode_catalog_text(payload.subspan(8, 8), header.encoding);
  set.value_type = payload[8] == '$' ? ValueLabelType::String : ValueLabelType::Numeric;
  if (has_long_name) {
    if (base + extra + 32 > payload.size()) return catalog_fail("catalog long-name block truncated");
    set.name = decode_catalog_text(payload.subspan(base + extra, 32), header.encoding);
  }
  if (label_count == 0) return std::nullopt;

  const std::size_t area_start = base + extra + (has_long_name ? 32 : 0);
  if (area_start > payload.size()) return catalog_fail("catalog value block missing payload");
  const std::span<const std::uint8_t> area = payload.subspan(area_start);
  const std::size_t area_size = area.size();
  trim_trailing_white_space(set.name);

  // The value entry of each label index. The stored label count is not bounded by the
  // payload, but a block with more labels than the area can hold fails before reaching
  // them, so slots past that limit are never consulted and are not kept.
  const std::size_t slots =
      static_cast<std::size_t>(std::min<std::uint64_t>(label_count, readable_label_limit(area_size) + 1));
  std::vector<std::size_t> entry_offsets(slots, 0);
  const std::size_t label_index_at = 10 + std::size_t{header.padding};

  std::size_t offset = 0;
  for (std::uint64_t done = 0; done < value_count; ++done) {
    const std::size_t left = area_size - offset;
    if (left < 6) return catalog_fail("catalog value entry truncated");
    const std::size_t entry_size = std::size_t{load_u16(area, offset + 2, big)} + 6;
    if (entry_size > left) return catalog_fail("catalog value entry exceeds block");
    if (done < label_count) {
      if (left < label_index_at + 4) return catalog_fail("catalog value entry missing label index");
      const std::uint32_t label_index = load_u32(area, offset + label_index_at, big);
      if (label_index >= label_count) return catalog_fail("catalog label index out of range");
      if (label_index < slots) entry_offsets[label_index] = offset;
    }
    offset += entry_size;
    if (offset == area_size) break;
  }

  // The label entries follow the value entries that the first pass went through.
  std::size_t label_offset = offset;
  set.labels.reserve(slots);
  for (std::size_t index = 0; index < label_count; ++index) {
    if (index >= slots) return catalog_fail("catalog label entry truncated");  // see `slots`
    const std::size_t entry = entry_offsets[index];
    if (entry > area_size || area_size - entry < 6) return catalog_fail("catalog value entry offset invalid");
    const std::size_t stored = load_u16(area, entry + 2, big);
    if (stored + 6 > area_size - entry) return catalog_fail("catalog value entry truncated");

    ValueLabelKey key;
    if (set.value_type == ValueLabelType::String) {
      if (stored < 10) return catalog_fail("catalog string value entry too short");
      // The key text is the last 16 bytes of the entry.
      key.value =
          ValueLabelKey::String{decode_catalog_text(area.subspan(entry + stored + 6 - 16, 16), header.encoding)};
    } else {
      if (stored < 24) return catalog_fail("catalog numeric value entry too short");
      key = decode_numeric_key(area.subspan(entry + 22).first<8>());
    }

    if (area_size - label_offset < 10) return catalog_fail("catalog label entry truncated");
    const std::size_t text_length =
        std::min<std::size_t>(load_u16(area, label_offset + 8, big), area_size - label_offset - 10);
    std::string text = decode_catalog_text(area.subspan(label_offset + 10, text_length), header.encoding);
    label_offset = std::min(label_offset + 11 + text_length, area_size);
    set.labels.push_back(ValueLabel{std::move(key), std::move(text)});
  }
  return set;
}

std::string decode_catalog_text(std::span<const std::uint8_t> field, TextEncoding encoding) {
  std::size_t end = field.size();
  while (end > 0 && (field[end - 1] == 0x00 || field[end - 1] == 0x20)) --end;
  const std::span<const std::uint8_t> bytes = field.first(end);
  if (bytes.empty()) return {};
  if (is_valid_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
  std::string scratch;
  DecodeOutcome outcome = encoding.decode_lossy(bytes, scratch, BomHandling::Sniff);
  if (outcome.had_errors) outcome = decode_utf8_lossy(bytes, scratch);
  return std::string(outcome.text);
}

ValueLabelKey decode_numeric_key(std::span<const std::uint8_t, 8> bytes) noexcept {
  // Special missing values are stored as 00 00 t FF FF FF FF FF. SAS counts the letters from
  // 2; some writers store the letter's own code instead.
  if (bytes[0] == 0 && bytes[1] == 0 &&
      std::all_of(bytes.begin() + 3, bytes.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    const std::uint8_t t = bytes[2];
    char tag = '.';
    if (t == 0) tag = '_';
    if (t >= 2 && t <= 27) tag = static_cast<char>(t + 63);  // 'A' .. 'Z'
    if (t >= 'A' && t <= 'Z') tag = static_cast<char>(t);
    return ValueLabelKey{ValueLabelKey::Tagged{tag}};
  }
  const std::uint64_t stored = load_uint(bytes, 0, 8, true);
  // The sortable form: positive values carry the sign bit, negative values are complemented.
  const double as_stored = std::bit_cast<double>(stored);
  const std::uint64_t bits = as_stored > 0 ? ~stored : stored ^ (std::uint64_t{1} << 63);
  const double value = std::bit_cast<double>(bits);
  if (std::isfinite(value) && std::trunc(value) == value && value >= -2147483648.0 && value <= 2147483647.0) {
    return ValueLabelKey{ValueLabelKey::Integer{static_cast<std::int32_t>(value)}};
  }
  return ValueLabelKey{ValueLabelKey::Numeric{value}};
}

CatalogResult<ValueLabelCatalog> read_value_label_catalog(const CatalogInput& input) {
  QUARRY_ASSIGN_OR_RETURN(const CatalogHeader header, read_catalog_header(input));
  QUARRY_ASSIGN_OR_RETURN(const std::vector<CatalogBlockRef> refs, collect_block_refs(input, header));
  ValueLabelCatalog catalog;
  // In reference order, so that of two sets whose names normalise alike the one at the
  // higher (page, offset) wins.
  for (const CatalogBlockRef ref : refs) {
    QUARRY_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> payload, read_block_chain(input, header, ref));
    if (payload.empty()) continue;
    QUARRY_ASSIGN_OR_RETURN(std::optional<ValueLabelSet> set, parse_value_block(payload, header));
    if (set) catalog.insert(std::move(*set));
  }
  return catalog;
}

CatalogResult<ValueLabelCatalog> read_value_label_catalog(std::span<const std::uint8_t> bytes) {
  const CatalogBytes input(bytes);
  return read_value_label_catalog(input);
}

}  // namespace quarry::tools
