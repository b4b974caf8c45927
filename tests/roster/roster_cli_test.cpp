// quarry-roster run as a child process: option handling and its messages, the walk of its
// roots, the catalogue document byte for byte, and the whole real corpus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "support/corpus/corpus_files.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kUsage = "usage: quarry-roster [paths...] [--sample-rows N] [--out PATH]\n";
const std::string kMissing = "No such file or directory (os error 2)\n";

const Bytes kMissingDot = {0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF};
const Bytes kMissingA = {0, 0, 0, 0, 0, 0xBE, 0xFF, 0xFF};

ProcessResult roster(const TempDir& dir, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.cwd = dir.path();
  return run_process(built_program("quarry-roster"), args, options);
}

std::string bytes_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Three columns (text, number, date) and five rows holding blanks, an accented letter, SAS
// missing values and an infinity.
std::string small_dataset() {
  DatasetSpec spec;
  spec.columns = {character_column("s", 6), numeric_column("x"), numeric_column("d", 8, "DATE9")};
  spec.rows = {
      {std::string("abc"), 1.0, 100.0},
      {std::string("      "), RawCell{kMissingDot}, RawCell{kMissingA}},
      {std::string("\xC3\xA9"), std::numeric_limits<double>::infinity(), 3.0},
      {RawCell{Bytes{'a', 0, ' ', 0, 0, ' '}}, 0.0, 0.0},
      {std::string(""), 2.0, RawCell{kMissingDot}},
  };
  return bytes_text(build(spec));
}

// The catalogue of a tree with one data set, one file that only has the extension, and one
// file of another kind, walked from the root "raw_data". The broken file lies right under the
// marker, so its own name is its source group.
const std::string kSmallSize = "@SIZE";
const std::string kGolden = R"({
  "roots": [
    "raw_data"
  ],
  "sample_rows": 256,
  "fixtures": [
    {
      "path": "raw_data/ahs/small.sas7bdat",
      "file_name": "small.sas7bdat",
      "source_group": "ahs",
      "size_bytes": @SIZE,
      "status": "profiled",
      "table_name": "FIXTURE",
      "encoding": "UTF-8",
      "compression": "uncompressed",
      "row_count": 5,
      "column_count": 3,
      "row_len": 22,
      "page_size": 4096,
      "page_count": 2,
      "logical_types": {
        "string": 1,
        "integer": 0,
        "float": 1,
        "date": 1,
        "datetime": 0,
        "time": 0,
        "bytes": 0
      },
      "widths": {
        "string_width_sum": 6,
        "string_width_max": 6,
        "numeric_width_sum": 16,
        "numeric_width_max": 8
      },
      "temporal_formats": {
        "date_format_columns": 1,
        "datetime_format_columns": 0,
        "time_format_columns": 0,
        "date_formats": [
          {
            "name": "DATE9",
            "count": 1
          }
        ],
        "datetime_formats": [],
        "time_formats": []
      },
      "sample": {
        "rows_sampled": 5,
        "string_cells": 5,
        "empty_string_cells": 2,
        "ascii_string_cells": 4,
        "non_ascii_string_cells": 1,
        "total_trimmed_string_len": 6,
        "max_trimmed_string_len": 3,
        "numeric_like_cells": 10,
        "null_numeric_like_cells": 3
      },
      "tags": [
        "uncompressed",
        "utf8",
        "tiny",
        "narrow",
        "mixed",
        "correctness",
        "correctness-only"
      ]
    },
    {
      "path": "raw_data/broken.sas7bdat",
      "file_name": "broken.sas7bdat",
      "source_group": "broken.sas7bdat",
      "size_bytes": 3000,
      "status": "error",
      "error": "header error: invalid magic: [78, 78, 78, 78]"
    }
  ]
})";

class RosterCli : public ::testing::Test {
 protected:
  void SetUp() override {
    small_ = small_dataset();
    dir_.write("raw_data/ahs/small.sas7bdat", small_);
    dir_.write("raw_data/broken.sas7bdat", std::string(3000, 'x'));
    dir_.write("raw_data/notes.csv", "a,b\n");
  }
  std::string golden() const {
    std::string text = kGolden;
    text.replace(text.find(kSmallSize), kSmallSize.size(), std::to_string(small_.size()));
    return text;
  }
  TempDir dir_;
  std::string small_;
};

