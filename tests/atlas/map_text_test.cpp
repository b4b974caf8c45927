// The map's texts: grouping and totals, the recommendation notes, the number formats, the
// table-cell escaping, and whole JSON and Markdown documents byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas_entries.h"
#include "atlas_json.h"
#include "atlas_markdown.h"
#include "atlas_report.h"

namespace quarry::tools::atlas {
namespace {

using namespace fixtures;
using Texts = std::vector<std::string>;

// Collects the paths of a file list in order, so a whole group or singleton list can be compared
// in one assertion and a wrong order shows up as one diff.
std::vector<std::string> paths_of(const std::vector<FileEntry>& files) {
  std::vector<std::string> paths;
  for (const FileEntry& f : files) paths.push_back(f.path);
  return paths;
}

// Takes the fixture entry by value and replaces only its path, so the same fixture can be placed
// anywhere in a tree while keeping its name, year, rows and bytes.
FileEntry at_path(FileEntry entry, std::string path) {
  entry.path = std::move(path);
  return entry;
}

TEST(AtlasReport, GroupsOrderAndTotals) {
  // Six files: four share the key sub/pop, one of them failed; lone_2020 and z/alone each have a
  // key of their own. The failed pop_2019 brings 0 bytes and 0 rows.
  std::vector<FileEntry> entries = {
      at_path(parsed("pop_2020.sas7bdat", 2020, {col("A")}, 5, 100), "sub/pop_2020.sas7bdat"),
      at_path(parsed("pop.sas7bdat", std::nullopt, {col("A")}, 1, 10), "sub/pop.sas7bdat"),
      at_path(parsed("pop2019.sas7bdat", 2019, {col("A")}, 2, 20), "sub/pop2019.sas7bdat"),
      at_path(failed("pop_2019.sas7bdat", 2019, "io error: gone", 0), "sub/pop_2019.sas7bdat"),
      at_path(parsed("lone_2020.sas7bdat", 2020, {col("A")}, 7, 70), "lone_2020.sas7bdat"),
      at_path(failed("alone.sas7bdat", std::nullopt), "z/alone.sas7bdat"),
  };
  // A minimum group size of 2 turns the two one-file keys into singletons.
  const AtlasReport report = build_atlas_report(entries, "data", true, 2);
  EXPECT_EQ(report.total_files, 6u);
  ASSERT_EQ(report.register_groups.size(), 1u);
  const RegisterGroup& group = report.register_groups[0];
  EXPECT_EQ(group.group_key, "sub/pop");
  EXPECT_EQ(group.display_name, "pop");
  // The directory holds only the folder part of the key; the display name is the part after it.
  EXPECT_EQ(group.directory, "sub");
  // No-year file first, then by year, equal years by file name.
  EXPECT_EQ(paths_of(group.files),
            (Texts{"sub/pop.sas7bdat", "sub/pop2019.sas7bdat", "sub/pop_2019.sas7bdat", "sub/pop_2020.sas7bdat"}));
  // The failed file counts among the group's files and also in its error count.
  EXPECT_EQ(group.file_count, 4u);
  EXPECT_EQ(group.error_count, 1u);
  // Two files carry 2019, but the year list holds it once; the range is its first and last year.
  EXPECT_EQ(group.years, (std::vector<std::uint16_t>{2019, 2020}));
  EXPECT_EQ(group.year_range, (std::pair<std::uint16_t, std::uint16_t>{2019, 2020}));
  // Rows 5 + 1 + 2 + 0 = 8 and bytes 100 + 10 + 20 + 0 = 130; the failed file adds nothing to
  // either.
  EXPECT_EQ(group.total_rows, 8u);
  EXPECT_EQ(group.total_bytes, 130u);
  // Groups of one file are singletons, by path.
  EXPECT_EQ(paths_of(report.singleton_files), (Texts{"lone_2020.sas7bdat", "z/alone.sas7bdat"}));
  // The report totals count singletons too: errors 1 + 1, rows 8 + 7 = 15, bytes 130 + 70 = 200.
  EXPECT_EQ(report.total_errors, 2u);
  EXPECT_EQ(report.total_rows, 15u);
  EXPECT_EQ(report.total_bytes, 200u);
  // Only register groups get a recommendation; singletons get none.
  ASSERT_EQ(report.ingestion_recommendations.size(), 1u);
  EXPECT_EQ(report.ingestion_recommendations[0].group_key, "sub/pop");

  // A minimum of 1 (or 0) keeps every key as a group.
  EXPECT_EQ(build_atlas_report(entries, "data", true, 1).register_groups.size(), 3u);
  // With a minimum of 1, sub/pop, lone_2020 and z/alone are three groups; with 0, nothing is left
  // as a singleton.
  EXPECT_EQ(build_atlas_report(entries, "data", true, 0).singleton_files.size(), 0u);
}

// The directory 2019 looks like a year, yet only the stem loses its year, so the key keeps 2019/x
// as it stands.
TEST(AtlasReport, KeysDoNotDependOnRelativePaths) {
  const std::vector<FileEntry> relative = {at_path(parsed("a_2019.sas7bdat", 2019, {}), "2019/x/a_2019.sas7bdat"),
                                           at_path(parsed("a_2020.sas7bdat", 2020, {}), "2019/x/a_2020.sas7bdat")};
  // Same files, but each path carries the ./data/ prefix. The second call passes false as the
  // third argument, and the key is still expected to equal the one built from the relative paths.
  std::vector<FileEntry> full = relative;
  for (FileEntry& f : full) f.path = "./data/" + f.path;
  const AtlasReport a = build_atlas_report(relative, "data", true, 2);
  const AtlasReport b = build_atlas_report(full, "data", false, 2);
  ASSERT_EQ(a.register_groups.size(), 1u);
  ASSERT_EQ(b.register_groups.size(), 1u);
  EXPECT_EQ(a.register_groups[0].group_key, "2019/x/a");
  EXPECT_EQ(b.register_groups[0].group_key, "2019/x/a");
  EXPECT_EQ(a.register_groups[0].directory, "2019/x");
  EXPECT_EQ(b.register_groups[0].directory, "./data/2019/x");  // the walked path as it stands
}

// Builds a group with only the fields the recommendation reads. The year range is set only for a
// non-empty year list, and conflict names get empty variant lists.
RegisterGroup group_for_notes(SchemaStability stability, std::uint64_t optional, std::uint64_t errors,
                              std::vector<std::uint16_t> years, std::uint64_t files, Texts conflicts = {}) {
  RegisterGroup group;
  group.group_key = "k";
  group.error_count = errors;
  group.file_count = files;
  group.years = std::move(years);
  if (!group.years.empty()) group.year_range = std::pair{group.years.front(), group.years.back()};
  group.schema.schema_stability = stability;
  group.schema.optional_column_count = optional;
  for (std::string& name : conflicts) group.schema.type_conflicts.push_back({std::move(name), {}});
  return group;
}

// One row of the recommendation table: the group fed in, the expected strategy and the expected
// notes in order.
struct NoteCase {
  RegisterGroup group;
  std::string strategy;
  Texts notes;
};

// Notes come in a fixed order: failed files, type conflicts, the stability note, then the year
// span. The span note is left out when the group has no years.
TEST(Recommendation, StrategiesAndNotes) {
  // The span counts distinct years and files apart: {2020, 2021} over 3 files gives "2 years, 3
  // files", and "1 years" is kept unpluralised.
  const NoteCase cases[] = {
      {group_for_notes(SchemaStability::Stable, 0, 0, {2019, 2020, 2021}, 3),
       "fixed_schema",
       {"Identical schema across all years \u2014 use a single fixed schema.", "Year span: 2019\u20132021 (3 years, 3 files)"}},
      {group_for_notes(SchemaStability::Stable, 0, 0, {2020, 2021}, 3),
       "fixed_schema",
       {"Identical schema across all years \u2014 use a single fixed schema.", "Year span: 2020\u20132021 (2 years, 3 files)"}},
      {group_for_notes(SchemaStability::Stable, 0, 0, {2020}, 2),
       "fixed_schema",
       {"Identical schema across all years \u2014 use a single fixed schema.", "Year span: 2020\u20132020 (1 years, 2 files)"}},
      {group_for_notes(SchemaStability::Stable, 0, 0, {}, 2),
       "fixed_schema",
       {"Identical schema across all years \u2014 use a single fixed schema."}},
      {group_for_notes(SchemaStability::Growing, 4, 1, {2019, 2020}, 3, {"AGE", "REGION"}),
       "schema_union_nullable",
       {"1 file(s) failed to parse \u2014 exclude or investigate separately",
        "Type conflicts on columns [AGE, REGION] \u2014 cast before concat",
        "4 optional columns not present in earliest files \u2014 read with schema union, fill missing with null.",
        "Year span: 2019\u20132020 (2 years, 3 files)"}},
      {group_for_notes(SchemaStability::Shrinking, 2, 0, {}, 2),
       "schema_union_nullable",
       {"2 columns absent in newer files \u2014 read with schema union, fill missing with null."}},
      {group_for_notes(SchemaStability::Volatile, 3, 0, {}, 2),
       "schema_union_nullable_volatile",
       {"3 optional columns with no monotonic trend \u2014 use a full schema union and expect nulls in many cells."}},
      {group_for_notes(SchemaStability::Single, 0, 2, {2020}, 3),
       "single_file",
       {"2 file(s) failed to parse \u2014 exclude or investigate separately",
        "Single file \u2014 no longitudinal comparison possible.", "Year span: 2020\u20132020 (1 years, 3 files)"}},
  };
  // Each recommendation echoes the group key "k" that group_for_notes sets.
  for (const NoteCase& c : cases) {
    const IngestionRecommendation r = build_recommendation(c.group);
    EXPECT_EQ(r.group_key, "k");
    EXPECT_EQ(r.strategy, c.strategy);
    EXPECT_EQ(r.notes, c.notes);
  }
}

// Thousands use underscores every three digits from the right, up to the full 20-digit uint64
// maximum.
TEST(MapText, NumberFormats) {
  const std::pair<std::uint64_t, const char*> thousands[] = {
      {0, "0"}, {999, "999"}, {1000, "1_000"}, {1234567, "1_234_567"}, {100000, "100_000"},
      {std::numeric_limits<std::uint64_t>::max(), "18_446_744_073_709_551_615"}};
  for (const auto& [value, text] : thousands) EXPECT_EQ(format_thousands(value), text);
  // Sizes stay in bytes below 1024, then take one decimal. The unit is chosen before rounding:
  // 1048575 is 1023.999 KiB and prints as 1024.0 KiB, not 1.0 MiB. GiB is the largest unit, so 3
  // << 40 prints 3072.0 GiB. 5000000 / 1048576 = 4.77 gives 4.8 MiB.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KiB"},        {1280, "1.2 KiB"},
      {1536, "1.5 KiB"},    {1048575, "1024.0 KiB"}, {5000000, "4.8 MiB"},     {50636800, "48.3 MiB"},
      {1073741823, "1024.0 MiB"}, {1073741824, "1.0 GiB"}, {3ull << 40, "3072.0 GiB"}};
  for (const auto& [value, text] : sizes) EXPECT_EQ(format_size(value), text) << value;
}

// A pipe would end a Markdown table cell, so it is escaped. Each of \n, \r\n and \r becomes one
// space, so a cell stays on one row. Backticks pass through unchanged.
TEST(MapText, TableCellsEscapePipesAndLineBreaks) {
  EXPECT_EQ(table_cell("a|b"), "a\\|b");
  EXPECT_EQ(table_cell("one\ntwo\r\nthree\rfour"), "one two three four");
  EXPECT_EQ(table_cell("plain `code`"), "plain `code`");
}

// A small tree with every kind of member: a group with a failed file, a type conflict, an
// optional column and labels with a pipe, a line break and a tab; a readable and a failed
// singleton.
AtlasReport golden_report() {
  // The years differ in the same group. AGE is float in 2019 and date in 2020, which makes a type
  // conflict. NEW appears only in 2020, so it is optional and the stability is growing. The 2021
  // file fails. The backslash in sub\x tests how each format writes it.
  std::vector<FileEntry> entries = {
      at_path(parsed("pop_2019.sas7bdat", 2019,
                     {col("AGE", "float", 8, "Age|years", "F"), col("NAME", "string", 16)}, 1000, 2048),
              "sub\\x/pop_2019.sas7bdat"),
      at_path(parsed("pop_2020.sas7bdat", 2020,
                     {col("AGE", "date", 8, std::nullopt, "DATE"), col("NAME", "string", 20, "Name"),
                      col("NEW", "float", 8, "line1\nline2")},
                     1250000, 1536),
              "sub\\x/pop_2020.sas7bdat"),
      at_path(failed("pop_2021.sas7bdat", 2021, "metadata error: failed to fill whole buffer", 0),
              "sub\\x/pop_2021.sas7bdat"),
      at_path(parsed("lone.sas7bdat", std::nullopt, {col("x|y", "string", 4, "a\tb\x1f")}, 3, 1024),
              "lone.sas7bdat"),
      at_path(failed("bad_2018.sas7bdat", 2018, "io error: No such file or directory (os error 2)"),
              "bad_2018.sas7bdat"),
  };
  // Expected totals: rows 1000 + 1250000 + 3 = 1251003, bytes 2048 + 1536 + 1024 = 4608, which
  // prints as 4.5 KiB; the group alone has 3584 bytes, or 3.5 KiB.
  AtlasReport report = build_atlas_report(std::move(entries), "data", true, 2);
  // Root and timestamp are pinned after building, so both documents can be compared byte for byte.
  report.root = "data";
  report.generated_at = "2024-06-30T08:05:09Z";
  return report;
}

// The JSON uses two-space indentation and a fixed key order. Absent labels, formats and
// absent_in_years are left out rather than written as null. Failed files have no table_name or
// encoding and show compression "unknown". The backslash is escaped and the tab and the 0x1F byte
// become JSON escapes.
constexpr std::string_view kGoldenJson = R"json({
  "root": "data",
  "generated_at": "2024-06-30T08:05:09Z",
  "total_files": 5,
  "total_errors": 2,
  "total_rows": 1251003,
  "total_bytes": 4608,
  "register_groups": [
    {
      "group_key": "sub\\x/pop",
      "directory": "sub\\x",
      "display_name": "pop",
      "file_count": 3,
      "error_count": 1,
      "year_range": [
        2019,
        2021
      ],
      "years": [
        2019,
        2020,
        2021
      ],
      "total_rows": 1251000,
      "total_bytes": 3584,
      "schema": {
        "total_unique_columns": 3,
        "core_column_count": 2,
        "optional_column_count": 1,
        "type_conflict_count": 1,
        "schema_stability": "growing",
        "columns": [
          {
            "name": "AGE",
            "logical_type": "mixed",
            "is_core": true,
            "present_in_count": 2,
            "present_in_years": [
              2019,
              2020
            ],
            "label": "Age|years",
            "format": "DATE",
            "observed_formats": [
              "DATE",
              "F"
            ],
            "width_min": 8,
            "width_max": 8
          },
          {
            "name": "NAME",
            "logical_type": "string",
            "is_core": true,
            "present_in_count": 2,
            "present_in_years": [
              2019,
              2020
            ],
            "label": "Name",
            "width_min": 16,
            "width_max": 20
          },
          {
            "name": "NEW",
            "logical_type": "float",
            "is_core": false,
            "present_in_count": 1,
            "present_in_years": [
              2020
            ],
            "absent_in_years": [
              2019
            ],
            "label": "line1\nline2",
            "width_min": 8,
            "width_max": 8
          }
        ],
        "type_conflicts": [
          {
            "column_name": "AGE",
            "variants": [
              {
                "logical_type": "date",
                "files": [
                  "pop_2020.sas7bdat"
                ]
              },
              {
                "logical_type": "float",
                "files": [
                  "pop_2019.sas7bdat"
                ]
              }
            ]
          }
        ]
      },
      "files": [
        {
          "path": "sub\\x/pop_2019.sas7bdat",
          "file_name": "pop_2019.sas7bdat",
          "size_bytes": 2048,
          "year": 2019,
          "table_name": "T",
          "encoding": "UTF-8",
          "compression": "none",
          "row_count": 1000,
          "column_count": 2,
          "columns": [
            {
              "name": "AGE",
              "logical_type": "float",
              "physical_width": 8,
              "label": "Age|years",
              "format": "F"
            },
            {
              "name": "NAME",
              "logical_type": "string",
              "physical_width": 16
            }
          ]
        },
        {
          "path": "sub\\x/pop_2020.sas7bdat",
          "file_name": "pop_2020.sas7bdat",
          "size_bytes": 1536,
          "year": 2020,
          "table_name": "T",
          "encoding": "UTF-8",
          "compression": "none",
          "row_count": 1250000,
          "column_count": 3,
          "columns": [
            {
              "name": "AGE",
              "logical_type": "date",
              "physical_width": 8,
              "format": "DATE"
            },
            {
              "name": "NAME",
              "logical_type": "string",
              "physical_width": 20,
              "label": "Name"
            },
            {
              "name": "NEW",
              "logical_type": "float",
              "physical_width": 8,
              "label": "line1\nline2"
            }
          ]
        },
        {
          "path": "sub\\x/pop_2021.sas7bdat",
          "file_name": "pop_2021.sas7bdat",
          "size_bytes": 0,
          "year": 2021,
          "compression": "unknown",
          "row_count": 0,
          "column_count": 0,
          "columns": [],
          "error": "metadata error: failed to fill whole buffer"
        }
      ]
    }
  ],
  "singleton_files": [
    {
      "path": "bad_2018.sas7bdat",
      "file_name": "bad_2018.sas7bdat",
      "size_bytes": 0,
      "year": 2018,
      "compression": "unknown",
      "row_count": 0,
      "column_count": 0,
      "columns": [],
      "error": "io error: No such file or directory (os error 2)"
    },
    {
      "path": "lone.sas7bdat",
      "file_name": "lone.sas7bdat",
      "size_bytes": 1024,
      "table_name": "T",
      "encoding": "UTF-8",
      "compression": "none",
      "row_count": 3,
      "column_count": 1,
      "columns": [
        {
          "name": "x|y",
          "logical_type": "string",
          "physical_width": 4,
          "label": "a\tb\u001f"
        }
      ]
    }
  ],
  "ingestion_recommendations": [
    {
      "group_key": "sub\\x/pop",
      "strategy": "schema_union_nullable",
      "notes": [
        "1 file(s) failed to parse — exclude or investigate separately",
        "Type conflicts on columns [AGE] — cast before concat",
        "1 optional columns not present in earliest files — read with schema union, fill missing with null.",
        "Year span: 2019–2021 (3 years, 3 files)"
      ]
    }
  ]
})json";
// Lines ending in two spaces are Markdown hard breaks, and those spaces belong to the expected
// text. The raw literal is broken once to splice in a real tab and the 0x1F byte, which table_cell
// leaves as they are.
constexpr std::string_view kGoldenMarkdown = R"md(# SAS7BDAT Directory Map

