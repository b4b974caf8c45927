// The decoded columns of one batch, as a batch visitor sees them: read-only views into the
// scan's own buffers, valid only during the visitor call (the buffers are rewound for the
// next batch right after it). A visitor that keeps data copies it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "quarry/plan.h"

namespace quarry {

/// Which rows of a column hold a value. Absent (`words` empty and `present` false): every row
/// is valid. Present: row i is valid when bit i % 64 of word i / 64 is set, least significant
/// bit first; a row whose word lies past the list is null.
struct Validity {
  std::span<const std::uint64_t> words;
  bool present = false;

  [[nodiscard]] constexpr bool is_valid(std::size_t row) const noexcept {
    if (!present) return true;
    const std::size_t word = row / 64;
    return word < words.size() && ((words[word] >> (row % 64)) & 1U) != 0;
  }
};

/// A column of fixed-width values, one per row; a null row's value is 0 (0.0 for doubles).
template <class T, OutputKind K>
struct PrimitiveColumn {
  static constexpr OutputKind kind = K;
  using value_type = T;

  std::span<const T> values;
  Validity validity;

  [[nodiscard]] std::size_t size() const noexcept { return values.size(); }
  [[nodiscard]] bool is_valid(std::size_t row) const noexcept { return validity.is_valid(row); }
};

using Int32Column = PrimitiveColumn<std::int32_t, OutputKind::Int32>;
using Int64Column = PrimitiveColumn<std::int64_t, OutputKind::Int64>;
using Float64Column = PrimitiveColumn<double, OutputKind::Float64>;
/// Days since 1960-01-01.
using DateColumn = PrimitiveColumn<std::int32_t, OutputKind::Date>;
/// Seconds since 1960-01-01 00:00:00.
using DateTimeColumn = PrimitiveColumn<std::int64_t, OutputKind::DateTime>;
/// Seconds since midnight.
using TimeColumn = PrimitiveColumn<std::int32_t, OutputKind::Time>;

/// A column of variable-length cells: `offsets` has one entry more than the column has rows,
/// the first 0; row i is data[offsets[i], offsets[i + 1]).
template <OutputKind K>
struct VarBytesColumn {
  static constexpr OutputKind kind = K;

  std::span<const std::int64_t> offsets;
  std::span<const std::uint8_t> data;
  Validity validity;  // the scan's text and byte columns never hold nulls

  [[nodiscard]] std::size_t size() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  [[nodiscard]] bool is_valid(std::size_t row) const noexcept { return validity.is_valid(row); }
  /// The bytes of row `row` (< size()).
  [[nodiscard]] std::span<const std::uint8_t> bytes(std::size_t row) const noexcept {
    const auto begin = static_cast<std::size_t>(offsets[row]);
    const auto end = static_cast<std::size_t>(offsets[row + 1]);
    return data.subspan(begin, end - begin);
  }
};

/// UTF-8 text cells, with the dictionary codes of a dictionary column: 0 for an empty cell,
/// entry index + 1 for a cell served by or recorded into the column's dictionary, 0xFFFFFFFF
/// for every other cell. Entry indices are stable for the whole scan.
struct Utf8Column : VarBytesColumn<OutputKind::Utf8> {
  std::optional<std::span<const std::uint32_t>> codes;

