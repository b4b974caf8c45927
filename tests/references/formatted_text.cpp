#include "formatted_text.h"

#include <array>
#include <span>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace quarry::testing::refs {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool starts_with_ignoring_case(std::string_view name, std::string_view prefix) {
  if (prefix.empty() || prefix.size() > name.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (upper(name[i]) != upper(prefix[i])) return false;
  }
  return true;
}

bool names_something(std::string_view prefix, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    if (starts_with_ignoring_case(name, prefix)) return true;
  }
  return false;
}

int to_int(std::string_view digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The common front of every format: "." is missing, asterisks are an overflow.
std::optional<Reading> special_reading(std::string_view text) {
  if (text == ".") return Reading{Reading::Kind::Missing, {}};
  if (!text.empty() && text.find_first_not_of('*') == std::string_view::npos) return Reading{Reading::Kind::Overflow, {}};
  return std::nullopt;
}

// --- Dates -----------------------------------------------------------------------------------

struct Token {
  bool word = false;
  std::string_view text;
};

// Letters and digits runs; everything else separates. With `m_separates`, a lone letter M (the
// separator of the MMYY and YYMM formats, 01M1582) separates too.
std::vector<Token> tokenize(std::string_view s, bool m_separates) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    std::size_t j = i;
    if (is_digit(c)) {
      while (j < s.size() && is_digit(s[j])) ++j;
      tokens.push_back({false, s.substr(i, j - i)});
    } else if (is_letter(c)) {
      while (j < s.size() && is_letter(s[j])) ++j;
      const std::string_view word = s.substr(i, j - i);
      if (!(m_separates && (word == "M" || word == "m"))) tokens.push_back({true, word});
    } else {
      j = i + 1;
    }
    i = j;
  }
  return tokens;
}

// Slots of a date pattern: D day, M month number, Y year (2 or 4 digits), J day of year,
// N month name, W weekday name.
bool is_word_slot(char slot) { return slot == 'N' || slot == 'W'; }

bool assign(Shown& shown, char slot, std::string_view text) {
  switch (slot) {
    case 'D':
      if (text.size() > 2) return false;
      shown.day = to_int(text);
      return *shown.day >= 1 && *shown.day <= 31;
    case 'M':
      if (text.size() > 2) return false;
      shown.month = to_int(text);
      return *shown.month >= 1 && *shown.month <= 12;
    case 'J':
      if (text.size() > 3) return false;
      shown.day_of_year = to_int(text);
      return *shown.day_of_year >= 1 && *shown.day_of_year <= 366;
    case 'Y':
      if (text.size() != 2 && text.size() != 4) return false;
      shown.year = to_int(text);
      shown.two_digit_year = text.size() == 2;
      return true;
    case 'N':
      shown.month_name = std::string(text);
      return names_something(text, kMonths);
    case 'W':
      shown.weekday_name = std::string(text);
      return names_something(text, kWeekdays);
  }
  return false;
}

std::size_t slot_width(char slot, std::size_t year_width) {
  return slot == 'Y' ? year_width : slot == 'J' ? 3 : 2;
}

// One run of digits that stands for several numeric parts (01011582, 8201, 1582001): the most
// parts of the pattern, in its order, whose widths add up to the run's length, a two-digit year
// before a four-digit one (so YYMMDD shows 820101 as year, month and day, not year and month).
bool split_run(Shown& shown, std::string_view pattern, std::string_view run) {
  for (std::size_t parts = pattern.size(); parts >= 1; --parts) {
    for (const std::size_t year_width : {std::size_t{2}, std::size_t{4}}) {
      std::size_t total = 0;
      for (std::size_t k = 0; k < parts; ++k) total += slot_width(pattern[k], year_width);
      if (total != run.size()) continue;
      std::size_t at = 0;
      for (std::size_t k = 0; k < parts; ++k) {
        const std::size_t width = slot_width(pattern[k], year_width);
        if (!assign(shown, pattern[k], run.substr(at, width))) return false;
        at += width;
      }
      return true;
    }
  }
  return false;
}

