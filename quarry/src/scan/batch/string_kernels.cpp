#include "scan/batch/string_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scan/row_decode/row_decode.h"
#include "scan/string/text_cell.h"

namespace quarry::batch {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Cells up to this long are read as whole 16-byte blocks, one mask bit per byte in up to four
// words; longer ones by the fused loop.
constexpr std::size_t kMaxShortCell = 256;
// Room a whole-cell copy may need beyond the bytes it keeps: a cell's width rounded up to blocks.
inline std::size_t copy_room(std::size_t width) noexcept { return (width + 15) / 16 * 16; }

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// High bit of each byte of `w` that is neither 0x00 nor 0x20: clearing bit 5 makes both
// blanks zero, and the carry trick sets the high bit of every byte that is then not zero.
inline std::uint64_t non_blank_bytes(std::uint64_t w) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t t = w & ~0x2020202020202020ULL;
  return (((t & kLow7) + kLow7) | t) & ~kLow7;
}

// The length of the cell without its trailing blanks.
std::size_t kept_length(const std::uint8_t* p, std::size_t end) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i zero = _mm_setzero_si128();
  while (end >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 16));
    const auto blank =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, zero))));
    // Bit j stands for byte end - 16 + j; the highest byte that is not blank ends the text.
    if (blank != 0xFFFFU) return end - static_cast<std::size_t>(__builtin_clz(~blank & 0xFFFFU) - 16);
    end -= 16;
  }
#endif
  while (end >= 8) {
    // Little-endian: the last byte of the cell is the word's most significant.
    const std::uint64_t mask = non_blank_bytes(load_word(p + end - 8));
    if (mask != 0) return end - static_cast<std::size_t>(__builtin_clzll(mask)) / 8;
    end -= 8;
  }
  while (end > 0 && (p[end - 1] & 0xDFU) == 0) --end;
  return end;
}

bool all_ascii(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  std::uint64_t high = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  high = static_cast<std::uint64_t>(_mm_movemask_epi8(acc));
#endif
  for (; i + 8 <= n; i += 8) high |= load_word(p + i) & kHighBits;
  for (; i < n; ++i) high |= p[i] & 0x80U;
  return high == 0;
}

inline std::uint64_t low_bits(int n) noexcept {
  return n >= 64 ? ~std::uint64_t{0} : n <= 0 ? 0 : (std::uint64_t{1} << n) - 1;
}

// Bits lo .. hi - 1 of a word (each clamped to 0 .. 64).
inline std::uint64_t bit_range(int lo, int hi) noexcept { return low_bits(hi) & ~low_bits(lo); }

// The cell preparations, each a callable from a row's start to the prepared cell.

// Trim modes other than 1, long cells, and targets without SSE2.
struct GeneralCells {
  CellShape shape;
  /// Copies the whole cell; the kept bytes are its prefix under trim mode 1.
  void copy_to(std::uint8_t* out, const std::uint8_t* row) const noexcept {
    if (shape.width != 0) std::memcpy(out, row + shape.offset, shape.width);
  }
  text::PreparedCell operator()(const std::uint8_t* row) const noexcept {
    const std::span<const std::uint8_t> cell(row + shape.offset, shape.width);
    if (shape.trim_mode == 1) return prepare_trailing_trimmed(cell);
    return text::trim_text_cell(cell, shape.trim_mode);
  }
};

#if defined(__SSE2__)
// Short cells under trim mode 1, read as `Blocks` whole 16-byte blocks that stay inside the
// row: one mask bit per byte for "blank" and for "high bit set", in as many words as the blocks
// need, the cell's own bits fixed per column. No branch depends on the text, so cells of
// random lengths cost no mispredictions, and the block count is known to the compiler, so
// the masks stay in registers.
template <unsigned Blocks>
struct BlockCells {
  static constexpr unsigned kWords = (Blocks + 3) / 4;

  CellShape shape;
  std::uint64_t inside[kWords];  // the cell's own bits

  explicit BlockCells(const CellShape& s) noexcept : shape(s) {
    const int first = static_cast<int>(s.skip);
    const int last = first + static_cast<int>(s.width);
    for (unsigned k = 0; k < kWords; ++k) inside[k] = bit_range(first - 64 * static_cast<int>(k), last - 64 * static_cast<int>(k));
  }

