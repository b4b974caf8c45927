// The report's selection and layout rules on hand-made column lists, including metadata
// that no file can carry after the reader has cleaned it (untrimmed names and formats).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "inspect_report/report.h"

namespace quarry::tools::inspect {
namespace {

// Fills only the fields the report and the selection code read; offset is never set. The defaults
// give an 8-byte float with no label or format.
ColumnDescriptor column(std::size_t index, std::string name, LogicalKind kind = LogicalKind::Float,
                        std::uint32_t width = 8, std::optional<std::string> label = std::nullopt,
                        std::optional<std::string> format = std::nullopt) {
  ColumnDescriptor c;
  c.index = index;
  c.name = std::move(name);
  c.kind = kind;
  c.width = width;
  c.label = std::move(label);
  c.format = std::move(format);
  return c;
}

using Names = std::optional<std::vector<std::string>>;
using Indices = std::optional<std::vector<std::uint64_t>>;

// Returns an engaged optional even for an empty list, so a case can tell "no index filter" ({})
// apart from a filter that names no column.
Indices idx(std::initializer_list<std::uint64_t> values) { return std::vector<std::uint64_t>(values); }

// One select_columns call: expected is checked only when error is empty, and error must match the
// failure's message exactly.
struct SelectionCase {
  const char* label;
  Names names;
  Indices indices;
  std::vector<std::size_t> expected;  // when error is empty
  std::string error;
};

TEST(SelectColumns, NamesIndicesAndTheirMessages) {
  // Stored names have trailing blanks ("AGE   ", "A "), a leading one (" LEAD") and a later "A"
  // whose key repeats column 2's trimmed key. The cases show that a request matches either exactly
  // or after its trailing blanks are trimmed, that the first column owning a key wins, and that
  // leading blanks are kept on both sides.
  const std::vector<ColumnDescriptor> columns = {
      column(0, "ID"), column(1, "AGE   "), column(2, "A "), column(3, "A"), column(4, "Sex"), column(5, " LEAD"),
  };
  // The first bad request in order decides the error. In {1, 2, 1, 7} the repeated 1 is reported
  // before 7 is range-checked, and in {0, 6, 9} only 6 is named. "AGE" and "AGE   " both resolve
  // to index 1, so the later spelling is the duplicate.
  const SelectionCase cases[] = {
      {"no filter keeps file order", {}, {}, {0, 1, 2, 3, 4, 5}, ""},
      {"indices in request order", {}, idx({3, 0}), {3, 0}, ""},
      {"indices win over names", Names({"ID"}), idx({4}), {4}, ""},
      {"index out of range", {}, idx({0, 6, 9}), {}, "column index 6 out of range (6 columns)"},
      {"duplicate index", {}, idx({1, 2, 1, 7}), {}, "duplicate column index 1"},
      {"stored name with blanks found by trimmed key", Names({"AGE"}), {}, {1}, ""},
      {"stored name with blanks found exactly", Names({"AGE   "}), {}, {1}, ""},
      {"request with trailing blanks trimmed", Names({"ID  "}), {}, {0}, ""},
      {"first column owns a shared key", Names({"A"}), {}, {2}, ""},
      {"the later 'A' cannot be reached by name", Names({"A "}), {}, {2}, ""},
      {"case matters", Names({"sex"}), {}, {}, "column 'sex' not found"},
      {"leading blank is never removed", Names({" ID"}), {}, {}, "column ' ID' not found"},
      {"a stored leading blank must be typed", Names({"LEAD"}), {}, {}, "column 'LEAD' not found"},
      {"stored leading blank typed", Names({" LEAD"}), {}, {5}, ""},
      {"duplicate by two spellings names the later request", Names({"AGE", "AGE   "}), {}, {},
       "duplicate column 'AGE   ' (index 1)"},
      {"first bad request wins", Names({"nope", "ID", "ID"}), {}, {}, "column 'nope' not found"},
      {"empty request", Names({""}), {}, {}, "column '' not found"},
  };
  // The label names the case that failed.
  for (const SelectionCase& c : cases) {
    const auto selected = select_columns(columns, c.names, c.indices);
    if (c.error.empty()) {
      ASSERT_TRUE(selected.has_value()) << c.label << ": " << selected.error().message();
      EXPECT_EQ(*selected, c.expected) << c.label;
    } else {
      ASSERT_FALSE(selected.has_value()) << c.label;
      EXPECT_EQ(selected.error().message(), c.error) << c.label;
    }
  }
}

// With no columns, an absent filter succeeds with an empty selection. Any name or index fails, and
// the range message reports 0 columns.
TEST(SelectColumns, NoColumns) {
  const std::vector<ColumnDescriptor> none;
  EXPECT_EQ(select_columns(none, {}, {}).value(), std::vector<std::size_t>{});
  EXPECT_EQ(select_columns(none, Names({"A"}), {}).error().message(), "column 'A' not found");
  EXPECT_EQ(select_columns(none, {}, idx({0})).error().message(), "column index 0 out of range (0 columns)");
}

// Leaves the file label unset, so every text report built on this header prints "Label: -".
DatasetHeader header_of(std::uint64_t rows) {
  DatasetHeader h;
  h.row_count = rows;
  h.table_name = "T";
  h.encoding = "UTF-8";
  return h;
}

// Traced widths: Name is 7, the byte length of "Größe", whose 5 characters then get 2 pad blanks.
// Kind is 8 from "datetime". Label is 14, the untrimmed " padded label ". Format is 11, the length
// of "DATETIME20." once the no-break space and ideographic space around it are trimmed. Idx and
// Width are right-aligned.
TEST(TextReport, CellsWidthsAndPadding) {
  // Non-ASCII widens the Name column by bytes, while padding counts characters; a format is
  // shown trimmed, a label never is; absent texts are "-".
  const std::vector<ColumnDescriptor> columns = {
      column(0, "Gr\xC3\xB6\xC3\x9F" "e", LogicalKind::Float, 8, std::string(" padded label "),
             std::string("  BEST12.\t")),
      column(1, "ID", LogicalKind::String, 200, std::nullopt, std::string("$CHAR200.")),
      column(2, "WHEN", LogicalKind::DateTime, 8, std::nullopt, std::string("\xC2\xA0" "DATETIME20.\xE3\x80\x80")),
  };
  InspectArgs args;
  args.input = "x.sas7bdat";
  const std::string report = compose_text_report(args, header_of(7), columns, {0, 1, 2});
  EXPECT_EQ(report,
            "File: x.sas7bdat\n"
            "Rows: 7\n"
            "Columns: 3\n"
            "Table: T\n"
            "Label: -\n"
            "Encoding: UTF-8\n"
            "\n"
            "Idx  Name     Kind      Width  Label           Format     \n"
            "---  -------  --------  -----  --------------  -----------\n"
            "  0  Gr\xC3\xB6\xC3\x9F" "e    float         8   padded label   BEST12.    \n"
            "  1  ID       string      200  -               $CHAR200.  \n"
            "  2  WHEN     datetime      8  -               DATETIME20.\n");

  std::string json;
  JsonWriter writer(json);
  // column_count is the number of positions passed (2), not the three descriptors. Columns follow
  // position order, so entry 0 is WHEN.
  write_json_report(writer, header_of(7), columns, {2, 0});
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["column_count"], 2);
  EXPECT_EQ(parsed["columns"][0]["format"], "\xC2\xA0" "DATETIME20.\xE3\x80\x80");  // untrimmed in JSON
  EXPECT_EQ(parsed["columns"][1]["label"], " padded label ");
  EXPECT_TRUE(parsed["columns"][0]["label"].is_null());
  EXPECT_TRUE(parsed["file_label"].is_null());
}

TEST(TextReport, NoColumnsAndUndecodablePath) {
  InspectArgs args;
  // 0xE9 on its own is not valid UTF-8; the text report prints it as the replacement character EF
  // BF BD.
  args.input = std::string("caf\xE9/d.sas7bdat");  // a Latin-1 byte in the path
  DatasetHeader header;  // no table name, label or encoding
  // With no rows, each table column is as wide as its title; Kind stays 4 wide.
  EXPECT_EQ(compose_text_report(args, header, {}, {}),
            "File: caf\xEF\xBF\xBD/d.sas7bdat\n"
            "Rows: 0\n"
            "Columns: 0\n"
            "Table: -\n"
            "Label: -\n"
            "Encoding: -\n"
            "\n"
            "Idx  Name  Kind  Width  Label  Format\n"
            "---  ----  ----  -----  -----  ------\n");
  std::string json;
  JsonWriter writer(json);
  write_json_report(writer, header, {}, {});
  // Unset header texts become null, and an empty column list is written as [] on one line. The
  // writer adds no newline after the closing brace.
  EXPECT_EQ(json,
            "{\n"
            "  \"row_count\": 0,\n"
            "  \"column_count\": 0,\n"
            "  \"table_name\": null,\n"
            "  \"file_label\": null,\n"
            "  \"encoding\": null,\n"
            "  \"columns\": []\n"
            "}");
}

TEST(TextReport, ShownCount) {
  struct Case {
    std::uint64_t max_columns;
    bool all;
    std::size_t selected;
    std::size_t shown;
  };
  // Worked cases: 25 selected under a limit of 20 show 20. A limit of 0 still shows 1 when
  // anything is selected, and 0 only when nothing is. all_columns overrides a limit of 1. A limit
  // of UINT64_MAX shows all 3.
  const Case cases[] = {
      {20, false, 5, 5}, {20, false, 25, 20}, {0, false, 5, 1}, {0, false, 0, 0},
      {1, true, 30, 30}, {UINT64_MAX, false, 3, 3},
  };
  for (const Case& c : cases) {
    InspectArgs args;
    args.max_columns = c.max_columns;
    args.all_columns = c.all;
    EXPECT_EQ(shown_count(c.selected, args), c.shown) << c.max_columns << " " << c.selected;
  }
}

// kind_text gives the lower-case word printed in the Kind column for each kind listed here.
TEST(TextReport, KindTexts) {
  const std::pair<LogicalKind, const char*> kinds[] = {
      {LogicalKind::Integer, "integer"}, {LogicalKind::Float, "float"},       {LogicalKind::String, "string"},
      {LogicalKind::Date, "date"},       {LogicalKind::DateTime, "datetime"}, {LogicalKind::Time, "time"},
      {LogicalKind::Bytes, "bytes"},
  };
  for (const auto& [kind, text] : kinds) EXPECT_EQ(kind_text(kind), text);
}

}  // namespace
}  // namespace quarry::tools::inspect
