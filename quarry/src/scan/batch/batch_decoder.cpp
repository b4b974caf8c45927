/*
 * Decodes runs of fixed-layout rows into per-column builders and hands each finished batch to a
 * visitor. build_decoder, reached through new_column_builders, which turns bad_alloc into an
 * out-of-memory error, creates one builder per plan column. Staged numeric cells go into double
 * words plus null bitmaps, text into offsets and data with dictionary codes where the plan lists
 * the column, and other bytes into offsets and data. decode_batch_run fills these by kernel
 * family, and finish_batch_columns narrows the staged words, builds views into the builders, calls
 * the visitor and then resets the builders, so the views last only for that visit.
 */
#include "scan/batch/batch_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scan/batch/string_kernels.h"
#include "scan/numeric/numeric_cell.h"
#include "quarry/saturating.h"

namespace quarry::batch {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// No single buffer reserves more than this up front, whatever the batch size and the column
// width claim; a batch whose cells really are larger grows its buffers as the cells arrive.
constexpr std::uint64_t kMaxReservedBytes = std::uint64_t{64} << 20;

constexpr std::string_view kSliceError = "column slice exceeds row bounds";

std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) noexcept { return saturating_mul(a, b); }

// The skew of column i's buffers: a different cache line within a page for each of 64
// neighbouring columns (7 is odd, so i x 7 runs through all 64 lines).
std::size_t skew_for(std::size_t i) noexcept { return (i * 7 % 64) * 64; }

// Makes `bits` at least `words` long, the new words zero.
bool grow_zeroed(columnar::PodBuffer<std::uint64_t>& bits, std::size_t words) noexcept {
  if (bits.size() >= words) return true;
  const std::size_t more = words - bits.size();
  std::uint64_t* at = bits.extend(more);
  if (at == nullptr) return false;
  std::memset(at, 0, more * sizeof(std::uint64_t));
  return true;
}

// Elements of `size` bytes to reserve for `wanted` of them.
std::size_t reservation(std::uint64_t wanted, std::uint64_t size) noexcept {
  // For 10 million 8-byte words, 64 MiB / 8 caps the reservation at 8388608 elements; `size` must
  // be nonzero.
  return static_cast<std::size_t>(std::min(wanted, kMaxReservedBytes / size));
}

// The leading 0 means offsets i and i+1 bound row i's bytes; the && chain stops at the first
// failed reservation and returns false.
bool start_offsets(BytesBuilder& builder, std::uint64_t rows, std::uint64_t data_bytes) noexcept {
  return builder.offsets.reserve(reservation(rows + 1, sizeof(std::int64_t))) && builder.offsets.push_back(0) &&
         builder.data.reserve(reservation(data_bytes, 1));
}

void rewind(BytesBuilder& builder) noexcept {
  builder.offsets.clear();
  // Rewinding restores the state start_offsets left: one leading zero offset and no data.
  builder.offsets.push_reserved(0);  // the room for it was kept
  builder.data.clear();
}

#if defined(__SSE2__)
constexpr bool kBlockCopies = true;
// Unaligned 16-byte load and store, so neither pointer needs any alignment.
inline void copy_block(std::uint8_t* to, const std::uint8_t* from) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}

// Copies each row's cell as `Blocks` whole 16-byte blocks; the bytes past the cell land in room
// that the next cell overwrites.
template <unsigned Blocks>
void copy_cells(std::span<const std::uint8_t* const> rows, std::uint64_t offset, std::size_t width,
                std::uint8_t* out) noexcept {
  // Each cell is read as whole blocks, so offset plus 16 x Blocks must lie inside every row. With
  // width 5 and one block, each row writes 16 bytes but out advances by 5; the next cell
  // overwrites the 11 extra bytes, and the last cell's spill lands in the slack block
  // append_raw_bytes reserves.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint8_t* cell = rows[i] + offset;
    for (unsigned b = 0; b < Blocks; ++b) copy_block(out + 16 * b, cell + 16 * b);
    out += width;
  }
}

