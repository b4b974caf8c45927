// The logical kind of a column: character and other stored types by type code; numeric
// columns by their display format, since SAS stores dates, times and datetimes as plain
// numbers and only the format says which they are.
#include <string>

#include "internal/text_field.h"
#include "layout/metadata.h"

namespace quarry::layout {
namespace {

constexpr std::uint8_t kNumeric = 1;
constexpr std::uint8_t kCharacter = 2;

// The format name as compared: white space and surrounding dots removed ("date9." and
// "DATE9" are one format), ASCII letters upper-cased.
std::string normalise_format(std::string_view format) {
  std::string_view text = internal::trim_unicode_white_space(format);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

LogicalKind logical_kind_for_column(std::uint8_t type_code, std::optional<std::string_view> format) {
  if (type_code == kCharacter) return LogicalKind::String;
  if (type_code != kNumeric) return LogicalKind::Bytes;
  if (!format) return LogicalKind::Float;

  const std::string f = normalise_format(*format);
  const std::string_view v = f;
  const auto has = [&](std::string_view part) { return v.find(part) != std::string_view::npos; };

  // First match wins: DATETIME before TIME and DATE, the DT forms before the TIME test.
  if (has("DATETIME")) return LogicalKind::DateTime;
  if (v.starts_with("DT") || v.ends_with("DT") || v.starts_with("E8601DT") || v.starts_with("B8601DT")) {
    return LogicalKind::DateTime;
  }
  // Datetime formats whose names would otherwise fall to the later tests: DATEAMPM contains
  // DATE, and the national-language datetime family (NLDATM, NLDATMTM, NLDATMAP, ...) ends in
  // TM or in nothing temporal at all. Their values are seconds, never days or times of day.
  if (v.starts_with("DATEAMPM") || v.starts_with("NLDATM")) return LogicalKind::DateTime;
  if (has("TIME") || v.ends_with("TM") || v.starts_with("E8601TM") || v.starts_with("HHMM")) return LogicalKind::Time;
  if (has("DATE") || has("YY") || has("MON") || has("WEEK") || has("YEAR") || has("MINGUO") || v.ends_with("DA") ||
      v.starts_with("E8601DA") || v.starts_with("B8601DA")) {
    return LogicalKind::Date;
  }
  return LogicalKind::Float;
}

}  // namespace quarry::layout
