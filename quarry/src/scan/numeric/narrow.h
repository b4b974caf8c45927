// Per-batch narrowing of staged numeric columns. A batch stages every numeric cell as the bit
// pattern of a double; when the batch is finished each column is narrowed once, over the whole
// column: NaN patterns (SAS missing values) become nulls, and a column meant for integers,
// dates, datetimes or times becomes that kind when every valid value of the batch is finite,
// integral and in range, and stays doubles otherwise. Every bound is a double compared before
// any conversion, so no conversion can leave its integer type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "columnar/pod_buffer.h"
#include "quarry/plan.h"

namespace quarry::numeric {

/// The owned contents of one narrowed column, reused from batch to batch.
struct NarrowedColumn {
  OutputKind kind = OutputKind::Float64;
  std::size_t rows = 0;
  columnar::PodBuffer<std::int64_t> int64_values;  // Int64, DateTime
  columnar::PodBuffer<std::int32_t> int32_values;  // Date, Time
  columnar::PodBuffer<std::uint64_t> validity;
  bool has_validity = false;
  /// Float64: the staged words themselves, null rows set to 0.0.
  std::span<const double> float64_values;
};

/// Inclusive lower and exclusive upper bound, as doubles, of the values a target can take.
struct IntegralBounds {
  double lower;
  double upper_exclusive;
};

/// The bounds of a target: [-2^63, 2^63) for Int64 and DateTime, [-2^31, 2^31 - 1] for Date and
/// Time (an integral value below 2^31 is at most 2^31 - 1).
[[nodiscard]] IntegralBounds integral_bounds(StagedTarget target) noexcept;

/// Builds the validity of `n` staged words: a NaN pattern (exponent all ones, fraction not
/// zero, either sign) is null, every other word valid, infinities included. The list is made
/// only when a NaN is met (the groups of 64 before it all ones); `has_validity` tells whether
/// it was. Bits of the last word past `n` are 0. False when memory cannot be had.
[[nodiscard]] bool classify_float64_values(std::span<const double> staged, columnar::PodBuffer<std::uint64_t>& validity,
                                           bool& has_validity) noexcept;

/// True when every valid value (null rows hold NaN patterns and are skipped) is finite,
/// integral and within `bounds`.
[[nodiscard]] bool all_integral_in_range(std::span<const double> staged, IntegralBounds bounds) noexcept;

/// Makes the staged words the Float64 values: null rows (NaN patterns, the rows `validity`
/// marks null) become 0.0, the others keep their bits.
void float64_values_from_bits(std::span<double> staged, std::span<const std::uint64_t> validity) noexcept;

/// Narrows one staged column of `staged.size()` rows to `target`. `staged` is the builder's own
/// storage and may be rewritten (null rows set to 0.0); a Float64 result views it. False when
/// memory cannot be had.
[[nodiscard]] bool narrow_staged_column(std::span<double> staged, StagedTarget target, bool has_nan,
                                        NarrowedColumn& out) noexcept;

/// Narrows a staged column whose nulls were found while it was staged: null rows hold 0.0
/// and are the set bits of `nulls` (bit r for row r; at least one word per 64 rows); `has_nan`
/// tells whether any is set. Otherwise as narrow_staged_column.
[[nodiscard]] bool narrow_staged_nulls(std::span<double> staged, StagedTarget target, bool has_nan,
                                       std::span<const std::uint64_t> nulls, NarrowedColumn& out) noexcept;

namespace detail {
/// Every implementation of the validity of one group of up to 64 words that this machine can
/// run, the portable one first (for tests: they must all agree).
[[nodiscard]] std::vector<std::uint64_t (*)(const double*, std::size_t) noexcept> valid_bits_variants();
}  // namespace detail

/// The scalar definitions the vectorised loops must agree with (for tests).
namespace reference {
[[nodiscard]] bool is_nan_bits(std::uint64_t bits) noexcept;
[[nodiscard]] bool integral_in_range(double x, IntegralBounds bounds) noexcept;
}  // namespace reference

}  // namespace quarry::numeric
