/*
 * Needs the real corpus: runs profile_fixture over every data set file in the manifest. Files
 * listed as damaged must give error reports, and all others must profile with a self-consistent
 * sample. Every report is then written as JSON and parsed, and all of them are summarised with
 * summarize_corpus.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "corpus/corpus_summary.h"
#include "corpus/fixture_json.h"
#include "corpus/fixture_profile.h"
#include "corpus/row_sample.h"
#include "json/json_writer.h"
#include "support/corpus/corpus_files.h"

namespace quarry::tools::corpus {
namespace {

namespace fs = std::filesystem;
const fs::path& kCorpus = testing::kCorpusRoot;

// Damaged on purpose: they must give an error report, not a crash.
const std::set<std::string>& kDamaged = testing::kDamagedDataSets;

std::vector<std::string> data_set_files() { return testing::manifest_data_files(testing::DataFiles::DataSetsAndVariants); }

TEST(CorpusProfile, EveryRealFile) {
  QUARRY_NEED_CORPUS();
  const std::vector<std::string> files = data_set_files();
  // A fixed count makes any file added to or dropped from the manifest fail the test.
  ASSERT_EQ(files.size(), 145u);
  std::vector<FixtureReport> reports;
  std::size_t damaged = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    FixtureReport report = profile_fixture(kCorpus / file, 256);
    EXPECT_EQ(report.size_bytes, fs::file_size(kCorpus / file));
    if (kDamaged.contains(file)) {
      ++damaged;
      // The sample error is printed too, to show whether a damaged file got past the structure and
      // failed only while sampling.
      ASSERT_FALSE(report.outcome.is_profiled()) << "sample error: " << report.sample_error.value_or("none");
      EXPECT_FALSE(report.outcome.error_text()->empty());
    } else {
      ASSERT_TRUE(report.outcome.is_profiled()) << *report.outcome.error_text();
      EXPECT_FALSE(report.sample_error.has_value()) << *report.sample_error;
      const FixtureFacts& f = *report.outcome.facts();
      const SampleStats& s = f.sample;
      auto opened = open_profile_dataset(kCorpus / file);
      ASSERT_TRUE(opened.has_value());
      // The sample takes the smaller of 256 and the layout's sampled row count.
      EXPECT_EQ(s.rows_sampled, std::min<std::uint64_t>(256, sampled_row_count(opened->layout())));
      EXPECT_EQ(s.ascii_string_cells + s.non_ascii_string_cells, s.string_cells);
      EXPECT_LE(s.empty_string_cells, s.ascii_string_cells);
      EXPECT_LE(s.null_numeric_like_cells, s.numeric_like_cells);
      EXPECT_LE(s.max_trimmed_string_len, s.total_trimmed_string_len);
      // Each sampled cell is either a string or numeric-like, so the two counts add up to rows
      // times columns.
      EXPECT_EQ(s.string_cells + s.numeric_like_cells, s.rows_sampled * f.column_count);
      EXPECT_TRUE(f.tags.size() == 7 || f.tags.size() == 8);
    }
    // Every report serialises to JSON that parses, with the status it holds.
    std::string json;
    JsonWriter w(json);
    write_fixture_report_json(w, report);
    const auto doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["status"], report.outcome.is_profiled() ? "profiled" : "error");
    // 18 top-level keys for a profiled report, and the 6 error keys otherwise.
    EXPECT_EQ(doc.size(), report.outcome.is_profiled() ? 18u : 6u);
    reports.push_back(std::move(report));
  }
  EXPECT_EQ(damaged, kDamaged.size());
  const CorpusSummary summary = summarize_corpus(reports);
  EXPECT_EQ(summary.discovered_files, 145u);
  EXPECT_EQ(summary.failed_files, kDamaged.size());
  // The summary's size ranking is full, so the corpus must hold at least kTopEntries files.
  EXPECT_EQ(summary.top_by_size_bytes.size(), kTopEntries);
}

}  // namespace
}  // namespace quarry::tools::corpus