  [[nodiscard]] std::string_view text(std::size_t row) const noexcept {
    const auto b = bytes(row);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
};

/// Cells' bytes, unchanged.
struct BinaryColumn : VarBytesColumn<OutputKind::Binary> {};

inline constexpr std::uint32_t kEmptyTextCode = 0;
inline constexpr std::uint32_t kNoDictionaryCode = 0xFFFFFFFFU;

/// One column of one batch. The alternatives are in the order of the OutputKind codes, so
/// `index()` is the column's output kind.
using DecodedColumn = std::variant<Int32Column, Int64Column, Float64Column, DateColumn, DateTimeColumn, TimeColumn,
                                   Utf8Column, BinaryColumn>;

[[nodiscard]] inline OutputKind output_kind_of(const DecodedColumn& column) noexcept {
  return static_cast<OutputKind>(column.index());
}

/// The number of rows of a column.
[[nodiscard]] inline std::size_t row_count_of(const DecodedColumn& column) noexcept {
  return std::visit([](const auto& c) { return c.size(); }, column);
}

/// One batch: its columns in plan order, the row number of its first row and its row count.
/// Everything it shows is valid only during the batch visitor's call.
struct DecodedBatch {
  std::uint64_t first_row = 0;
  std::uint64_t row_count = 0;
  std::span<const DecodedColumn> columns;
};

/// Days between the SAS epoch (1960-01-01) and the Unix epoch (1970-01-01).
inline constexpr std::int32_t kSasToUnixDays = 3653;
/// Seconds between the two epochs: 3653 x 86,400.
inline constexpr std::int64_t kSasToUnixSeconds = 315'619'200;

/// A SAS day number as days since 1970-01-01; none when the shift leaves 32 bits (days below
/// -2,147,479,995, millions of years before either epoch).
[[nodiscard]] constexpr std::optional<std::int32_t> sas_days_to_unix_days(std::int32_t days) noexcept {
  if (days < std::numeric_limits<std::int32_t>::min() + kSasToUnixDays) return std::nullopt;
  return days - kSasToUnixDays;
}

/// A SAS second count as seconds since 1970-01-01 00:00:00; none when the shift leaves 64 bits.
[[nodiscard]] constexpr std::optional<std::int64_t> sas_seconds_to_unix_seconds(std::int64_t seconds) noexcept {
  if (seconds < std::numeric_limits<std::int64_t>::min() + kSasToUnixSeconds) return std::nullopt;
  return seconds - kSasToUnixSeconds;
}

/// Microseconds per second: the unit of the converter's timestamps and times.
inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;

namespace detail {
/// `seconds` less `shift_seconds`, in microseconds rounded to the nearest one. The whole
/// seconds are shifted and scaled as integers and only the fraction is scaled as a double,
/// so whole seconds are exact and the rounding does not depend on the magnitude.
[[nodiscard]] inline std::optional<std::int64_t> shifted_micros(double seconds, std::int64_t shift_seconds) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(seconds >= -kTwo63 && seconds < kTwo63)) return std::nullopt;  // NaN and infinities too
  const double whole = std::floor(seconds);
  // In [0, 1]: exact for |seconds| >= 1; just below 0 it may round up to 1, which is the
  // right microsecond count then.
  const double fraction = seconds - whole;
  const auto micros = static_cast<std::int64_t>(std::round(fraction * 1e6));
  std::int64_t shifted = 0;
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(whole), shift_seconds, &shifted) ||
      __builtin_mul_overflow(shifted, kMicrosPerSecond, &scaled) || __builtin_add_overflow(scaled, micros, &total)) {
    return std::nullopt;
  }
  return total;
}
}  // namespace detail

/// A count of seconds (a SAS time, or a datetime) in microseconds, rounded to the nearest
/// one; whole seconds are exact. None when the value is not finite or the count leaves 64
/// bits.
[[nodiscard]] inline std::optional<std::int64_t> seconds_to_micros(double seconds) noexcept {
  return detail::shifted_micros(seconds, 0);
}

/// A SAS second count in microseconds since 1970-01-01 00:00:00; none when the result leaves
/// 64 bits (some 292,000 years from the epoch).
[[nodiscard]] constexpr std::optional<std::int64_t> sas_seconds_to_unix_micros(std::int64_t seconds) noexcept {
  std::int64_t shifted = 0;
  std::int64_t micros = 0;
  if (__builtin_sub_overflow(seconds, kSasToUnixSeconds, &shifted) ||
      __builtin_mul_overflow(shifted, kMicrosPerSecond, &micros)) {
    return std::nullopt;
  }
  return micros;
}

/// A SAS datetime with a fraction of a second, rounded to the microsecond, since 1970.
[[nodiscard]] inline std::optional<std::int64_t> sas_seconds_to_unix_micros(double seconds) noexcept {
  return detail::shifted_micros(seconds, kSasToUnixSeconds);
}

/// The SAS day that a date with a fraction of a day lies in (the day SAS shows for it); none
/// when it is not finite or leaves 32 bits.
[[nodiscard]] inline std::optional<std::int32_t> sas_day_of(double days) noexcept {
  const double day = std::floor(days);
  if (!(day >= -2147483648.0 && day <= 2147483647.0)) return std::nullopt;
  return static_cast<std::int32_t>(day);
}

}  // namespace quarry
