// The scan drivers shared by every scan: the in-memory driver over a mapped or shared
// buffer, the file driver that reads runs of pages into one reused buffer, and the one-pass
// file driver that also builds the page table from those reads. They walk the page table,
// hand each selected live row to a row sink, keep the counters and report progress. The sink
// is a template parameter so each scan's per-row work is inlined.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "internal/source_file.h"
#include "pages/build_internal.h"
#include "pages/page_runs.h"
#include "quarry/compression.h"
#include "quarry/dataset.h"
#include "quarry/file.h"
#include "quarry/pages.h"
#include "quarry/plan.h"
#include "quarry/saturating.h"
#include "quarry/scan.h"

namespace quarry::scan {

/// Per-scan state: the counters, the totals for progress, the live-row counter and the
/// buffer that receives expanded rows.
struct ScanState {
  ScanStats stats;
  std::uint64_t pages_total = 0;
  std::uint64_t raw_bytes_total = 0;
  // Number of the next live row: deleted rows take no number.
  std::uint64_t next_row = 0;
  RowBuffer row_buffer;
  // The memory map the pages are views of, for a Mapped source: a compressed row is checked
  // against it once it is expanded, before a sink sees it.
  const MappedFile* map = nullptr;

  [[nodiscard]] ScanProgress progress() const noexcept {
    return ScanProgress{stats.pages_seen,       pages_total,      stats.raw_bytes_read, raw_bytes_total,
                        stats.compressed_pages, stats.rows_seen, stats.rows_emitted};
  }
  // The row number at which the window (with the limit) is done: no later row can be handed over.
  std::uint64_t stop_row = ~std::uint64_t{0};

