// Year detection and group keys: the worked examples and edge cases as one table, the
// Unicode trim, and the rule that a cut never splits a UTF-8 character.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "group_key.h"
#include "text/utf8_text.h"

namespace quarry::tools::atlas {
namespace {

struct KeyCase {
  std::string stem;
  std::optional<YearMatch> year;
  std::string key;
  std::string directory = {};
};

YearMatch at(std::size_t start, std::uint16_t year, std::size_t length = 4) { return YearMatch{start, length, year}; }

TEST(GroupKey, YearAndKeyTable) {
  const KeyCase cases[] = {
      {"sales_2021", at(6, 2021), "sales"},
      {"2021_sales", at(0, 2021), "sales"},
      {"sales2021", at(5, 2021), "sales"},
      {"sales_202103", at(6, 2021), "sales"},
      {"sales_20213", at(6, 2021), "sales"},
      {"sales_2021q3", at(6, 2021), "salesq3"},
      {"sales_2021_3", at(6, 2021), "sales_3"},
      {"data_199913", at(5, 1999), "data13"},
      {"data-1999-12", at(5, 1999), "data-12"},
      {"data_2020_v2", at(5, 2020), "data_v2"},
      {"2020-01-data", at(0, 2020), "01-data"},
      {"reg_2020_2021", at(9, 2021), "reg_2020"},
      {"hh2010to2014", at(8, 2014), "hh2010to"},
      {"survey_01_2020", at(10, 2020), "survey_01"},
      {"report_98", at(7, 1998, 2), "report"},
      {"sales_21_03", at(9, 2003, 2), "sales_21"},
      {"x_35", at(2, 2035, 2), "x"},
      {"report_36", std::nullopt, "report_36"},
      {"data_2036", std::nullopt, "data_2036"},
      {"abc12345", std::nullopt, "abc12345"},
      {"sales_2021_", at(6, 2021), "sales"},
      {"2020", at(0, 2020), "2020"},
      {"12", at(0, 2012, 2), "12"},
      {"\xC3\xA9t\xC3\xA9_2021", at(6, 2021), "\xC3\xA9t\xC3\xA9"},
      {"population_2019", at(11, 2019), "sub\\census/population", "sub\\census"},
      {"population_2019", at(11, 2019), "sub/census/population", "sub/census"},
      // Edges: tiny stems, the window, the month and quarter rules, verbatim keys without a
      // year, trimming with one.
      {"", std::nullopt, ""},
      {"7", std::nullopt, "7"},
      {"a1990", at(1, 1990), "a"},
      {"a2035", at(1, 2035), "a"},
      {"a1989", std::nullopt, "a1989"},
      {"x_90", at(2, 1990, 2), "x"},
      {"x_99", at(2, 1999, 2), "x"},
      {"x_00", at(2, 2000, 2), "x"},
      {"x_89", std::nullopt, "x_89"},
      {"x_123", std::nullopt, "x_123"},
      {"sales_2021123", at(6, 2021), "sales123"},
      {"sales_202100", at(6, 2021), "sales00"},
      {"sales_20215", at(6, 2021), "sales5"},
      {"sales_2021Q3", at(6, 2021), "salesQ3"},
      {"_tmp_", std::nullopt, "_tmp_"},
      {"_tmp_2020_", at(5, 2020), "tmp"},
      {"__\xC3\xA9t\xC3\xA9__2020", at(9, 2020), "\xC3\xA9t\xC3\xA9"},
      {"__2020__", at(2, 2020), "__2020__"},
      {"a_2020", at(2, 2020), "a", ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(detect_year(c.stem), c.year);
    EXPECT_EQ(derive_group_key(c.directory, c.stem), c.key);
  }
}

TEST(GroupKey, ANonAsciiNeighbourOfTheYearStaysWhole) {
  // é (C3 A9) right before the year: a one-byte cut would leave C3 alone.
  const std::string before = "R\xC3\xA9sum\xC3\xA9" "2020";
  EXPECT_EQ(derive_group_key("", before), "R\xC3\xA9sum\xC3\xA9");
  // A year that starts the stem, with a non-ASCII character after it.
  const std::string after = "2020\xC3\xA9t\xC3\xA9";
  EXPECT_EQ(derive_group_key("", after), "\xC3\xA9t\xC3\xA9");
  // Non-ASCII punctuation (an em dash) is no letter for the trim, but it is never split:
  // the key stays well-formed.
  const std::string dash = "sales\xE2\x80\x94" "2021";
  EXPECT_EQ(derive_group_key("", dash), "sales");
  for (const std::string& stem : {before, after, dash, std::string("\xE2\x80\x94" "2021"),
                                  std::string("2021\xE2\x80\x94")}) {
    EXPECT_TRUE(is_well_formed_utf8(derive_group_key("dir", stem))) << stem;
  }
}

TEST(GroupKey, TrimUsesUnicodeAlphanumerics) {
  // Letters and numbers of every script count (Alphabetic, Nd, Nl, No); punctuation, symbols
  // and white space do not.
  EXPECT_EQ(trim_non_alphanumeric("\xE3\x80\x80\xE2\x80\x94\xCE\xB1\xCE\xB2\xE2\x80\x94"), "\xCE\xB1\xCE\xB2");
  EXPECT_EQ(trim_non_alphanumeric("-\xD9\xA3-"), "\xD9\xA3");      // ARABIC-INDIC DIGIT THREE (Nd)
  EXPECT_EQ(trim_non_alphanumeric("(\xE2\x85\xA2)"), "\xE2\x85\xA2");  // ROMAN NUMERAL THREE (Nl)
  EXPECT_EQ(trim_non_alphanumeric("_\xC2\xBD_"), "\xC2\xBD");      // VULGAR FRACTION ONE HALF (No)
  EXPECT_EQ(trim_non_alphanumeric("  \xE2\x82\xAC  "), "");        // a currency sign only
  EXPECT_EQ(trim_non_alphanumeric("\xFF" "a\xFF"), "a");            // ill-formed bytes are trimmed
}

}  // namespace
}  // namespace quarry::tools::atlas
