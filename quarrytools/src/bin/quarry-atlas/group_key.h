// Series detection from file names: the year written into a file stem, and the group key
// that is left when that year (with a month or quarter right after it, and one separator)
// is cut out. Both work on the stem's UTF-8 bytes; positions are byte offsets and "digit"
// means an ASCII digit only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::tools::atlas {

/// Years outside this window are taken for other numbers (codes, versions, counts).
inline constexpr std::uint16_t kFirstYear = 1990;
inline constexpr std::uint16_t kLastYear = 2035;

struct YearMatch {
  std::size_t start = 0;   // byte offset of the year's first digit
  std::size_t length = 0;  // 4, or 2 for a two-digit year
  std::uint16_t year = 0;  // within kFirstYear..kLastYear
  friend bool operator==(const YearMatch&, const YearMatch&) = default;
};

/// The rightmost four-digit year in the window; failing that, the rightmost run of exactly
/// two digits that reads as a year in the window (00-35 as 20xx, 90-99 as 19xx).
[[nodiscard]] std::optional<YearMatch> detect_year(std::string_view stem) noexcept;

/// The stem without its year, a month (01-12) or quarter (1-4) right after the year, and one
/// separator before the year (or, for a year that starts the stem, after the cut), trimmed of
/// non-alphanumeric characters at both ends; the whole stem when no year is found or nothing
/// is left. A character outside ASCII next to the year counts as a letter, so the cut never
/// splits a UTF-8 sequence. The directory text, when not empty, comes first with a "/".
[[nodiscard]] std::string derive_group_key(std::string_view directory, std::string_view stem);

/// `text` without leading and trailing characters that are not alphanumeric in the Unicode
/// sense (Alphabetic, or general category Nd, Nl or No); ill-formed bytes count as not
/// alphanumeric.
[[nodiscard]] std::string_view trim_non_alphanumeric(std::string_view text) noexcept;

}  // namespace quarry::tools::atlas
