/*
 * Checks that profile_fixture turns one file path into a FixtureReport whose outcome holds either
 * an error text or profiled FixtureFacts, and that write_fixture_report_json writes each kind with
 * a fixed key order. Test files are written into a per-process scratch tree, and the folder that
 * holds a file becomes its source_group. profile_columns is also run on a hand-built header and
 * layout to pin down format trimming, format ordering, width sums and tags. Further tests cover a
 * row sample that fails after the structure was read, which leaves the report profiled with a
 * sample_error, and the progress callbacks of profile_structure_job.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corpus/fixture_json.h"
#include "corpus/fixture_profile.h"
#include "json/json_writer.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"

namespace quarry::tools::corpus {
namespace {

namespace fs = std::filesystem;
using quarry::testing::Bytes;
using quarry::testing::DatasetSpec;

// Renders through the tool's own JsonWriter, so the tests compare the exact text the tool would
// emit, indentation included.
std::string report_json(const FixtureReport& report) {
  std::string out;
  JsonWriter w(out);
  write_fixture_report_json(w, report);
  return out;
}

// Parsed as ordered_json so keys come back in written order; a plain json object would sort them,
// and the comparison with kErrorKeys would no longer test order.
std::vector<std::string> keys_of(const std::string& json) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(json);
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  return keys;
}

// An error report has exactly these six keys in this order: no facts, tags or sample fields.
const std::vector<std::string> kErrorKeys = {"path", "file_name", "source_group", "size_bytes", "status", "error"};

/// A scratch folder `raw_data/grp` under the temp folder, removed at the end.
class ScratchTree {
 public:
  // The process id in the folder name keeps test processes running at once from sharing a tree;
  // files go into grp so their source_group is "grp".
  ScratchTree() : root_(fs::temp_directory_path() / ("corpus_profile_" + std::to_string(::getpid()))) {
    fs::create_directories(root_ / "raw_data" / "grp");
  }
  // The error_code overload of remove_all keeps a failed cleanup from throwing out of the
  // destructor.
  ~ScratchTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path write(const std::string& name, const Bytes& bytes) const {
    const fs::path path = root_ / "raw_data" / "grp" / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(FixtureProfile, FilesThatCannotBeOpenedBecomeErrorReports) {
  ScratchTree tree;
  struct Case {
    const char* name;
    Bytes bytes;
    bool create;
    std::uint64_t size;
    std::string error;
  };
  // The three cases give three error kinds: no file gives an io error, zero bytes a metadata
  // error, and 2048 bytes that are not a data set a header error.
  const std::string not_sas = std::string(2048, 'x');
  const Case cases[] = {
      {"missing.sas7bdat", {}, false, 0, "io error: No such file or directory (os error 2)"},
      {"empty.sas7bdat", {}, true, 0, "metadata error: failed to fill whole buffer"},
      {"notes.sas7bdat", Bytes(not_sas.begin(), not_sas.end()), true, 2048, "header error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing case only builds the path, so nothing exists there and size_bytes is expected to
    // stay 0.
    const fs::path path = c.create ? tree.write(c.name, c.bytes) : tree.root() / "raw_data" / "grp" / c.name;
    // 256 is the number of rows to sample; it plays no part when the file cannot be opened.
    const FixtureReport report = profile_fixture(path, 256);
    EXPECT_EQ(report.path, path.string());
    EXPECT_EQ(report.file_name, c.name);
    EXPECT_EQ(report.source_group, "grp");
    EXPECT_EQ(report.size_bytes, c.size);
    ASSERT_FALSE(report.outcome.is_profiled());
    ASSERT_NE(report.outcome.error_text(), nullptr);
    // Only the prefix is fixed; the text after "header error: " is left free.
    EXPECT_TRUE(report.outcome.error_text()->starts_with(c.error)) << *report.outcome.error_text();
    // No warning is expected, because a warning comes only from a failed sample and these files
    // never reach sampling.
    EXPECT_FALSE(sample_failure_warning(report).has_value());

    const std::string json = report_json(report);
    EXPECT_EQ(keys_of(json), kErrorKeys);
    const auto doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["error"], *report.outcome.error_text());
  }
  // A directory opens but reads as no data set.
  const FixtureReport dir = profile_fixture(tree.root() / "raw_data", 256);
  ASSERT_FALSE(dir.outcome.is_profiled());
  // source_group is the name of the folder holding the path, so root/raw_data reports "raw_data".
  EXPECT_EQ(dir.source_group, "raw_data");
  // An error report writes no tags, even for a path that could be opened.
  EXPECT_EQ(report_json(dir).find("\"tags\""), std::string::npos);
}

// Fixes the exact error JSON: the quote and backslashes in the path are escaped.
TEST(FixtureProfile, ErrorReportGolden) {
  FixtureReport report;
  report.path = "C:\\data\\a\"b.sas7bdat";
  report.file_name = "a\"b.sas7bdat";
  report.source_group = "data";
  report.size_bytes = 12;
  report.outcome = ProfileOutcome::error("io error: Access is denied. (os error 5)");
  // Set only to show that an error report never writes sample_error.
  report.sample_error = "not written";
  EXPECT_EQ(report_json(report), R"json({
  "path": "C:\\data\\a\"b.sas7bdat",
  "file_name": "a\"b.sas7bdat",
  "source_group": "data",
  "size_bytes": 12,
  "status": "error",
  "error": "io error: Access is denied. (os error 5)"
})json");
}

// Worked numbers behind the golden below: row_len 56 = 10 + 5*8 + 6; numeric widths sum to 46, max
// 8; born, seen and left are the 3 date columns, two of them DATE9.
DatasetSpec profiled_spec() {
  DatasetSpec spec;
  spec.header.table_name = "PEOPLE";
  spec.columns = {quarry::testing::character_column("name", 10), quarry::testing::numeric_column("age", 8),
                  quarry::testing::numeric_column("born", 8, "DATE9."),
                  quarry::testing::numeric_column("seen", 8, "YYMMDD10."),
                  quarry::testing::numeric_column("left", 8, "DATE9."),
                  quarry::testing::numeric_column("at", 8, "DATETIME20."),
                  quarry::testing::numeric_column("clock", 6, "TIME8.")};
  // The second row's empty name gives empty_string_cells 1, "Ann" gives the trimmed total 3, and 6
  // numeric columns times 2 rows give 12 numeric-like cells.
  spec.rows = {{std::string("Ann"), 41.0, 100.0, 200.0, 300.0, 1e9, 3600.0},
               {std::string(""), 7.0, 1.0, 2.0, 3.0, 4.0, 5.0}};
  return spec;
}

TEST(FixtureProfile, ProfiledReportGolden) {
  ScratchTree tree;
  const fs::path path = tree.write("people.sas7bdat", quarry::testing::build(profiled_spec()));
  const FixtureReport report = profile_fixture(path, 256);
  ASSERT_TRUE(report.outcome.is_profiled()) << *report.outcome.error_text();
  EXPECT_FALSE(report.sample_error.has_value());
  EXPECT_EQ(report.size_bytes, fs::file_size(path));
  // The absolute temp path and the file size change from run to run, so the head is built at run
  // time; page_count is likewise taken from the facts.
  const std::string expected_head = "{\n  \"path\": \"" + path.string() + "\",\n" + R"(  "file_name": "people.sas7bdat",
  "source_group": "grp",
  "size_bytes": )" + std::to_string(fs::file_size(path)) + ",\n";
  const std::string json = report_json(report);
  ASSERT_TRUE(json.starts_with(expected_head)) << json;
  const FixtureFacts& f = *report.outcome.facts();
  // Format lists run from highest count to lowest, so DATE9. (2) comes before YYMMDD10. (1).
  EXPECT_EQ(json.substr(expected_head.size()), R"(  "status": "profiled",
  "table_name": "PEOPLE",
  "encoding": "UTF-8",
  "compression": "uncompressed",
  "row_count": 2,
  "column_count": 7,
  "row_len": 56,
  "page_size": 4096,
  "page_count": )" + std::to_string(f.page_count) + R"(,
  "logical_types": {
    "string": 1,
    "integer": 0,
    "float": 1,
    "date": 3,
    "datetime": 1,
    "time": 1,
    "bytes": 0
  },
  "widths": {
    "string_width_sum": 10,
    "string_width_max": 10,
    "numeric_width_sum": 46,
    "numeric_width_max": 8
  },
  "temporal_formats": {
    "date_format_columns": 3,
    "datetime_format_columns": 1,
    "time_format_columns": 1,
    "date_formats": [
      {
        "name": "DATE9.",
        "count": 2
      },
      {
        "name": "YYMMDD10.",
        "count": 1
      }
    ],
    "datetime_formats": [
      {
        "name": "DATETIME20.",
        "count": 1
      }
    ],
    "time_formats": [
      {
        "name": "TIME8.",
        "count": 1
      }
    ]
  },
  "sample": {
    "rows_sampled": 2,
    "string_cells": 2,
    "empty_string_cells": 1,
    "ascii_string_cells": 2,
    "non_ascii_string_cells": 0,
    "total_trimmed_string_len": 3,
    "max_trimmed_string_len": 3,
    "numeric_like_cells": 12,
    "null_numeric_like_cells": 0
  },
  "tags": [
    "uncompressed",
    "utf8",
    "tiny",
    "narrow",
    "numeric-heavy",
    "correctness",
    "correctness-only"
  ]
})");
}

// Formats are trimmed before counting, and a format of only whitespace, a no-break space included,
// counts as none. So only 3 of the 5 date columns have a date format, and the Integer column's
// DATE9. is not counted.
TEST(FixtureProfile, ColumnFactsTrimFormatsAndOrderThem) {
  DatasetHeader header;
  header.page_size = 1024;
  header.page_count = 3;
  DatasetLayout layout;
  layout.row_count = 0;
  layout.row_length = 300;
  const auto column = [](LogicalKind kind, std::uint32_t width, std::optional<std::string> format) {
    ColumnDescriptor c;
    c.name = "c";
    c.kind = kind;
    c.width = width;
    c.format = std::move(format);
    return c;
  };
  layout.columns = {column(LogicalKind::Date, 8, "  DATE9.  "), column(LogicalKind::Date, 8, "YYMMDD10."),
                    column(LogicalKind::Date, 8, "DATE9."),     column(LogicalKind::Date, 4, "\u00A0 \t"),
                    column(LogicalKind::Date, 8, std::nullopt), column(LogicalKind::Time, 8, "B8601TM."),
                    column(LogicalKind::Time, 8, "A8601TM."),   column(LogicalKind::String, 200, "$CHAR200."),
                    column(LogicalKind::Bytes, 7, std::nullopt), column(LogicalKind::Integer, 3, "DATE9.")};
  const FixtureFacts facts = profile_columns(header, layout, SampleStats{});
  EXPECT_EQ(facts.temporal_formats.date_format_columns, 3u);
  EXPECT_EQ(facts.temporal_formats.date_formats,
            (std::vector<NameCount>{{"DATE9.", 2}, {"YYMMDD10.", 1}}));
  // With equal counts the names break the tie in ascending order.
  EXPECT_EQ(facts.temporal_formats.time_formats,
            (std::vector<NameCount>{{"A8601TM.", 1}, {"B8601TM.", 1}}));  // equal counts by name
  EXPECT_EQ(facts.temporal_formats.time_format_columns, 2u);
  EXPECT_TRUE(facts.temporal_formats.datetime_formats.empty());
  // Bytes widths count with strings: 200 + 7 = 207, max 200. Every other column is numeric: 36
  // date + 16 time + 3 integer = 55, max 8.
  EXPECT_EQ(facts.widths, (WidthStats{207, 200, 55, 8}));
  EXPECT_EQ(facts.logical_types.date, 5u);
  EXPECT_EQ(facts.logical_types.integer, 1u);
  EXPECT_EQ(facts.column_count, 10u);
  EXPECT_EQ(facts.compression, "uncompressed");
  EXPECT_FALSE(facts.encoding.has_value());
  // row_count 0 and an empty sample give "empty"; with no encoding set the tag is
  // "encoding-unknown".
  EXPECT_EQ(facts.tags, (std::vector<std::string>{"uncompressed", "encoding-unknown", "tiny", "wide", "numeric-heavy",
                                                  "empty", "correctness-only"}));

  // With no columns every count stays zero, "narrow" replaces "wide", and "empty" appears twice.
  const FixtureFacts none = profile_columns(header, DatasetLayout{}, SampleStats{});
  EXPECT_EQ(none.logical_types, LogicalTypeCounts{});
  EXPECT_EQ(none.widths, WidthStats{});
  EXPECT_EQ(none.temporal_formats, TemporalFormats{});
  EXPECT_EQ(none.tags, (std::vector<std::string>{"uncompressed", "encoding-unknown", "tiny", "narrow", "empty", "empty",
                                                 "correctness-only"}));
}

TEST(FixtureProfile, FailedSampleStaysProfiledWithAWarning) {
  ScratchTree tree;
  DatasetSpec spec;
  spec.columns = {quarry::testing::character_column("s", 8)};
  for (int i = 0; i < 10; ++i) spec.rows.push_back({std::string("row") + std::to_string(i)});
  spec.compression = quarry::testing::Compression::Rle;
  spec.placement = quarry::testing::RowPlacement::Subheaders;
  spec.compressor = [](std::span<const std::uint8_t> row) {
    return std::optional<Bytes>(quarry::testing::rle_encode(row));
  };
  spec.compressed_rows.assign(10, std::nullopt);
  spec.compressed_rows[9] = Bytes{0x00};  // a copy command without its bytes
  const fs::path path = tree.write("bad_tail.sas7bdat", quarry::testing::build(spec));

  // A sample of 4 of 10 rows takes rows 0, 4, 8 and 9, so the bad tail row is decoded.
  const FixtureReport report = profile_fixture(path, 4);
  ASSERT_TRUE(report.outcome.is_profiled());
  // A failed sample keeps no partial counts: every field is zero.
  EXPECT_EQ(report.outcome.facts()->sample, SampleStats{});
  ASSERT_TRUE(report.sample_error.has_value());
  const auto warning = sample_failure_warning(report);
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(*warning, path.string() + ": row sample failed: " + *report.sample_error);
  EXPECT_TRUE(report.sample_error->starts_with("compression error: ")) << *report.sample_error;
  // The report's JSON is exactly that of a profiled file with an empty sample.
  const std::string json = report_json(report);
  // sample_error and the warning text stay out of the JSON; only the zeroed sample shows there.
  EXPECT_EQ(json.find("row sample failed"), std::string::npos);
  EXPECT_EQ(json.find(*report.sample_error), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(json)["sample"]["rows_sampled"], 0);
  // A sample that avoids the bad row succeeds.
  const FixtureReport head = profile_fixture(path, 3);
  EXPECT_FALSE(head.sample_error.has_value());
  EXPECT_EQ(head.outcome.facts()->sample.rows_sampled, 3u);
}

// Records each callback as text so one comparison checks both the order of calls and the weight
// passed.
class RecordingProgress final : public JobProgress {
 public:
  void job_started() override { events.push_back("start"); }
  void job_finished(std::uint64_t weight) override { events.push_back("end " + std::to_string(weight)); }
  std::vector<std::string> events;
};

TEST(FixtureProfile, StructureJobReportsItsProgress) {
  ScratchTree tree;
  const fs::path path = tree.write("p.sas7bdat", quarry::testing::build(profiled_spec()));
  RecordingProgress progress;
  // A sample size of 0 still profiles the structure; the weight reported at the end is the job's
  // third field, 10 here.
  const FixtureReport report = profile_structure_job(ProfileJob{path, 10, 10}, 0, &progress);
  EXPECT_EQ(progress.events, (std::vector<std::string>{"start", "end 10"}));
  ASSERT_TRUE(report.outcome.is_profiled());
  EXPECT_EQ(report.outcome.facts()->sample, SampleStats{});  // sample size 0
  // A job whose file is missing still ends with its own weight, so progress accounts for failed
  // jobs too.
  const FixtureReport missing = profile_structure_job(ProfileJob{tree.root() / "nope", 0, 1}, 256, &progress);
  EXPECT_FALSE(missing.outcome.is_profiled());
  EXPECT_EQ(progress.events.back(), "end 1");
}

}  // namespace
}  // namespace quarry::tools::corpus