  [[nodiscard]] bool limit_reached(const BatchPlan& plan) const noexcept {
    return plan.row_limit && stats.rows_emitted >= *plan.row_limit;
  }
  /// True before a page once the scan can hand over no further row.
  [[nodiscard]] bool done(const BatchPlan& plan) const noexcept { return next_row >= stop_row || limit_reached(plan); }
  /// Whether visiting the page reads its bytes: it has deleted-row flags (read for every row,
  /// to number the live ones), or rows that the window and the limit may hand over. The
  /// other pages are only counted.
  [[nodiscard]] bool reads_page(const BatchPlan& plan, const PageDescriptor& descriptor) const noexcept {
    if (descriptor.deleted_rows != 0) return true;
    if (descriptor.row_count == 0 || limit_reached(plan)) return false;
    switch (plan.row_window.kind) {
      case RowWindow::Kind::All: return true;
      case RowWindow::Kind::Range:
        return next_row < plan.row_window.end &&
               saturating_add(next_row, std::uint64_t{descriptor.row_count}) > plan.row_window.start;
      case RowWindow::Kind::First: return next_row < plan.row_window.n;
    }
    return true;
  }
  /// True for a page whose live rows all lie before a Range window: it is passed over unread
  /// (and uncounted), its rows only numbered.
  [[nodiscard]] bool skip_before_window(const BatchPlan& plan, const PageDescriptor& descriptor) noexcept {
    if (plan.walk_every_page || plan.row_window.kind != RowWindow::Kind::Range ||
        next_row >= plan.row_window.start) {
      return false;
    }
    const std::uint64_t live = descriptor.row_count - std::min(descriptor.deleted_rows, descriptor.row_count);
    if (live > plan.row_window.start - next_row) return false;
    next_row += live;
    return true;
  }
};

inline void bump(std::uint64_t& counter, std::uint64_t by = 1) noexcept { counter = saturating_add(counter, by); }

/// The text of a failed read, without the path: page reads of a scan report only the I/O
/// layer's message.
Error page_read_error(const Error& failure);

/// Visits a list of spans of one page (the k-th span has located row first_row + k).
template <class Sink>
VisitResult visit_page_rows(const BatchPlan& plan, std::span<const RowSpan> spans, std::span<const std::uint8_t> page,
                            ScanState& state, Sink& sink) {
  for (const RowSpan& span : spans) {
    bump(state.stats.rows_seen);
    if (span.deleted) continue;
    const std::uint64_t row = state.next_row++;
    if (!plan.row_window.contains(row) || state.limit_reached(plan)) continue;
    if (std::uint64_t{span.offset} + span.length > page.size()) {
      return fail(Error::unsupported("row span exceeds page bounds"));
    }
    std::span<const std::uint8_t> bytes = page.subspan(span.offset, span.length);
    if (span.compressed) {
      auto expanded = decompress_row(plan.compression, bytes, plan.row_length, state.row_buffer);
      if (!expanded) return fail(std::move(expanded).error());
      // The sink reads the expansion, not the map: what the expansion read of the map must
      // have been the file's, or the row is made of zeros from a cut that came meanwhile. A
      // sink that checks the page itself before anything it decoded leaves it needs no more.
      if constexpr (!requires { Sink::kChecksPages; }) {
        if (state.map != nullptr && !state.map->part_whole(bytes)) [[unlikely]] {
          QUARRY_TRY(state.map->check_part(bytes));
        }
      }
      bytes = *expanded;
      bump(state.stats.row_bytes_materialized, bytes.size());
    }
    VisitResult flow = sink(row, bytes);
    bump(state.stats.rows_emitted);
    if (!flow || *flow == VisitFlow::Stop) return flow;
  }
  return VisitFlow::Continue;
}

/// The rows of a contiguous page without deleted rows, handed over in one call to a sink
/// that takes them so (`contiguous_rows(first row, start, stride, count, consumed)`), with the
/// counters the row-by-row loop would keep. Nothing when the page's rows do not all lie in
/// the page: the row-by-row loop then reports the first one that does not.
template <class Sink>
std::optional<VisitResult> visit_contiguous_run(const BatchPlan& plan, const PageDescriptor& descriptor,
                                                std::span<const std::uint8_t> page, ScanState& state, Sink& sink) {
  const std::uint64_t row_length = plan.row_length;
  const std::uint64_t count = descriptor.row_count;
  // count < 2^32 and row_length < 2^32, so the product fits in 64 bits; the sum may not.
  const std::uint64_t bytes = count * row_length;
  const std::uint64_t end = descriptor.data_start + bytes;
  if (end < bytes || end > page.size()) return std::nullopt;

  // The window is an interval of row numbers, and the limit keeps the first rows of it.
  const std::uint64_t first = state.next_row;
  const std::uint64_t past = saturating_add(first, count);
  std::uint64_t lo = first;
  std::uint64_t hi = past;
  switch (plan.row_window.kind) {
    case RowWindow::Kind::All: break;
    case RowWindow::Kind::Range:
      lo = std::max(lo, plan.row_window.start);
      hi = std::min(hi, plan.row_window.end);
      break;
    case RowWindow::Kind::First: hi = std::min(hi, plan.row_window.n); break;
  }
  if (plan.row_limit) {
    const std::uint64_t emitted = state.stats.rows_emitted;
    const std::uint64_t left = emitted >= *plan.row_limit ? 0 : *plan.row_limit - emitted;
    if (lo < hi) hi = lo + std::min(hi - lo, left);
  }
  if (lo >= hi) {
    bump(state.stats.rows_seen, count);
    state.next_row = past;
    return VisitResult(VisitFlow::Continue);
  }
  std::uint64_t consumed = 0;
  const std::uint8_t* start = page.data() + descriptor.data_start + (lo - first) * row_length;
  VisitResult flow = sink.contiguous_rows(lo, start, row_length, hi - lo, consumed);
  bump(state.stats.rows_emitted, consumed);
  if (!flow || *flow == VisitFlow::Stop) {
    bump(state.stats.rows_seen, (lo - first) + consumed);
    state.next_row = lo + consumed;
    return flow;
  }
  bump(state.stats.rows_seen, count);
  state.next_row = past;
  return flow;
}

/// Visits the rows of one page.
template <class Sink>
VisitResult visit_page_row_spans(const BatchPlan& plan, const PageDescriptorTable& table,
                                 const PageDescriptor& descriptor, std::span<const std::uint8_t> page,
                                 ScanState& state, Sink& sink) {
  switch (descriptor.storage) {
    case RowStorage::NoRows:
      return VisitFlow::Continue;
    case RowStorage::Contiguous: {
      bump(state.stats.fused_pages);
      const std::uint64_t row_length = plan.row_length;
      if constexpr (requires(std::uint64_t& n) { sink.contiguous_rows(n, page.data(), row_length, n, n); }) {
        if (descriptor.deleted_rows == 0) {
          if (auto flow = visit_contiguous_run(plan, descriptor, page, state, sink)) return *flow;
        }
      }
      for (std::uint32_t i = 0; i < descriptor.row_count; ++i) {
        bump(state.stats.rows_seen);
        if (descriptor.deleted_rows != 0 && row_deleted(descriptor, page, i)) continue;
        const std::uint64_t row = state.next_row++;
        if (!plan.row_window.contains(row) || state.limit_reached(plan)) continue;
        // i < 2^32 and row_length < 2^32, so the product fits in 64 bits; the sum may not.
        const std::uint64_t rel = std::uint64_t{i} * row_length;
        const std::uint64_t offset = descriptor.data_start + rel;
        if (offset < rel) return fail(row_offset_overflow_error());
        const std::uint64_t end = offset + row_length;
        if (end < offset) return fail(row_end_overflow_error());
        if (end > page.size()) return fail(Error::unsupported("row slice exceeds page bounds"));
        VisitResult flow = sink(row, page.subspan(static_cast<std::size_t>(offset), row_length));
        bump(state.stats.rows_emitted);
        if (!flow || *flow == VisitFlow::Stop) return flow;
      }
      return VisitFlow::Continue;
    }
    case RowStorage::Borrowed:
    case RowStorage::Compressed: {
      bump(descriptor.storage == RowStorage::Borrowed ? state.stats.indexed_pages : state.stats.compressed_pages);
      const std::uint64_t first = descriptor.first_span;
      if (first + descriptor.span_count > table.spans.size()) {
        return fail(Error::unsupported("row span range exceeds descriptor table"));
      }
      return visit_page_rows(plan, std::span(table.spans).subspan(first, descriptor.span_count), page, state, sink);
    }
  }
  return VisitFlow::Continue;
}

/// Visits one page's rows, telling a sink that asks for it where the page's bytes are
/// (`begin_page`) and when they are about to be replaced (`end_page`, before the progress
/// report): a sink may keep views of rows inside the page until then, to decode them in runs.
template <class Sink>
VisitResult visit_page_with_hooks(const BatchPlan& plan, const PageDescriptorTable& table,
                                  const PageDescriptor& descriptor, std::span<const std::uint8_t> page,
                                  ScanState& state, Sink& sink) {
  if constexpr (requires { sink.begin_page(page); }) sink.begin_page(page);
  VisitResult flow = visit_page_row_spans(plan, table, descriptor, page, state, sink);
  if constexpr (requires { sink.end_page(); }) {
    if (flow && *flow == VisitFlow::Continue) flow = sink.end_page();
  }
  return flow;
}

inline void report_progress(const SharedProgressCallback& progress, const ScanState& state) {
  if (progress && *progress) (*progress)(state.progress());
}

/// Where a page starts in the file. page_index < 2^64 / stride is not guaranteed by the
/// table, so the product is checked too.
inline Result<std::uint64_t> page_offset(const BatchPlan& plan, const PageDescriptor& descriptor) {
  const std::uint64_t stride = plan.page_stride;
  if (stride != 0 && descriptor.page_index > (~std::uint64_t{0} - plan.header_size) / stride) {
    return fail(page_end_overflow_error());
  }
  return plan.header_size + descriptor.page_index * stride;
}

/// The in-memory driver, for Mapped and Bytes sources. `map` is the memory map of a Mapped
/// source: each page whose bytes are read is checked first, so that a page the file lost
/// meanwhile (read as zeros) ends the scan with the loss, not with rows made of zeros; and
/// again once its rows are visited, before its end is reported, since a cut may land while
/// they are read (one inside the page's own last memory page reads as zeros without any
/// fault, and only a later check finds it). A scan over a file that shrank or changed does
/// not report success. A sink that hands on rows in the middle of a page checks the page
/// itself before it does (the batch sink), or leaves it to its visitor (the raw rows, which
/// are views of the map).
template <class Sink>
Result<ScanStats> visit_page_slices(const BatchPlan& plan, const SharedProgressCallback& progress,
                                    std::span<const std::uint8_t> source, const MappedFile* map,
                                    const PageDescriptorTable& table, ScanState& state, Sink& sink) {
  for (const PageDescriptor& descriptor : table.descriptors) {
    if (state.done(plan)) break;
    if (state.skip_before_window(plan, descriptor)) continue;
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, page_offset(plan, descriptor));
    const std::uint64_t end = offset + plan.page_size;
    if (end < offset) return fail(page_end_overflow_error());
    if (end > source.size()) return fail(Error::unsupported("page slice exceeds source bounds"));
    bump(state.stats.pages_seen);
    bump(state.stats.raw_bytes_read, plan.page_size);
    auto page = source.subspan(static_cast<std::size_t>(offset), plan.page_size);
    const bool checked = map != nullptr && state.reads_page(plan, descriptor);
    if (checked) QUARRY_TRY(map->check_part(page));
    VisitResult flow = visit_page_with_hooks(plan, table, descriptor, page, state, sink);
    if (!flow) {
      // A page lost while its rows were decoded fails as lost, not as the zeros read instead.
      if (map != nullptr) QUARRY_TRY(map->check_intact());
      return fail(std::move(flow).error());
    }
    if (checked) QUARRY_TRY(map->check_part(page));
    if (*flow == VisitFlow::Stop) break;
    report_progress(progress, state);
  }
  if (map != nullptr) QUARRY_TRY(map->check_intact());
  return state.stats;
}