**Root:** `data`  
**Generated:** 2024-06-30T08:05:09Z  
**Files:** 5 (2 errors)  
**Total rows:** 1_251_003  
**Total size:** 4.5 KiB

## Register Groups (1 groups)

| Group | Files | Year range | Rows | Cols (core/total) | Stability | Conflicts |
|-------|-------|-----------|------|-------------------|-----------|-----------|
| `pop` | 3 | 2019–2021 | 1_251_000 | 2/3 | growing | ⚠ 1 |

## Group Details

### `sub\x/pop`

**Directory:** `sub\x`  
**Files:** 3  
**Years:** 2019–2021 (2019, 2020, 2021)  
**Rows:** 1_251_000  
**Size:** 3.5 KiB  
**Schema stability:** Growing  

#### Type Conflicts

- **`AGE`**
  - `date` in: `pop_2020.sas7bdat`
  - `float` in: `pop_2019.sas7bdat`

#### Column Schema

| Column | Type | Core | Width | Present | Label |
|--------|------|------|-------|---------|-------|
| `AGE` | mixed | ✓ | 8 | all | Age\|years |
| `NAME` | string | ✓ | 16-20 | all | Name |
| `NEW` | float | — | 8 | 1/3 | line1 line2 |

#### Files

- `pop_2019.sas7bdat` — year: 2019, rows: 1_000, cols: 2, size: 2.0 KiB
- `pop_2020.sas7bdat` — year: 2020, rows: 1_250_000, cols: 3, size: 1.5 KiB
- `pop_2021.sas7bdat` — year: 2021, rows: 0, cols: 0, size: 0 B ⚠ `metadata error: failed to fill whole buffer`