  text::PreparedCell operator()(const std::uint8_t* row) const noexcept {
    const std::uint8_t* cell = row + shape.offset;
    const std::uint8_t* base = cell - shape.skip;
    // A byte is blank when setting its bit 5 leaves 0x20 (it was 0x00 or 0x20).
    const __m128i space = _mm_set1_epi8(0x20);
    std::uint64_t text[kWords] = {};
    __m128i any_high = _mm_setzero_si128();
#pragma GCC unroll 16
    for (unsigned b = 0; b < Blocks; ++b) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 16 * b));
      const auto blank = _mm_cmpeq_epi8(_mm_or_si128(v, space), space);
      const auto not_blank = static_cast<std::uint64_t>(~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFU);
      text[b / 4] |= not_blank << (16 * (b % 4));
      any_high = _mm_or_si128(any_high, v);
    }
    // The end of the text: past the highest byte inside the cell that is not blank. Words
    // after it keep no bits, the word holding it the bits below it, the words before all.
    int end_bit = static_cast<int>(shape.skip);
    std::uint64_t below[kWords];
#pragma GCC unroll 4
    for (unsigned k = 0; k < kWords; ++k) {
      text[k] &= inside[k];
      const int lead = __builtin_clzll(text[k] | 1);
      end_bit = text[k] != 0 ? 64 * static_cast<int>(k) + 64 - lead : end_bit;
      below[k] = ~std::uint64_t{0} >> lead;  // with no text: bit 0 at most, which is blank
    }
    const text::PreparedCell prepared{{cell, static_cast<std::size_t>(end_bit) - shape.skip}, true};
    // Mostly no byte of the blocks has its high bit set, and the text is ASCII whatever its
    // end; otherwise only the high bytes inside the text count.
    if (_mm_movemask_epi8(any_high) == 0) [[likely]] return prepared;
    return {prepared.bytes, high_bits_kept(base, end_bit, below) == 0};
  }

  /// Copies the cell's kept prefix to `out`, which has copy_room(width) bytes of room: whole
  /// blocks (they may run past the text, into room that later cells overwrite); for a cell
  /// read from before its start, the last block is the one ending at the cell's end.
  void copy_to(std::uint8_t* out, const std::uint8_t* row) const noexcept {
    const std::uint8_t* cell = row + shape.offset;
    if (shape.skip == 0) {
#pragma GCC unroll 16
      for (unsigned b = 0; b < Blocks; ++b) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(cell + 16 * b)));
      }
    } else if (shape.width >= 16) {
#pragma GCC unroll 16
      for (unsigned b = 0; b + 1 < Blocks; ++b) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(cell + 16 * b)));
      }
      const std::size_t last = shape.width - 16;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + last),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(cell + last)));
    } else {
      std::memcpy(out, cell, shape.width);
    }
  }

 private:
  // The high-bit bytes of the blocks inside the cell and before `end_bit`.
  std::uint64_t high_bits_kept(const std::uint8_t* base, int end_bit, const std::uint64_t* below) const noexcept {
    std::uint64_t high[kWords] = {};
    for (unsigned b = 0; b < Blocks; ++b) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 16 * b));
      high[b / 4] |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * (b % 4));
    }
    std::uint64_t kept = 0;
    const int end_word = (end_bit - 1) / 64;
    for (unsigned k = 0; k < kWords; ++k) {
      const int word = static_cast<int>(k);
      const std::uint64_t keep = word < end_word ? ~std::uint64_t{0} : word == end_word ? below[k] : 0;
      kept |= high[k] & inside[k] & keep;
    }
    return kept;
  }
};

template <unsigned Blocks, class Body>
auto with_block_cells(const CellShape& shape, Body& body) {
  if constexpr (Blocks < kMaxShortCell / 16) {
    if (shape.blocks != Blocks) return with_block_cells<Blocks + 1>(shape, body);
  }
  return body(BlockCells<Blocks>(shape));
}
#endif

// Calls `body` with the cell preparation that fits the column's shape.
template <class Body>
auto with_cells(const CellShape& shape, Body&& body) {
#if defined(__SSE2__)
  if (shape.blocks != 0) return with_block_cells<1>(shape, body);
#endif
  return body(GeneralCells{shape});
}