/// Bytes the file driver reads at once: runs of consecutive pages in one positioned read
/// cost far fewer calls than a page at a time, in one buffer reused for the whole scan; the
/// same size as the one-pass runs, for the same reason.
inline constexpr std::size_t kFileRunBytes = std::size_t{256} << 10;

/// The file driver: reopens the file by its path and reads each page once, runs of
/// consecutive pages at a time, into one reused buffer. A page that the run did not bring in
/// full is read alone, so a short or failed read is reported for the page it hits, after
/// the pages before it were visited. The reopened file must be the one the data set was read
/// from, and must stay as it was until the scan is done (see internal::SourceFile).
template <class Sink>
Result<ScanStats> visit_file_pages(const BatchPlan& plan, const SharedProgressCallback& progress,
                                   const DataSource::File& source, const PageDescriptorTable& table,
                                   ScanState& state, Sink& sink) {
  QUARRY_ASSIGN_OR_RETURN(const internal::SourceFile opened, internal::SourceFile::open(source));
  const ReadFile* file = &opened.file();
  const std::size_t page_size = plan.page_size;
  const std::size_t run_pages = page_size == 0 ? 1 : std::max<std::size_t>(1, kFileRunBytes / page_size);
  std::vector<std::uint8_t> buffer;
  std::uint64_t run_first = 0;   // page index of the buffer's first page
  std::uint64_t run_loaded = 0;  // whole pages the buffer holds
  const auto& descriptors = table.descriptors;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const PageDescriptor& descriptor = descriptors[i];
    if (state.done(plan)) break;
    if (state.skip_before_window(plan, descriptor)) continue;
    bump(state.stats.pages_seen);
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, page_offset(plan, descriptor));
    if (descriptor.page_index < run_first || descriptor.page_index - run_first >= run_loaded) {
      // A new run: this page and the consecutive pages after it in the table.
      std::size_t pages = 1;
      while (pages < run_pages && i + pages < descriptors.size() &&
             descriptors[i + pages].page_index == descriptor.page_index + pages) {
        ++pages;
      }
      if (offset > ~std::uint64_t{0} - std::uint64_t{pages} * page_size) pages = 1;
      if (buffer.size() < pages * page_size) buffer.assign(pages * page_size, 0);
      auto got = file->read_at(offset, std::span(buffer.data(), pages * page_size));
      run_first = descriptor.page_index;
      run_loaded = got && page_size != 0 ? *got / page_size : 0;
      if (run_loaded == 0) {
        if (buffer.size() < page_size) buffer.assign(page_size, 0);
        if (auto read = file->read_exact_at(offset, std::span(buffer.data(), page_size)); !read) {
          return fail(opened.failure(page_read_error(read.error())));
        }
        run_loaded = 1;
      }
    }
    const std::span<const std::uint8_t> page(buffer.data() + (descriptor.page_index - run_first) * page_size,
                                             page_size);
    bump(state.stats.raw_bytes_read, plan.page_size);
    VisitResult flow = visit_page_with_hooks(plan, table, descriptor, page, state, sink);
    if (!flow) return fail(opened.failure(std::move(flow).error()));
    if (*flow == VisitFlow::Stop) break;
    report_progress(progress, state);
  }
  QUARRY_TRY(opened.check_unchanged());
  return state.stats;
}