// Copies each row's cell of `width` >= 16 bytes exactly: whole 16-byte blocks from its start,
// the last one ending at its end (overlapping the one before), so nothing outside the cell is
// read or written.
void copy_wide_cells(std::span<const std::uint8_t* const> rows, std::uint64_t offset, std::size_t width,
                     std::uint8_t* out) noexcept {
  // For width 40, last is 24: the loop copies the blocks at 0 and 16, then the block at 24 covers
  // bytes 24 to 39, rewriting 24 to 31 with the same bytes.
  const std::size_t last = width - 16;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint8_t* cell = rows[i] + offset;
    for (std::size_t b = 0; b < last; b += 16) copy_block(out + b, cell + b);
    copy_block(out + last, cell + last);
    out += width;
  }
}
#else
// kBlockCopies is false here, so append_raw_bytes never reaches these empty stubs.
constexpr bool kBlockCopies = false;
template <unsigned Blocks>
void copy_cells(std::span<const std::uint8_t* const>, std::uint64_t, std::size_t, std::uint8_t*) noexcept {}
void copy_wide_cells(std::span<const std::uint8_t* const>, std::uint64_t, std::size_t, std::uint8_t*) noexcept {}
#endif

template <class Column, class T>
Column primitive_view(std::span<const T> values, const numeric::NarrowedColumn& narrowed) noexcept {
  Column column;
  column.values = values;
  column.validity = Validity{narrowed.validity.view(), narrowed.has_validity};
  return column;
}

// Int64 and DateTime share the int64 storage, Date and Time the int32 storage, and every other
// kind is read as float64.
DecodedColumn narrowed_view(const numeric::NarrowedColumn& n) noexcept {
  switch (n.kind) {
    case OutputKind::Int64: return primitive_view<Int64Column>(n.int64_values.view(), n);
    case OutputKind::DateTime: return primitive_view<DateTimeColumn>(n.int64_values.view(), n);
    case OutputKind::Date: return primitive_view<DateColumn>(n.int32_values.view(), n);
    case OutputKind::Time: return primitive_view<TimeColumn>(n.int32_values.view(), n);
    default: break;
  }
  return primitive_view<Float64Column>(n.float64_values, n);
}

Result<BatchDecoder> build_decoder(const BatchPlan& plan) {
  BatchDecoder decoder;
  decoder.plan = &plan;
  // A zero batch size or capacity counts as 1, so no builder is sized for zero rows.
  decoder.batch_rows = std::max<std::uint64_t>(plan.batch_rows, 1);
  decoder.builder_rows = std::max<std::uint64_t>(plan.batch_capacity, 1);
  const std::uint64_t rows = decoder.builder_rows;

  decoder.dictionaries.resize(plan.columns.size());
  // Only the plan's dictionary columns get a dictionary; the null entries of all others decide
  // below that their text builders carry no codes.
  for (std::size_t position : plan.dictionary_columns) decoder.dictionaries[position] = std::make_unique<StringDictionary>();

  const bool encoded = plan.text_class == TextClass::StrictEncoded || plan.text_class == TextClass::LossyEncoded;
  decoder.builders.reserve(plan.columns.size());
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const PlanColumn& column = plan.columns[i];
    // With encoded text, a UTF-8 column's data estimate doubles: 1000 rows of width 10 reserve
    // 20000 bytes instead of 10000.
    const std::uint64_t factor = column.kernel == CellKernel::Utf8 && encoded ? 2 : 1;
    bool ok = true;
    decoder.builders.push_back(
        new_column_builder(plan.output_kinds[i], rows, column.width, column.staged, factor, ok, skew_for(i)));
    // new_column_builder reports a failed reservation through `ok` rather than an error.
    if (!ok) return fail(out_of_memory_error());
    if (auto* text = std::get_if<Utf8Builder>(&decoder.builders.back()); text && decoder.dictionaries[i]) {
      text->has_codes = true;
      if (!text->codes.reserve(reservation(rows, sizeof(std::uint32_t)))) return fail(out_of_memory_error());
    }
  }

  decoder.stage_groups = stage_groups(plan);
  for (const StageGroup& group : decoder.stage_groups) {
    // append_staged_numeric calls `single` for every one-cell group, so a group without it is
    // rejected here.
    if (group.single == nullptr) return fail(plan_mismatch_error(KernelFamily::StagedNumeric));
  }
  // One narrowed column per staged cell, indexed like plan.staged_cells; finish_batch_columns
  // writes and reads them by that index.
  decoder.narrowed.resize(plan.staged_cells.size());
  decoder.views.reserve(plan.columns.size());
  if (plan.family_count(KernelFamily::SingleByteUtf8) != 0) decoder.single_byte = build_single_byte_table(plan);
  return decoder;
}

}  // namespace