// A date shown by a pattern: the text's runs fill the pattern's slots in order, a slot that the
// text leaves out being skipped (WORDDATX3 shows "Dec": no day, a month name, no year).
std::optional<Shown> match_date(std::string_view text, std::string_view pattern, bool m_separates = false) {
  const std::vector<Token> tokens = tokenize(text, m_separates);
  if (tokens.empty()) return std::nullopt;
  Shown shown;
  bool numeric_pattern = pattern.find_first_of("NW") == std::string_view::npos;
  if (tokens.size() == 1 && !tokens[0].word && numeric_pattern && pattern.size() > 1) {
    if (!split_run(shown, pattern, tokens[0].text)) return std::nullopt;
    return shown;
  }
  std::size_t slot = 0;
  for (const Token& token : tokens) {
    while (slot < pattern.size() && is_word_slot(pattern[slot]) != token.word) ++slot;
    if (slot == pattern.size()) return std::nullopt;
    if (!assign(shown, pattern[slot], token.text)) return std::nullopt;
    ++slot;
  }
  return shown;
}

template <std::size_t N>
struct Pattern {
  char text[N];
  constexpr Pattern(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// A date format read by its pattern.
template <Pattern P, bool MSeparates = false>
std::optional<Reading> date_by_pattern(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  auto shown = match_date(text, std::string_view(P.text, sizeof(P.text) - 1), MSeparates);
  if (!shown) return std::nullopt;
  return Reading{Reading::Kind::Value, std::move(*shown)};
}

std::optional<Reading> weekday_number(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  if (text.size() != 1 || text[0] < '1' || text[0] > '7') return std::nullopt;
  Reading r;
  r.shown.weekday = text[0] - '0';
  return r;
}

// MONTH: 1 to 12, but MONTH1 has one character only and writes October to December as A to C.
std::optional<Reading> month_number(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  Reading r;
  if (text.size() == 1 && text[0] >= 'A' && text[0] <= 'C') {
    r.shown.month = 10 + (text[0] - 'A');
    return r;
  }
  if (!all_digits(text) || text.size() > 2) return std::nullopt;
  r.shown.month = to_int(text);
  if (*r.shown.month < 1 || *r.shown.month > 12) return std::nullopt;
  return r;
}

std::optional<Reading> quarter_number(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  if (text.size() != 1 || text[0] < '1' || text[0] > '4') return std::nullopt;
  Reading r;
  r.shown.quarter = text[0] - '0';
  return r;
}

std::optional<Reading> quarter_roman(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  constexpr std::array<std::string_view, 4> kRoman = {"I", "II", "III", "IV"};
  for (std::size_t q = 0; q < kRoman.size(); ++q) {
    if (text == kRoman[q]) {
      Reading r;
      r.shown.quarter = static_cast<int>(q) + 1;
      return r;
    }
  }
  return std::nullopt;
}

// --- Clocks ----------------------------------------------------------------------------------

// [-]a[:b[:c]] with an optional decimal fraction on the last field; `units` are the seconds of
// each field in order (TIME: hours, minutes, seconds; MMSS: minutes, seconds).
std::optional<ShownClock> parse_clock_fields(std::string_view s, std::span<const double> units) {
  ShownClock clock;
  if (!s.empty() && s.front() == '-') {
    clock.negative = true;
    s.remove_prefix(1);
  }
  std::size_t field = 0;
  while (true) {
    if (field == units.size()) return std::nullopt;
    const std::size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    std::string_view fraction;
    const std::size_t dot = part.find('.');
    if (dot != std::string_view::npos) {
      if (!last) return std::nullopt;
      fraction = part.substr(dot + 1);
      part = part.substr(0, dot);
      if (!fraction.empty() && !all_digits(fraction)) return std::nullopt;
    }
    if (!all_digits(part)) return std::nullopt;
    clock.seconds += std::strtod(std::string(part).c_str(), nullptr) * units[field];
    if (last) {
      if (!fraction.empty()) clock.seconds += std::strtod(("0." + std::string(fraction)).c_str(), nullptr) * units[field];
      clock.resolution = units[field] * std::pow(10.0, -static_cast<double>(fraction.size()));
      return clock;
    }
    s.remove_prefix(colon + 1);
    ++field;
  }
}

constexpr std::array<double, 3> kHms = {3600, 60, 1};
constexpr std::array<double, 2> kHm = {3600, 60};
constexpr std::array<double, 2> kMs = {60, 1};

// A trailing AM or PM turns a 12-hour reading into hours since midnight. A 24-hour reading with
// PM after it (15:36 PM) stays as it is.
std::optional<ShownClock> clock_with_meridiem(std::string_view s, std::span<const double> units) {
  s = trim(s);
  int meridiem = 0;  // 1 AM, 2 PM
  if (s.size() > 2) {
    const std::string_view tail = s.substr(s.size() - 2);
    if (tail == "AM" || tail == "am") meridiem = 1;
    if (tail == "PM" || tail == "pm") meridiem = 2;
    if (meridiem != 0) s = trim(s.substr(0, s.size() - 2));
  }
  auto clock = parse_clock_fields(s, units);
  if (!clock || meridiem == 0 || units.front() != 3600) return clock;
  const double hours = std::floor(clock->seconds / 3600);
  if (meridiem == 2 && hours < 12) clock->seconds += 12 * 3600;
  if (meridiem == 1 && hours == 12) clock->seconds -= 12 * 3600;
  return clock;
}

// A zero UTC offset after a clock (Z, +0000, +00:00) shows nothing; any other offset would
// shift the value and is not accepted.
std::optional<std::string_view> without_zero_offset(std::string_view clock) {
  if (clock.ends_with("Z")) return clock.substr(0, clock.size() - 1);
  const std::size_t sign = clock.find_first_of("+-", 1);
  if (sign == std::string_view::npos) return clock;
  const std::string_view offset = clock.substr(sign + 1);
  if (offset != "0000" && offset != "00:00" && offset != "00") return std::nullopt;
  return clock.substr(0, sign);
}

template <const auto& Units>
std::optional<Reading> clock_format(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  auto without = without_zero_offset(text);
  if (!without) return std::nullopt;
  auto clock = clock_with_meridiem(*without, Units);
  if (!clock) return std::nullopt;
  Reading r;
  r.shown.clock = *clock;
  return r;
}

// HOUR: hours as a decimal number, in E notation when too wide (1E3), never with a sign.
std::optional<Reading> hour_decimal(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  auto number = read_printed_number(text);
  if (!number) return std::nullopt;
  Reading r;
  // SAS writes the hours of a negative time without their sign (-59.5 s is 0.017 in HOUR7.3).
  r.shown.clock = ShownClock{false, false, std::fabs(number->value) * 3600, number->tolerance * 2 * 3600};
  return r;
}

// --- Datetimes -------------------------------------------------------------------------------

bool merge_date(Reading& r, std::string_view date, std::string_view pattern) {
  auto shown = match_date(date, pattern);
  if (!shown) return false;
  shown->clock = r.shown.clock;
  r.shown = std::move(*shown);
  return true;
}

// DATETIME and DATEAMPM: 17MAR13, 17MAR2013:19:53:01.3, 14MAR17:03:36:56 PM.
std::optional<Reading> datetime_text(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  Reading r;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    auto clock = clock_with_meridiem(text.substr(colon + 1), kHms);
    if (!clock || clock->negative) return std::nullopt;
    r.shown.clock = *clock;
  }
  if (!merge_date(r, text.substr(0, colon), "DNY")) return std::nullopt;
  return r;
}

// E8601DT and its kin: 2017-03-14T15:36:56.546, with a zero offset for DX, DZ and LX.
std::optional<Reading> iso_extended_datetime(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto clock_text = without_zero_offset(text.substr(t + 1));
  if (!clock_text) return std::nullopt;
  auto clock = parse_clock_fields(*clock_text, kHms);
  if (!clock || clock->negative) return std::nullopt;
  Reading r;
  r.shown.clock = *clock;
  if (!merge_date(r, text.substr(0, t), "YMD")) return std::nullopt;
  return r;
}

// B8601DT and its kin: 20170314T153656, a fraction after the seconds with or without its point.
std::optional<Reading> iso_basic_datetime(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto clock_text = without_zero_offset(text.substr(t + 1));
  if (!clock_text || clock_text->size() < 6) return std::nullopt;
  std::string colons = fmt::format("{}:{}:{}", clock_text->substr(0, 2), clock_text->substr(2, 2), clock_text->substr(4, 2));
  std::string_view rest = clock_text->substr(6);
  if (rest.starts_with(".")) rest.remove_prefix(1);
  if (!rest.empty()) colons += "." + std::string(rest);
  auto clock = parse_clock_fields(colons, kHms);
  if (!clock || clock->negative) return std::nullopt;
  Reading r;
  r.shown.clock = *clock;
  if (!merge_date(r, text.substr(0, t), "YMD")) return std::nullopt;
  return r;
}

// MDYAMPM: 03/14/2017 03:36 PM.
std::optional<Reading> mdy_ampm(std::string_view text) {
  text = trim(text);
  if (auto special = special_reading(text)) return special;
  const std::size_t space = text.find(' ');
  Reading r;
  if (space != std::string_view::npos) {
    auto clock = clock_with_meridiem(text.substr(space + 1), kHms);
    if (!clock || clock->negative) return std::nullopt;
    r.shown.clock = *clock;
  }
  if (!merge_date(r, text.substr(0, space), "MDY")) return std::nullopt;
  return r;
}

// The date and datetime formats of SAS, by name. The letter after a date format's name is its
// separator (B blank, C colon, D dash, N none, P period, S slash), which the reading ignores.
constexpr DisplayFormat kFormats[] = {
    {"DATE", Measure::Days, date_by_pattern<"DNY">},
    {"DAY", Measure::Days, date_by_pattern<"D">},
    {"DOWNAME", Measure::Days, date_by_pattern<"W">},
    {"WEEKDAY", Measure::Days, weekday_number},
    {"MONNAME", Measure::Days, date_by_pattern<"N">},
    {"MONTH", Measure::Days, month_number},
    {"YEAR", Measure::Days, date_by_pattern<"Y">},
    {"QTR", Measure::Days, quarter_number},
    {"QTRR", Measure::Days, quarter_roman},
    {"JULDAY", Measure::Days, date_by_pattern<"J">},
    {"JULIAN", Measure::Days, date_by_pattern<"YJ">},
    {"MONYY", Measure::Days, date_by_pattern<"NY">},
    {"YYMON", Measure::Days, date_by_pattern<"YN">},
    {"WEEKDATE", Measure::Days, date_by_pattern<"WNDY">},
    {"WEEKDATX", Measure::Days, date_by_pattern<"WDNY">},
    {"WORDDATE", Measure::Days, date_by_pattern<"NDY">},
    {"WORDDATX", Measure::Days, date_by_pattern<"DNY">},
    {"E8601DA", Measure::Days, date_by_pattern<"YMD">},
    {"B8601DA", Measure::Days, date_by_pattern<"YMD">},
    {"DDMMYY", Measure::Days, date_by_pattern<"DMY">},
    {"DDMMYYB", Measure::Days, date_by_pattern<"DMY">},
    {"DDMMYYC", Measure::Days, date_by_pattern<"DMY">},
    {"DDMMYYD", Measure::Days, date_by_pattern<"DMY">},
    {"DDMMYYN", Measure::Days, date_by_pattern<"DMY">},
    {"DDMMYYP", Measure::Days, date_by_pattern<"DMY">},
    {"DDMMYYS", Measure::Days, date_by_pattern<"DMY">},
    {"MMDDYY", Measure::Days, date_by_pattern<"MDY">},
    {"MMDDYYB", Measure::Days, date_by_pattern<"MDY">},
    {"MMDDYYC", Measure::Days, date_by_pattern<"MDY">},
    {"MMDDYYD", Measure::Days, date_by_pattern<"MDY">},
    {"MMDDYYN", Measure::Days, date_by_pattern<"MDY">},
    {"MMDDYYP", Measure::Days, date_by_pattern<"MDY">},
    {"MMDDYYS", Measure::Days, date_by_pattern<"MDY">},
    {"YYMMDD", Measure::Days, date_by_pattern<"YMD">},
    {"YYMMDDB", Measure::Days, date_by_pattern<"YMD">},
    {"YYMMDDC", Measure::Days, date_by_pattern<"YMD">},
    {"YYMMDDD", Measure::Days, date_by_pattern<"YMD">},
    {"YYMMDDN", Measure::Days, date_by_pattern<"YMD">},
    {"YYMMDDP", Measure::Days, date_by_pattern<"YMD">},
    {"YYMMDDS", Measure::Days, date_by_pattern<"YMD">},
    {"MMYY", Measure::Days, date_by_pattern<"MY", true>},
    {"MMYYC", Measure::Days, date_by_pattern<"MY">},
    {"MMYYD", Measure::Days, date_by_pattern<"MY">},
    {"MMYYN", Measure::Days, date_by_pattern<"MY">},
    {"MMYYP", Measure::Days, date_by_pattern<"MY">},
    {"MMYYS", Measure::Days, date_by_pattern<"MY">},
    {"YYMM", Measure::Days, date_by_pattern<"YM", true>},
    {"YYMMC", Measure::Days, date_by_pattern<"YM">},
    {"YYMMD", Measure::Days, date_by_pattern<"YM">},
    {"YYMMN", Measure::Days, date_by_pattern<"YM">},
    {"YYMMP", Measure::Days, date_by_pattern<"YM">},
    {"YYMMS", Measure::Days, date_by_pattern<"YM">},
    // Formats of a datetime that show its date.
    {"DTDATE", Measure::Seconds, date_by_pattern<"DNY">},
    {"DTMONYY", Measure::Seconds, date_by_pattern<"NY">},
    {"DTYEAR", Measure::Seconds, date_by_pattern<"Y">},
    {"DTWKDATX", Measure::Seconds, date_by_pattern<"WDNY">},
    {"E8601DN", Measure::Seconds, date_by_pattern<"YMD">},
    {"B8601DN", Measure::Seconds, date_by_pattern<"YMD">},
    // Datetimes.
    {"DATETIME", Measure::Seconds, datetime_text, 1},
    {"DATEAMPM", Measure::Seconds, datetime_text, 1},
    {"MDYAMPM", Measure::Seconds, mdy_ampm, 60},
    {"E8601DT", Measure::Seconds, iso_extended_datetime, 1},
    {"E8601DX", Measure::Seconds, iso_extended_datetime, 1},
    {"E8601DZ", Measure::Seconds, iso_extended_datetime, 1},
    {"E8601LX", Measure::Seconds, iso_extended_datetime, 1},
    {"B8601DT", Measure::Seconds, iso_basic_datetime, 1},
    {"B8601DX", Measure::Seconds, iso_basic_datetime, 1},
    {"B8601DZ", Measure::Seconds, iso_basic_datetime, 1},
    {"B8601LX", Measure::Seconds, iso_basic_datetime, 1},
    // Times.
    {"TIME", Measure::Duration, clock_format<kHms>, 1},
    {"E8601TM", Measure::Duration, clock_format<kHms>, 1},
    {"E8601LZ", Measure::Duration, clock_format<kHms>, 1},
    {"TIMEAMPM", Measure::Duration, clock_format<kHms>, 1},
    {"HHMM", Measure::Duration, clock_format<kHm>, 60},
    {"MMSS", Measure::Duration, clock_format<kMs>, 1},
    {"HOUR", Measure::Duration, hour_decimal, 3600},
    {"TOD", Measure::TimeOfDay, clock_format<kHms>, 1},
};

// --- Comparison ------------------------------------------------------------------------------

long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The proleptic Gregorian date of a day count from 1960-01-01, by eras of 400 years.
CivilDate civil_from_gregorian_days(long long days) {
  const long long z = days - 3653 + 719468;  // 1960-01-01 is 3653 days before 1970-01-01
  const long long era = floor_div(z, 146097);
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), static_cast<int>(m), static_cast<int>(d)};
}