inline bool append_text(BytesBuilder& builder, std::string_view text) noexcept {
  if (!builder.data.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return false;
  builder.offsets.push_reserved(static_cast<std::int64_t>(builder.data.size()));
  return true;
}

// Room for `rows` more offsets and codes and `bytes` more data bytes.
bool reserve_run(Utf8Builder& builder, std::size_t rows, std::uint64_t bytes) noexcept {
  return builder.offsets.reserve_more(rows) && builder.data.reserve_more(static_cast<std::size_t>(bytes)) &&
         (!builder.has_codes || builder.codes.reserve_more(rows));
}

struct ColumnAccess {
  Utf8Builder* builder;
  std::uint64_t offset;
  std::size_t width;
};

// The checks every kernel makes before it touches a column.
std::optional<ColumnAccess> access(BatchDecoder& decoder, std::size_t position) noexcept {
  const PlanColumn& column = decoder.plan->columns[position];
  auto* builder = std::get_if<Utf8Builder>(&decoder.builders[position]);
  if (builder == nullptr || column.kernel != CellKernel::Utf8) return std::nullopt;
  return ColumnAccess{builder, column.offset, static_cast<std::size_t>(column.end - column.offset)};
}

// Decodes a cell that is neither empty nor copied as it stands, by the plan's owned decoder.
Result<text::CellText> decode_owned(const BatchPlan& plan, OwnedDecoder decoder, const text::PreparedCell& cell,
                                    std::string& scratch) {
  switch (decoder) {
    case OwnedDecoder::Utf8Lossy:
      return text::decode_string_cell_utf8(cell, scratch);
    case OwnedDecoder::EncodingStrict:
      return text::decode_string_cell_strict(plan.encoding, plan.repair_off, cell, scratch);
    case OwnedDecoder::EncodingLossy:
      break;
  }
  return text::decode_string_cell_lossy(plan.encoding, plan.repair_off, cell, scratch);
}

// The room of a run's fast path: every row a cell's copy room of data and one offset (and
// code). The loops copy it into plain locals and write it back once: the copies are byte
// stores, which may alias any object in memory, so pointers kept in memory would be
// reloaded after every cell.
struct RunRoom {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::int64_t* offsets = nullptr;
  std::uint32_t* codes = nullptr;
};

[[nodiscard]] bool open_room(Utf8Builder& builder, std::size_t rows, std::size_t room_per_row,
                             RunRoom& room) noexcept {
  if (!builder.data.reserve_more(rows * room_per_row) || !builder.offsets.reserve_more(rows) ||
      (builder.has_codes && !builder.codes.reserve_more(rows))) {
    return false;
  }
  room.data = builder.data.data();
  room.size = builder.data.size();
  room.offsets = builder.offsets.data() + builder.offsets.size();
  room.codes = builder.has_codes ? builder.codes.data() + builder.codes.size() : nullptr;
  return true;
}

/// Makes what was written part of the builder.
void commit_room(Utf8Builder& builder, const RunRoom& room) noexcept {
  builder.data.set_size(room.size);
  builder.offsets.set_size(static_cast<std::size_t>(room.offsets - builder.offsets.data()));
  if (room.codes != nullptr) builder.codes.set_size(static_cast<std::size_t>(room.codes - builder.codes.data()));
}

template <class Cells>
std::optional<RunFailure> borrowed_cells(const BatchPlan& plan, Utf8Builder& builder, const Cells cells,
                                         std::span<const std::uint8_t* const> rows) {
  const std::uint8_t trim_mode = plan.trim_mode;
  RunRoom room;
  if (!open_room(builder, rows.size(), copy_room(cells.shape.width), room)) {
    return RunFailure{0, out_of_memory_error()};
  }
  std::uint8_t* const data = room.data;
  std::size_t size = room.size;
  std::int64_t* offsets = room.offsets;
  std::optional<RunFailure> failure;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const text::PreparedCell cell = cells(rows[i]);
    std::span<const std::uint8_t> kept = cell.bytes;
    if (!cell.ascii && !is_valid_utf8(kept)) {
      failure = RunFailure{i, Error::decode(std::string(text::kStrictUtf8Error))};
      break;
    }
    if (trim_mode == 1) {
      // Kept bytes are a prefix of the cell.
      cells.copy_to(data + size, rows[i]);
    } else {
      // An untrimmed all-blank cell is the empty text, as the row decoder has it.
      if (trim_mode == 0 && text::all_spaces(kept)) kept = {};
      if (!kept.empty()) std::memcpy(data + size, kept.data(), kept.size());
    }
    size += kept.size();
    *offsets++ = static_cast<std::int64_t>(size);
  }
  // Dictionaries are only kept for owned columns; codes, if any, say nothing.
  if (room.codes != nullptr) room.codes = std::fill_n(room.codes, offsets - room.offsets, 0U);
  room.size = size;
  room.offsets = offsets;
  commit_room(builder, room);
  return failure;
}

struct OwnedColumn {
  const BatchPlan& plan;
  OwnedDecoder decoder;
  Utf8Builder& builder;
  StringDictionary* dictionary;
  std::string& scratch;
};

