/*
 * Finds the year in a file stem and cuts it out to form the key that ties a yearly series
 * together. detect_year scans from the right for a four-digit year, then for a bounded two-digit
 * one. derive_group_key takes that match, widens the cut over a trailing month or quarter and one
 * separator, trims with trim_non_alphanumeric and puts the directory in front.
 */
#include "group_key.h"

#include <unicode/uchar.h>

#include "text/utf8_text.h"

namespace quarry::tools::atlas {
namespace {

[[nodiscard]] constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool is_ascii_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A separator is an ASCII byte that is neither a letter nor a digit. A byte of a multi-byte
// UTF-8 sequence is never one: the character it belongs to is treated as a letter and stays.
[[nodiscard]] constexpr bool is_separator(char c) noexcept {
  return static_cast<unsigned char>(c) < 0x80 && !is_ascii_letter(c) && !is_digit(c);
}

[[nodiscard]] constexpr unsigned digit_value(char c) noexcept { return static_cast<unsigned>(c - '0'); }

[[nodiscard]] bool is_unicode_alphanumeric(char32_t c) noexcept {
  const auto point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

[[nodiscard]] bool in_window(unsigned year) noexcept { return year >= kFirstYear && year <= kLastYear; }

}  // namespace

std::optional<YearMatch> detect_year(std::string_view stem) noexcept {
  const std::size_t n = stem.size();
  if (n < 2) return std::nullopt;
  // Windows are tried from the right end, so in "a_1995_2019" the match is 2019 at offset 7; no
  // digit boundary is required here, so in "x12019" the window "2019" still matches.
  for (std::size_t end = n; end >= 4; --end) {
    const std::size_t s = end - 4;
    if (!is_digit(stem[s]) || !is_digit(stem[s + 1]) || !is_digit(stem[s + 2]) || !is_digit(stem[s + 3])) continue;
    const unsigned value = digit_value(stem[s]) * 1000 + digit_value(stem[s + 1]) * 100 +
                           digit_value(stem[s + 2]) * 10 + digit_value(stem[s + 3]);
    if (in_window(value)) return YearMatch{s, 4, static_cast<std::uint16_t>(value)};
  }
  for (std::size_t end = n; end >= 2; --end) {
    const std::size_t s = end - 2;
    if (!is_digit(stem[s]) || !is_digit(stem[s + 1])) continue;
    // Both neighbours must be non-digits, so "report_19" gives 2019, while the last two digits of
    // "report_119" are skipped.
    if (s > 0 && is_digit(stem[s - 1])) continue;
    if (end < n && is_digit(stem[end])) continue;
    const unsigned value = digit_value(stem[s]) * 10 + digit_value(stem[s + 1]);
    // The pivot is 36: 00-35 become 2000-2035 and 36-99 become 1936-1999, of which only 90-99 fall
    // inside the window, so "report_50" finds no year.
    const unsigned year = value < 36 ? 2000 + value : 1900 + value;
    if (in_window(year)) return YearMatch{s, 2, static_cast<std::uint16_t>(year)};
  }
  return std::nullopt;
}

std::string_view trim_non_alphanumeric(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_step(text, begin);
    if (step.valid && is_unicode_alphanumeric(step.value)) break;
    begin += step.length;
  }
  // Scan forward and remember where the last alphanumeric character ends; scanning backwards
  // through UTF-8 would need its own decoder.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const Utf8Step step = decode_utf8_step(text, pos);
    pos += step.length;
    if (step.valid && is_unicode_alphanumeric(step.value)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string derive_group_key(std::string_view directory, std::string_view stem) {
  std::string key;
  if (const auto match = detect_year(stem)) {
    std::size_t s = match->start;
    std::size_t e = match->start + match->length;
    const std::size_t n = stem.size();
    // Worked through "sales201903": the year 2019 sits at bytes 5-8, and "03" follows and ends the
    // stem, so the month is cut too and the key is "sales". In "claims_20203" the lone "3" is
    // taken as a quarter, and the key is "claims".
    const bool two_follow = e + 2 <= n && is_digit(stem[e]) && is_digit(stem[e + 1]);
    if (two_follow && (e + 2 == n || !is_digit(stem[e + 2]))) {
      const unsigned month = digit_value(stem[e]) * 10 + digit_value(stem[e + 1]);
      if (month >= 1 && month <= 12) e += 2;
    } else if (e < n && stem[e] >= '1' && stem[e] <= '4' && (e + 1 == n || !is_digit(stem[e + 1]))) {
      e += 1;
    }
    if (s > 0) {
      // A separator before the year is dropped first; only a year at offset 0 takes the separator
      // after the cut, so "2019_sales" gives "sales".
      if (is_separator(stem[s - 1])) --s;
    } else if (e < n && is_separator(stem[e])) {
      ++e;
    }
    std::string joined;
    joined.reserve(n - (e - s));
    joined.append(stem.substr(0, s));
    joined.append(stem.substr(e));
    const std::string_view trimmed = trim_non_alphanumeric(joined);
    // A stem that is only a year, such as "2019", leaves nothing after trimming and so keeps
    // itself as the key.
    key = trimmed.empty() ? std::string(stem) : std::string(trimmed);
  } else {
    key = std::string(stem);
  }
  if (directory.empty()) return key;
  std::string full;
  full.reserve(directory.size() + 1 + key.size());
  full.append(directory);
  full.push_back('/');
  full.append(key);
  return full;
}

}  // namespace quarry::tools::atlas
