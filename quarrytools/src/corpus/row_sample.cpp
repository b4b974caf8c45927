#include "corpus/row_sample.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "corpus/ascii.h"
#include "quarry/plan.h"
#include "quarry/scan.h"

namespace quarry::tools::corpus {
namespace {

inline void add(std::uint64_t& counter, std::uint64_t by = 1) noexcept { counter = saturating_add(counter, by); }

[[nodiscard]] constexpr bool is_numeric_like(LogicalKind kind) noexcept {
  return kind != LogicalKind::String && kind != LogicalKind::Bytes;
}

/// The text counters of one cell of trimmed length `bytes.size()`.
inline void count_text_cell(SampleStats& stats, std::span<const std::uint8_t> bytes) noexcept {
  const std::uint64_t length = bytes.size();
  add(stats.string_cells);
  add(stats.total_trimmed_string_len, length);
  stats.max_trimmed_string_len = std::max(stats.max_trimmed_string_len, length);
  if (length == 0) {
    add(stats.empty_string_cells);
    add(stats.ascii_string_cells);
  } else if (is_all_ascii(bytes)) {
    add(stats.ascii_string_cells);
  } else {
    add(stats.non_ascii_string_cells);
  }
}

[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The cell as the leading bytes of a double in the file's byte order (a shorter cell stores
/// the most significant bytes), tested for NaN: SAS stores its missing values ".", "._" and
/// ".A" to ".Z" as NaNs, while infinities are ordinary numbers.
[[nodiscard]] bool is_missing_number(std::span<const std::uint8_t> cell, bool big_endian) noexcept {
  if (cell.empty()) return true;
  const std::size_t width = std::min<std::size_t>(cell.size(), 8);
  std::uint8_t word[8] = {};
  if (big_endian) {
    std::memcpy(word, cell.data(), width);
  } else {
    std::memcpy(word + (8 - width), cell.data(), width);
  }
  std::uint64_t bits;
  std::memcpy(&bits, word, sizeof bits);
  if constexpr (std::endian::native == std::endian::little) {
    if (big_endian) bits = std::byteswap(bits);
  } else {
    if (!big_endian) bits = std::byteswap(bits);
  }
  constexpr std::uint64_t kExponent = 0x7FF0000000000000ULL;
  constexpr std::uint64_t kFraction = 0x000FFFFFFFFFFFFFULL;
  return (bits & kExponent) == kExponent && (bits & kFraction) != 0;
}

}  // namespace

std::vector<RowWindow> plan_sample_windows(std::uint64_t n, std::uint64_t row_count) {
  if (n == 0 || row_count == 0) return {};
  if (row_count <= n) return {RowWindow{0, row_count}};
  if (n < 4) return {RowWindow{0, n}};
  const std::uint64_t k = n / 3;
  const std::uint64_t middle = (row_count - k) / 2;
  const std::uint64_t tail = n - 2 * k;
  std::vector<RowWindow> windows = {RowWindow{0, k}, RowWindow{middle, middle + k}};
  if (tail > 0) windows.push_back(RowWindow{row_count - tail, row_count});
  return windows;
}

void visit_sample_rows(SampleStats& stats, std::span<const LogicalKind> kinds, std::span<const ValueRef> values) noexcept {
  add(stats.rows_sampled);
  const std::size_t count = std::min(kinds.size(), values.size());
  for (std::size_t i = 0; i < count; ++i) {
    const ValueRef& value = values[i];
    switch (kinds[i]) {
      case LogicalKind::String:
        // The Typed decode has already trimmed the cell's trailing blanks and NULs.
        if (const auto* text = std::get_if<std::string_view>(&value.value)) count_text_cell(stats, as_bytes(*text));
        break;
      case LogicalKind::Bytes:
        if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&value.value)) {
          count_text_cell(stats, *bytes);
        }
        break;
      case LogicalKind::Integer:
      case LogicalKind::Float:
      case LogicalKind::Date:
      case LogicalKind::DateTime:
      case LogicalKind::Time:
        add(stats.numeric_like_cells);
        if (value.code() == ValueRef::Code::Null) add(stats.null_numeric_like_cells);
        break;
    }
  }
}

std::uint64_t sampled_row_count(const DatasetLayout& layout) noexcept {
  return layout.row_count - std::min(layout.deleted_row_count, layout.row_count);
}