## Singleton Files (2)

### `bad_2018.sas7bdat`

**Path:** `bad_2018.sas7bdat`  
**Rows:** 0  
**Size:** 0 B  

> **Parse error:** io error: No such file or directory (os error 2)

### `lone.sas7bdat`

**Path:** `lone.sas7bdat`  
**Rows:** 3  
**Size:** 1.0 KiB  
**Encoding:** UTF-8  

| Column | Type | Width | Label |
|--------|------|-------|-------|
| `x\|y` | string | 4 | a)md" "\tb\x1f" R"md( |

## Python Ingestion Recommendations

### `sub\x/pop`
**Strategy:** `schema_union_nullable`  
- 1 file(s) failed to parse — exclude or investigate separately
- Type conflicts on columns [AGE] — cast before concat
- 1 optional columns not present in earliest files — read with schema union, fill missing with null.
- Year span: 2019–2021 (3 years, 3 files)
)md";

// Writing can fail, so the result is optional. The text is compared exactly and then parsed by
// nlohmann::json to confirm it is valid JSON, not only identical to the golden.
TEST(MapText, GoldenJson) {
  const auto text = write_atlas_json(golden_report());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kGoldenJson);
  EXPECT_TRUE(nlohmann::json::accept(*text));
}

// Rendering returns the text directly; the same report feeds both golden tests, so the two formats
// must agree on grouping and totals.
TEST(MapText, GoldenMarkdown) { EXPECT_EQ(render_atlas_markdown(golden_report()), kGoldenMarkdown); }

