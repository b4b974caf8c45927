/*
 * Tests summarize_corpus, which folds a list of FixtureReport values into a CorpusSummary, along
 * with the JSON and pipe-joined text forms of that summary. A summary holds file counts,
 * saturating totals, compression, encoding and tag tallies, and four top lists. Two helpers build
 * the input reports. error_report makes a failed profile whose file name is always "f".
 * profiled_report makes facts with chosen row and type counts, a fixed sample of 3 string cells,
 * and two tags. summary_json renders a summary through JsonWriter, so a whole output can be
 * compared as one text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corpus/corpus_summary.h"
#include "corpus/fixture_json.h"
#include "json/json_writer.h"

namespace quarry::tools::corpus {
namespace {

// The file name is fixed at "f" whatever the path, so top entries built from error reports show
// "f" as their name.
FixtureReport error_report(std::string path, std::uint64_t size) {
  FixtureReport r;
  r.path = std::move(path);
  r.file_name = "f";
  r.size_bytes = size;
  r.outcome = ProfileOutcome::error("header error: x");
  return r;
}

FixtureReport profiled_report(std::string path, std::uint64_t size, std::uint64_t rows, std::uint64_t strings,
                              std::uint64_t floats, std::optional<std::string> encoding = "UTF-8") {
  FixtureReport r;
  r.path = std::move(path);
  // When there is no separator, find_last_of returns npos, and npos + 1 wraps to 0, so the whole
  // path becomes the file name.
  r.file_name = r.path.substr(r.path.find_last_of("/\\") + 1);
  r.size_bytes = size;
  FixtureFacts f;
  f.encoding = std::move(encoding);
  f.compression = "uncompressed";
  f.row_count = rows;
  // The string and float counts feed total_string_columns and total_numeric_like_columns; their
  // sum is the column count.
  f.column_count = strings + floats;
  f.logical_types.string = strings;
  f.logical_types.float_ = floats;
  f.sample.string_cells = 3;
  f.sample.empty_string_cells = 1;
  f.sample.ascii_string_cells = 2;
  // A report with zero rows is tagged "empty" and any other report "correctness", both beside
  // "uncompressed".
  f.tags = {"uncompressed", rows == 0 ? "empty" : "correctness"};
  r.outcome = ProfileOutcome::profiled(std::move(f));
  return r;
}

std::string summary_json(const CorpusSummary& s) {
  std::string out;
  JsonWriter w(out);
  write_corpus_summary_json(w, s);
  return out;
}

TEST(CorpusSummary, NoReports) {
  // With no reports every count is zero, every map is written as {} and every list as [].
  const CorpusSummary s = summarize_corpus({});
  EXPECT_EQ(summary_json(s), R"({
  "discovered_files": 0,
  "profiled_files": 0,
  "failed_files": 0,
  "total_size_bytes": 0,
  "total_rows": 0,
  "total_columns": 0,
  "total_string_columns": 0,
  "total_numeric_like_columns": 0,
  "total_sampled_string_cells": 0,
  "total_sampled_empty_string_cells": 0,
  "total_sampled_ascii_string_cells": 0,
  "compression_counts": {},
  "encoding_counts": {},
  "tag_counts": {},
  "top_by_size_bytes": [],
  "top_by_row_count": [],
  "top_by_column_count": [],
  "top_by_string_columns": []
})");
}

TEST(CorpusSummary, OnlyErrorReports) {
  std::vector<FixtureReport> reports;
  reports.push_back(error_report("a/x", 5));
  reports.push_back(error_report("b/y", 7));
  // Error reports still count as discovered and add their sizes (5 + 7 = 12) to the size total and
  // size list, but they add nothing to the row list, tags or encodings.
  const CorpusSummary s = summarize_corpus(reports);
  EXPECT_EQ(s.discovered_files, 2u);
  EXPECT_EQ(s.failed_files, 2u);
  EXPECT_EQ(s.profiled_files, 0u);
  EXPECT_EQ(s.total_size_bytes, 12u);
  EXPECT_EQ(s.top_by_size_bytes, (std::vector<TopEntry>{{"b/y", "f", 7}, {"a/x", "f", 5}}));
  EXPECT_TRUE(s.top_by_row_count.empty());
  EXPECT_TRUE(s.tag_counts.empty());
  EXPECT_TRUE(s.encoding_counts.empty());
}

TEST(CorpusSummary, TopListsBreakTiesByPathAndKeepTen) {
  std::vector<FixtureReport> reports;
  // Twelve equal sizes, given in an order that is not the path order.
  const std::vector<std::string> paths = {"k/x", "a/x", "B/x", "j/x", "c/x", "l/x",
                                          "d/x", "e/x", "i/x", "f/x", "h/x", "g/x"};
  // With all sizes equal, ties sort by path bytes, so uppercase "B/x" comes before "a/x"; the list
  // keeps ten, dropping "k/x" and "l/x".
  for (const std::string& p : paths) reports.push_back(error_report(p, 100));
  const CorpusSummary s = summarize_corpus(reports);
  ASSERT_EQ(s.top_by_size_bytes.size(), 10u);
  std::vector<std::string> kept;
  for (const TopEntry& e : s.top_by_size_bytes) kept.push_back(e.path);
  EXPECT_EQ(kept, (std::vector<std::string>{"B/x", "a/x", "c/x", "d/x", "e/x", "f/x", "g/x", "h/x", "i/x", "j/x"}));

  // Larger values first; the rest of each list follows the same order.
  std::vector<FixtureReport> mixed;
  mixed.push_back(profiled_report("z/1", 1, 50, 1, 1));
  mixed.push_back(profiled_report("y/2", 3, 50, 3, 0));
  mixed.push_back(profiled_report("x/3", 2, 70, 0, 5));
  const CorpusSummary m = summarize_corpus(mixed);
  // join_top_entries writes file_name:value@path joined by "|"; sizes 3, 2, 1 give y/2, x/3, z/1.
  EXPECT_EQ(join_top_entries(m.top_by_size_bytes), "2:3@y/2|3:2@x/3|1:1@z/1");
  // y/2 and z/1 tie at 50 rows, and the path order puts y/2 first.
  EXPECT_EQ(join_top_entries(m.top_by_row_count), "3:70@x/3|2:50@y/2|1:50@z/1");
  EXPECT_EQ(join_top_entries(m.top_by_column_count), "3:5@x/3|2:3@y/2|1:2@z/1");
  // x/3 has no string columns but is still listed last with 0, so zero values are kept.
  EXPECT_EQ(join_top_entries(m.top_by_string_columns), "2:3@y/2|1:1@z/1|3:0@x/3");
}

TEST(CorpusSummary, SourceTagsSplitOnBothSeparators) {
  // source_tag_name takes the directory just above the file, splitting on "/" and "\" alike. An
  // empty component there gives "" and a bare file name gives no value.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"fixtures/raw_data/ahs/a.sas7bdat", "ahs"},
      {"fixtures/raw_data\\ahs\\a.sas7bdat", "ahs"},
      {"C:\\data\\ahs\\a.sas7bdat", "ahs"},
      {"x//a.sas7bdat", ""},
      {"ahs/a.sas7bdat", "ahs"},
      {"/a.sas7bdat", ""},
      {"a.sas7bdat", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(source_tag_name(path), name) << path;

  std::vector<FixtureReport> reports;
  reports.push_back(profiled_report("fixtures/raw_data\\ahs\\a.sas7bdat", 1, 1, 1, 0));
  reports.push_back(profiled_report("x//a.sas7bdat", 1, 1, 1, 0));
  reports.push_back(profiled_report("plain.sas7bdat", 1, 1, 1, 0));
  reports.push_back(error_report("err/a.sas7bdat", 1));  // error reports add no tag
  const CorpusSummary s = summarize_corpus(reports);
  // Each profiled report with a parent directory adds source:<name>, and "x//" yields the empty
  // "source:". "plain.sas7bdat" adds none, and the error report adds no tags at all. Keys are
  // listed in sorted order.
  EXPECT_EQ(join_count_map(s.tag_counts), "correctness=3|source:=1|source:ahs=1|uncompressed=3");
}

TEST(CorpusSummary, TotalsCountsAndJson) {
  std::vector<FixtureReport> reports;
  reports.push_back(profiled_report("d/a", 10, 5, 2, 3));
  reports.push_back(profiled_report("d/b", 20, 0, 0, 0, std::nullopt));
  // The outcome is replaced, so d/b has no encoding, zero counts, no sample and its own tag list.
  reports.back().outcome = [] {
    FixtureFacts f;
    f.compression = "compressed";
    f.tags = {"compressed", "encoding-unknown", "tiny", "narrow", "empty", "empty", "correctness-only"};
    return ProfileOutcome::profiled(std::move(f));
  }();
  reports.push_back(error_report("d/c", 30));
  const CorpusSummary s = summarize_corpus(reports);
  // Tags are counted per occurrence, not per report.
  EXPECT_EQ(s.tag_counts.at("empty"), 2u);  // twice from one report
  // A report without an encoding is counted under "unknown".
  EXPECT_EQ(join_count_map(s.encoding_counts), "UTF-8=1|unknown=1");
  // Size totals 10 + 20 + 30 = 60. Rows, columns and samples come only from d/a, and source:d = 2
  // counts only the two profiled reports. d/c leads the size list but appears in no other list.
  EXPECT_EQ(summary_json(s), R"({
  "discovered_files": 3,
  "profiled_files": 2,
  "failed_files": 1,
  "total_size_bytes": 60,
  "total_rows": 5,
  "total_columns": 5,
  "total_string_columns": 2,
  "total_numeric_like_columns": 3,
  "total_sampled_string_cells": 3,
  "total_sampled_empty_string_cells": 1,
  "total_sampled_ascii_string_cells": 2,
  "compression_counts": {
    "compressed": 1,
    "uncompressed": 1
  },
  "encoding_counts": {
    "UTF-8": 1,
    "unknown": 1
  },
  "tag_counts": {
    "compressed": 1,
    "correctness": 1,
    "correctness-only": 1,
    "empty": 2,
    "encoding-unknown": 1,
    "narrow": 1,
    "source:d": 2,
    "tiny": 1,
    "uncompressed": 1
  },
  "top_by_size_bytes": [
    {
      "path": "d/c",
      "file_name": "f",
      "value": 30
    },
    {
      "path": "d/b",
      "file_name": "b",
      "value": 20
    },
    {
      "path": "d/a",
      "file_name": "a",
      "value": 10
    }
  ],
  "top_by_row_count": [
    {
      "path": "d/a",
      "file_name": "a",
      "value": 5
    },
    {
      "path": "d/b",
      "file_name": "b",
      "value": 0
    }
  ],
  "top_by_column_count": [
    {
      "path": "d/a",
      "file_name": "a",
      "value": 5
    },
    {
      "path": "d/b",
      "file_name": "b",
      "value": 0
    }
  ],
  "top_by_string_columns": [
    {
      "path": "d/a",
      "file_name": "a",
      "value": 2
    },
    {
      "path": "d/b",
      "file_name": "b",
      "value": 0
    }
  ]
})");
}

TEST(CorpusSummary, SumsSaturate) {
  std::vector<FixtureReport> reports;
  // Adding 5 to the largest uint64 stays at that value instead of wrapping to 4.
  reports.push_back(error_report("a", ~std::uint64_t{0}));
  reports.push_back(error_report("b", 5));
  EXPECT_EQ(summarize_corpus(reports).total_size_bytes, ~std::uint64_t{0});
}

TEST(CorpusSummary, TextForms) {
  const std::vector<NameCount> formats = {{"DATE9.", 2}, {"YYMMDD10.", 1}};
  // Pairs are written as name=count joined by "|", and every empty input gives an empty text.
  EXPECT_EQ(join_name_counts(formats), "DATE9.=2|YYMMDD10.=1");
  EXPECT_EQ(join_name_counts({}), "");
  EXPECT_EQ(join_count_map({}), "");
  EXPECT_EQ(join_top_entries({}), "");
  const std::vector<TopEntry> top = {{"d/a.sas7bdat", "a.sas7bdat", 7}};
  EXPECT_EQ(join_top_entries(top), "a.sas7bdat:7@d/a.sas7bdat");

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // The backslash is escaped in JSON, the empty name-count list is written as [] and the empty map
  // as {}.
  w.member("roots", std::vector<std::string>{"a", "b\\c"});
  write_name_counts_json(w, "formats", {});
  write_json_map_entry(w, "none", {});
  w.end_object();
  EXPECT_EQ(out, "{\n  \"roots\": [\n    \"a\",\n    \"b\\\\c\"\n  ],\n  \"formats\": [],\n  \"none\": {}\n}");
}

}  // namespace
}  // namespace quarry::tools::corpus
