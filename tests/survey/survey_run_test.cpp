// The structure run in-process: the same bytes whatever the number of workers, and a run over
// the real corpus in which every intact file is profiled with the row and column counts that
// quarry-probe reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/fixture_json.h"
#include "csv/csv_reader.h"
#include "corpus/fixture_profile.h"
#include "corpus/row_sample.h"
#include "exec/pool.h"
#include "json/json_writer.h"
#include "quarry/file.h"
#include "fs/collect.h"
#include "structure_run.h"
#include "support/process/subprocess.h"
#include "support/corpus/corpus_files.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"
#include "text/path_text.h"

namespace quarry::tools::survey {
namespace {

namespace fs = std::filesystem;
using quarry::testing::TempDir;

// Reads in binary mode so the bytes, line endings included, are compared exactly between runs.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The outputs of one run with `threads` workers: the CSV, its summary and the JSON report.
struct RunOutputs {
  std::string csv, summary, json;
};

// Runs the structure profile twice with the same workers: once to a CSV named after the thread
// count, reading back the summary beside it, and once with the format left unset to a JSON file.
RunOutputs run_with(std::size_t threads, const std::vector<fs::path>& files, const std::vector<std::string>& roots,
                    const fs::path& out_dir) {
  RunOutputs outputs;
  SurveyOptions csv;
  csv.format = ProfileOutputFormat::Csv;
  csv.format_given = true;
  csv.out = out_dir / ("corpus_" + std::to_string(threads) + ".csv");
  auto ran = run_structure_profile(csv, files, roots, RunSettings{threads, platform::ProgressDrawTarget::hidden()});
  // A failed run is reported here, but the outputs are still read so the comparison goes on.
  EXPECT_TRUE(ran.has_value()) << ran.error();
  outputs.csv = read_whole(*csv.out);
  outputs.summary = read_whole(summary_path_for(*csv.out));
  SurveyOptions json;
  json.out = out_dir / ("report_" + std::to_string(threads) + ".json");
  ran = run_structure_profile(json, files, roots, RunSettings{threads, platform::ProgressDrawTarget::hidden()});
  EXPECT_TRUE(ran.has_value()) << ran.error();
  outputs.json = read_whole(*json.out);
  return outputs;
}

TEST(StructureRun, OneWorkerAndManyWriteTheSameBytes) {
  TempDir dir;
  std::vector<fs::path> files;
  // 48 valid files with 0 to 200 rows in steps of 40 and string widths of 4 to 8, spread over four
  // group directories.
  for (int i = 0; i < 48; ++i) {
    quarry::testing::DatasetSpec spec;
    spec.columns = {quarry::testing::numeric_column("n"), quarry::testing::character_column("s", 4 + i % 5)};
    // Several files share each size, so the ties are decided by path order.
    for (int r = 0; r < (i % 6) * 40; ++r) spec.rows.push_back({static_cast<double>(r), std::string(r % 2 ? "x" : "")});
    const quarry::testing::Bytes bytes = build(spec);
    files.push_back(dir.write("tree/g" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".sas7bdat",
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  // A file of 5000 'z' bytes and a path that does not exist make the two failed rows, so the CSV
  // has a header, 48 profiled rows and 2 error rows: 51 lines.
  files.push_back(dir.write("tree/broken.sas7bdat", std::string(5000, 'z')));
  files.push_back(dir.path() / "tree/missing.sas7bdat");
  // A fixed, duplicate-free input order makes the worker count the only difference between the two
  // runs.
  sort_unique_paths(files);
  fs::create_directories(dir.path() / "out");
  const RunOutputs one = run_with(1, files, {"tree"}, dir.path() / "out");
  const RunOutputs many = run_with(8, files, {"tree"}, dir.path() / "out");
  EXPECT_EQ(one.csv, many.csv);
  EXPECT_EQ(one.summary, many.summary);
  EXPECT_EQ(one.json, many.json);
  EXPECT_EQ(std::count(one.csv.begin(), one.csv.end(), '\n'), 51);
  const auto doc = nlohmann::json::parse(one.json);
  EXPECT_EQ(doc["summary"]["failed_files"], 2);
  // Largest first.
  std::uint64_t last = UINT64_MAX;
  // The fixtures' sizes must never rise along the list.
  for (const auto& f : doc["fixtures"]) {
    EXPECT_LE(f["size_bytes"].get<std::uint64_t>(), last);
    last = f["size_bytes"];
  }
}

const fs::path& kCorpus = quarry::testing::kCorpusRoot;
const std::set<std::string>& kDamaged = quarry::testing::kDamagedSas7bdatFiles;

TEST(StructureRun, RealCorpusMatchesTheInspector) {
  QUARRY_NEED_CORPUS();
  std::vector<fs::path> files;
  // The corpus must hold 144 files; each damaged one must be an error row and each intact one must
  // report the row and column counts that the built quarry-probe prints with --json.
  ASSERT_TRUE(collect_sas7bdat_files(kCorpus, files).has_value());
  sort_unique_paths(files);
  ASSERT_EQ(files.size(), 144u);
  TempDir dir;
  const RunOutputs outputs = run_with(default_pool_threads(), files, {kCorpus.string()}, dir.path());
  const auto doc = nlohmann::json::parse(outputs.json);
  ASSERT_EQ(doc["fixtures"].size(), 144u);
  EXPECT_EQ(doc["summary"]["discovered_files"], 144);
  EXPECT_EQ(doc["summary"]["failed_files"], kDamaged.size());
  std::size_t checked = 0;
  for (const auto& f : doc["fixtures"]) {
    const std::string path = f["path"];
    // Damaged files are looked up by their path relative to the corpus root.
    const std::string rel = fs::path(path).lexically_relative(kCorpus).string();
    SCOPED_TRACE(rel);
    EXPECT_EQ(f["size_bytes"].get<std::uint64_t>(), fs::file_size(path));
    if (kDamaged.contains(rel)) {
      EXPECT_EQ(f["status"], "error");
      continue;
    }
    ASSERT_EQ(f["status"], "profiled") << f.dump();
    const quarry::testing::ProcessResult probe =
        quarry::testing::run_process(quarry::testing::built_program("quarry-probe"), {path, "--json"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const auto meta = nlohmann::json::parse(probe.out);
    EXPECT_EQ(f["row_count"], meta["row_count"]);
    EXPECT_EQ(f["column_count"], meta["column_count"]);
    ++checked;
  }
  // 142 of 144 profiled files, which also requires the damaged set to hold exactly two.
  EXPECT_EQ(checked, 142u);
  // The CSV holds one row per file, in the JSON's order.
  EXPECT_EQ(std::count(outputs.csv.begin(), outputs.csv.end(), '\n'), 145);
}

// The scan profile through the program, in every scan mode over the real corpus: each mode
// hands over the same rows of every intact file, the damaged ones are error rows, and --out
// gives the four files.
TEST(ScanRun, EveryModeOverTheRealCorpusEmitsTheSameRows) {
  QUARRY_NEED_CORPUS();
  TempDir dir;
  // Each scan mode is run through the built program with --out, and each must produce the same
  // rows_emitted for every path.
  std::map<std::string, std::string> rows_by_path;  // path -> rows_emitted of the first mode
  for (const char* mode : {"raw_rows", "typed_rows", "typed_lossless_rows", "typed_batches", "typed_lossless_batches"}) {
    SCOPED_TRACE(mode);
    const fs::path out = dir.path() / (std::string(mode) + "_scan_profile.csv");
    const quarry::testing::ProcessResult r = quarry::testing::run_process(
        quarry::testing::built_program("quarry-survey"),
        {kCorpus.string(), "--scan-mode", mode, "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const fs::path& written : {out, dir.path() / (std::string(mode) + "_scan_profile_summary.txt"),
                                    dir.path() / (std::string(mode) + "_profile.csv"),
                                    dir.path() / (std::string(mode) + "_profile_summary.txt")}) {
      EXPECT_TRUE(fs::is_regular_file(written)) << written;
    }
    const std::string text = read_whole(out);
    CsvReader reader(text);
    auto header = reader.header();
    ASSERT_TRUE(header.has_value()) << header.error().message;
    // Gives the column's index, or header->size() when the name is missing, which the assertion on
    // emitted_at catches for that column.
    const auto column = [&](std::string_view name) {
      return static_cast<std::size_t>(std::find(header->begin(), header->end(), name) - header->begin());
    };
    const std::size_t path_at = column("path"), status_at = column("status"), emitted_at = column("rows_emitted"),
                      count_at = column("row_count");
    ASSERT_LT(emitted_at, header->size());
    std::vector<std::string> fields;
    std::size_t rows = 0, errors = 0;
    while (true) {
      // next_record returns an error on bad input, or false once the records are used up.
      auto next = reader.next_record(fields);
      ASSERT_TRUE(next.has_value()) << next.error().message;
      if (!*next) break;
      ++rows;
      const std::string& path = fields[path_at];
      if (fields[status_at] == "error") {
        ++errors;
        // An error row emits no rows; a profiled row must emit exactly its row_count.
        EXPECT_EQ(fields[emitted_at], "0") << path;
      } else {
        EXPECT_EQ(fields[emitted_at], fields[count_at]) << path;
      }
      // The first mode stores each path's count; every later mode must match it.
      const auto [it, first] = rows_by_path.emplace(path, fields[emitted_at]);
      if (!first) {
        EXPECT_EQ(it->second, fields[emitted_at]) << path;
      }
    }
    EXPECT_EQ(rows, 144u);
    EXPECT_EQ(errors, kDamaged.size());
  }
}

// Small files are read into memory rather than mapped; the facts must be those of the map.
TEST(StructureRun, SmallFilesReadIntoMemoryProfileAsMapped) {
  QUARRY_NEED_CORPUS();
  std::vector<fs::path> files;
  ASSERT_TRUE(collect_sas7bdat_files(kCorpus, files).has_value());
  std::size_t compared = 0;
  for (const fs::path& path : files) {
    // Only files of at most 1 MiB are taken, the sizes that are read into memory.
    if (fs::file_size(path) > (1u << 20)) continue;
    SCOPED_TRACE(path.string());
    const corpus::FixtureReport read = corpus::profile_fixture(path, 256);
    auto file = ReadFile::open(path);
    ASSERT_TRUE(file.has_value());
    // The reference opens the same file through a memory map and profiles it with the same 256-row
    // sample.
    auto map = MappedFile::map(*file, path);
    ASSERT_TRUE(map.has_value());
    auto mapped = open_in_memory(*map);
    if (!mapped) {
      // Where the mapped open fails, the in-memory profile must fail with the same error text.
      ASSERT_NE(read.outcome.error_text(), nullptr);
      EXPECT_EQ(*read.outcome.error_text(), mapped.error().to_string());
      continue;
    }
    ASSERT_TRUE(read.outcome.is_profiled()) << *read.outcome.error_text();
    const corpus::SampleOutcome sample = corpus::sample_fixture_rows_detailed(*mapped, 256);
    EXPECT_EQ(*read.outcome.facts(), corpus::profile_columns(mapped->header(), mapped->layout(), sample.stats));
    ++compared;
  }
  // More than 100 small files must have been compared, so the test cannot pass by skipping them
  // all.
  EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace quarry::tools::survey
