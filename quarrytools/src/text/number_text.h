// Number texts of the corpus tools' summaries and messages. (The JSON and CSV double forms are
// the writers' own: json/number_format.h.)
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quarry::tools {

/// `value` rounded to six decimals: multiplied by 1,000,000, rounded half away from zero,
/// divided by 1,000,000. Used for ratios and megabytes.
[[nodiscard]] double round6(double value) noexcept;

/// `bytes` / 1,000,000 rounded with round6: the megabytes of a file size.
[[nodiscard]] double megabytes(std::uint64_t bytes) noexcept;

/// The plain text of a double in summaries and CSV/TSV cells: the shortest digits that read
/// back as `value` (the nearest of them when several), laid out positionally, never an
/// exponent, a whole number without a fraction ("0", "2.5", "0.000001", "1500", 1e23 as
/// "100000000000000000000000", 1e-20 as "0.00000000000000000001"); "NaN", "inf", "-inf" for
/// the values that are not finite.
[[nodiscard]] std::string format_plain_double(double value);
/// The same text appended to `out` (no allocation beyond the growth of `out`): for per-cell use.
void append_plain_double(std::string& out, double value);

/// `value` with exactly one digit after the point, rounded on its exact binary value with ties
/// to even (1.25 → "1.2", 1.35 → "1.4" since 1.35 is stored slightly above it).
[[nodiscard]] std::string format_fixed1(double value);

/// A byte count for progress messages: below 1024 "{} B"; otherwise divided by 1024 up to four
/// times while at least 1024, "{:.1} KiB|MiB|GiB|TiB" ("1.5 KiB", "1024.0 TiB").
[[nodiscard]] std::string format_byte_size(std::uint64_t bytes);

/// "00" to "99": two decimal digits at 2 * v, for writers that lay out numbers two digits
/// at a time.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

}  // namespace quarry::tools