// SAS leap years: the Gregorian ones but those divisible by 4000.
bool is_leap(long long y) { return ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) && y % 4000 != 0; }

int day_of_year(const CivilDate& d) {
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kBefore[d.month - 1] + d.day + ((d.month > 2 && is_leap(d.year)) ? 1 : 0);
}

// Agreement of a clock reading with the seconds it stands for. SAS shows a clock value in one
// of three ways, by format and width: cut to the last digit shown (TIME2 shows 19:53 as 19),
// rounded to it (TIME8 shows 19:53:00.6 as 19:53:01), or rounded to the format's decimals and
// then cut (DATETIME18.2 shows 22:59:08.26 as 22:59:08.2; DATETIME10 shows 22:59:59.64 as 23),
// never rounding a time within a day up to the next day. A value within a hair of a rounding
// tie may go either way: SAS and we compute the same value through different arithmetic.
bool clock_agrees(const ShownClock& clock, double seconds, std::optional<double> step, bool within_day) {
  const double magnitude = std::fabs(seconds);
  const double shown = clock.seconds / clock.resolution;
  const auto slack = [](double steps) { return 1e-7 + 1e-12 * steps; };
  const auto is_shown = [&](double steps) { return std::fabs(shown - steps) < 1e-4; };
  const bool sign = !clock.sign_shown || clock.negative == (seconds < 0) || is_shown(0);
  if (!sign) return false;
  const double steps = magnitude / clock.resolution;
  if (is_shown(std::floor(steps + slack(steps)))) return true;
  if (is_shown(std::floor(steps + 0.5 + slack(steps))) || is_shown(std::floor(steps + 0.5 - slack(steps)))) return true;
  if (!step) return false;
  const double fine = magnitude / *step;
  for (const double tie : {slack(fine), -slack(fine)}) {
    double rounded = std::floor(fine + 0.5 + tie) * *step;
    if (within_day) rounded = std::min(rounded, 86400 - *step);
    const double cut = rounded / clock.resolution;
    if (is_shown(std::floor(cut + slack(cut)))) return true;
  }
  return false;
}

