// The readers of formatted reference texts: each format's text gives exactly the parts it
// shows, and a value agrees with it on those parts only.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "formatted_text.h"
#include "reference_table.h"

namespace quarry::testing::refs {
namespace {

struct Case {
  const char* format;
  const char* text;
  double value;
  bool agrees;
};

// Values: 1582-01-01 is day -138061; 1959-12-31 (a Thursday) is day -1; 2013-03-17T19:53:01
// is second 1679169181; 19:53:01.321 is 71581.321 s; 2017-03-14T15:36:56.546 is second
// 1805125016.546.
const Case kCases[] = {
    {"DATE", "01JAN1582", -138061, true},
    {"DATE", "01JAN1582", -138060, false},
    {"DATE", "01JAN82", -138061, true},            // two-digit year
    {"DATE", "01JAN82", 8036, true},               // 1982-01-01 shows the same text
    {"DATE", "01JAN82", -138061 + 365, false},     // 1583-01-01
    {"DATE", "01-JAN-1582", -138061, true},
    {"date", " 01JAN", -138061 + 365, true},       // no year shown: 1583-01-01 agrees
    {"DATE", "01MAR4000", 745154, true},           // no 29 February in a year divisible by 4000
    {"DATE", "29FEB4000", 745154, false},
    {"DATE", "29FEB6000", 1475638, true},
    {"DDMMYYN", "01011582", -138061, true},
    {"DDMMYYP", "01.01.82", -138061, true},
    {"YYMMDD", "8201", -138061, true},             // YYMMDD4: year and month
    {"YYMMDD", "8201", -138061 + 31, false},
    {"YYMMDDN", "820101", -138061, true},          // year, month and day, not year and month
    {"MMDDYY", "01", -138061 + 5, true},           // MMDDYY2: the month only
    {"MMYY", "01M1582", -138061, true},
    {"YYMMN", "158201", -138061, true},
    {"JULIAN", "1582001", -138061, true},
    {"JULIAN", "82001", -138061, true},
    {"JULDAY", "365", -1, true},
    {"WEEKDATE", "  Thursday, December 31, 1959", -1, true},
    {"WEEKDATE", "Thu", -1, true},
    {"WEEKDATE", "Fri", -1, false},
    {"WEEKDATX", " Thu, 31 Dec 59", -1, true},
    {"WORDDATX", "Dec", -1, true},
    {"WORDDATE", "Dec 31, 1959", -1, true},
    {"WEEKDAY", "5", -1, true},
    {"WEEKDAY", "6", -1, false},
    {"DOWNAME", "Th", -1, true},
    {"MONNAME", "De", -1, true},
    {"MONTH", "C", -1, true},                      // MONTH1 writes December as C
    {"QTRR", " IV", -1, true},
    {"QTRR", "III", -1, false},
    {"YEAR", "59", -1, true},
    {"DTDATE", "17MAR13", 1679169181, true},
    {"DATETIME", "17MAR13:19:53:01", 1679169181, true},
    {"DATETIME", "17MAR13:19:53:01", 1679169182, false},
    {"DATETIME", "17MAR2013:19:53:01.3", 1679169181.321, true},
    {"DATETIME", "17MAR13:19", 1679169181, true},   // the hour only: the minutes are cut
    {"DATETIME", "31DEC59:23", -0.001, true},       // just before 1960: 23:59:59.999 the day before
    {"TIME", "-3:05:11", -11111, true},
    {"TIME", "-3:05:11", 11111, false},
    {"TIME", "19:53", 71581.321, true},
    {"HHMM", "19:53.02", 71581.321, true},          // minutes with decimals
    {"MMSS", "1193:01.3", 71581.321, true},
    {"HOUR", "19.884", 71581.321, true},            // rounded
    {"HOUR", "19.883", 71581.321, true},            // cut
    {"HOUR", "19.885", 71581.321, false},
    {"HOUR", "0.017", -61.3, true},                 // HOUR shows no sign
    {"HOUR", "1E3", 3.6e6, true},
    {"TOD", "19:14:58.97", -103501.035, true},      // the time of day of a negative value
    {"TOD", "17:08:19", 61698.94, true},            // rounded
    {"E8601TM", "0:00:00.0", 0, true},
    {"B8601DT", "20170314T153656546", 1805125016.546, true},  // a fraction without its point
    {"E8601DZ", "2017-03-14T15:36:56+0000", 1805125016.546, true},
    {"DATEAMPM", "14MAR17:03:36:56 PM", 1805125016.546, true},
    {"DATEAMPM", "14MAR17:03:36:56 AM", 1805125016.546, false},
    {"MDYAMPM", "03/14/2017 03:36 PM", 1805125016.546, true},
};

TEST(FormattedText, ShowsExactlyItsParts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.format) + " \"" + c.text + "\"");
    const DisplayFormat* format = find_display_format(c.format);
    ASSERT_NE(format, nullptr);
    const auto reading = format->parse(c.text);
    ASSERT_TRUE(reading.has_value());
    ASSERT_EQ(reading->kind, Reading::Kind::Value);
    ASSERT_FALSE(reading->shown.empty());
    const std::string why = disagreement(reading->shown, format->measure, c.value);
    EXPECT_EQ(why.empty(), c.agrees) << why;
  }
}