/// The page table's own error for a page it could not read: Corruption with the I/O text.
inline Error table_read_error(const Error& failure) {
  const auto* io = failure.get_if<IoError>();
  return Error::corruption_other(io ? io->message : failure.to_string());
}

/// Runs a step of the table's build, turning an allocation failure into an error: the table
/// of a huge file may not fit in memory, and no exception leaves the library.
template <class Step>
auto table_step(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail(Error::corruption_other("page table does not fit in memory"));
  }
}

/// The file driver of a scan while no page table is cached: one pass over the file in runs of
/// consecutive pages, each page classified in the buffer it was read into and its rows visited
/// at once, the rows before a Range window only counted. No table is kept: a page's
/// descriptor and spans are dropped before the next page is classified, so the pass holds one
/// run of pages and one page's spans whatever the size of the file or of the window, and no
/// page is read a second time. A row is handed on once every page before it is counted, so
/// it has the number the file gives it; the scan succeeds only once the pages are shown to
/// make exactly the declared count: by reading on to the last page and past it, as the whole
/// read does; or, where the window (or the limit, or the visitor) ends the scan before the
/// last row of an uncompressed file, from that file's last row page when the pages read have
/// the regular shape (pages_internal::last_row_page_closes_count), else by counting every
/// page after them. A scan that asks for no row claims nothing of the file. The scan fails
/// where the table's build would (with the build's errors, the missing-rows check included),
/// but at the page it hits, or at the end of the count: the rows handed on before are those
/// the whole read hands on at their numbers. The progress totals are the pages the header
/// counts, as far as the file holds them.
template <class Sink>
Result<ScanStats> stream_file_pages(const BatchPlan& plan, const Dataset& dataset,
                                    const SharedProgressCallback& progress, std::uint64_t stop_row,
                                    std::uint64_t passed_over, Sink& sink) {
  const DatasetLayout& layout = dataset.layout();
  pages_internal::TableBuilder builder(dataset);
  QUARRY_TRY(builder.start());
  const auto* source = std::get_if<DataSource::File>(&dataset.source().value);
  if (source == nullptr) return fail(Error::unsupported("data source without bytes or path"));
  QUARRY_ASSIGN_OR_RETURN(const internal::SourceFile opened, internal::SourceFile::open(*source));
  const ReadFile* file = &opened.file();
  const auto size = file->size();
  ScanState state;
  state.stop_row = stop_row;
  std::uint64_t pages_present = layout.page_count;
  if (size && layout.page_size != 0) {
    pages_present = std::min(pages_present, *size > layout.header_size ? (*size - layout.header_size) / layout.page_size
                                                                          : std::uint64_t{0});
  }
  state.pages_total = plan.row_length == 0 ? 0 : pages_present;
  state.raw_bytes_total = saturating_mul(state.pages_total, std::uint64_t{plan.page_size});

  pages_internal::PageRuns runs(*file, layout.header_size, layout.page_size, layout.page_count);
  const auto page_at = [&](std::uint64_t k, std::uint64_t) { return runs.page(k); };
  // Classifies the next page, read into `bytes`, for the count of the pages after a window:
  // its descriptor, which with its spans replaces the previous page's, is the table's last.
  // Errors as the table's build.
  const auto classify_next = [&](Result<std::span<const std::uint8_t>>& bytes) -> Status {
    QUARRY_TRY(builder.offset_of(builder.next_page()));
    bytes = runs.page(builder.next_page());
    if (!bytes) return fail(opened.failure(table_read_error(bytes.error())));
    builder.forget_pages();  // the table then holds this page alone, its spans from index 0
    auto added = table_step([&] { return builder.add_page(*bytes); });
    if (!added) return fail(opened.failure(std::move(added).error()));
    return {};
  };
  bool at_end = true;  // whether the walk reached the end of the pages
  while (!builder.done()) {
    if (state.done(plan)) {
      at_end = false;
      break;
    }
    // The same steps as classify_next, written out: the loop that reads every page keeps them
    // in line (a call per page through the helper measurably costs a whole read).
    QUARRY_TRY(builder.offset_of(builder.next_page()));
    auto bytes = runs.page(builder.next_page());
    if (!bytes) return fail(opened.failure(table_read_error(bytes.error())));
    builder.forget_pages();  // the table then holds this page alone, its spans from index 0
    auto added = table_step([&] { return builder.add_page(*bytes); });
    if (!added) return fail(opened.failure(std::move(added).error()));
    const PageDescriptor descriptor = **added;
    if (builder.holds_rows_past_count()) {
      // The page that closes the declared count holds more rows: the count fails before any
      // of its rows is read, as it fails a table built first.
      auto past = table_step([&] { return builder.check_rows_past_count(page_at); });
      if (!past) return fail(opened.failure(std::move(past).error()));
    }
    if (state.skip_before_window(plan, descriptor)) continue;
    bump(state.stats.pages_seen);
    bump(state.stats.raw_bytes_read, plan.page_size);
    VisitResult flow = visit_page_with_hooks(plan, builder.table(), descriptor, *bytes, state, sink);
    if (!flow) return fail(opened.failure(std::move(flow).error()));
    if (*flow == VisitFlow::Stop) {
      at_end = false;
      break;
    }
    report_progress(progress, state);
  }
  // A scan that ended before the last page has handed on rows whose numbers only the count
  // of the whole file shows to be theirs (one that asked for none claims nothing).
  const bool asks_for_rows = stop_row > passed_over && !(plan.row_limit && *plan.row_limit == 0);
  bool proven = false;
  if (!at_end && asks_for_rows && !pages_internal::count_proven(dataset)) {
    if (layout.compression == CompressionKind::None) {
      pages_internal::FilePages tail(*file, layout);
      proven = pages_internal::last_row_page_closes_count(builder, tail, dataset);
    }
    if (!proven) {
      Result<std::span<const std::uint8_t>> bytes = std::span<const std::uint8_t>{};
      while (!builder.done()) QUARRY_TRY(classify_next(bytes));
      at_end = true;
    }
  }
  if (at_end) {
    if (auto past = table_step([&] { return builder.check_rows_past_count(page_at); }); !past) {
      return fail(opened.failure(std::move(past).error()));
    }
    auto counts = builder.finish();
    if (!counts) return fail(opened.failure(std::move(counts).error()));
    // As with a table built first: rows of no length are never visited nor refused.
    if (plan.row_length != 0) {
      if (auto produced = row_producers(dataset, *counts, true); !produced) {
        return fail(opened.failure(std::move(produced).error()));
      }
    }
  }
  QUARRY_TRY(opened.check_unchanged());
  if (proven || at_end) pages_internal::mark_count_proven(dataset);
  if (plan.row_length == 0) return ScanStats{};
  return state.stats;
}

