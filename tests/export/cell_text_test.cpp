#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