TEST(FormattedText, TextsOfAnotherShapeAreNotRead) {
  const struct {
    const char* format;
    const char* text;
  } kRejected[] = {
      {"JULIAN", "201773"},                     // a day of the year without its zero padding
      {"DATE", "32JAN1582"},
      {"DATE", "01XYZ1582"},
      {"E8601DZ", "2017-03-14T15:36:56+0100"},  // an offset would shift the value
      {"TIME", "19:53:01:02"},
      {"WEEKDAY", "8"},
      {"HOUR", "19h"},
  };
  for (const auto& r : kRejected) {
    SCOPED_TRACE(std::string(r.format) + " \"" + r.text + "\"");
    EXPECT_FALSE(find_display_format(r.format)->parse(r.text).has_value());
  }
  EXPECT_EQ(find_display_format("BEST"), nullptr);
  EXPECT_EQ(find_display_format("DATE")->parse(" .")->kind, Reading::Kind::Missing);
  EXPECT_EQ(find_display_format("TIME")->parse("********")->kind, Reading::Kind::Overflow);
}

TEST(FormattedText, PrintedNumbersKnowTheirPrecision) {
  const struct {
    const char* text;
    double value;
    double tolerance;
    int leading_exponent;
  } kNumbers[] = {
      {"3.162606101E7", 31626061.01, 0.005, 7},
      {"-0.0754841337123781", -0.0754841337123781, 5e-17, -2},
      {"1000.3", 1000.3, 0.05, 3},
      {"0", 0, 0.5, 0},
      {".017", 0.017, 0.0005, -2},
  };
  for (const auto& n : kNumbers) {
    SCOPED_TRACE(n.text);
    const auto printed = read_printed_number(n.text);
    ASSERT_TRUE(printed.has_value());
    EXPECT_DOUBLE_EQ(printed->value, n.value);
    EXPECT_DOUBLE_EQ(printed->tolerance, n.tolerance);
    EXPECT_EQ(printed->leading_exponent, n.leading_exponent);
  }
  EXPECT_TRUE(read_printed_number("0.000")->zero);
  EXPECT_FALSE(read_printed_number("1e").has_value());
  EXPECT_FALSE(read_printed_number("abc").has_value());
  EXPECT_DOUBLE_EQ(read_percent("66.7%")->value, 0.667);
  EXPECT_DOUBLE_EQ(read_percent("66.7%")->tolerance, 0.0005);
  EXPECT_DOUBLE_EQ(read_percent("(10%)")->value, -0.1);
  EXPECT_FALSE(read_percent("10").has_value());
}

TEST(ReferenceTable, CsvFieldsFollowQuotingRules) {
  const auto records = parse_csv("a,\"b, \"\"c\"\"\",\nx,,\"multi\nline\"");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"a", "b, \"c\"", ""}));
  EXPECT_EQ(records[1], (std::vector<std::string>{"x", "", "multi\nline"}));
}

}  // namespace
}  // namespace quarry::testing::refs
