// The batch scan: the drivers hand over rows one by one; the sink collects the starts of the
// rows and decodes them column by column when the run is full, the page ends (its bytes are
// about to be replaced) or the batch is complete. A row that does not lie in the page (one
// expanded from its compressed form into the drivers' reused row buffer) is copied into the
// run's arena first. Rows always reach the builders in order. A batch that fills in the middle
// of a page of a memory map leaves only once that page is checked: rows of it that were read
// after a cut (as zeros) never reach the visitor.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "columnar/pod_buffer.h"
#include "quarry/scan.h"
#include "scan/batch/batch_decoder.h"
#include "scan/raw/drivers.h"

namespace quarry {
namespace {

constexpr std::string_view kRawBatchesRefused = "visit_batches does not support DecodeMode::Raw";
constexpr std::string_view kSliceError = "column slice exceeds row bounds";

// Rows per run: enough for each column's loop to run long, few enough that a run of rows
// stays in the core's cache while every column walks it.
constexpr std::size_t kRunRows = 128;

constexpr std::size_t kCacheLine = 64;
// Expanded rows kept for a run take at most this much memory.
constexpr std::size_t kArenaBytes = std::size_t{1} << 20;
// Rows are prefetched up to the plan's last cell, and no further than this.
constexpr std::size_t kMaxPrefetchBytes = 4096;

class BatchSink {
 public:
  // No batch leaves before the page its last rows came from is checked (deliver), so the
  // drivers need not check the rows one by one.
  static constexpr bool kChecksPages = true;

  BatchSink(batch::BatchDecoder& decoder, const BatchVisitor& visitor, const RowObserver* observer,
            const MappedFile* map) noexcept
      : decoder_(decoder),
        plan_(*decoder.plan),
        visitor_(visitor),
        observer_(observer),
        map_(map),
        prefetch_bytes_(static_cast<std::size_t>(std::min<std::uint64_t>(plan_.min_row_length, kMaxPrefetchBytes))) {}

  void begin_page(std::span<const std::uint8_t> page) noexcept {
    page_begin_ = page.data();
    page_end_ = page.data() + page.size();
  }

  VisitResult end_page() {
    QUARRY_TRY(flush());
    page_begin_ = page_end_ = nullptr;
    return VisitFlow::Continue;
  }

  // The usual row (inside the page, long enough, neither completing the run nor the batch) only
  // records where it starts; everything else is out of line.
  [[gnu::always_inline]] VisitResult operator()(std::uint64_t row, std::span<const std::uint8_t> bytes) {
    if (observer_ != nullptr || !decoder_.first_row || bytes.size() < plan_.min_row_length || !in_page(bytes)) {
      return unusual_row(row, bytes);
    }
    prefetch(bytes);
    pending_[pending_count_++] = bytes.data();
    return after_row();
  }

  /// `count` rows of `stride` bytes back to back from `start`, numbered from `first`, all in
  /// the current page; `consumed` counts the rows taken, the one that ended the scan included.
  VisitResult contiguous_rows(std::uint64_t first, const std::uint8_t* start, std::uint64_t stride,
                              std::uint64_t count, std::uint64_t& consumed) {
    consumed = 0;
    if (observer_ != nullptr || stride < plan_.min_row_length) {
      for (; consumed < count;) {
        VisitResult flow = (*this)(first + consumed, std::span(start + consumed * stride, stride));
        ++consumed;
        if (!flow || *flow == VisitFlow::Stop) return flow;
      }
      return VisitFlow::Continue;
    }
    // The run is decoded column by column, so without help the first column's pass would wait
    // on memory for every row: the lines of the next run are asked for while this one is
    // decoded (into the second-level cache, so that they do not push the current run out of
    // the first).
    prefetch_rows(start, stride, std::min<std::uint64_t>(count, kRunRows));
    while (consumed < count) {
      if (!decoder_.first_row) decoder_.first_row = first + consumed;
      // Up to the end of the run or of the batch, whichever comes first.
      const std::uint64_t batched = decoder_.batch_len + pending_count_;
      const std::uint64_t batch_room = decoder_.batch_rows > batched ? decoder_.batch_rows - batched : 1;
      const std::uint64_t take = std::min({count - consumed, std::uint64_t{kRunRows - pending_count_}, batch_room});
      const std::uint8_t* at = start + consumed * stride;
      for (std::uint64_t k = 0; k < take; ++k, at += stride) pending_[pending_count_++] = at;
      consumed += take;
      prefetch_rows<2>(at, stride, std::min<std::uint64_t>(count - consumed, kRunRows));
      VisitResult flow = after_row();
      if (!flow || *flow == VisitFlow::Stop) return flow;
    }
    return VisitFlow::Continue;
  }

