// Group schema analysis: presence (counted per file), years present and absent, labels,
// formats, widths, type conflicts, column order and the stability verdict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atlas_entries.h"
#include "group_schema.h"

namespace quarry::tools::atlas {
namespace {

using namespace fixtures;
using Years = std::vector<std::uint16_t>;
using Texts = std::vector<std::string>;

// Keeps the schema's own column order, so a test can check the whole ordering with one comparison.
std::vector<std::string> names_of(const GroupSchema& schema) {
  std::vector<std::string> names;
  for (const ColumnSchema& c : schema.columns) names.push_back(c.name);
  return names;
}

// Linear scan that returns the first column with that name. Throwing instead of returning makes a
// misspelled or absent name fail the test, and the name appears in the message.
const ColumnSchema& column(const GroupSchema& schema, const std::string& name) {
  for (const ColumnSchema& c : schema.columns) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no column " + name);
}

// One row of the stability table: a label for SCOPED_TRACE, the group's files, and the expected
// verdict.
struct StabilityCase {
  const char* what;
  std::vector<FileEntry> files;
  SchemaStability expected;
};

// Rules these cases fix: failed files take no part; a single parseable file gives Single; a type
// change alone stays Stable; a column found only in an undated file leaves dated files equal and
// so Stable. With fewer than two dated files and differing name sets, the verdict is Volatile, and
// so is a name lost and regained within the same year.
TEST(GroupSchema, StabilityTable) {
  // Returns a new A, B list on each call, because every case's FileEntry needs its own vector.
  const auto ab = [] { return std::vector<FileColumn>{col("A"), col("B")}; };
  const StabilityCase cases[] = {
      {"all failed", {failed("a", 2019), failed("b", 2020)}, SchemaStability::Stable},
      {"one parseable", {parsed("a", 2019, ab()), failed("b", 2020)}, SchemaStability::Single},
      {"equal columns", {parsed("a", 2019, ab()), parsed("b", 2020, ab())}, SchemaStability::Stable},
      {"gains a column", {parsed("a", 2019, ab()), parsed("b", 2020, {col("A"), col("B"), col("C")})},
       SchemaStability::Growing},
      {"loses a column", {parsed("a", 2019, {col("A"), col("B"), col("C")}), parsed("b", 2020, ab())},
       SchemaStability::Shrinking},
      {"one file without columns, later", {parsed("a", 2019, ab()), parsed("b", 2020, {})}, SchemaStability::Shrinking},
      {"one file without columns, earlier", {parsed("a", 2019, {}), parsed("b", 2020, ab())}, SchemaStability::Growing},
      {"same year lost and regained",
       {parsed("a", 2019, ab()), parsed("b", 2019, {col("A")}), parsed("c", 2020, ab())},
       SchemaStability::Volatile},
      {"only one dated file", {parsed("a", std::nullopt, ab()), parsed("b", 2020, {col("A")})},
       SchemaStability::Volatile},
      {"no dated file", {parsed("a", std::nullopt, ab()), parsed("b", std::nullopt, {col("A")})},
       SchemaStability::Volatile},
      {"type change only", {parsed("a", 2019, {col("A", "float")}), parsed("b", 2020, {col("A", "date")})},
       SchemaStability::Stable},
      {"optional column only in an undated file",
       {parsed("x", std::nullopt, {col("A"), col("Z")}), parsed("a", 2019, {col("A")}), parsed("b", 2020, {col("A")})},
       SchemaStability::Stable},
      {"failed 2018 file takes no part",
       {failed("f", 2018), parsed("a", 2019, ab()), parsed("b", 2020, {col("A"), col("B"), col("C")})},
       SchemaStability::Growing},
  };
  // Without the trace, a failing EXPECT_EQ inside the loop would not say which case it came from.
  for (const StabilityCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(analyze_group_schema(c.files).schema_stability, c.expected);
  }
}

// Files that all failed and an empty list must both give a default GroupSchema, with every count
// zero; the table above shows this case's verdict is Stable.
TEST(GroupSchema, AllFailedGivesAnEmptyStableSchema) {
  const std::vector<FileEntry> files = {failed("a", 2019), failed("b", 2020)};
  EXPECT_EQ(analyze_group_schema(files), GroupSchema{});
  EXPECT_EQ(analyze_group_schema({}), GroupSchema{});
}

// Trace: A and Z are in both parseable files, so they are core. B is only in 2019 and C only in
// 2020, so they are optional. The failed 2018 file adds no presence and no group year.
TEST(GroupSchema, PresenceYearsAndOrder) {
  const std::vector<FileEntry> files = {
      failed("f_2018", 2018),
      parsed("a_2019", 2019, {col("Z"), col("B"), col("A")}),
      parsed("a_2020", 2020, {col("A"), col("Z"), col("C")}),
  };
  const GroupSchema schema = analyze_group_schema(files);
  // Core columns first (A, Z), then the optional ones by name (B, C).
  EXPECT_EQ(names_of(schema), (Texts{"A", "Z", "B", "C"}));
  // 4 unique names = 2 core (A, Z) + 2 optional (B, C).
  EXPECT_EQ(schema.total_unique_columns, 4u);
  EXPECT_EQ(schema.core_column_count, 2u);
  EXPECT_EQ(schema.optional_column_count, 2u);
  EXPECT_EQ(schema.type_conflict_count, 0u);
  EXPECT_EQ(schema.schema_stability, SchemaStability::Volatile);  // B lost, C gained
  const ColumnSchema& a = column(schema, "A");
  EXPECT_TRUE(a.is_core);
  EXPECT_EQ(a.present_in_count, 2u);
  EXPECT_EQ(a.present_in_years, (Years{2019, 2020}));
  EXPECT_EQ(a.absent_in_years, Years{});  // the failed 2018 file is no group year
  // C is absent in 2019: the group years {2019, 2020} minus its only present year, 2020.
  const ColumnSchema& c = column(schema, "C");
  EXPECT_FALSE(c.is_core);
  EXPECT_EQ(c.present_in_count, 1u);
  EXPECT_EQ(c.present_in_years, Years{2020});
  EXPECT_EQ(c.absent_in_years, Years{2019});
}

TEST(GroupSchema, ADuplicateNameInOneFileCountsThatFileOnce) {
  // File a lists X twice, file b lacks it: X is in one of two files, so it is optional and
  // the schema is not stable.
  const std::vector<FileEntry> files = {
      parsed("a", 2019, {col("X", "float", 8), col("X", "float", 200), col("Y")}),
      parsed("b", 2020, {col("Y")}),
  };
  const GroupSchema schema = analyze_group_schema(files);
  const ColumnSchema& x = column(schema, "X");
  EXPECT_EQ(x.present_in_count, 1u);
  EXPECT_FALSE(x.is_core);
  EXPECT_EQ(x.width_min, 8u);  // both occurrences take part in the widths
  EXPECT_EQ(x.width_max, 200u);
  EXPECT_EQ(schema.core_column_count, 1u);
  // By name set, 2019 holds {X, Y} and 2020 holds {Y}. The later file loses X, and the repeat of X
  // in file a collapses to one name.
  EXPECT_EQ(schema.schema_stability, SchemaStability::Shrinking);

  // A single parseable file that repeats a name: the name is still core (one file of one).
  const std::vector<FileEntry> single = {parsed("a", 2019, {col("X"), col("X")})};
  const GroupSchema one = analyze_group_schema(single);
  EXPECT_EQ(column(one, "X").present_in_count, 1u);
  EXPECT_TRUE(column(one, "X").is_core);
  EXPECT_EQ(one.schema_stability, SchemaStability::Single);
}

// Trace for D: the types float, date, float give "mixed". Its labels are Age, none, Age, so there
// is a single distinct label and observed_labels stays empty. Its formats F and DATE are both
// observed. L is string in every file but has two distinct labels.
TEST(GroupSchema, TypeConflictsLabelsAndFormats) {
  const std::vector<FileEntry> files = {
      parsed("a_2019", 2019, {col("D", "float", 8, "Age", "F"), col("L", "string", 8, "Age")}),
      parsed("a_2020", 2020, {col("D", "date", 8, std::nullopt, "DATE"), col("L", "string", 8, "Age in years")}),
      parsed("a_2021", 2021, {col("D", "float", 8, "Age"), col("L", "string", 8)}),
  };
  const GroupSchema schema = analyze_group_schema(files);
  const ColumnSchema& d = column(schema, "D");
  EXPECT_EQ(d.logical_type, "mixed");
  EXPECT_EQ(d.label, "Age");
  EXPECT_EQ(d.observed_labels, Texts{});  // one distinct label only
  EXPECT_EQ(d.format, "DATE");
  // Observed formats are listed sorted, so "DATE" comes before "F" even though F appeared first.
  EXPECT_EQ(d.observed_formats, (Texts{"DATE", "F"}));
  const ColumnSchema& l = column(schema, "L");
  EXPECT_EQ(l.logical_type, "string");
  EXPECT_EQ(l.label, "Age");
  EXPECT_EQ(l.observed_labels, (Texts{"Age", "Age in years"}));
  EXPECT_EQ(l.format, std::nullopt);
  // Only D conflicts, because L has the same type in all three files.
  ASSERT_EQ(schema.type_conflicts.size(), 1u);
  const TypeConflict& conflict = schema.type_conflicts[0];
  EXPECT_EQ(conflict.column_name, "D");
  ASSERT_EQ(conflict.variants.size(), 2u);
  EXPECT_EQ(conflict.variants[0], (TypeVariant{"date", {"a_2020"}}));
  // Variants are ordered by type name (date before float), and each lists the files that used that
  // type, in file order.
  EXPECT_EQ(conflict.variants[1], (TypeVariant{"float", {"a_2019", "a_2021"}}));
  // A type change alone leaves the dated files' name sets equal.
  EXPECT_EQ(schema.schema_stability, SchemaStability::Stable);
}

// absent_years gives the group years that are missing from the present list, in group order. An
// empty group yields nothing, even when present years are given.
TEST(GroupSchema, AbsentYears) {
  const Years group = {2018, 2019, 2020, 2021};
  EXPECT_EQ(absent_years(group, Years{2019, 2021}), (Years{2018, 2020}));
  EXPECT_EQ(absent_years(group, group), Years{});
  EXPECT_EQ(absent_years({}, Years{2019}), Years{});
}

}  // namespace
}  // namespace quarry::tools::atlas
