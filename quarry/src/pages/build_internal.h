// The page table builder as the cache calls it: exceptions (allocation failures) pass
// through, so that the cache can mark itself poisoned.
#pragma once

#include <algorithm>

#include <cstdint>
#include <span>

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

/// The table built page after page, for a builder that obtains the pages itself (the file
/// scan classifies each page in the buffer it reads it into, and visits its rows at once).
class TableBuilder {
 public:
  /// `live_needed`: stop once that many live rows are located (UINT64_MAX: every row).
  explicit TableBuilder(const Dataset& dataset, std::uint64_t live_needed = UINT64_MAX);
  /// The checks made before any page: Corruption "page header size exceeds configured page size".
  [[nodiscard]] Status start() const;
  /// True once no further page is examined (every row located, the pages or the wanted rows
  /// at an end, or a row length of 0).
  [[nodiscard]] bool done() const noexcept;
  /// The page to examine next, and its file offset (Corruption "page end exceeds usize").
  [[nodiscard]] std::uint64_t next_page() const noexcept { return next_; }
  [[nodiscard]] Result<std::uint64_t> next_offset() const;
  /// Classifies the next page from its bytes and appends its descriptor.
  [[nodiscard]] Result<const PageDescriptor*> add_page(std::span<const std::uint8_t> bytes);
  /// The table so far (its spans are those the descriptors name).
  [[nodiscard]] const PageDescriptorTable& table() const noexcept { return table_; }
  /// Whether the build stopped before a page because enough live rows were located.
  [[nodiscard]] bool stopped_for_rows() const noexcept;
  /// Whether a page examined so far has a type that no known page has (the comp page aside):
  /// whatever rows it held are not located, so the row numbers of every later page are off
  /// by that many, and only a count of every row can tell whether any were there.
  [[nodiscard]] bool passed_unknown_page() const noexcept { return passed_unknown_page_; }
  /// Goes on to the table's natural end, as a build of every row would.
  void need_every_row() noexcept { live_needed_ = UINT64_MAX; }
  /// Reserves the descriptors of the pages that `bytes_available` bytes of file can hold.
  void reserve_for(std::uint64_t bytes_available);
  /// Drops the descriptors and spans examined so far, keeping their row counts and the
  /// buffers' room: a scan that visits each page as it is classified needs no table behind it.
  void forget_pages() noexcept;
  /// The finished table, after the check that no declared row is missing.
  [[nodiscard]] Result<PageDescriptorTable> finish();

 private:
  const Dataset& dataset_;
  std::uint64_t live_needed_;
  PageDescriptorTable table_;
  std::uint64_t next_ = 0;
  bool passed_unknown_page_ = false;

  [[nodiscard]] bool at_natural_end() const noexcept;
};

/// Test seam: when set, called inside the cache's first build, under its lock, before the
/// table is built (a test makes it throw to show that the cache then poisons itself).
extern void (*first_build_hook)();

}  // namespace quarry::pages_internal