ColumnBuilder new_column_builder(OutputKind kind, std::uint64_t rows, std::uint32_t width,
                                 std::optional<StagedTarget> staged, std::uint64_t text_factor, bool& ok,
                                 std::size_t skew) {
  // One double per row, and the null bitmap's words at one bit per row, with two words spare.
  if (staged) {
    StagedBuilder builder;
    builder.target = *staged;
    builder.words.set_skew(skew);
    ok = builder.words.reserve(reservation(rows, sizeof(double))) &&
         builder.nulls.reserve(reservation(rows / 64 + 2, sizeof(std::uint64_t)));
    return builder;
  }
  // Saturating, so a huge rows x width clamps to the maximum and reservation then caps it at 64
  // MiB.
  const std::uint64_t data_bytes = mul_saturating(mul_saturating(rows, width), text_factor);
  if (kind == OutputKind::Utf8) {
    Utf8Builder builder;
    builder.offsets.set_skew(skew);
    builder.data.set_skew(skew);
    ok = start_offsets(builder, rows, data_bytes);
    return builder;
  }
  BinaryBuilder builder;
  builder.offsets.set_skew(skew);
  builder.data.set_skew(skew);
  ok = start_offsets(builder, rows, data_bytes);
  return builder;
}

Result<BatchDecoder> new_column_builders(const BatchPlan& plan) {
  try {
    return build_decoder(plan);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_error());
  }
}

Status append_staged_numeric(BatchDecoder& decoder, std::span<const std::uint8_t* const> rows) {
  const BatchPlan& plan = *decoder.plan;
  std::array<StageOut, kMaxStageGroup> outs{};
  std::array<bool, kMaxStageGroup> nans{};
  for (const StageGroup& group : decoder.stage_groups) {
    for (std::size_t j = 0; j < group.count; ++j) {
      const StagedCell& cell = plan.staged_cells[group.first + j];
      auto* builder = std::get_if<StagedBuilder>(&decoder.builders[cell.position]);
      if (builder == nullptr) return fail(plan_mismatch_error(KernelFamily::StagedNumeric));
      // The rows already staged in this batch; this run's words and null bits follow them.
      const std::size_t base = builder->words.size();
      double* words = builder->words.extend(rows.size());
      // The null words of the rows so far and of this run, and one more, all zero past the
      // rows already staged.
      const std::size_t null_words = (base + rows.size() + 63) / 64 + 1;
      // grow_zeroed only zeroes new words, so null bits set for earlier rows survive. With 100
      // rows staged and a run of 30, (130 + 63) / 64 + 1 gives 4 words.
      if (words == nullptr || !grow_zeroed(builder->nulls, null_words)) return fail(out_of_memory_error());
      outs[j] = StageOut{words, builder->nulls.data(), base};
    }
    // Every kernel of the group gets the offset of the group's first cell.
    const std::uint64_t offset = plan.staged_cells[group.first].offset;
    if (group.count == 1) {
      nans[0] = group.single(rows, offset, outs[0]);
    } else {
      stage_side_by_side(rows, offset, std::span(outs.data(), group.count), std::span(nans.data(), group.count));
    }
    for (std::size_t j = 0; j < group.count; ++j) {
      // has_nan only ever turns on here; it is cleared only when the builders reset.
      if (nans[j]) std::get<StagedBuilder>(decoder.builders[plan.staged_cells[group.first + j].position]).has_nan = true;
    }
  }
  return {};
}