std::string clock_text(const ShownClock& clock) {
  return fmt::format("{}{}s (to {}s)", clock.negative ? "-" : "", clock.seconds, clock.resolution);
}

}  // namespace

bool Shown::empty() const {
  return !year && !month && !day && !day_of_year && !weekday && !quarter && month_name.empty() &&
         weekday_name.empty() && !clock;
}

const DisplayFormat* find_display_format(std::string_view name) {
  std::string key;
  for (const char c : trim(name)) key += upper(c);
  while (!key.empty() && key.back() == '.') key.pop_back();
  for (const DisplayFormat& format : kFormats) {
    if (format.name == key) return &format;
  }
  return nullptr;
}

std::optional<Reading> read_iso_date(std::string_view text) { return date_by_pattern<"YMD">(text); }
std::optional<Reading> read_iso_datetime(std::string_view text) { return iso_extended_datetime(text); }
std::optional<Reading> read_clock(std::string_view text) { return clock_format<kHms>(text); }

CivilDate civil_from_sas_days(long long days) {
  // SAS's calendar is the Gregorian one except that a year divisible by 4000 is no leap year
  // (the corpus shows 01MAR4000 one day after 28FEB4000, and 29FEB6000 exists). The Gregorian
  // day count runs ahead of SAS's by one day for each such 29 February passed since 1960.
  const auto skipped = [](const CivilDate& d) {
    if (d.year <= 0) return 0LL;
    return (d.year - 1) / 4000 + ((d.year % 4000 == 0 && d.month > 2) ? 1 : 0);
  };
  long long gregorian = days;
  CivilDate date = civil_from_gregorian_days(gregorian);
  for (int i = 0; i < 4; ++i) {
    const long long next = days + skipped(date);
    if (next == gregorian) break;
    gregorian = next;
    date = civil_from_gregorian_days(gregorian);
  }
  // The Gregorian 29 February of such a year is SAS's 1 March.
  if (date.month == 2 && date.day == 29 && date.year % 4000 == 0) date = CivilDate{date.year, 3, 1};
  return date;
}