  /// After the drivers: the last, partial batch, unless the visitor stopped the scan.
  Status finish() {
    QUARRY_TRY(flush());
    if (stopped_ || decoder_.batch_len == 0) return {};
    batches_ = saturating_add(batches_, 1);
    VisitResult answer = batch::finish_batch_columns(decoder_, visitor_);
    if (!answer) return fail(std::move(answer).error());
    return {};
  }

  [[nodiscard]] std::uint64_t batches() const noexcept { return batches_; }

 private:
  [[nodiscard]] bool in_page(std::span<const std::uint8_t> bytes) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    return page_begin_ != nullptr && at >= reinterpret_cast<std::uintptr_t>(page_begin_) &&
           at + bytes.size() <= reinterpret_cast<std::uintptr_t>(page_end_);
  }

  // The run is decoded column by column once it is complete, so the first column's pass would
  // wait on memory for every row; asking for the rows' cache lines as they arrive hides that.
  // (Both prefetch helpers are forced inline: to the compiler a function made only of
  // prefetches has no effect, and it drops the calls of one it does not inline.)
  template <int Locality = 3>
  [[gnu::always_inline]] void prefetch(std::span<const std::uint8_t> bytes) const noexcept {
    const std::size_t length = std::min<std::size_t>(bytes.size(), prefetch_bytes_);
    for (std::size_t at = 0; at < length; at += kCacheLine) __builtin_prefetch(bytes.data() + at, 0, Locality);
    if (length != 0) __builtin_prefetch(bytes.data() + length - 1, 0, Locality);
  }

  // `rows` rows of `stride` bytes back to back from `start`, as far into each as the plan reads:
  // every line of the range when the rows are read nearly whole, else row by row.
  template <int Locality = 3>
  [[gnu::always_inline]] void prefetch_rows(const std::uint8_t* start, std::uint64_t stride,
                                            std::uint64_t rows) const noexcept {
    if (rows == 0 || prefetch_bytes_ == 0) return;
    if (stride <= 2 * prefetch_bytes_) {
      const std::uint64_t bytes = rows * stride;
      for (std::uint64_t at = 0; at < bytes; at += kCacheLine) __builtin_prefetch(start + at, 0, Locality);
      return;
    }
    const auto length = static_cast<std::size_t>(stride);
    for (std::uint64_t r = 0; r < rows; ++r) prefetch<Locality>(std::span(start + r * stride, length));
  }

  [[gnu::noinline]] VisitResult unusual_row(std::uint64_t row, std::span<const std::uint8_t> bytes) {
    if (observer_ != nullptr && *observer_) (*observer_)(row, bytes);
    if (!decoder_.first_row) decoder_.first_row = row;
    if (bytes.size() < plan_.min_row_length) {
      QUARRY_TRY(flush());
      return fail(Error::unsupported(std::string(kSliceError)));
    }
    if (in_page(bytes)) {
      prefetch(bytes);
      pending_[pending_count_++] = bytes.data();
    } else if (const std::uint8_t* copy = keep_copy(bytes)) {
      pending_[pending_count_++] = copy;
    } else {
      QUARRY_TRY(flush());
      if (const std::uint8_t* retry = keep_copy(bytes)) {
        pending_[pending_count_++] = retry;
      } else {
        const std::uint8_t* start = bytes.data();
        QUARRY_TRY(batch::decode_batch_run(decoder_, std::span(&start, 1)));
      }
    }
    return after_row();
  }