Status append_raw_bytes(BatchDecoder& decoder, std::span<const std::uint8_t* const> rows) {
  const BatchPlan& plan = *decoder.plan;
  for (std::size_t position : plan.columns_of(KernelFamily::RawBytes)) {
    const PlanColumn& column = plan.columns[position];
    auto* builder = std::get_if<BinaryBuilder>(&decoder.builders[position]);
    if (builder == nullptr || column.kernel != CellKernel::RawBytes) {
      return fail(plan_mismatch_error(KernelFamily::RawBytes));
    }
    const auto width = static_cast<std::size_t>(column.end - column.offset);
    // Reserving for the whole run up front lets extend_reserved and push_reserved below run
    // without further checks.
    if (!builder->offsets.reserve_more(rows.size()) || !builder->data.reserve_more(rows.size() * width)) {
      return fail(out_of_memory_error());
    }
    // A zero-width cell gives each row an empty value: the current end offset repeated.
    if (width == 0) {
      const auto end = static_cast<std::int64_t>(builder->data.size());
      for (std::size_t i = 0; i < rows.size(); ++i) builder->offsets.push_reserved(end);
      continue;
    }
    // For example, width 20 needs 2 blocks.
    const std::size_t blocks = (width + 15) / 16;
    // Short cells whose whole blocks stay inside the plan's rows move as blocks, into room
    // that reaches one block past the run's last cell.
    const bool by_blocks = kBlockCopies && blocks <= 4 && column.offset + 16 * blocks <= plan.min_row_length &&
                           builder->data.reserve_more(rows.size() * width + 16 * blocks);
    std::uint8_t* out = builder->data.extend_reserved(rows.size() * width);
    // The data size before this run's cells, which is the builder's last offset so far.
    auto end = static_cast<std::int64_t>(builder->data.size() - rows.size() * width);
    switch (by_blocks ? blocks : 0) {
      case 1: copy_cells<1>(rows, column.offset, width, out); break;
      case 2: copy_cells<2>(rows, column.offset, width, out); break;
      case 3: copy_cells<3>(rows, column.offset, width, out); break;
      case 4: copy_cells<4>(rows, column.offset, width, out); break;
      default:
        // Wide cells are copied exactly and need no slack; anything else is copied row by row with
        // memcpy.
        if (kBlockCopies && width >= 16) {
          copy_wide_cells(rows, column.offset, width, out);
        } else {
          for (std::size_t i = 0; i < rows.size(); ++i) std::memcpy(out + i * width, rows[i] + column.offset, width);
        }
        break;
    }
    // With width 6 and a previous end of 12, the rows get offsets 18, 24, 30 and so on.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      end += static_cast<std::int64_t>(width);
      builder->offsets.push_reserved(end);
    }
  }
  return {};
}

Status decode_batch_run(BatchDecoder& decoder, std::span<const std::uint8_t* const> rows) {
  // An empty run leaves batch_len and every builder unchanged.
  if (rows.empty()) return {};
  QUARRY_TRY(append_staged_numeric(decoder, rows));
  QUARRY_TRY(append_raw_bytes(decoder, rows));

  // The text kernels can fail on a row. Row by row, the first failing row ends the scan with
  // the error of its first failing column; column by column, a later column only needs the
  // rows before the earliest failure found so far, since a failure at the same row belongs
  // to an earlier column.
  const BatchPlan& plan = *decoder.plan;
  std::optional<RunFailure> failure;
  std::size_t limit = rows.size();
  using Kernel = std::optional<RunFailure> (*)(BatchDecoder&, std::size_t, std::span<const std::uint8_t* const>);
  const std::pair<KernelFamily, Kernel> kernels[] = {
      {KernelFamily::SingleByteUtf8, &decode_single_byte_utf8_column},
      {KernelFamily::BorrowedUtf8, &decode_borrowed_utf8_column},
      {KernelFamily::OwnedUtf8, &decode_owned_utf8_column},
  };
  for (const auto& [family, kernel] : kernels) {
    for (std::size_t position : plan.columns_of(family)) {
      // A failure at row 0 leaves nothing earlier for any later column to find.
      if (limit == 0) break;
      // If column A fails at row 7, later columns see only rows 0 to 6; a failure there at row 3
      // replaces A's. A later column's failure at row 7 is never seen, so an earlier column wins a
      // tie.
      if (auto failed = kernel(decoder, position, rows.first(limit))) {
        limit = failed->row;
        failure = std::move(failed);
      }
    }
  }
  if (failure) return fail(std::move(failure->error));
  // batch_len advances only when every kernel accepted every row of the run.
  decoder.batch_len += rows.size();
  return {};
}