TEST_F(RosterCli, CatalogueOnStandardOutputAndInAFile) {
  const ProcessResult out = roster(dir_, {"raw_data"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  const std::string expected = golden();
  EXPECT_EQ(out.out, expected + "\n");

  const ProcessResult to_file = roster(dir_, {"raw_data", "--out", "cat.json"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  std::ifstream in(dir_.path() / "cat.json", std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), expected);  // no line feed after a document in a file
}

TEST_F(RosterCli, MessagesAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"raw_data", "--help", "--bogus"}, 0, kUsage},
      {{"--sample-rows", "x", "-h"}, 1, "invalid --sample-rows value: invalid digit found in string\n"},
      {{"--sample-rows", "-5"}, 1, "invalid --sample-rows value: invalid digit found in string\n"},
      {{"--sample-rows", ""}, 1, "invalid --sample-rows value: cannot parse integer from empty string\n"},
      {{"--sample-rows", "18446744073709551616"}, 1, "invalid --sample-rows value: number too large to fit in target type\n"},
      {{"--sample-rows"}, 1, "missing value after --sample-rows\n"},
      {{"raw_data", "--out"}, 1, "missing value after --out\n"},
      {{"--bogus"}, 1, kMissing},    // taken as a path
      {{"--out=x"}, 1, kMissing},    // so is an option written with its value
      {{""}, 1, kMissing},           // and an empty argument
      {{}, 1, kMissing},             // no fixtures/ under the working directory
      {{"raw_data", "--out", "no/such/dir/cat.json"}, 1, "cannot create output no/such/dir/cat.json: " + kMissing},
      {{"raw_data", "--out", "raw_data"}, 1, "cannot create output raw_data: Is a directory (os error 21)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = roster(dir_, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));

  // A catalogue that cannot be written to standard output is no success.
  ProcessOptions full;
  full.cwd = dir_.path();
  full.stdout_mode = StdoutMode::DevFull;
  const ProcessResult r = run_process(built_program("quarry-roster"), {"raw_data"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("failed writing to standard output: No space left on device"));
}

TEST_F(RosterCli, RootsAreKeptAsTypedAndFilesListedOnce) {
  dir_.write("notes.csv", "x");
  const ProcessResult r = roster(dir_, {"raw_data", "raw_data/", "raw_data/.//ahs", "raw_data", "notes.csv",
                                        "--sample-rows", "+0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["roots"], nlohmann::json({"raw_data", "raw_data/", "raw_data/.//ahs", "raw_data", "notes.csv"}));
  EXPECT_EQ(doc["sample_rows"], 0);
  ASSERT_EQ(doc["fixtures"].size(), 2u);
  // The text found first stays ("raw_data/.//ahs/small.sas7bdat" is the same path).
  EXPECT_EQ(doc["fixtures"][0]["path"], "raw_data/ahs/small.sas7bdat");
  EXPECT_EQ(doc["fixtures"][0]["sample"]["rows_sampled"], 0);
  EXPECT_EQ(doc["fixtures"][1]["path"], "raw_data/broken.sas7bdat");

  const ProcessResult other = roster(dir_, {"notes.csv"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "{\n  \"roots\": [\n    \"notes.csv\"\n  ],\n  \"sample_rows\": 256,\n  \"fixtures\": []\n}\n");
}

TEST_F(RosterCli, BuiltInRoots) {
  // Only the first built-in root: the second one's walk fails, after the first was walked.
  fs::create_directories(dir_.path() / "fixtures/raw_data/g");
  fs::copy_file(dir_.path() / "raw_data/ahs/small.sas7bdat", dir_.path() / "fixtures/raw_data/g/one.sas7bdat");
  const ProcessResult half = roster(dir_, {});
  EXPECT_EQ(half.status, 1);
  EXPECT_EQ(half.err, kMissing);
  EXPECT_EQ(half.out, "");

  fs::copy_file(dir_.path() / "raw_data/ahs/small.sas7bdat", dir_.path() / "fixtures/ahs2013n.sas7bdat");
  const ProcessResult both = roster(dir_, {"--sample-rows", "2"});
  ASSERT_EQ(both.status, 0) << both.err;
  const auto doc = nlohmann::json::parse(both.out);
  EXPECT_EQ(doc["roots"], nlohmann::json({"fixtures/raw_data", "fixtures/ahs2013n.sas7bdat"}));
  ASSERT_EQ(doc["fixtures"].size(), 2u);
  EXPECT_EQ(doc["fixtures"][0]["path"], "fixtures/ahs2013n.sas7bdat");
  EXPECT_EQ(doc["fixtures"][0]["source_group"], "fixtures");
  EXPECT_EQ(doc["fixtures"][1]["path"], "fixtures/raw_data/g/one.sas7bdat");
  EXPECT_EQ(doc["fixtures"][1]["source_group"], "g");
  EXPECT_EQ(doc["fixtures"][1]["sample"]["rows_sampled"], 2);
}

// A row that cannot be expanded in the last window: the report stays "profiled" with zero
// sample counts, as callers expect, and a warning line says why.
TEST_F(RosterCli, FailedRowSampleIsReportedOnStandardError) {
  DatasetSpec spec;
  spec.columns = {character_column("s", 12), numeric_column("n")};
  for (int i = 0; i < 10; ++i) spec.rows.push_back({std::string(static_cast<std::size_t>(i), 'x'), double(i)});
  spec.max_rows_per_page = 2;
  spec.compression = Compression::Rle;
  spec.placement = RowPlacement::Subheaders;
  spec.compressed_rows.assign(10, std::nullopt);
  spec.compressed_rows[9] = Bytes{0x00};  // a copy that promises more bytes than there are
  dir_.write("bad/rows.sas7bdat", bytes_text(build(spec)));
  const ProcessResult r = roster(dir_, {"bad", "--sample-rows", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::MatchesRegex("bad/rows\\.sas7bdat: row sample failed: compression error: .*\n"));
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["fixtures"][0]["status"], "profiled");
  EXPECT_EQ(doc["fixtures"][0]["sample"]["rows_sampled"], 0);
}

// A file whose pages hold 40 rows while its header declares none: its sample cannot show
// that it holds no rows, and fails with a warning, as any failed sample does.
TEST_F(RosterCli, AFileThatDeclaresNoneOfTheRowsItHoldsFailsItsSample) {
  DatasetSpec spec;
  spec.columns = {character_column("s", 12), numeric_column("n")};
  for (int i = 0; i < 40; ++i) spec.rows.push_back({std::string("v") + std::to_string(i), double(i)});
  spec.row_count = 0;
  dir_.write("gained/rows.sas7bdat", bytes_text(build(spec)));
  const ProcessResult r = roster(dir_, {"gained", "--sample-rows", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "gained/rows.sas7bdat: row sample failed: corruption error: data set declares 0 rows but its pages "
            "hold 40\n");
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["fixtures"][0]["status"], "profiled");
  EXPECT_EQ(doc["fixtures"][0]["sample"]["rows_sampled"], 0);
}

// Empty data pages after the rows of a file hold none: its row sample, whose last window
// walks every page, takes its rows without a warning.
TEST_F(RosterCli, EmptyPagesAfterTheRowsLeaveTheSampleWhole) {
  DatasetSpec spec;
  spec.columns = {character_column("s", 12), numeric_column("n")};
  for (int i = 0; i < 40; ++i) spec.rows.push_back({std::string("v") + std::to_string(i), double(i)});
  spec.max_rows_per_page = 5;
  spec.placement = RowPlacement::MixPage;
  spec.extra_pages = 3;
  dir_.write("shapes/empty.sas7bdat", bytes_text(build(spec)));
  const ProcessResult r = roster(dir_, {"shapes", "--sample-rows", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["fixtures"][0]["status"], "profiled");
  EXPECT_EQ(doc["fixtures"][0]["sample"]["rows_sampled"], 4);
}

// Every SAS7BDAT file of the real corpus, in one run: the intact ones profiled, the damaged
// ones error reports, nothing on standard error.
TEST(RosterCorpus, EveryRealFile) {
  QUARRY_NEED_CORPUS();
  const fs::path& corpus = kCorpusRoot;
  const ProcessResult r = run_process(built_program("quarry-roster"), {corpus.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto doc = nlohmann::json::parse(r.out);
  std::set<std::string> failed;
  std::size_t profiled = 0;
  for (const auto& report : doc["fixtures"]) {
    if (report["status"] == "error") {
      failed.insert(fs::path(std::string(report["path"])).lexically_relative(corpus).string());
      EXPECT_EQ(report.size(), 6u);
    } else {
      ++profiled;
      EXPECT_EQ(report.size(), 18u);
    }
  }
  // The third damaged file has no .sas7bdat extension, so the walk does not collect it.
  EXPECT_EQ(failed, kDamagedSas7bdatFiles);
  EXPECT_EQ(profiled, 142u);
}

}  // namespace
}  // namespace quarry::testing
