// The page descriptor table: on which pages a data set's rows lie and how each page stores
// them. Built once per data set on first use (Dataset::page_descriptor_table) and shared,
// read-only, by every scan on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarry/dataset.h"
#include "quarry/error.h"

namespace quarry {

/// One individually located row on a page.
struct RowSpan {
  std::uint32_t offset = 0;    // from the start of the page, of the row or of its compressed form
  std::uint32_t length = 0;    // bytes stored: the row length, or the compressed size
  std::uint8_t compressed = 0; // 1: the bytes are a compressed row, to be expanded
  std::uint8_t deleted = 0;    // 1: the row was deleted in SAS; it is located but never a live row
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

/// How the rows of one page are stored. Codes are stable.
enum class RowStorage : std::uint8_t {
  Contiguous = 0,  // row_count rows of the row length, back to back from data_start
  Borrowed = 1,    // span_count spans from first_span, none compressed
  Compressed = 2,  // span_count spans from first_span, at least one compressed; also a page of a
                   // compressed data set without subheader pointers (then with no spans)
  NoRows = 3,
};

/// One examined page.
struct PageDescriptor {
  std::uint64_t page_index = 0;  // the page starts at header size + page_index * page size
  std::uint64_t first_row = 0;   // rows located on the pages before it (deleted rows included)
  std::uint32_t row_count = 0;   // rows located on the page (deleted rows included)
  std::uint32_t data_start = 0;  // Contiguous: page offset of the first row; otherwise 0
  std::uint32_t first_span = 0;  // index of the page's first RowSpan (0 for Contiguous, NoRows)
  std::uint32_t span_count = 0;  // row_count for Borrowed and Compressed, else 0
  RowStorage storage = RowStorage::NoRows;

  // Rows deleted in SAS. A Contiguous page with deleted rows keeps its flag bits in the page
  // itself: one bit per row position, the most significant bit of the byte at
  // deleted_flags_offset first (see row_deleted). Spans carry their own `deleted` flag.
  std::uint32_t deleted_rows = 0;          // rows of this page that are deleted
  std::uint32_t deleted_flags_offset = 0;  // Contiguous pages with deleted_rows > 0; otherwise 0