/// Runs the driver that fits the data set's source over the page table, with `sink` as the
/// row visitor. A row length of 0 visits nothing and returns zero counters. A scan whose
/// window or limit ends before the last row takes the table only as far as it needs it, and
/// stops there; the progress totals are then those of that part.
template <class Sink>
Result<ScanStats> run_drivers(const BatchPlan& plan, const Dataset& dataset, const SharedProgressCallback& progress,
                              Sink& sink) {
  const std::uint64_t limit = plan.row_limit.value_or(0);
  const std::uint64_t stop_row =
      plan.walk_every_page ? ~std::uint64_t{0} : plan.row_window.rows_needed(plan.row_limit ? &limit : nullptr);
  const std::uint64_t passed_over = plan.row_window.kind == RowWindow::Kind::Range ? plan.row_window.start : 0;
  // A file read by positioned reads is read once, whatever the window: its pages are counted
  // as they are read for its rows (see stream_file_pages), unless its table is cached.
  if (!dataset.source().memory() && dataset.source().path() != nullptr) {
    QUARRY_ASSIGN_OR_RETURN(const auto cached, cached_page_descriptor_table(dataset));
    if (!cached) return stream_file_pages(plan, dataset, progress, stop_row, passed_over, sink);
  }
  auto part = page_descriptor_table_for_rows(dataset, stop_row, passed_over);
  if (!part) return fail(std::move(part).error());
  const auto& table = part->table;
  if (plan.row_length == 0) return ScanStats{};
  QUARRY_TRY(row_producers(dataset, *table, part->complete));
  ScanState state;
  state.stop_row = stop_row;
  state.pages_total = table->descriptors.size();
  const std::uint64_t total = state.pages_total * plan.page_size;
  state.raw_bytes_total =
      (plan.page_size != 0 && total / plan.page_size != state.pages_total) ? ~std::uint64_t{0} : total;
  if (auto memory = dataset.source().memory()) {
    state.map = dataset.source().mapped();
    return visit_page_slices(plan, progress, *memory, state.map, *table, state, sink);
  }
  const auto* source = std::get_if<DataSource::File>(&dataset.source().value);
  if (source == nullptr) return fail(Error::unsupported("data source without bytes or path"));
  return visit_file_pages(plan, progress, *source, *table, state, sink);
}

}  // namespace quarry::scan
