// The page table builder as the cache calls it: exceptions (allocation failures) pass
// through, so that the cache can mark itself poisoned.
#pragma once

#include <algorithm>

#include <cstdint>
#include <span>
#include <vector>

#include "pages/page_runs.h"
#include "quarry/pages.h"
#include "quarry/saturating.h"

namespace quarry::pages_internal {

/// How a whole table of a memory-mapped file reads its pages. ThroughMap: the row pages
/// through the map, for a scan from the first row, which then reads them through the map
/// anyway (each byte read once); the look past the declared count by positioned reads.
/// Released: the row pages through the map too, each stretch released from the process once
/// the build has passed it (MappedFile::release), the look past the count by positioned reads:
/// for a table wanted on its own or by a scan that reads only some of its pages, so that none
/// of them stays resident.
enum class MapPages : std::uint8_t { Released, ThroughMap };

[[nodiscard]] Result<PageDescriptorTable> build_table(const Dataset& dataset, MapPages map_pages);

/// Builds the table only until `live_rows` live rows are located; `complete` tells whether
/// the build reached the table's natural end instead. UINT64_MAX builds the whole table, as
/// a whole read does (for a mapped file as `map_pages` says); any other count reads the pages
/// of a mapped file by positioned reads, but those after the first `window_start` live rows,
/// whose rows the window's scan reads through the map anyway.
/// The part keeps no row spans of the pages whose live rows all lie before `window_start`,
/// which its window's scan passes over by their counts alone: `trimmed` tells that it dropped
/// some, so that only such a window may read the part, even where it is complete.
[[nodiscard]] Result<PageDescriptorTable> build_table_part(const Dataset& dataset, std::uint64_t live_rows,
                                                           std::uint64_t window_start, bool& complete,
                                                           bool& trimmed, MapPages map_pages = MapPages::Released);

/// The rows page `page_index` holds by its own count when `first_row` rows lie before it,
/// whatever the declared count: a non-zero block count of a data page, and one row per row
/// subheader, are held past the declared count too; the rows a page has room for (a data
/// page with block count 0, the packed rows of a mix page) are held only as far as declared
/// rows are left for them. Where the declared rows are not all before the page, as many as
/// the table takes from it, or more. Every route counts the rows past the declared count by
/// it, so that they all find the same rows. Errors as classify_page_rows; `scratch` receives
/// spans that the caller drops.
[[nodiscard]] Result<std::uint64_t> rows_page_holds(std::span<const std::uint8_t> page, const Dataset& dataset,
                                                    std::uint64_t page_index, std::uint64_t first_row,
                                                    std::uint16_t page_type, std::uint16_t block_count,
                                                    std::uint16_t subheader_count, std::vector<RowSpan>& scratch);

/// Live rows a table locates: located rows less the deleted ones.
[[nodiscard]] inline std::uint64_t live_rows_of(const PageDescriptorTable& table) noexcept {
  return table.located_rows - std::min(table.deleted_rows, table.located_rows);
}

/// Fails with Corruption "data set declares {} rows but its pages hold {}" when a walk that
/// reached the end of the pages located fewer live rows than the header declares.
[[nodiscard]] Status check_rows_present(const Dataset& dataset, const PageDescriptorTable& table);

/// Corruption "data set declares {} rows but its pages hold {}": the declared live rows, and
/// the live rows `table` located with `unlocated` more that its pages hold past the count.
[[nodiscard]] Error rows_held_error(const Dataset& dataset, const PageDescriptorTable& table,
                                    std::uint64_t unlocated = 0);

/// How the pages examined so far compare with the one shape that the pages of every healthy
/// uncompressed data set have: metadata pages first, each holding subheaders; then the row
/// pages, a mix page at most and first, then data pages that all hold the same number of rows
/// but the last; no page without rows between two row pages (pages without rows may follow
/// the last row page). Pages with deleted-row flags are data pages like the others. Within
/// this shape a page that lost rows cannot hide among the pages before it.
struct PageShape {
  enum class Stage : std::uint8_t {
    Metadata,   // no row page yet
    Rows,       // the last page examined holds rows
    AfterRows,  // a page without rows followed the row pages
  };
  Stage stage = Stage::Metadata;
  bool regular = true;
  std::uint32_t data_rows = 0;       // rows of the first data page; 0 before it
  std::uint32_t last_data_rows = 0;  // rows of the latest data page