// A cell that is not the text as it stands: decoded, through the column's dictionary if any.
std::optional<Error> owned_decoded_cell(OwnedColumn& column, const text::PreparedCell& cell) {
  const std::span<const std::uint8_t> kept = cell.bytes;
  StringDictionary* dictionary = column.dictionary;
  std::uint32_t code = kNoDictionaryCode;
  std::string_view text;
  if (dictionary != nullptr && !dictionary->gave_up()) dictionary->count_lookup();
  if (dictionary == nullptr || dictionary->gave_up()) {
    auto decoded = decode_owned(column.plan, column.decoder, cell, column.scratch);
    if (!decoded) return std::move(decoded).error();
    text = decoded->text;
  } else {
    const std::uint32_t hash = StringDictionary::hash(kept);
    const std::optional<DictFind> found = dictionary->lookup(kept, hash);
    if (found && found->decoded) {
      text = dictionary->entry_text(found->entry);
    } else {
      auto decoded = decode_owned(column.plan, column.decoder, cell, column.scratch);
      if (!decoded) return std::move(decoded).error();
      text = decoded->text;
      const bool stored = found ? dictionary->record_text(found->entry, text, text == as_text(kept))
                                : dictionary->try_intern(kept, hash);
      if (!stored) return out_of_memory_error();
    }
    if (found) code = std::uint32_t{found->entry} + 1;
  }
  if (!append_text(column.builder, text)) return out_of_memory_error();
  if (column.builder.has_codes) column.builder.codes.push_reserved(code);
  return std::nullopt;
}

// The usual cells of a run under trim mode 1, from row `i` on: empty or ASCII text, each a
// prefix of its cell, copied as it stands. Stops at the first other cell.
template <bool HasCodes, class Cells>
std::size_t copy_usual_cells(const Cells& cells, std::span<const std::uint8_t* const> rows, std::size_t i,
                             bool ascii_is_text, RunRoom& room) noexcept {
  std::uint8_t* const data = room.data;
  std::size_t size = room.size;
  std::int64_t* offsets = room.offsets;
  std::uint32_t* codes = room.codes;
  for (; i < rows.size(); ++i) {
    const text::PreparedCell cell = cells(rows[i]);
    const std::size_t kept = cell.bytes.size();
    if (kept != 0 && !(cell.ascii && ascii_is_text)) break;
    cells.copy_to(data + size, rows[i]);
    size += kept;
    *offsets++ = static_cast<std::int64_t>(size);
    if constexpr (HasCodes) *codes++ = kept == 0 ? kEmptyTextCode : kNoDictionaryCode;
  }
  room.size = size;
  room.offsets = offsets;
  room.codes = codes;
  return i;
}

template <class Cells>
std::optional<RunFailure> owned_cells(OwnedColumn& column, const Cells cells,
                                      std::span<const std::uint8_t* const> rows) {
  Utf8Builder& builder = column.builder;
  const std::uint8_t trim_mode = column.plan.trim_mode;
  const bool utf8 = column.decoder == OwnedDecoder::Utf8Lossy;
  // Stateful encodings give ASCII bytes a meaning of their own, so their ASCII cells decode.
  const bool ascii_is_text = utf8 || column.plan.encoding_is_ascii_transparent;
  const std::size_t room_per_row = copy_room(cells.shape.width);
  std::size_t i = 0;
  while (true) {
    RunRoom room;
    if (!open_room(builder, rows.size() - i, room_per_row, room)) return RunFailure{i, out_of_memory_error()};
    if (trim_mode == 1) {
      i = builder.has_codes ? copy_usual_cells<true>(cells, rows, i, ascii_is_text, room)
                            : copy_usual_cells<false>(cells, rows, i, ascii_is_text, room);
    }
    commit_room(builder, room);
    if (i == rows.size()) return std::nullopt;

    // Every other cell goes through the builder itself, then the fast path resumes.
    const text::PreparedCell cell = cells(rows[i]);
    const std::span<const std::uint8_t> kept = cell.bytes;
    if (kept.empty() || (trim_mode == 0 && text::all_spaces(kept))) {
      builder.offsets.push_reserved(static_cast<std::int64_t>(builder.data.size()));
      if (builder.has_codes) builder.codes.push_reserved(kEmptyTextCode);
    } else if ((cell.ascii && ascii_is_text) || (utf8 && !cell.ascii && is_valid_utf8(kept))) {
      if (!append_text(builder, as_text(kept))) return RunFailure{i, out_of_memory_error()};
      if (builder.has_codes) builder.codes.push_reserved(kNoDictionaryCode);
    } else if (auto failed = owned_decoded_cell(column, cell)) {
      return RunFailure{i, std::move(*failed)};
    }
    ++i;
  }
}

}  // namespace