Status decode_batch_rows(BatchDecoder& decoder, std::uint64_t row, std::span<const std::uint8_t> bytes) {
  // Only the first call of a batch sets first_row; reset_batch_builders clears it.
  if (!decoder.first_row) decoder.first_row = row;
  // The raw-byte block copies choose their path by min_row_length, so a shorter row is rejected
  // before any builder is touched.
  if (bytes.size() < decoder.plan->min_row_length) return fail(Error::unsupported(std::string(kSliceError)));
  const std::uint8_t* start = bytes.data();
  return decode_batch_run(decoder, std::span(&start, 1));
}

// Dictionaries are left alone, so their entries carry over from batch to batch.
void reset_batch_builders(BatchDecoder& decoder) noexcept {
  for (ColumnBuilder& builder : decoder.builders) {
    if (auto* staged = std::get_if<StagedBuilder>(&builder)) {
      staged->words.clear();
      staged->nulls.clear();
      staged->has_nan = false;
    } else if (auto* text = std::get_if<Utf8Builder>(&builder)) {
      rewind(*text);
      text->codes.clear();
    } else if (auto* bytes = std::get_if<BinaryBuilder>(&builder)) {
      rewind(*bytes);
    }
  }
  decoder.first_row.reset();
  decoder.batch_len = 0;
}

VisitResult finish_batch_columns(BatchDecoder& decoder, const BatchVisitor& visitor) {
  const BatchPlan& plan = *decoder.plan;
  for (std::size_t k = 0; k < plan.staged_cells.size(); ++k) {
    auto* builder = std::get_if<StagedBuilder>(&decoder.builders[plan.staged_cells[k].position]);
    if (builder == nullptr) return fail(plan_mismatch_error(KernelFamily::StagedNumeric));
    std::span<double> words(builder->words.data(), builder->words.size());
    if (!numeric::narrow_staged_nulls(words, builder->target, builder->has_nan, builder->nulls.view(),
                                      decoder.narrowed[k])) {
      return fail(out_of_memory_error());
    }
  }

  decoder.views.clear();
  std::size_t next_staged = 0;
  // Staged builders take narrowed columns in turn, so this pairing needs staged_cells to be in the
  // same order as the staged builders' positions.
  for (const ColumnBuilder& builder : decoder.builders) {
    if (std::holds_alternative<StagedBuilder>(builder)) {
      decoder.views.push_back(narrowed_view(decoder.narrowed[next_staged++]));
    } else if (const auto* text = std::get_if<Utf8Builder>(&builder)) {
      Utf8Column column;
      column.offsets = text->offsets.view();
      column.data = text->data.view();
      if (text->has_codes) column.codes = text->codes.view();
      decoder.views.push_back(column);
    } else if (const auto* bytes = std::get_if<BinaryBuilder>(&builder)) {
      BinaryColumn column;
      column.offsets = bytes->offsets.view();
      column.data = bytes->data.view();
      decoder.views.push_back(column);
    }
  }

  // A batch with no rows reports first row 0.
  const DecodedBatch batch{decoder.first_row.value_or(0), decoder.batch_len, decoder.views};
  VisitResult answer = visitor(batch);
  // The builders reset whatever the visitor answers, so the next batch starts empty.
  reset_batch_builders(decoder);
  return answer;
}

}  // namespace quarry::batch