std::string disagreement(const Shown& shown, Measure measure, double value, std::optional<double> rounding_step) {
  if (!std::isfinite(value)) return fmt::format("value {} is not finite", value);
  double within_day = 0;  // the clock value compared with the reading
  long long days = 0;
  switch (measure) {
    case Measure::Days:
      days = static_cast<long long>(std::floor(value));
      break;
    case Measure::Seconds:
    case Measure::TimeOfDay:
      days = static_cast<long long>(std::floor(value / 86400));
      within_day = value - static_cast<double>(days) * 86400;
      break;
    case Measure::Duration:
      within_day = value;
      break;
  }
  std::string why;
  auto mismatch = [&why](std::string_view part, const auto& shown_part, const auto& ours) {
    why += fmt::format("{}{} shown {} but the value has {}", why.empty() ? "" : "; ", part, shown_part, ours);
  };
  const bool has_date_parts = shown.year || shown.month || shown.day || shown.day_of_year || shown.weekday ||
                              shown.quarter || !shown.month_name.empty() || !shown.weekday_name.empty();
  if (has_date_parts) {
    if (measure == Measure::Duration || measure == Measure::TimeOfDay) return "a time format showed a date";
    const CivilDate date = civil_from_sas_days(days);
    if (shown.year) {
      const long long ours = shown.two_digit_year ? ((date.year % 100) + 100) % 100 : date.year;
      if (ours != *shown.year) mismatch("year", *shown.year, date.year);
    }
    if (shown.month && *shown.month != date.month) mismatch("month", *shown.month, date.month);
    if (shown.day && *shown.day != date.day) mismatch("day", *shown.day, date.day);
    if (shown.day_of_year && *shown.day_of_year != day_of_year(date)) {
      mismatch("day of year", *shown.day_of_year, day_of_year(date));
    }
    const int weekday = static_cast<int>(((days % 7) + 7 + 5) % 7) + 1;  // 1960-01-01 was a Friday
    if (shown.weekday && *shown.weekday != weekday) mismatch("weekday", *shown.weekday, weekday);
    if (shown.quarter && *shown.quarter != (date.month + 2) / 3) mismatch("quarter", *shown.quarter, (date.month + 2) / 3);
    const std::string_view month = kMonths[static_cast<std::size_t>(date.month - 1)];
    if (!shown.month_name.empty() && !starts_with_ignoring_case(month, shown.month_name)) {
      mismatch("month name", shown.month_name, month);
    }
    const std::string_view weekday_name = kWeekdays[static_cast<std::size_t>(weekday - 1)];
    if (!shown.weekday_name.empty() && !starts_with_ignoring_case(weekday_name, shown.weekday_name)) {
      mismatch("weekday name", shown.weekday_name, weekday_name);
    }
  }
  if (shown.clock && !clock_agrees(*shown.clock, within_day, rounding_step, measure != Measure::Duration)) {
    mismatch("clock", clock_text(*shown.clock), fmt::format("{}s", within_day));
  }
  return why;
}

