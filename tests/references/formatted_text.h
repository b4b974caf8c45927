// Reading what a formatted reference text shows of a value. A SAS date, datetime or time format
// shows only some parts of its value, and only as far as the format's width allows: "17MAR13"
// shows a day, a month and the last two digits of a year; "19:53" shows hours and minutes.
// Each display format gets a parser that turns its text into exactly those parts, and a
// decoded number is then checked on exactly those parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarry::testing::refs {

/// What the number of a column stands for, by its display format.
enum class Measure {
  Days,       // a SAS date: days since 1960-01-01
  Seconds,    // a SAS datetime: seconds since 1960-01-01T00:00:00
  Duration,   // a SAS time: seconds, possibly negative or beyond one day
  TimeOfDay,  // seconds, of which the format shows only the time within the day
};

/// A clock reading: hours, minutes and seconds as far as they are shown.
struct ShownClock {
  bool negative = false;
  bool sign_shown = true;  // false: the format shows the magnitude only
  double seconds = 0;     // magnitude of the reading
  double resolution = 1;  // seconds per unit of the last digit shown
};

/// The parts of a value that a text shows; a part left empty is not shown.
struct Shown {
  std::optional<int> year;
  bool two_digit_year = false;  // only the year's last two digits are shown
  std::optional<int> month;
  std::optional<int> day;
  std::optional<int> day_of_year;
  std::optional<int> weekday;  // 1 is Sunday, as SAS counts
  std::optional<int> quarter;
  std::string month_name;    // as shown: a prefix of the English month name
  std::string weekday_name;  // as shown: a prefix of the English weekday name
  std::optional<ShownClock> clock;

  [[nodiscard]] bool empty() const;
};

/// A reference text read through a display format.
struct Reading {
  enum class Kind {
    Value,     // the text shows the parts in `shown`
    Missing,   // "." : a missing value
    Overflow,  // only asterisks: SAS could not fit the value into the width
  };
  Kind kind = Kind::Value;
  Shown shown;
};

/// Reads one text; none when the text does not have the format's shape.
using TextParser = std::optional<Reading> (*)(std::string_view text);

struct DisplayFormat {
  std::string_view name;
  Measure measure;
  TextParser parse;
  double last_field_seconds = 0;  // seconds of the last clock field of the full form (0: none)
};

/// The date, datetime or time format of this name (without width, any case), or none.
[[nodiscard]] const DisplayFormat* find_display_format(std::string_view name);

/// The readers that ignore the format: ISO 8601 dates (1583-01-01), datetimes
/// (2018-05-06T10:10:10.000000, an offset of zero allowed) and clock times
/// ([-]h[:mm[:ss[.f]]]).
[[nodiscard]] std::optional<Reading> read_iso_date(std::string_view text);
[[nodiscard]] std::optional<Reading> read_iso_datetime(std::string_view text);
[[nodiscard]] std::optional<Reading> read_clock(std::string_view text);

/// Empty when `value` (a number in `measure`) has exactly the parts that `shown` shows;
/// otherwise why not. The last clock part shown may be the value's part cut or rounded to that
/// resolution, or, given the format's `rounding_step` (the seconds of its last field at its
/// decimals: 0.01 for TIME8.2, 60 for HHMM5.), rounded to that step and then cut.
[[nodiscard]] std::string disagreement(const Shown& shown, Measure measure, double value,
                                       std::optional<double> rounding_step = std::nullopt);

/// A number as a reference printed it, and the largest distance from the printed text at which
/// a value still prints as that text: half a unit of the last digit printed.
struct PrintedNumber {
  double value = 0;
  double tolerance = 0;
  int leading_exponent = 0;  // power of ten of the first non-zero digit (0 for the number 0)
  bool zero = false;         // every digit printed is 0
};

/// Reads a decimal number ("-0.0754841337123781", "3.162606101E7", "1000.3"); none otherwise.
[[nodiscard]] std::optional<PrintedNumber> read_printed_number(std::string_view text);
/// Reads a percentage ("66.7%", "(10%)" for a negative one) as its fraction.
[[nodiscard]] std::optional<PrintedNumber> read_percent(std::string_view text);

/// The civil date of a SAS day number, in SAS's calendar: Gregorian, but with no leap day in
/// the years divisible by 4000.
struct CivilDate {
  long long year = 0;
  int month = 0;
  int day = 0;
};
[[nodiscard]] CivilDate civil_from_sas_days(long long days);

}  // namespace quarry::testing::refs