// An empty walk still gives a full document. In the JSON every list is written as [] on one line.
// The Markdown keeps the group table header and the section headings but leaves out the Singleton
// Files section entirely.
TEST(MapText, EmptyReport) {
  AtlasReport report = build_atlas_report({}, "data", true, 2);
  report.root = "data";
  report.generated_at = "2024-06-30T08:05:09Z";
  EXPECT_EQ(*write_atlas_json(report), R"({
  "root": "data",
  "generated_at": "2024-06-30T08:05:09Z",
  "total_files": 0,
  "total_errors": 0,
  "total_rows": 0,
  "total_bytes": 0,
  "register_groups": [],
  "singleton_files": [],
  "ingestion_recommendations": []
})");
  // Zero bytes prints as "0 B", and the group count is written even when it is 0.
  EXPECT_EQ(render_atlas_markdown(report), R"(# SAS7BDAT Directory Map

**Root:** `data`  
**Generated:** 2024-06-30T08:05:09Z  
**Files:** 0 (0 errors)  
**Total rows:** 0  
**Total size:** 0 B

## Register Groups (0 groups)

| Group | Files | Year range | Rows | Cols (core/total) | Stability | Conflicts |
|-------|-------|-----------|------|-------------------|-----------|-----------|

## Group Details

## Python Ingestion Recommendations
)");
}

}  // namespace
}  // namespace quarry::tools::atlas