std::optional<PrintedNumber> read_printed_number(std::string_view text) {
  text = trim(text);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::string mantissa;  // every digit, the point left out
  std::size_t digits = 0;  // digits before the point
  while (i < text.size() && is_digit(text[i])) mantissa += text[i++], ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) mantissa += text[i++];
  }
  if (mantissa.empty()) return std::nullopt;
  const long fraction = static_cast<long>(mantissa.size() - digits);
  long exponent = 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (i == text.size() || !is_digit(text[i])) return std::nullopt;
    while (i < text.size() && is_digit(text[i])) ++i;
    exponent = std::strtol(std::string(text.substr(start, i - start)).c_str(), nullptr, 10);
  }
  if (i != text.size()) return std::nullopt;
  PrintedNumber n;
  n.value = std::strtod(std::string(text).c_str(), nullptr);
  n.tolerance = 0.5 * std::pow(10.0, static_cast<double>(exponent - fraction));
  const std::size_t first = mantissa.find_first_not_of('0');
  n.zero = first == std::string::npos;
  // Digit k of the mantissa (from 0) stands for 10^(digits - 1 - k), times 10^exponent.
  if (!n.zero) n.leading_exponent = static_cast<int>(static_cast<long>(digits) - 1 - static_cast<long>(first) + exponent);
  return n;
}

std::optional<PrintedNumber> read_percent(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (text.size() > 2 && text.front() == '(' && text.back() == ')') {
    negative = true;
    text = text.substr(1, text.size() - 2);
  }
  if (!text.ends_with("%")) return std::nullopt;
  auto number = read_printed_number(text.substr(0, text.size() - 1));
  if (!number) return std::nullopt;
  return PrintedNumber{(negative ? -1 : 1) * number->value / 100, number->tolerance / 100};
}

}  // namespace quarry::testing::refs
