// The page table builder as the cache calls it: exceptions (allocation failures) pass
// through, so that the cache can mark itself poisoned.
#pragma once

#include <algorithm>

#include "quarry/pages.h"

namespace quarry::pages_internal {

[[nodiscard]] Result<PageDescriptorTable> build_table(const Dataset& dataset);

/// Builds the table only until `live_rows` live rows are located; `complete` tells whether
/// the build reached the table's natural end instead. UINT64_MAX builds the whole table.
[[nodiscard]] Result<PageDescriptorTable> build_table_part(const Dataset& dataset, std::uint64_t live_rows,
                                                           bool& complete);

/// Live rows a table locates: located rows less the deleted ones.
[[nodiscard]] inline std::uint64_t live_rows_of(const PageDescriptorTable& table) noexcept {
  return table.located_rows - std::min(table.deleted_rows, table.located_rows);
}

/// Fails with Corruption "data set declares {} rows but its pages hold {}" when a walk that
/// reached the end of the pages located fewer live rows than the header declares, or, for a
/// walk that needed only `live_needed` live rows, fewer than those.
[[nodiscard]] Status check_rows_present(const Dataset& dataset, const PageDescriptorTable& table,
                                        std::uint64_t live_needed);

/// Test seam: when set, called inside the cache's first build, under its lock, before the
/// table is built (a test makes it throw to show that the cache then poisons itself).
extern void (*first_build_hook)();

}  // namespace quarry::pages_internal
