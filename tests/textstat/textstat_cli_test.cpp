// quarry-textstat run as a child process: option handling and its messages, the statistics
// document byte for byte on small writer fixtures, and every real file of the corpus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "support/compress/compress.h"
#include "support/corpus/corpus_files.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kUsage = "usage: quarry-textstat --fixture PATH [--sample-rows N] [--top N]\n";

ProcessResult textstat(const TempDir& dir, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.cwd = dir.path();
  return run_process(built_program("quarry-textstat"), args, options);
}

std::string bytes_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A number and three text columns, two of width 8 and one of width 200, over three rows:
// leading blanks kept, trailing blanks and NULs trimmed, "é" two bytes and not ASCII.
DatasetSpec three_columns() {
  DatasetSpec spec;
  spec.columns = {numeric_column("id"), character_column("a", 8), character_column("b", 8),
                  character_column("long", 200)};
  spec.rows = {
      {1.0, std::string("a"), std::string("  ab  "), std::string("x")},
      {2.0, std::string(""), RawCell{Bytes{'a', 'b', 0, ' '}}, std::string("\xC3\xA9")},
      {3.0, std::string("abc"), std::string(""), std::string("")},
  };
  return spec;
}

// Column "a": 3 cells, 1 empty, lengths 1 + 0 + 3; "b": "  ab", "ab", "" (4 + 2 + 0);
// "long": "x", "é", "" (1 + 2 + 0, one cell not ASCII). All non-empty counts tie at 2, so the
// total trimmed length ranks them (b, a, long); the empty counts tie at 1: index order.
const std::string kGolden = R"({
  "fixture": "t.sas7bdat",
  "sample_rows": 3,
  "total_string_columns": 3,
  "total_string_cells": 9,
  "width_buckets": [
    {
      "width": 8,
      "columns": 2,
      "sampled_cells": 6,
      "empty_cells": 2,
      "non_empty_cells": 4,
      "empty_ratio": 0.3333333333333333,
      "ascii_ratio": 1.0,
      "avg_trimmed_len": 1.6666666666666667,
      "max_trimmed_len": 4
    },
    {
      "width": 200,
      "columns": 1,
      "sampled_cells": 3,
      "empty_cells": 1,
      "non_empty_cells": 2,
      "empty_ratio": 0.3333333333333333,
      "ascii_ratio": 0.6666666666666666,
      "avg_trimmed_len": 1.0,
      "max_trimmed_len": 2
    }
  ],
  "top_columns_by_non_empty": [
    {
      "index": 2,
      "name": "b",
      "width": 8,
      "sampled_cells": 3,
      "empty_cells": 1,
      "non_empty_cells": 2,
      "empty_ratio": 0.3333333333333333,
      "ascii_ratio": 1.0,
      "avg_trimmed_len": 2.0,
      "max_trimmed_len": 4
    },
    {
      "index": 1,
      "name": "a",
      "width": 8,
      "sampled_cells": 3,
      "empty_cells": 1,
      "non_empty_cells": 2,
      "empty_ratio": 0.3333333333333333,
      "ascii_ratio": 1.0,
      "avg_trimmed_len": 1.3333333333333333,
      "max_trimmed_len": 3
    }
  ],
  "top_columns_by_empty": [
    {
      "index": 1,
      "name": "a",
      "width": 8,
      "sampled_cells": 3,
      "empty_cells": 1,
      "non_empty_cells": 2,
      "empty_ratio": 0.3333333333333333,
      "ascii_ratio": 1.0,
      "avg_trimmed_len": 1.3333333333333333,
      "max_trimmed_len": 3
    },
    {
      "index": 2,
      "name": "b",
      "width": 8,
      "sampled_cells": 3,
      "empty_cells": 1,
      "non_empty_cells": 2,
      "empty_ratio": 0.3333333333333333,
      "ascii_ratio": 1.0,
      "avg_trimmed_len": 2.0,
      "max_trimmed_len": 4
    }
  ]
}
)";