  [[gnu::always_inline]] VisitResult after_row() {
    if (decoder_.batch_len + pending_count_ >= decoder_.batch_rows || pending_count_ == kRunRows) [[unlikely]] {
      return run_complete();
    }
    return VisitFlow::Continue;
  }

  [[gnu::noinline]] VisitResult run_complete() {
    QUARRY_TRY(flush());
    if (decoder_.batch_len >= decoder_.batch_rows) return deliver();
    return VisitFlow::Continue;
  }

  // A row that lives in the drivers' reused row buffer (an expanded compressed row) is copied,
  // as far as the plan's cells reach, into the run's own arena, so compressed rows are decoded
  // in runs too. Nothing when the arena is full or cannot be had.
  const std::uint8_t* keep_copy(std::span<const std::uint8_t> bytes) noexcept {
    const auto length = static_cast<std::size_t>(plan_.min_row_length);
    if (arena_.capacity() == 0) {
      const std::size_t want = std::min(kArenaBytes, kRunRows * length);
      if (length == 0 || length > want || !arena_.reserve(want)) return nullptr;
    }
    if (arena_.capacity() - arena_.size() < length) return nullptr;
    std::uint8_t* at = arena_.extend_reserved(length);
    std::memcpy(at, bytes.data(), length);
    return at;
  }

  Status flush() {
    if (pending_count_ == 0) return {};
    const std::size_t count = pending_count_;
    pending_count_ = 0;
    Status done = batch::decode_batch_run(decoder_, std::span(pending_.data(), count));
    arena_.clear();
    return done;
  }

  VisitResult deliver() {
    // Every row of the batch has been decoded: the rows of earlier pages were checked with
    // their pages, and a check of this page covers all bytes before its end too (a file
    // shrinks from its end). A batch completed at the end of the scan is covered by the
    // drivers' last check.
    if (map_ != nullptr && page_begin_ != nullptr) {
      QUARRY_TRY(map_->check_part(std::span(page_begin_, page_end_)));
    }
    VisitResult answer = batch::finish_batch_columns(decoder_, visitor_);
    if (!answer) return answer;  // a failed batch is not counted
    batches_ = saturating_add(batches_, 1);
    if (*answer == VisitFlow::Stop) stopped_ = true;
    return answer;
  }

  batch::BatchDecoder& decoder_;
  const BatchPlan& plan_;
  const BatchVisitor& visitor_;
  const RowObserver* observer_;
  const MappedFile* map_;  // the source's map, when the pages are views of one
  std::size_t prefetch_bytes_;
  const std::uint8_t* page_begin_ = nullptr;
  const std::uint8_t* page_end_ = nullptr;
  std::array<const std::uint8_t*, kRunRows> pending_{};
  columnar::PodBuffer<std::uint8_t> arena_;  // fixed room once reserved, so copies stay put
  std::size_t pending_count_ = 0;
  std::uint64_t batches_ = 0;
  bool stopped_ = false;
};

}  // namespace

Result<ScanStats> visit_batches(const ScanRequest& request, const BatchVisitor& visitor, const RowObserver* observer) {
  if (request.decode_mode == DecodeMode::Raw) return fail(Error::unsupported(std::string(kRawBatchesRefused)));
  QUARRY_ASSIGN_OR_RETURN(const BatchPlan plan, compile_batch_plan(request));
  QUARRY_ASSIGN_OR_RETURN(batch::BatchDecoder decoder, batch::new_column_builders(plan));
  BatchSink sink(decoder, visitor, observer, request.dataset.source().mapped());
  // The builders report exhausted memory as errors; text decoding works in strings, whose
  // growth can only throw, and that must not leave the library either.
  try {
    QUARRY_ASSIGN_OR_RETURN(ScanStats stats, scan::run_drivers(plan, request.dataset, request.progress, sink));
    QUARRY_TRY(sink.finish());
    stats.decode_batches = sink.batches();
    return stats;
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_error());
  }
}

}  // namespace quarry