SampleOutcome sample_fixture_rows_detailed(const Dataset& dataset, std::uint64_t n) {
  const DatasetLayout& layout = dataset.layout();
  SampleOutcome outcome;
  // The scans number live rows only, so the windows are planned over those: a file with
  // deleted rows still gets n rows, its tail window ends at its last live row.
  const std::uint64_t rows = sampled_row_count(layout);
  if (n == 0 || layout.columns.empty()) return outcome;

  std::vector<LogicalKind> kinds;
  kinds.reserve(layout.columns.size());
  for (const ColumnDescriptor& column : layout.columns) kinds.push_back(column.kind);

  // A data set that declares no rows is walked all the same, by an empty window: a sample of
  // none claims that its pages hold none.
  const std::vector<RowWindow> windows = rows == 0 ? std::vector<RowWindow>{RowWindow{0, 0}} : plan_sample_windows(n, rows);
  // The last window walks every page, for which the whole table is built (releasing the
  // map's pages behind the build, so that none of them stays resident): the windows before it
  // take their rows from that table too, instead of each building a part of its own that
  // reads the pages before it a second time. A failed build is not kept, and the windows then
  // fail as they would have.
  if (windows.size() > 1 && dataset.source().mapped() != nullptr) (void)dataset.page_descriptor_table();
  SampleStats stats;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const RowWindow window = windows[w];
    const bool last = w + 1 == windows.size();
    ScanRequest request(dataset);
    request.decode_mode = DecodeMode::Typed;
    request.row_window = quarry::RowWindow::range(window.start, window.end);
    request.walk_every_page = last;
    auto visited = visit_rows(request, [&](std::uint64_t row, std::span<const ValueRef> values) -> VisitResult {
      visit_sample_rows(stats, kinds, values);
      // Only the last visit must walk to the end of the file (see the header).
      return !last && row + 1 >= window.end ? VisitFlow::Stop : VisitFlow::Continue;
    });
    if (!visited) {
      const auto* io = visited.error().get_if<IoError>();
      outcome.file_changed = io != nullptr && (io->message == kFileShrankText || io->message == kFileChangedText);
      outcome.error = visited.error().to_string();
      return outcome;
    }
  }
  outcome.stats = stats;
  return outcome;
}

SampleStats sample_fixture_rows(const Dataset& dataset, std::uint64_t n) {
  return sample_fixture_rows_detailed(dataset, n).stats;
}

RawObserverState make_raw_observer_state(std::span<const ColumnDescriptor> columns, bool big_endian) {
  RawObserverState state;
  state.big_endian = big_endian;
  state.cells.reserve(columns.size());
  for (const ColumnDescriptor& column : columns) {
    state.cells.push_back(RawCellSpan{column.offset, std::uint64_t{column.offset} + column.width, column.kind});
  }
  for (const RawCellSpan& span : state.cells) {
    state.fitting_row_length = std::max(state.fitting_row_length, span.end);
    if (is_numeric_like(span.kind) && span.end - span.start == 8) {
      state.wide_numbers.push_back(span.start);
      auto& runs = state.wide_number_runs;
      if (!runs.empty() && runs.back().first + 8 * runs.back().second == span.start) {
        ++runs.back().second;
      } else {
        runs.emplace_back(span.start, 1);
      }
    } else {
      state.other_cells.push_back(span);
    }
  }
  return state;
}

RawObserverState make_raw_observer_state(const Dataset& dataset) {
  return make_raw_observer_state(dataset.layout().columns, dataset.layout().big_endian);
}

namespace {

/// The length of a text cell without its trailing blanks and NULs, and whether the cell is all
/// ASCII, in one pass of word loads: the last word holding a byte other than 0x20 or 0x00 and
/// that byte's place in it give the length.
std::uint64_t trimmed_text_length(const std::uint8_t* p, std::size_t n, bool& is_ascii) noexcept {
  constexpr std::uint64_t kNotBlankOrNul = 0xDFDFDFDFDFDFDFDFULL;  // zero in a byte of 0x20 or 0x00
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t any = 0;
  std::uint64_t length = 0;
  const auto take = [&](std::uint64_t word, std::size_t at) {
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);  // byte k at bits 8k
    any |= word;
    const std::uint64_t kept = word & kNotBlankOrNul;
    if (kept != 0) length = at + static_cast<std::uint64_t>((63 - std::countl_zero(kept)) >> 3) + 1;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    take(word, i);
  }
  if (i < n) {
    std::uint8_t tail[8] = {};  // NUL padding: trimmed like the cell's own NULs
    std::memcpy(tail, p + i, n - i);
    std::uint64_t word;
    std::memcpy(&word, tail, sizeof word);
    take(word, i);
  }
  is_ascii = (any & kHigh) == 0;
  return length;
}