  void add(PageClass page_class, std::uint16_t subheader_count, const PageDescriptor& page) noexcept;
};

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
  /// The page to examine next.
  [[nodiscard]] std::uint64_t next_page() const noexcept { return next_; }
  /// The file offset of page k (Corruption "page end exceeds usize").
  [[nodiscard]] Result<std::uint64_t> offset_of(std::uint64_t k) const;
  /// Classifies the next page from its bytes and appends its descriptor.
  [[nodiscard]] Result<const PageDescriptor*> add_page(std::span<const std::uint8_t> bytes);
  /// The table so far (its spans are those the descriptors name).
  [[nodiscard]] const PageDescriptorTable& table() const noexcept { return table_; }
  /// Whether the build stopped before a page because enough live rows were located.
  [[nodiscard]] bool stopped_for_rows() const noexcept;
  /// The shape of the pages examined so far.
  [[nodiscard]] const PageShape& shape() const noexcept { return shape_; }
  /// Goes on to the table's natural end, as a build of every row would.
  void need_every_row() noexcept { live_needed_ = UINT64_MAX; }
  /// Keeps no row spans of the pages whose live rows all lie before `live_rows` (their
  /// descriptors keep their counts): a window from there passes over them by their counts
  /// alone, and a deep part would otherwise hold a span for every row before it.
  void keep_spans_from(std::uint64_t live_rows) noexcept { spans_from_ = live_rows; }
  /// Whether any page's spans were dropped so.
  [[nodiscard]] bool trimmed() const noexcept { return trimmed_; }
  /// Moves the descriptors and spans examined so far out, keeping their row counts: the part
  /// that a window reads, while the pages after it are only counted (see forget_pages).
  [[nodiscard]] PageDescriptorTable take_pages() noexcept;
  /// Reserves the descriptors of the pages that `bytes_available` bytes of file can hold.
  void reserve_for(std::uint64_t bytes_available);
  /// Drops the descriptors and spans examined so far, keeping their row counts and the
  /// buffers' room: a scan that visits each page as it is classified needs no table behind it.
  void forget_pages() noexcept;
  /// The finished table, after the check that no declared row is missing.
  [[nodiscard]] Result<PageDescriptorTable> finish();
  /// The check that the pages hold no row past the declared count, made by every route once
  /// its walk has located every declared row: the rows the page that closed the count holds
  /// beyond those the table took from it, and the rows every later page holds, each counted
  /// by rows_page_holds (so a data page of block count 0, a zeroed page or a metadata page
  /// adds none). `page_at(k, offset)` gives page k, at that file offset, as a Result; a page
  /// that cannot be had or classified ends the look, as a file whose rows all lie before it
  /// is read whole anyway.
  /// Corruption "data set declares {} rows but its pages hold {}" when they hold more. Does
  /// nothing for a walk that stopped for rows, found fewer rows, or has nothing to read.
  template <class PageAt>
  [[nodiscard]] Status check_rows_past_count(PageAt&& page_at);
  /// Whether the page that closed the declared count holds more rows than the table took
  /// from it (check_rows_past_count then fails).
  [[nodiscard]] bool holds_rows_past_count() const noexcept { return held_past_count_ != 0; }

 private:
  const Dataset& dataset_;
  std::uint64_t live_needed_;
  PageDescriptorTable table_;
  std::uint64_t next_ = 0;
  PageShape shape_;
  std::uint64_t spans_from_ = 0;
  bool trimmed_ = false;
  std::uint64_t held_past_count_ = 0;  // rows the closing page holds beyond those taken from it
  std::vector<RowSpan> scratch_;

  [[nodiscard]] bool at_natural_end() const noexcept;
  [[nodiscard]] bool counts_rows_past_count() const noexcept;
  /// The rows page k holds after every declared row (nothing when it cannot be classified).
  [[nodiscard]] Result<std::uint64_t> held_after_count(std::span<const std::uint8_t> bytes, std::uint64_t k);
};

template <class PageAt>
Status TableBuilder::check_rows_past_count(PageAt&& page_at) {
  if (!counts_rows_past_count()) return {};
  std::uint64_t extra = held_past_count_;
  for (std::uint64_t k = next_; k < dataset_.layout().page_count; ++k) {
    const auto offset = offset_of(k);
    if (!offset) break;
    const auto bytes = page_at(k, *offset);
    if (!bytes) break;
    const auto held = held_after_count(*bytes, k);
    if (!held) break;
    extra = saturating_add(extra, *held);
  }
  if (extra == 0) return {};
  return fail(rows_held_error(dataset_, table_, extra));
}

/// Whether the pages of an uncompressed data set make exactly its declared count, from the
/// pages `builder` has examined (a leading part of the file that stopped for rows) and the
/// file's last pages, read through `source`: the part must have the regular shape of
/// PageShape, and the file's last row page must close the count where that shape puts it.
/// Each row of the part then stands on the page its number gives it. Any read or page that
/// fails here only means no.
[[nodiscard]] bool last_row_page_closes_count(const TableBuilder& builder, PageSource& source,
                                              const Dataset& dataset);

/// Whether a read of `dataset` has already found its pages to make exactly the declared count
/// (see detail::PageTableCache::count_proven), and the record of it.
[[nodiscard]] bool count_proven(const Dataset& dataset);
void mark_count_proven(const Dataset& dataset);

/// Test seam: when set, called inside the cache's first build, under its lock, before the
/// table is built (a test makes it throw to show that the cache then poisons itself).
extern void (*first_build_hook)();

}  // namespace quarry::pages_internal
