// The scan request's defaults, and the row observer of visit_rows and visit_batches: every
// visited row, in every decode mode, with a row range, before it is decoded, and no allocation
// of its own (this program counts every allocation through a replaced operator new).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "quarry/scan.h"
#include "support/sas_writer/sas_writer.h"
#include "support/sources/sources.h"

namespace {
// Counts every call of the replaced operator new forms, array forms included through forwarding.
// It is never reset, so tests take the difference of two loads taken around a scan.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// The replaced operator new hands out malloc'd memory, so free is its matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request is rounded up to one byte, so operator new still returns a non-null
  // pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form is counted too; when malloc fails it returns null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
// The array forms forward to the single-object forms, so each array allocation is counted exactly
// once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every delete form releases with free, matching the malloc in each operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quarry {
namespace {

using testing::OpenedFixture;
using testing::SourceKind;

// Pins the settings a ScanRequest built from a dataset starts with: typed decoding, Auto
// dictionaries, all three temporal conversions on, and no row limit, projection or row window.
TEST(ScanRequestDefaults, AreTheProgramsSettings) {
  OpenedFixture fixture(testing::build(testing::DatasetSpec{.columns = {testing::numeric_column("x")}, .rows = {{1.0}}}),
                        SourceKind::Bytes);
  const ScanRequest request(fixture.dataset());
  EXPECT_EQ(request.repair_off, 0u);
  EXPECT_EQ(request.trim_mode, 1u);
  EXPECT_EQ(request.strict_text, 0u);
  EXPECT_EQ(request.dictionary_mode, DictionaryMode::Auto);
  EXPECT_TRUE(request.temporal_dates);
  EXPECT_TRUE(request.temporal_datetimes);
  EXPECT_TRUE(request.temporal_times);
  EXPECT_EQ(request.decode_mode, DecodeMode::Typed);
  EXPECT_FALSE(request.row_limit.has_value());
  EXPECT_FALSE(request.projection.has_value());
  EXPECT_EQ(request.row_window.kind, RowWindow::Kind::All);
}

// Builds 600 rows, so at 64 rows a batch a full scan yields nine full batches plus one of 24 rows.
// Compressed variants place their rows in subheaders.
testing::DatasetSpec many_rows(testing::Compression compression) {
  testing::DatasetSpec spec;
  spec.columns = {testing::numeric_column("n"), testing::character_column("s", 24)};
  for (int i = 0; i < 600; ++i) spec.rows.push_back({static_cast<double>(i), "row " + std::to_string(i)});
  spec.compression = compression;
  if (compression != testing::Compression::None) spec.placement = testing::RowPlacement::Subheaders;
  return spec;
}

// decoded is filled by scan's visitor and observed by the caller's observer. observed_first turns
// false once any raw span shorter than 32 bytes is seen.
struct Visit {
  std::vector<std::uint64_t> observed;
  std::vector<std::uint64_t> decoded;
  bool observed_first = true;
};

// Runs one scan with 64-row batches. In batch mode each batch adds first_row through first_row +
// row_count - 1 to decoded. The returned Visit's observed list stays empty, because the observer
// writes into the caller's own Visit.
Visit scan(const Dataset& ds, bool batches, DecodeMode mode, RowWindow window, const RowObserver* observer) {
  ScanRequest request(ds);
  request.decode_mode = mode;
  request.row_window = window;
  request.batch_rows = BatchRows::fixed_rows(64);
  Visit visit;
  Result<ScanStats> stats;
  if (batches) {
    stats = visit_batches(request, [&](const DecodedBatch& batch) -> VisitResult {
      for (std::uint64_t r = 0; r < batch.row_count; ++r) visit.decoded.push_back(batch.first_row + r);
      return VisitFlow::Continue;
    }, observer);
  } else {
    stats = visit_rows(request, [&](std::uint64_t row, std::span<const ValueRef>) -> VisitResult {
      visit.decoded.push_back(row);
      return VisitFlow::Continue;
    }, observer);
  }
  // A failed scan is reported, but the partial visit is still returned. The streamed error() is
  // evaluated only when the expectation fails.
  EXPECT_TRUE(stats.has_value()) << stats.error().to_string();
  return visit;
}

// Covers 2 compressions × every source × rows and batches × 2 decode modes × 3 windows. Equal
// lists show the observer saw exactly the visited rows, in visit order.
TEST(RowObserver, SeesEveryVisitedRowBeforeItIsDecodedInEveryMode) {
  for (const auto compression : {testing::Compression::None, testing::Compression::Rle}) {
    const auto bytes = testing::build(many_rows(compression));
    for (const SourceKind source : testing::kAllSources) {
      OpenedFixture fixture(bytes, source);
      for (const bool batches : {false, true}) {
        for (const DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
          for (const RowWindow window : {RowWindow::all(), RowWindow::range(100, 350), RowWindow::first(7)}) {
            Visit visit;
            const RowObserver observer = [&](std::uint64_t row, std::span<const std::uint8_t> raw) {
              if (raw.size() < 32) visit.observed_first = false;
              visit.observed.push_back(row);
            };
            visit.observed.reserve(1000);
            Visit result = scan(fixture.dataset(), batches, mode, window, &observer);
            // The label names the visit style, source and compression; the decode mode and window
            // are not included.
            const std::string where = std::string(batches ? "batches " : "rows ") + testing::source_name(source) +
                                      (compression == testing::Compression::None ? " plain" : " rle");
            EXPECT_EQ(visit.observed, result.decoded) << where;
            EXPECT_TRUE(visit.observed_first) << where;
            // Guards against both lists being equally empty, which would pass the equality check.
            EXPECT_FALSE(visit.observed.empty()) << where;
          }
        }
      }
    }
  }
}

// In row mode, after the visitor's seen-th call at least seen rows must have been observed. In
// batch mode the observer must already have reached the batch's end: for the batch with first_row
// 64 and row_count 64, observed must be at least 128.
TEST(RowObserver, RowsAreObservedBeforeTheirValuesArrive) {
  OpenedFixture fixture(testing::build(many_rows(testing::Compression::None)), SourceKind::Mapped);
  std::uint64_t observed = 0;
  bool ahead = true;
  const RowObserver observer = [&](std::uint64_t, std::span<const std::uint8_t>) { ++observed; };
  ScanRequest request(fixture.dataset());
  std::uint64_t seen = 0;
  ASSERT_TRUE(visit_rows(request, [&](std::uint64_t, std::span<const ValueRef>) -> VisitResult {
                ++seen;
                if (observed < seen) ahead = false;
                return VisitFlow::Continue;
              }, &observer).has_value());
  EXPECT_TRUE(ahead);
  request.batch_rows = BatchRows::fixed_rows(64);
  // Only observed is reset, so the batch pass starts its count from zero, like the row pass did.
  observed = 0;
  ASSERT_TRUE(visit_batches(request, [&](const DecodedBatch& batch) -> VisitResult {
                if (observed < batch.first_row + batch.row_count) ahead = false;
                return VisitFlow::Continue;
              }, &observer).has_value());
  EXPECT_TRUE(ahead) << "a batch arrives after each of its rows was observed";
}

// A first scan warms caches. The baseline and observed scans then differ only in the observer, and
// the observed scan may allocate no more than the baseline.
TEST(RowObserver, AddsNoAllocation) {
  for (const auto compression : {testing::Compression::None, testing::Compression::Rle}) {
    OpenedFixture fixture(testing::build(many_rows(compression)), SourceKind::Mapped);
    for (const bool batches : {false, true}) {
      std::uint64_t count = 0;
      const RowObserver observer = [&](std::uint64_t, std::span<const std::uint8_t>) { ++count; };
      // Warm the page table cache so both scans do the same work.
      (void)scan(fixture.dataset(), batches, DecodeMode::Typed, RowWindow::all(), nullptr);
      Visit plain_visit;
      plain_visit.decoded.reserve(1000);
      const std::size_t before_plain = g_allocations.load();
      (void)scan(fixture.dataset(), batches, DecodeMode::Typed, RowWindow::all(), nullptr);
      const std::size_t plain = g_allocations.load() - before_plain;
      const std::size_t before_observed = g_allocations.load();
      (void)scan(fixture.dataset(), batches, DecodeMode::Typed, RowWindow::all(), &observer);
      const std::size_t observed = g_allocations.load() - before_observed;
      // count grows only in the third scan, since the first two pass nullptr, so 600 means the
      // observer saw every row once.
      EXPECT_EQ(count, 600u);
      EXPECT_LE(observed, plain) << (batches ? "batches" : "rows") << ": the observer must not allocate per row";
    }
  }
}

}  // namespace
}  // namespace quarry
