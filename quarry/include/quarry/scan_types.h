// Small records shared by every scan: how cells are decoded, which rows are selected, and
// the progress report that the drivers send after each page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quarry {

/// How a scan decodes cells. Codes are stable.
enum class DecodeMode : std::uint8_t {
  /// Rows stay bytes; only the raw row scan accepts it.
  Raw = 0,
  /// Integers, doubles, SAS dates, datetimes and times; text validated under the plan's text class.
  Typed = 1,
  /// Every numeric cell as a double with its exact stored bits, every text cell as bytes.
  TypedLossless = 2,
};

/// Selection of rows by zero-based row number r (the row's position in the data set).
/// A scan stops once its window is done, and skips the pages wholly before a Range.
struct RowWindow {
  enum class Kind : std::uint8_t {
    All = 0,    // every row
    Range = 1,  // start <= r < end
    First = 2,  // r < n
  };

  Kind kind = Kind::All;
  std::uint64_t start = 0;  // Range only
  std::uint64_t end = 0;    // Range only
  std::uint64_t n = 0;      // First only

  [[nodiscard]] static constexpr RowWindow all() noexcept { return {}; }
  [[nodiscard]] static constexpr RowWindow range(std::uint64_t start, std::uint64_t end) noexcept {
    return {Kind::Range, start, end, 0};
  }
  [[nodiscard]] static constexpr RowWindow first(std::uint64_t n) noexcept { return {Kind::First, 0, 0, n}; }

  /// True when the window selects row number `row`. A Range whose end is not above its start
  /// selects nothing.
  [[nodiscard]] constexpr bool contains(std::uint64_t row) const noexcept {
    switch (kind) {
      case Kind::All:
        return true;
      case Kind::Range:
        return start <= row && row < end;
      case Kind::First:
        return row < n;
    }
    return false;
  }

  /// The row number below which every row that a scan with this window and `limit` can hand
  /// over lies: a scan needs its rows located only that far, and is done on reaching it.
  /// UINT64_MAX when every row may be needed.
  [[nodiscard]] constexpr std::uint64_t rows_needed(const std::uint64_t* limit) const noexcept {
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    std::uint64_t begin = 0;
    std::uint64_t stop = kAll;
    switch (kind) {
      case Kind::All:
        break;
      case Kind::Range:
        begin = start;
        stop = end > start ? end : 0;  // an empty range needs no row
        break;
      case Kind::First:
        stop = n;
        break;
    }
    if (limit != nullptr) {
      const std::uint64_t by_limit = begin > kAll - *limit ? kAll : begin + *limit;
      if (by_limit < stop) stop = by_limit;
    }
    return stop;
  }

  /// How many of the row numbers 0 .. total - 1 the window selects.
  [[nodiscard]] constexpr std::uint64_t selected_rows(std::uint64_t total) const noexcept {
    switch (kind) {
      case Kind::All:
        return total;
      case Kind::Range: {
        const std::uint64_t stop = end < total ? end : total;
        const std::uint64_t begin = start < stop ? start : stop;
        return stop - begin;
      }
      case Kind::First:
        return n < total ? n : total;
    }
    return 0;
  }

  friend constexpr bool operator==(const RowWindow&, const RowWindow&) = default;
};

/// The counters a scan reports after each page; all saturate at 2^64 - 1.
struct ScanProgress {
  std::uint64_t pages_seen = 0;
  std::uint64_t pages_total = 0;      // descriptors in the page table; for a file read whole in
                                      // one pass, the pages the header counts that the file holds
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t raw_bytes_total = 0;  // page size x pages_total
  std::uint64_t compressed_pages = 0;
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_emitted = 0;

  friend constexpr bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

/// A progress callback, called on the scanning thread after each page. One callback may serve
/// several scans running at once on different threads; it must then tolerate concurrent calls.
using ProgressCallback = std::function<void(const ScanProgress&)>;
using SharedProgressCallback = std::shared_ptr<const ProgressCallback>;

}  // namespace quarry
