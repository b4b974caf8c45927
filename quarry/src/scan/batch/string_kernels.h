// The three kernels that turn fixed-width text cells into UTF-8 for a batch, each over one
// column and a run of rows: the single-byte kernel (width-1 columns of compressed data sets),
// the borrowed kernel (strict UTF-8: copy after validation) and the owned kernel (every other
// text class: copy what already is the text, decode the rest, with the column's dictionary).
// Every cell gets the text the row decoder gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quarry/plan.h"
#include "scan/batch/batch_decoder.h"
#include "scan/string/text_cell.h"

namespace quarry::batch {

/// trim_text_cell with trim mode 1 (trailing blanks dropped) and the ASCII test in one pass,
/// sixteen bytes at a time: the cell preparation of nearly every text cell.
[[nodiscard]] text::PreparedCell prepare_trailing_trimmed(std::span<const std::uint8_t> cell) noexcept;

/// Where and how a text column's cells are read. Short cells (at most 256 bytes) under trim
/// mode 1 are read as whole 16-byte blocks that stay inside the row: from the cell's start when
/// the plan's rows reach that far, else ending at the cell's end (`skip` bytes before it).
struct CellShape {
  std::uint64_t offset = 0;
  std::size_t width = 0;
  std::uint8_t trim_mode = 1;
  unsigned blocks = 0;  // 0: the cell is read byte-exactly
  unsigned skip = 0;
};
[[nodiscard]] CellShape cell_shape(std::uint64_t offset, std::size_t width, std::uint64_t min_row_length,
                                   std::uint8_t trim_mode) noexcept;

/// The results of the 256 possible width-1 cells under the plan's text rules.
[[nodiscard]] std::unique_ptr<SingleByteTable> build_single_byte_table(const BatchPlan& plan);

/// Each appends one text per row of `rows` to column `position`'s builder. A failure names the
/// first failing row of the run; rows before it have been appended.
[[nodiscard]] std::optional<RunFailure> decode_single_byte_utf8_column(BatchDecoder& decoder, std::size_t position,
                                                                      std::span<const std::uint8_t* const> rows);
[[nodiscard]] std::optional<RunFailure> decode_borrowed_utf8_column(BatchDecoder& decoder, std::size_t position,
                                                                   std::span<const std::uint8_t* const> rows);
[[nodiscard]] std::optional<RunFailure> decode_owned_utf8_column(BatchDecoder& decoder, std::size_t position,
                                                                std::span<const std::uint8_t* const> rows);

}  // namespace quarry::batch