text::PreparedCell prepare_trailing_trimmed(std::span<const std::uint8_t> cell) noexcept {
  if constexpr (std::endian::native != std::endian::little) return text::trim_text_cell(cell, 1);
  const std::size_t end = kept_length(cell.data(), cell.size());
  return text::PreparedCell{cell.first(end), all_ascii(cell.data(), end)};
}

CellShape cell_shape(std::uint64_t offset, std::size_t width, std::uint64_t min_row_length,
                     std::uint8_t trim_mode) noexcept {
  CellShape shape;
  shape.offset = offset;
  shape.width = width;
  shape.trim_mode = trim_mode;
#if defined(__SSE2__)
  if (trim_mode != 1 || width == 0 || width > kMaxShortCell || std::endian::native != std::endian::little) {
    return shape;
  }
  const std::size_t blocks = (width + 15) / 16;
  const std::uint64_t span = 16 * blocks;
  const std::uint64_t end = offset + width;
  if (offset + span <= min_row_length) {
    shape.blocks = static_cast<unsigned>(blocks);  // from the cell's start, past its end
  } else if (end >= span) {
    shape.blocks = static_cast<unsigned>(blocks);  // ending at the cell's end, from before it
    shape.skip = static_cast<unsigned>(span - width);
  }
#else
  (void)min_row_length;
#endif
  return shape;
}

std::unique_ptr<SingleByteTable> build_single_byte_table(const BatchPlan& plan) {
  auto table = std::make_unique<SingleByteTable>();
  rows::OwnedTexts owned;
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t cell[1] = {static_cast<std::uint8_t>(b)};
    owned.clear();
    Result<Value> value = rows::decode_text_cell(plan, cell, owned);
    SingleByteResult& result = table->results[b];
    if (!value) {
      result.error = table->errors.size();
      table->errors.push_back(std::move(value).error());
      continue;
    }
    if (const auto* view = std::get_if<std::string_view>(&value->value)) {
      result.text.assign(*view);
    } else if (const auto* index = std::get_if<Value::StrOwned>(&value->value)) {
      result.text.assign(owned[index->index]);
    }
  }
  return table;
}

std::optional<RunFailure> decode_single_byte_utf8_column(BatchDecoder& decoder, std::size_t position,
                                                         std::span<const std::uint8_t* const> rows) {
  const auto column = access(decoder, position);
  if (!column || column->width != 1 || !decoder.single_byte) {
    return RunFailure{0, plan_mismatch_error(KernelFamily::SingleByteUtf8)};
  }
  Utf8Builder& builder = *column->builder;
  if (!reserve_run(builder, rows.size(), 0)) return RunFailure{0, out_of_memory_error()};
  const SingleByteTable& table = *decoder.single_byte;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SingleByteResult& result = table.results[rows[i][column->offset]];
    if (result.error) return RunFailure{i, table.errors[*result.error]};
    if (!append_text(builder, result.text)) return RunFailure{i, out_of_memory_error()};
  }
  return std::nullopt;
}

std::optional<RunFailure> decode_borrowed_utf8_column(BatchDecoder& decoder, std::size_t position,
                                                      std::span<const std::uint8_t* const> rows) {
  const auto column = access(decoder, position);
  if (!column) return RunFailure{0, plan_mismatch_error(KernelFamily::BorrowedUtf8)};
  const BatchPlan& plan = *decoder.plan;
  const CellShape shape = cell_shape(column->offset, column->width, plan.min_row_length, plan.trim_mode);
  return with_cells(shape, [&](const auto& cells) { return borrowed_cells(plan, *column->builder, cells, rows); });
}

std::optional<RunFailure> decode_owned_utf8_column(BatchDecoder& decoder, std::size_t position,
                                                   std::span<const std::uint8_t* const> rows) {
  const auto column = access(decoder, position);
  if (!column) return RunFailure{0, plan_mismatch_error(KernelFamily::OwnedUtf8)};
  const BatchPlan& plan = *decoder.plan;
  if (!plan.owned_decoder) return std::nullopt;
  OwnedColumn owned{plan, *plan.owned_decoder, *column->builder, decoder.dictionaries[position].get(),
                    decoder.scratch};
  const CellShape shape = cell_shape(column->offset, column->width, plan.min_row_length, plan.trim_mode);
  return with_cells(shape, [&](const auto& cells) { return owned_cells(owned, cells, rows); });
}

}  // namespace quarry::batch
