// Decoding one row's cells into values, by the kernels of the compiled plan. Public: the
// converter's CSV/TSV writer decodes the rows of a raw scan cell by cell.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/error.h"
#include "quarry/plan.h"
#include "quarry/value.h"

namespace quarry {
namespace rows {

/// The texts a row had to produce anew. Emptied, not freed, between rows: the strings keep
/// their capacity, so a steady scan allocates nothing per cell.
class OwnedTexts {
 public:
  void clear() noexcept { used_ = 0; }
  [[nodiscard]] std::size_t size() const noexcept { return used_; }
  [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept { return slots_[i]; }
  /// The string the next owned text is decoded into; `commit` makes it part of the row.
  [[nodiscard]] std::string& next_slot() {
    if (used_ == slots_.size()) slots_.emplace_back();
    return slots_[used_];
  }
  std::size_t commit() noexcept { return used_++; }

 private:
  std::vector<std::string> slots_;
  std::size_t used_ = 0;
};

inline constexpr std::string_view kRawRowsRefused =
    "visit_rows does not support DecodeMode::Raw; use visit_raw_rows instead";

/// Decodes cell `column` (a position in the plan) of `row`. A row shorter than the column's
/// end is the Unsupported error "column slice exceeds row bounds".
[[nodiscard]] Result<Value> decode_row(const BatchPlan& plan, std::span<const std::uint8_t> row, std::size_t column,
                                       OwnedTexts& owned);

/// Decodes every plan column of `row` into `values` (cleared first), in plan order.
[[nodiscard]] Status decode_row_columns(const BatchPlan& plan, std::span<const std::uint8_t> row, OwnedTexts& owned,
                                        std::vector<Value>& values);

/// Resolves every text to a view. Unsupported "owned string index out of range" for an owned
/// index past the list.
[[nodiscard]] Status values_to_owned(std::span<const Value> values, const OwnedTexts& owned,
                                     std::vector<ValueRef>& refs);

/// The text of a cell of kernel Utf8 under Typed decoding.
[[nodiscard]] Result<Value> decode_text_cell(const BatchPlan& plan, std::span<const std::uint8_t> cell,
                                             OwnedTexts& owned);

}  // namespace rows
}  // namespace quarry
