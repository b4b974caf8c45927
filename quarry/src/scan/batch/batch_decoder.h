// The state of one batch scan: one column builder per plan column, the string dictionaries,
// the text scratch, and the narrowed columns of the batch being finished. Rows are decoded
// column by column over runs of rows (a run is a list of row starts, every row at least the
// plan's min_row_length long); the result is the same as decoding them one by one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "columnar/pod_buffer.h"
#include "quarry/columnar.h"
#include "quarry/error.h"
#include "quarry/plan.h"
#include "quarry/scan.h"
#include "scan/batch/dictionary.h"
#include "scan/numeric/narrow.h"

namespace quarry::batch {

/// Numbers of one column, staged as the bit patterns of doubles (written and read by memcpy,
/// so every pattern survives), except that a NaN pattern (a SAS missing value) is staged as
/// 0.0 with its row's bit set in `nulls`: the staging pass finds the nulls while the words are
/// in registers, so finishing the batch needs no pass of its own over them.
struct StagedBuilder {
  columnar::PodBuffer<double> words;
  // Bit r set when row r of the batch is null; one word of room past the rows, so that a run's
  // bits can be merged two words at a time.
  columnar::PodBuffer<std::uint64_t> nulls;
  bool has_nan = false;
  StagedTarget target = StagedTarget::Float64;
};

/// Text cells (UTF-8) or byte cells: offsets (starting with one 0) and the bytes back to back.
/// Text and byte cells are never null, so these builders carry no validity.
struct BytesBuilder {
  columnar::PodBuffer<std::int64_t> offsets;
  columnar::PodBuffer<std::uint8_t> data;
};

struct Utf8Builder : BytesBuilder {
  columnar::PodBuffer<std::uint32_t> codes;  // dictionary columns only
  bool has_codes = false;
};

struct BinaryBuilder : BytesBuilder {};

using ColumnBuilder = std::variant<StagedBuilder, Utf8Builder, BinaryBuilder>;

/// Where one staged column's run goes: its words, and its null bits with the run's first row
/// at bit `base` (the words covering the run, and one more, are in place and zero past the
/// rows already staged).
struct StageOut {
  double* words;
  std::uint64_t* nulls;
  std::size_t base;
};

/// How one staged column's words are assembled from its cells; returns whether one is a NaN.
using StageFunction = bool (*)(std::span<const std::uint8_t* const> rows, std::uint64_t offset, StageOut out);

/// Staged cells decoded together: `count` consecutive entries of the plan's staged_cells from
/// `first`. Several only when they are 8-byte cells side by side in the rows of a
/// little-endian file: those are moved as vectors, transposed from rows into columns.
struct StageGroup {
  std::size_t first = 0;
  std::size_t count = 1;
  StageFunction single = nullptr;  // for a group of one; nullptr for a width no double has
};
inline constexpr std::size_t kMaxStageGroup = 16;

/// The plan's staged cells in groups, in plan order.
[[nodiscard]] std::vector<StageGroup> stage_groups(const BatchPlan& plan);

/// Stages side-by-side 8-byte cells starting at `offset`, one output per column.
void stage_side_by_side(std::span<const std::uint8_t* const> rows, std::uint64_t offset, std::span<const StageOut> outs,
                        std::span<bool> nans) noexcept;

/// A width-1 text cell of a compressed data set decodes to one of 256 results, worked out
/// once per scan by the row decoder's own rule, so batches and rows cannot disagree.
struct SingleByteResult {
  std::string text;
  std::optional<std::size_t> error;  // index into SingleByteTable::errors
};
struct SingleByteTable {
  std::array<SingleByteResult, 256> results;
  std::vector<Error> errors;
};

struct BatchDecoder {
  const BatchPlan* plan = nullptr;
  std::vector<ColumnBuilder> builders;
  std::vector<std::unique_ptr<StringDictionary>> dictionaries;  // one slot per plan column
  std::string scratch;
  std::optional<std::uint64_t> first_row;
  std::uint64_t batch_len = 0;
  std::uint64_t batch_rows = 1;
  std::uint64_t builder_rows = 1;

  std::vector<StageGroup> stage_groups;
  std::unique_ptr<SingleByteTable> single_byte;

  // The finished batch: narrowed staged columns (in staged order) and the views.
  std::vector<numeric::NarrowedColumn> narrowed;
  std::vector<DecodedColumn> views;
};

/// Builds the scan's decoder from its plan. Reservations are sized for the plan's
/// batch_capacity (which no row count read from the file sizes on its own) and each capped, so
/// a count past the cap only reserves the cap; out_of_memory_error() when even that cannot be
/// had.
[[nodiscard]] Result<BatchDecoder> new_column_builders(const BatchPlan& plan);

/// A builder for one column, with room for `rows` rows (`text_factor` bytes per cell byte),
/// its buffers placed `skew` bytes into their allocations (see PodBuffer::set_skew). False in
/// `ok` when the room cannot be had.
[[nodiscard]] ColumnBuilder new_column_builder(OutputKind kind, std::uint64_t rows, std::uint32_t width,
                                               std::optional<StagedTarget> staged, std::uint64_t text_factor,
                                               bool& ok, std::size_t skew = 0);

/// Decodes one row (first_row is set on the batch's first row). Unsupported "column slice
/// exceeds row bounds" for a row shorter than the plan's min_row_length, before any builder
/// changes.
[[nodiscard]] Status decode_batch_rows(BatchDecoder& decoder, std::uint64_t row, std::span<const std::uint8_t> bytes);

/// Decodes a run of rows, in order, every one at least min_row_length long. On an error the
/// error is that of the first failing row (the first failing column of it in family order);
/// the decoder is not used again.
[[nodiscard]] Status decode_batch_run(BatchDecoder& decoder, std::span<const std::uint8_t* const> rows);

/// The staged numeric kernel over a run.
[[nodiscard]] Status append_staged_numeric(BatchDecoder& decoder, std::span<const std::uint8_t* const> rows);

/// The raw-bytes kernel over a run.
[[nodiscard]] Status append_raw_bytes(BatchDecoder& decoder, std::span<const std::uint8_t* const> rows);

/// Empties every builder for the next batch, keeping its room; dictionaries keep their entries.
void reset_batch_builders(BatchDecoder& decoder) noexcept;

/// Narrows the staged columns, hands the batch to `visitor`, resets the builders and returns
/// the visitor's answer.
[[nodiscard]] VisitResult finish_batch_columns(BatchDecoder& decoder, const BatchVisitor& visitor);

/// A decoding failure inside a run: the position of the row in the run and its error.
struct RunFailure {
  std::size_t row = 0;
  Error error;
};

}  // namespace quarry::batch
