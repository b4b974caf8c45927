#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "cell_text.h"
#include "text/number_text.h"

namespace quarry::exporter {
namespace {

std::string text_of(ValueRef v) {
  std::string out;
  append_cell_text(v, out);
  return out;
}

TEST(CellText, EveryValueKind) {
  static const std::uint8_t bytes[] = {0x00, 0xAB};
  struct Case {
    ValueRef value;
    const char* text;
  };
  const Case cases[] = {
      {{ValueRef::Null{}}, ""},
      {{std::int32_t{-42}}, "-42"},
      {{std::int32_t{0}}, "0"},
      {{std::int64_t{std::numeric_limits<std::int64_t>::min()}}, "-9223372036854775808"},
      {{0.1}, "0.1"},
      {{1e21}, "1000000000000000000000"},
      {{1.5e-7}, "0.00000015"},
      {{3.0}, "3"},
      {{-0.0}, "-0"},
      {{-2.5}, "-2.5"},
      {{std::numeric_limits<double>::infinity()}, "inf"},
      {{-std::numeric_limits<double>::infinity()}, "-inf"},
      {{std::numeric_limits<double>::quiet_NaN()}, "NaN"},
      {{0.30000000000000004}, "0.30000000000000004"},
      {{std::string_view("y,z")}, "y,z"},
      {{std::span<const std::uint8_t>(bytes)}, "0x00ab"},
      {{std::span<const std::uint8_t>()}, "0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.value), c.text);
  }
}

// Day after day across the calendar's rules (century years, the 400-year leap), against a
// calendar counted forward independently; around the edge where the writer's two date
// computations meet; and far out.
TEST(CellText, EveryDayOfALongSpanFollowsTheCalendar) {
  const auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const auto month_days = [&](std::int64_t y, unsigned m) -> unsigned {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
  };
  // From 1500-01-01 (SAS day -168,011) to the end of 2600, then across each edge.
  std::int64_t y = 1500;
  unsigned m = 1;
  unsigned d = 1;
  const auto expect_run = [&](std::int64_t first_day, std::int64_t days) {
    for (std::int64_t day = first_day; day < first_day + days; ++day) {
      std::string out;
      append_sas_date(day, out);
      ASSERT_EQ(out, fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? "-" : (y > 9999 ? "+" : ""), y < 0 ? -y : y, m, d))
          << "SAS day " << day;
      if (++d > month_days(y, m)) {
        d = 1;
        if (++m > 12) {
          m = 1;
          ++y;
        }
      }
    }
  };
  expect_run(-168'011, 402'132);
  // Both edges of the near range (12,000,000 days either side of 1970-01-01), starting from
  // dates worked out by the general computation and checked above through SAS day 0.
  for (const std::int64_t unix_edge : {-12'000'000, 12'000'000}) {
    const std::int64_t start = unix_edge - 3653 - 400;
    std::string first;
    append_sas_date(start, first);
    const bool negative = first[0] == '-';
    const std::size_t dash = first.find('-', 1);
    y = std::stoll(first.substr(negative || first[0] == '+' ? 1 : 0, dash)) * (negative ? -1 : 1);
    m = static_cast<unsigned>(std::stoul(first.substr(dash + 1, 2)));
    d = static_cast<unsigned>(std::stoul(first.substr(dash + 4, 2)));
    expect_run(start, 800);
  }
}

TEST(CellText, DatesDatetimesAndTimes) {
  struct Case {
    ValueRef value;
    const char* text;
  };
  const Case cases[] = {
      {{SasDate{0}}, "1960-01-01"},
      {{SasDate{-1}}, "1959-12-31"},
      {{SasDate{3653}}, "1970-01-01"},
      {{SasDate{21915}}, "2020-01-01"},
      {{SasDate{-96461639}}, "-262143-01-01"},
      {{SasDate{95029889}}, "+262142-12-31"},
      {{SasDate{-715876}}, "-0001-12-31"},  // the day before 0000-01-01 (year 0 is a leap year)
      {{SasDate{2936549}}, "9999-12-31"},
      {{SasDate{2936550}}, "+10000-01-01"},
      {{SasDateTime{0}}, "1960-01-01 00:00:00"},
      {{SasDateTime{86399}}, "1960-01-01 23:59:59"},
      {{SasDateTime{-1}}, "1959-12-31 23:59:59"},
      {{SasDateTime{1893456000}}, "2020-01-01 00:00:00"},
      {{SasDateTime{-8334285609600}}, "-262143-01-01 00:00:00"},
      {{SasDateTime{8210582495999}}, "+262142-12-31 23:59:59"},
      {{SasTime{0}}, "00:00:00"},
      {{SasTime{86399}}, "23:59:59"},
      // Durations beyond a day or below zero keep their value.
      {{SasTime{86400}}, "24:00:00"},
      {{SasTime{90000}}, "25:00:00"},
      {{SasTime{-5}}, "-00:00:05"},
      {{SasTime{-5400}}, "-01:30:00"},
      {{SasTime{360000}}, "100:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.value), c.text);
  }
}

// Second and microsecond counts at both ends of 64 bits (a DATETIME cell can hold -2^63): the
// day and the time of day come from one division, with no product that leaves 64 bits. Around
// the first midnight above -2^63 and the last below 2^63 the day turns over. The texts were
// worked out apart from this code, by moving the count whole 400-year cycles of 146,097 days
// into the range of an ordinary calendar.
TEST(CellText, DatetimesAtBothEndsOf64Bits) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t count;
    const char* text;
  };
  const Case seconds[] = {
      {lo, "-292277022667-01-26 08:29:52"},
      {lo + 1, "-292277022667-01-26 08:29:53"},
      {-9223372036854720001, "-292277022667-01-26 23:59:59"},
      {-9223372036854720000, "-292277022667-01-27 00:00:00"},
      {9223372036854719999, "+292277026586-12-03 23:59:59"},
      {9223372036854720000, "+292277026586-12-04 00:00:00"},
      {hi, "+292277026586-12-04 15:30:07"},
  };
  for (const Case& c : seconds) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(text_of({SasDateTime{c.count}}), c.text);
  }
  const Case micros[] = {
      {lo, "-290318-12-21 19:59:05.224192"},
      {lo + 1, "-290318-12-21 19:59:05.224193"},
      {-9223372036854000001, "-290318-12-21 19:59:05.999999"},
      {-9223372036854000000, "-290318-12-21 19:59:06"},
      {hi, "+294237-01-09 04:00:54.775807"},
  };
  for (const Case& c : micros) {
    SCOPED_TRACE(c.count);
    std::string out;
    append_sas_datetime_micros(c.count, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(CellText, ShortestDigitsRoundTrip) {
  const double samples[] = {1.0 / 3.0, 2.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, 9007199254740993.0};
  for (double d : samples) {
    std::string out;
    tools::append_plain_double(out, d);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    EXPECT_EQ(out.find('e'), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quarry::exporter