/// Every cell of a row that holds them all; the per-cell counters stay in registers and reach
/// the state once per row. The counts are those of the checked loop below.
void observe_fitting_row(RawObserverState& state, const std::uint8_t* row) noexcept {
  SampleStats& stats = state.stats;
  constexpr std::uint64_t kExponent = 0x7FF0000000000000ULL;
  std::uint64_t missing = 0;
  const bool swap = state.big_endian != (std::endian::native == std::endian::big);
  // Runs of adjacent numbers in one loop each, which the compiler vectorises; a NaN is an
  // exponent of all ones with a fraction that is not zero, whatever the sign.
  for (const auto& [start, count] : state.wide_number_runs) {
    const std::uint8_t* p = row + start;
    std::uint64_t run_missing = 0;
    if (swap) {
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, p + 8 * i, sizeof bits);
        bits = std::byteswap(bits) & ~(1ULL << 63);
        run_missing += static_cast<std::uint64_t>(bits > kExponent);
      }
    } else {
      // In the host's byte order a cell is a double, and a NaN is the one value unequal to
      // itself: a comparison SSE2 does two cells at a time.
      for (std::uint64_t i = 0; i < count; ++i) {
        double value;
        std::memcpy(&value, p + 8 * i, sizeof value);
        run_missing += static_cast<std::uint64_t>(value != value);  // NOLINT(misc-redundant-expression)
      }
    }
    missing += run_missing;
  }
  std::uint64_t numbers = state.wide_numbers.size();
  std::uint64_t strings = 0, empty = 0, ascii = 0, non_ascii = 0, total = 0, longest = 0;
  for (const RawCellSpan& span : state.other_cells) {
    const std::span<const std::uint8_t> cell(row + span.start, static_cast<std::size_t>(span.end - span.start));
    if (is_numeric_like(span.kind)) {
      ++numbers;
      missing += static_cast<std::uint64_t>(is_missing_number(cell, state.big_endian));
      continue;
    }
    bool is_ascii = true;
    const std::uint64_t length = trimmed_text_length(cell.data(), cell.size(), is_ascii);
    ++strings;
    total += length;
    longest = std::max<std::uint64_t>(longest, length);
    empty += static_cast<std::uint64_t>(length == 0);
    // The trimmed bytes are blanks and NULs, so the whole cell is ASCII when its text is.
    ascii += static_cast<std::uint64_t>(is_ascii);
    non_ascii += static_cast<std::uint64_t>(!is_ascii);
  }
  add(stats.numeric_like_cells, numbers);
  add(stats.null_numeric_like_cells, missing);
  add(stats.string_cells, strings);
  add(stats.empty_string_cells, empty);
  add(stats.ascii_string_cells, ascii);
  add(stats.non_ascii_string_cells, non_ascii);
  add(stats.total_trimmed_string_len, total);
  stats.max_trimmed_string_len = std::max(stats.max_trimmed_string_len, longest);
}

}  // namespace

void sample_row_visitor(RawObserverState& state, std::span<const std::uint8_t> row) noexcept {
  SampleStats& stats = state.stats;
  add(stats.rows_sampled);
  if (row.size() >= state.fitting_row_length && state.wide_numbers.size() + state.other_cells.size() == state.cells.size()) {
    observe_fitting_row(state, row.data());
    return;
  }
  for (const RawCellSpan& span : state.cells) {
    std::span<const std::uint8_t> cell;
    if (span.start <= span.end && span.end <= row.size()) {
      cell = row.subspan(static_cast<std::size_t>(span.start), static_cast<std::size_t>(span.end - span.start));
    }
    if (is_numeric_like(span.kind)) {
      add(stats.numeric_like_cells);
      if (is_missing_number(cell, state.big_endian)) add(stats.null_numeric_like_cells);
      continue;
    }
    std::size_t length = cell.size();
    while (length > 0 && (cell[length - 1] == 0x20 || cell[length - 1] == 0x00)) --length;
    count_text_cell(stats, cell.first(length));
  }
}

}  // namespace quarry::tools::corpus
