// Row sampling: the counts of what a file's cells hold (empty texts, plain ASCII, trimmed
// lengths, missing numbers), from a bounded typed sample of the head, middle and tail of the
// file, or from the raw bytes of every row a timed scan visits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corpus/fixture_report.h"
#include "quarry/dataset.h"
#include "quarry/value.h"

namespace quarry::tools::corpus {

/// A half-open range [start, end) of zero-based row numbers.
struct RowWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const RowWindow&, const RowWindow&) = default;
};

/// The windows of a sample of n rows out of N (`row_count`): one window [0, N) when N <= n; the
/// first n rows when n < 4; otherwise, with k = n / 3, the head [0, k), the middle [m, m + k)
/// with m = (N - k) / 2 and the tail [N - r, N) with r = n - 2k. The windows never overlap and
/// hold min(n, N) rows together. Empty for n = 0 or N = 0.
[[nodiscard]] std::vector<RowWindow> plan_sample_windows(std::uint64_t n, std::uint64_t row_count);

/// The per-row step of the typed sample: counts one decoded row. `kinds` are the logical kinds
/// of the data set's columns in column order; cells beyond either list are not looked at.
void visit_sample_rows(SampleStats& stats, std::span<const LogicalKind> kinds, std::span<const ValueRef> values) noexcept;

/// The rows a sample is planned over: the live rows (stored rows less those SAS has flagged as
/// deleted), which is how the library's scans number rows.
[[nodiscard]] std::uint64_t sampled_row_count(const DatasetLayout& layout) noexcept;

/// The typed sample and, when it failed, why.
struct SampleOutcome {
  SampleStats stats;                 // all zero when the sample failed
  std::optional<std::string> error;  // the failure's display text
  bool file_changed = false;         // the failure was the file being cut short or changed under the read
};

/// Samples up to `n` rows of `dataset`, decoded with the Typed mode, window by window. Any
/// failure of a visit ends the sample with all-zero counts and the error's text. Nothing is
/// visited when n is 0 or the data set has no columns; one that declares no rows is walked to
/// its end all the same (a window of no row that walks every page), and fails as any sample
/// does where its pages hold rows.
///
/// A window is one visit of the library's row scan. The last window's visit walks every page
/// up to the end of the file (`walk_every_page`), so damage anywhere fails the sample; earlier
/// visits stop after their window's last row, since anything they would still meet is met by
/// the last visit too and fails the sample either way: the counts are those of visiting every
/// window to the end, at a fraction of the reading.
[[nodiscard]] SampleOutcome sample_fixture_rows_detailed(const Dataset& dataset, std::uint64_t n);

/// The counts alone: all zero when the sample failed.
[[nodiscard]] SampleStats sample_fixture_rows(const Dataset& dataset, std::uint64_t n);

/// One column of the raw observer: the cell's place in the row and its kind.
struct RawCellSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // start + width
  LogicalKind kind = LogicalKind::Float;
};

/// The raw observer's state: the cells in column order, the byte order and the counts. Made
/// before a timed scan, read after it.
struct RawObserverState {
  std::vector<RawCellSpan> cells;
  bool big_endian = false;
  SampleStats stats;
  // Compiled by make_raw_observer_state from `cells`, so that a row whose every cell fits
  // takes a loop without per-cell bounds checks or kind dispatch: the offsets of the 8-byte
  // numeric-like cells, the other cells, and the row length all of them need.
  std::vector<std::uint64_t> wide_numbers;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> wide_number_runs;  // adjacent ones: start, count
  std::vector<RawCellSpan> other_cells;
  std::uint64_t fitting_row_length = 0;
};

[[nodiscard]] RawObserverState make_raw_observer_state(const Dataset& dataset);
[[nodiscard]] RawObserverState make_raw_observer_state(std::span<const ColumnDescriptor> columns, bool big_endian);

/// The raw observer: counts one row from its stored bytes. No allocation, no decoding: text
/// cells lose trailing blanks and NUL bytes (Bytes cells too) and are tested for ASCII a word
/// at a time; numeric cells are missing when zero-width or a NaN bit pattern (infinities are
/// numbers). A cell that does not fit the row counts as empty. Every count saturates.
void sample_row_visitor(RawObserverState& state, std::span<const std::uint8_t> row) noexcept;

}  // namespace quarry::tools::corpus