  friend bool operator==(const PageDescriptor&, const PageDescriptor&) = default;
};

/// Whether row `i` (0-based on its page) of a Contiguous page is deleted. `page` is the page's
/// bytes (the whole page, as the drivers obtain it); the builder has checked that the flag
/// bytes lie inside the page and beside, not on, its rows.
[[nodiscard]] inline bool row_deleted(const PageDescriptor& page_descriptor, std::span<const std::uint8_t> page,
                                      std::uint32_t i) noexcept {
  if (page_descriptor.deleted_rows == 0) return false;
  const std::size_t at = std::size_t{page_descriptor.deleted_flags_offset} + i / 8;
  return at < page.size() && (page[at] & (0x80u >> (i % 8))) != 0;
}

/// The table of a data set; immutable once built.
/// Invariants: first_span + span_count <= spans.size() for every descriptor; first_row grows
/// with the page order; located_rows is the saturating sum of row_count.
struct PageDescriptorTable {
  std::vector<PageDescriptor> descriptors;  // one per page examined, in page order
  std::vector<RowSpan> spans;               // the spans of all pages, page after page
  std::uint64_t located_rows = 0;           // rows located, deleted rows included
  std::uint64_t deleted_rows = 0;           // of those, rows deleted in SAS
};

/// The class of a page, from its 16-bit page type.
enum class PageClass : std::uint8_t {
  None,   // any bit of 0x9000 set (e.g. the comp page 0x9000)
  Metc,   // otherwise above 0x3FFF
  Meta,   // otherwise (type >> 8) & 0xF == 0
  Data,   // 1
  Mix,    // 2
  Amd,    // 4
  Other,  // any other value
};

[[nodiscard]] PageClass page_class(std::uint16_t page_type) noexcept;

/// Set in the page type by SAS on pages that hold deleted rows (0x0180, 0x0280, 0x0080).
inline constexpr std::uint16_t kPageTypeDeletedRows = 0x0080;

/// Builds the table of `dataset` from its source, without looking at the cache: in memory
/// for a Bytes source; for a Mapped source through the map, its pages released behind the
/// build (MappedFile::release) so that none of them stays resident, and past the declared
/// count by positioned reads of the map's file; by reopening the file for a File source. A
/// mix page whose block count less its subheader count is not the rows it has room for (its
/// rows per mix page, or the rows left when fewer) fails the build: "mix page {} has block
/// count {} and subheader count {}, which disagree with its {} rows"; one that counts more
/// rows than are left, within its room, holds rows past the declared count. A mix page's
/// packed rows start on the 8-byte boundary after its pointer table (mix_page_data_start),
/// where SAS puts them, unless the header names the host "WIN" (DatasetLayout::sas_host), the
/// one writer known to place them right after the pointers: on its pages they start there
/// where at the boundary they would run into the lowest subheader or past the page end while
/// there they fit, or where the 4 bytes after the pointers are neither all zero nor all blanks.
/// The release and the rows per mix page never move them. A page whose rows do not fit where
/// they start: "mix page {} has no room for its {} rows between its subheader pointers and its
/// subheaders".
/// Errors (Corruption unless said): "page header size exceeds configured page size", "page end
/// exceeds usize", "page extends beyond backing buffer", "page header field exceeds page bounds",
/// the I/O layer's text for a failed page read, Io (with the path) when the file cannot be
/// opened, "64-bit pointer too short" / "32-bit pointer too short", "unsupported subheader
/// compression mode {}", "borrowed row offset exceeds u32", "compressed row offset exceeds u32",
/// "compressed row length exceeds u32", "contiguous row offset exceeds u32", "page data start
/// exceeds u32", "page {} holds more row spans than fit in it", "deleted-row flags of page {}
/// overlap its rows"; "data set declares {} rows but its pages hold {}" when the pages hold
/// fewer rows than declared or, counted on to the last page, more (a page that only has room
/// for rows adds none past the count); Io "the file shrank while it was being read" for a
/// Mapped source whose file lost bytes of the map during the build, or a File source whose
/// file is shorter than when the data set was opened (in place of success or of the error of
/// a page it lost); Io
/// "the file changed while it was being read" for a file that is no longer the one the data
/// set was opened from, as it was then, or whose path names another file (when the build
/// starts, or at its end in place of success or of the error its changed bytes caused).
[[nodiscard]] Result<PageDescriptorTable> build_page_descriptor_table(const Dataset& dataset);

/// The builder over the bytes of the whole file (Mapped and Bytes sources).
[[nodiscard]] Result<PageDescriptorTable> scan_page_headers(std::span<const std::uint8_t> file_bytes,
                                                            const Dataset& dataset);

/// Classifies one page (`page` holds its page_size bytes) and appends its spans to `spans`.
/// Errors as build_page_descriptor_table for one page, the mix page's counts among them.
[[nodiscard]] Result<PageDescriptor> classify_page_rows(std::span<const std::uint8_t> page, const Dataset& dataset,
                                                        std::uint64_t page_index, std::uint64_t first_row,
                                                        std::uint16_t page_type, std::uint16_t block_count,
                                                        std::uint16_t subheader_count, std::vector<RowSpan>& spans);

/// Page offset of the first packed row of a mix (or other non-data) page with `pointer_count`
/// subheader pointers: after the pointer table, raised to a multiple of 8 past the header, as
/// SAS places them (classify_page_rows starts them right after the pointers where another
/// writer put them there). Errors: Corruption "page data start exceeds u32".
[[nodiscard]] Result<std::uint32_t> mix_page_data_start(const DatasetLayout& layout, std::uint64_t pointer_count);

/// A leading part of the page table: every page up to the one where `live_rows` live rows
/// have been located, or the whole table (`complete`) when the pages end first, when the
/// whole table is cached already, or when `live_rows` is not below the data set's row count.
/// A part is only handed on when its row numbers are proven those of the file, that is when
/// the file's pages make exactly the declared row count: for an uncompressed data set whose
/// part has the regular shape of healthy files, from the file's last row page (each row then
/// stands on the page its number gives it); otherwise, and always for a compressed data set,
/// by counting every row of the file, from each page's header and pointer table by large
/// positioned reads (for a mapped file too), keeping nothing of the pages after the part. A
/// file whose pages hold fewer rows than declared, or more, fails every part as the whole
/// table fails, also where the damage lies after the part. A scan that needs no row past
/// `live_rows` reads no row past that part. Parts are cached beside the whole table: a longer
/// request extends nothing but builds again, and a complete part becomes the cached table.
/// `rows_passed_over` is how many leading rows the caller's scan passes over unread (a Range
/// window's start): for a mapped file the pages before them are read by positioned reads,
/// once, and only the window's own pages through the map, so that none it passes over
/// becomes resident; the part keeps no row spans of the pages it passes over, and then
/// serves only windows that pass at least as many rows over (a complete one too, which is
/// then kept as a part, not as the whole table). A request for
/// every row from the first builds the whole table from the map, whose pages its scan then
/// reads anyway (each byte read once), and looks past the declared count by positioned
/// reads; a request for every row that passes rows over (a walk of every page with a window)
/// builds the whole table releasing its pages, as Dataset::page_descriptor_table does. A
/// request for no row (`live_rows` 0) gets an empty part and claims nothing of the file.
/// Errors as build_page_descriptor_table, and "descriptor cache poisoned".
struct PageTablePart {
  std::shared_ptr<const PageDescriptorTable> table;
  bool complete = false;
};
[[nodiscard]] Result<PageTablePart> page_descriptor_table_for_rows(const Dataset& dataset, std::uint64_t live_rows,
                                                                   std::uint64_t rows_passed_over = 0);

/// The whole table when it is cached, else nothing (no build is started). Errors: "descriptor
/// cache poisoned".
[[nodiscard]] Result<std::shared_ptr<const PageDescriptorTable>> cached_page_descriptor_table(const Dataset& dataset);

/// The refusal of row_producers applied to a table already obtained; `complete` says whether
/// it is the whole table (a leading part never refuses: its pages did locate rows, or it
/// needed none).
[[nodiscard]] Status row_producers(const Dataset& dataset, const PageDescriptorTable& table, bool complete);

/// The page table, then a refusal of a compressed data set with rows of which none was
/// located: Unsupported "compressed dataset layout compiled no row producers; this compressed
/// page layout is not implemented yet". The scan drivers call it before visiting any page.
[[nodiscard]] Status row_producers(const Dataset& dataset);

}  // namespace quarry