TEST(TextstatCli, DocumentOfThreeTextColumns) {
  TempDir dir;
  dir.write("t.sas7bdat", bytes_text(build(three_columns())));
  const ProcessResult r = textstat(dir, {"--fixture", "t.sas7bdat", "--top", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kGolden);

  // RLE rows and the same data give the same document.
  DatasetSpec rle = three_columns();
  rle.compression = Compression::Rle;
  rle.placement = RowPlacement::Subheaders;
  rle.compressor = [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(rle_encode(row)); };
  dir.write("r.sas7bdat", bytes_text(build(rle)));
  const ProcessResult compressed = textstat(dir, {"--top", "2", "--fixture", "r.sas7bdat"});
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  std::string expected = kGolden;
  expected.replace(expected.find("t.sas7bdat"), 10, "r.sas7bdat");
  EXPECT_EQ(compressed.out, expected);

  // The default top list holds all three; "long" comes last by non-empty cells.
  const ProcessResult all = textstat(dir, {"--fixture", "t.sas7bdat"});
  const auto doc = nlohmann::json::parse(all.out);
  ASSERT_EQ(doc["top_columns_by_non_empty"].size(), 3u);
  EXPECT_EQ(doc["top_columns_by_non_empty"][2]["name"], "long");
  EXPECT_EQ(doc["top_columns_by_empty"][2]["name"], "long");
}

TEST(TextstatCli, SampleSizeTopZeroAndNoTextColumns) {
  TempDir dir;
  dir.write("t.sas7bdat", bytes_text(build(three_columns())));
  // Fewer rows than asked for: the row count; none asked for: every counter 0, buckets kept.
  const auto clamp = nlohmann::json::parse(textstat(dir, {"--fixture", "t.sas7bdat", "--sample-rows", "5000"}).out);
  EXPECT_EQ(clamp["sample_rows"], 3);
  const ProcessResult none = textstat(dir, {"--fixture", "t.sas7bdat", "--sample-rows", "0", "--top", "0"});
  ASSERT_EQ(none.status, 0) << none.err;
  const auto zero = nlohmann::json::parse(none.out);
  EXPECT_EQ(zero["sample_rows"], 0);
  EXPECT_EQ(zero["total_string_cells"], 0);
  EXPECT_EQ(zero["top_columns_by_non_empty"], nlohmann::json::array());
  EXPECT_EQ(zero["top_columns_by_empty"], nlohmann::json::array());
  ASSERT_EQ(zero["width_buckets"].size(), 2u);
  EXPECT_EQ(zero["width_buckets"][0]["columns"], 2);
  EXPECT_THAT(none.out, HasSubstr("\"empty_ratio\": 0.0,\n      \"ascii_ratio\": 0.0,\n      \"avg_trimmed_len\": 0.0,"));

  DatasetSpec numbers;
  numbers.columns = {numeric_column("x"), numeric_column("d", 8, "DATE9")};
  numbers.rows = {{1.0, 2.0}};
  dir.write("n.sas7bdat", bytes_text(build(numbers)));
  const ProcessResult plain = textstat(dir, {"--fixture", "n.sas7bdat"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, R"({
  "fixture": "n.sas7bdat",
  "sample_rows": 1,
  "total_string_columns": 0,
  "total_string_cells": 0,
  "width_buckets": [],
  "top_columns_by_non_empty": [],
  "top_columns_by_empty": []
}
)");
}

TEST(TextstatCli, RatiosAreRawDoubles) {
  TempDir dir;
  // One empty cell among 200,000: the ratio is written in exponent form.
  DatasetSpec spec;
  spec.columns = {character_column("c", 1)};
  spec.rows.assign(200000, {std::string("y")});
  spec.rows[7] = {std::string(" ")};
  dir.write("big.sas7bdat", bytes_text(build(spec)));
  const ProcessResult r = textstat(dir, {"--fixture", "big.sas7bdat", "--sample-rows", "1000000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"sample_rows\": 200000,"));
  EXPECT_THAT(r.out, HasSubstr("\"empty_ratio\": 5e-6,"));
  EXPECT_THAT(r.out, HasSubstr("\"ascii_ratio\": 1.0,"));
  EXPECT_THAT(r.out, HasSubstr("\"avg_trimmed_len\": 0.999995,"));

  // A single byte 0xE9 in a WINDOWS-1252 file is measured as the UTF-8 text "é".
  DatasetSpec legacy;
  legacy.header.encoding_code = 62;
  legacy.columns = {character_column("c", 4)};
  legacy.rows = {{std::string("\xE9")}};
  dir.write("w.sas7bdat", bytes_text(build(legacy)));
  const auto doc = nlohmann::json::parse(textstat(dir, {"--fixture", "w.sas7bdat"}).out);
  EXPECT_EQ(doc["width_buckets"][0]["max_trimmed_len"], 2);
  EXPECT_EQ(doc["width_buckets"][0]["ascii_ratio"], 0.0);
  EXPECT_EQ(doc["width_buckets"][0]["non_empty_cells"], 1);
}

TEST(TextstatCli, MessagesAndExitStatus) {
  TempDir dir;
  dir.write("t.sas7bdat", bytes_text(build(three_columns())));
  dir.write("junk.sas7bdat", std::string(3000, 'x'));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 1, "missing required --fixture\n"},
      {{"-h"}, 0, kUsage},
      {{"--help", "--top", "x"}, 0, kUsage},
      {{"--top", "x", "--help"}, 1, "invalid --top value: invalid digit found in string\n"},
      {{"--sample-rows", "-1"}, 1, "invalid --sample-rows value: invalid digit found in string\n"},
      {{"--sample-rows", "99999999999999999999"}, 1,
       "invalid --sample-rows value: number too large to fit in target type\n"},
      {{"--top", ""}, 1, "invalid --top value: cannot parse integer from empty string\n"},
      {{"--fixture"}, 1, "missing value after --fixture\n"},
      {{"--fixture", "t.sas7bdat", "--top"}, 1, "missing value after --top\n"},
      {{"t.sas7bdat"}, 1, "unexpected argument: t.sas7bdat\n"},
      {{"--fixture=t.sas7bdat"}, 1, "unexpected argument: --fixture=t.sas7bdat\n"},
      {{"--fixture", "t.sas7bdat", "-"}, 1, "unexpected argument: -\n"},
      {{"--fixture", "t.sas7bdat", ""}, 1, "unexpected argument: \n"},
      {{"--fixture", "missing.sas7bdat"}, 1, "io error: No such file or directory (os error 2)\n"},
      {{"--fixture", "junk.sas7bdat"}, 1, "header error: invalid magic: [78, 78, 78, 78]\n"},
      {{"--fixture", "."}, 1, "io error: Is a directory (os error 21)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = textstat(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A later --fixture replaces the earlier one.
  const ProcessResult last = textstat(dir, {"--fixture", "missing.sas7bdat", "--fixture", "t.sas7bdat"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_THAT(last.out, HasSubstr("\"fixture\": \"t.sas7bdat\""));

  // A document that cannot be written to standard output is no success.
  ProcessOptions full;
  full.cwd = dir.path();
  full.stdout_mode = StdoutMode::DevFull;
  const ProcessResult r = run_process(built_program("quarry-textstat"), {"--fixture", "t.sas7bdat"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("failed writing to standard output: No space left on device"));
}

// Every data set of the real corpus: a document for every intact file, an error line and
// nothing on standard output for the damaged ones; never a crash.
TEST(TextstatCorpus, EveryRealFile) {
  QUARRY_NEED_CORPUS();
  const fs::path& corpus = kCorpusRoot;
  const std::set<std::string>& damaged = kDamagedDataSets;
  std::size_t files = 0;
  std::set<std::string> failed;
  for (const std::string& rel : manifest_data_files(DataFiles::DataSetsAndVariants)) {
    ++files;
    SCOPED_TRACE(rel);
    const ProcessResult r = run_process(built_program("quarry-textstat"), {"--fixture", (corpus / rel).string()});
    ASSERT_GE(r.status, 0) << "killed by signal " << r.signal;
    if (r.status != 0) {
      failed.insert(rel);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(r.err.empty());
      continue;
    }
    const auto doc = nlohmann::json::parse(r.out);
    std::uint64_t cells = 0;
    for (const auto& bucket : doc["width_buckets"]) cells += bucket["sampled_cells"].get<std::uint64_t>();
    EXPECT_EQ(doc["total_string_cells"], cells);
    EXPECT_LE(doc["top_columns_by_empty"].size(), 20u);
  }
  EXPECT_EQ(files, 145u);
  EXPECT_EQ(failed, damaged);
}

}  // namespace
}  // namespace quarry::testing
