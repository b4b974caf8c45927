// quarry-atlas as a user runs it: the command line, the progress lines and their order, the
// output files, failures, outputs that do not depend on --jobs, and the real corpus. Every
// case runs the built program in a fresh temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export_fixtures.h"
#include "support/process/subprocess.h"
#include "support/corpus/corpus_files.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The full help text. The table below expects it on standard error with status 0, and standard
// output empty.
constexpr const char* kUsage =
    "usage: quarry-atlas <root_dir> [--out PATH] [--format json|md|both] [--jobs N] [--min-group-size N] "
    "[--no-relative-paths]\n";

// The program runs with its working folder set to the temporary folder, so a root such as "data"
// and the default outputs such as dir_map.json resolve inside it.
ProcessResult run_atlas(const TempDir& dir, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.cwd = dir.path();
  return run_process(built_program("quarry-atlas"), args, options);
}

// When the test runs as the superuser and this file is absent, the permission test skips.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Runs the program as an unprivileged user, so that permissions apply: directly when the
// test is not the superuser, else through setpriv with every user and group id changed (a
// process that only changed its effective id cannot be inspected by a sanitizer's leak check).
ProcessResult run_atlas_unprivileged(const TempDir& dir, const std::vector<std::string>& args) {
  // Without superuser rights the permission bits already apply to the child process.
  if (::geteuid() != 0) return run_atlas(dir, args);
  // 65534 is used as both user and group id. "--" ends setpriv's own options, so the program's
  // arguments are not read as setpriv options.
  std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                   built_program("quarry-atlas").string()};
  full.insert(full.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = dir.path();
  return run_process(kSetpriv, full, options);
}

// Builds a data set with `rows` rows. Numeric cells hold 0, 1, 2, … by row, and character cells
// hold "v".
DatasetSpec series_spec(std::vector<ColumnSpec> columns, int rows = 3) {
  DatasetSpec spec;
  spec.columns = std::move(columns);
  for (int i = 0; i < rows; ++i) {
    std::vector<Cell> row;
    for (const ColumnSpec& c : spec.columns) {
      if (c.type == ColumnType::Numeric) {
        row.emplace_back(1.0 * i);
      } else {
        row.emplace_back(std::string("v"));
      }
    }
    spec.rows.push_back(std::move(row));
  }
  return spec;
}

// A tree with a growing series, a stable series in a subfolder, a singleton, a damaged file
// and a file that is not taken.
void write_tree(const fs::path& root) {
  // The 2020 file adds NEW and has 5 rows (growing schema). The sales pair share one column
  // (stable). lone stays a singleton. The broken file is 14 bytes of text, and notes.txt is not
  // taken, so 6 files are found.
  write_dataset(root / "pop_2019.sas7bdat", series_spec({numeric_column("AGE"), character_column("NAME", 8)}));
  write_dataset(root / "pop_2020.sas7bdat",
                series_spec({numeric_column("AGE"), character_column("NAME", 8), numeric_column("NEW")}, 5));
  write_dataset(root / "sub/sales_2019.sas7bdat", series_spec({numeric_column("X")}));
  write_dataset(root / "sub/sales_2020.sas7bdat", series_spec({numeric_column("X")}));
  write_dataset(root / "lone.sas7bdat", series_spec({character_column("ID", 4)}));
  write_whole(root / "sub/broken_2021.sas7bdat", "not a data set");
  write_whole(root / "notes.txt", "x");
}

// generated_at differs from run to run, so any UTC timestamp in this form becomes "<time>" before
// comparing.
std::string normalized(std::string text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return std::regex_replace(text, stamp, "<time>");
}

struct UsageCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

TEST(AtlasCli, CommandLineTable) {
  TempDir dir;
  write_tree(dir / "data");
  // Arguments are read left to right and the first error wins. "data --jobs x -h" fails on x, but
  // "-h data --jobs x" prints help. Numbers with a sign alone, empty text, leading space, a minus
  // or a value past 2^64−1 are refused. "-o" is not an option, so it is taken as a root, and "x"
  // becomes a second one.
  const UsageCase cases[] = {
      {{}, 1, "error: usage: quarry-atlas <root_dir> [options]\n"},
      {{"data", "extra"}, 1, "error: only one root directory supported\n"},
      {{"data", "--jobs", "x", "-h"}, 1, "error: --jobs must be a number\n"},
      {{"-h", "data", "--jobs", "x"}, 0, kUsage},
      {{"data", "--help", "--bogus"}, 0, kUsage},
      {{"--bogus", "--help"}, 1, "error: unknown argument: --bogus\n"},
      {{"data", "--format", "MD"}, 1, "error: unknown --format value: MD\n"},
      {{"data", "--format", "Json"}, 1, "error: unknown --format value: Json\n"},
      {{"data", "--min-group-size", "-1"}, 1, "error: --min-group-size must be a number\n"},
      {{"data", "--jobs", "+"}, 1, "error: --jobs must be a number\n"},
      {{"data", "--jobs", ""}, 1, "error: --jobs must be a number\n"},
      {{"data", "--jobs", "18446744073709551616"}, 1, "error: --jobs must be a number\n"},
      {{"data", "--jobs", " 4"}, 1, "error: --jobs must be a number\n"},
      {{"--out=x"}, 1, "error: unknown argument: --out=x\n"},
      {{"data", "--"}, 1, "error: unknown argument: --\n"},
      {{"-o", "x"}, 1, "error: only one root directory supported\n"},
      {{"data", "--out"}, 1, "error: --out requires a value\n"},
      {{"data", "--format"}, 1, "error: --format requires a value\n"},
      {{"data", "--jobs"}, 1, "error: --jobs requires a value\n"},
      {{"data", "--min-group-size"}, 1, "error: --min-group-size requires a value\n"},
      {{"nope"}, 1, "error: root path does not exist: nope\n"},
      {{"-"}, 1, "error: root path does not exist: -\n"},
  };
  // Every case must leave standard output empty, and no case may write a map file.
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = run_atlas(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "dir_map.json"));
  EXPECT_FALSE(fs::exists(dir / "dir_map.md"));
}

TEST(AtlasCli, ProgressLinesAndOutputs) {
  TempDir dir;
  write_tree(dir / "data");
  // "+4" is accepted for --jobs, unlike "+" alone in the table.
  const ProcessResult r = run_atlas(dir, {"data", "--jobs", "+4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Progress goes to standard error. 2 groups are pop and sub/sales; the 2 singletons are lone and
  // the broken file, which is the 1 error.
  EXPECT_EQ(r.err,
            "Discovering .sas7bdat files in data ...\n"
            "Found 6 files. Extracting metadata in parallel...\n"
            "Metadata extraction complete. Grouping...\n"
            "Done. 2 groups, 2 singletons, 1 errors.\n"
            "JSON written to dir_map.json\n"
            "Markdown written to dir_map.md\n");
  const std::string json = read_whole(dir / "dir_map.json");
  ASSERT_FALSE(json.empty());
  // The JSON text must end at the closing brace.
  EXPECT_NE(json.back(), '\n');  // no line feed after the final brace
  const auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["root"], "data");
  EXPECT_EQ(normalized(doc["generated_at"].get<std::string>()), "<time>");
  EXPECT_EQ(doc["total_files"], 6);
  EXPECT_EQ(doc["total_errors"], 1);
  // 17 rows in all: pop's 3 and 5, sales' 3 and 3, lone's 3. The broken file adds nothing.
  EXPECT_EQ(doc["total_rows"], 3 + 5 + 3 + 3 + 3);
  ASSERT_EQ(doc["register_groups"].size(), 2u);
  EXPECT_EQ(doc["register_groups"][0]["group_key"], "pop");
  EXPECT_EQ(doc["register_groups"][0]["schema"]["schema_stability"], "growing");
  // Group keys and directories are relative to the root and written with "/".
  EXPECT_EQ(doc["register_groups"][1]["group_key"], "sub/sales");
  EXPECT_EQ(doc["register_groups"][1]["directory"], "sub");
  EXPECT_EQ(doc["register_groups"][1]["schema"]["schema_stability"], "stable");
  ASSERT_EQ(doc["singleton_files"].size(), 2u);
  EXPECT_EQ(doc["singleton_files"][0]["path"], "lone.sas7bdat");
  // The broken file keeps its size (14 bytes, the length of "not a data set") and the year taken
  // from its name, while compression is "unknown".
  EXPECT_EQ(doc["singleton_files"][1]["path"], "sub/broken_2021.sas7bdat");
  EXPECT_EQ(doc["singleton_files"][1]["size_bytes"], 14);
  EXPECT_EQ(doc["singleton_files"][1]["year"], 2021);
  EXPECT_EQ(doc["singleton_files"][1]["compression"], "unknown");
  EXPECT_THAT(doc["singleton_files"][1]["error"].get<std::string>(), ::testing::StartsWith("metadata error: "));
  EXPECT_EQ(doc["ingestion_recommendations"][1]["strategy"], "fixed_schema");
  const std::string md = read_whole(dir / "dir_map.md");
  // The year spans are written with an en dash (U+2013), and the row figure 8 is 3 + 5.
  EXPECT_THAT(md, HasSubstr("| `pop` | 2 | 2019\u20132020 | 8 | 2/3 | growing | \u2713 |\n"));
  EXPECT_THAT(md, HasSubstr("| `sales` | 2 | 2019\u20132020 | 6 | 1/1 | stable | \u2713 |\n"));
  EXPECT_THAT(md, HasSubstr("\n## Singleton Files (2)\n"));
  EXPECT_TRUE(md.ends_with("- Year span: 2019\u20132020 (2 years, 2 files)\n"));
}

TEST(AtlasCli, FormatsAndOutputPaths) {
  TempDir dir;
  write_tree(dir / "data");
  fs::create_directories(dir / "results");
  // The extension given with --out is replaced by the format's own: report.txt becomes report.md,
  // and map.2024 becomes map.json.
  const ProcessResult md = run_atlas(dir, {"data", "--format", "markdown", "--out", "results/report.txt"});
  ASSERT_EQ(md.status, 0) << md.err;
  EXPECT_THAT(md.err, ::testing::EndsWith("errors.\nMarkdown written to results/report.md\n"));
  EXPECT_TRUE(fs::exists(dir / "results/report.md"));
  EXPECT_FALSE(fs::exists(dir / "results/report.json"));

  const ProcessResult json = run_atlas(dir, {"data", "--format", "json", "--out", "results/map.2024"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.err, ::testing::EndsWith("errors.\nJSON written to results/map.json\n"));
  EXPECT_FALSE(fs::exists(dir / "results/map.md"));

  // A folder that does not exist: the Done line stays, then the system's message for the
  // output it names, and the Markdown file is not attempted. The same for a folder that is a
  // file.
  const ProcessResult missing = run_atlas(dir, {"data", "--out", "nowhere/map"});
  // The failure comes after the analysis, so status 1 follows a complete Done line, and the
  // missing folder is not created.
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, ::testing::EndsWith("Done. 2 groups, 2 singletons, 1 errors.\n"
                                               "error: cannot create output nowhere/map.json: No such file or "
                                               "directory (os error 2)\n"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // report.md exists as a file from the first run, so creating a file beneath it gives the
  // system's "Not a directory" (error 20).
  const ProcessResult under_file = run_atlas(dir, {"data", "--format", "markdown", "--out", "results/report.md/map"});
  EXPECT_EQ(under_file.status, 1);
  EXPECT_THAT(under_file.err, ::testing::EndsWith("errors.\nerror: cannot create output results/report.md/map.md: "
                                                  "Not a directory (os error 20)\n"));
}

// Row counts come from the files' headers, which may claim anything: a group's total and the
// report's total stop at the largest count rather than wrap to a figure below one of the files.
TEST(AtlasCli, RowTotalsStopAtTheLargestCount) {
  TempDir dir;
  // The two claims are 2^64−1 and about 1.2 × 10^12. Their sum would wrap past 2^64 to a figure
  // below the first claim, so the totals must stay at 2^64−1.
  const std::uint64_t claims[] = {18'446'744'073'709'551'615ULL, 1'234'567'890'123ULL};
  for (int i = 0; i < 2; ++i) {
    DatasetSpec spec = series_spec({numeric_column("X")});
    spec.header.is_64bit = true;  // a 32-bit header holds no count this large
    spec.row_count = claims[i];
    write_dataset(dir / "data" / ("huge_" + std::to_string(2019 + i) + ".sas7bdat"), spec);
  }
  write_dataset(dir / "data/lone.sas7bdat", series_spec({numeric_column("X")}));
  const ProcessResult r = run_atlas(dir, {"data"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(read_whole(dir / "dir_map.json"));
  ASSERT_EQ(doc["register_groups"].size(), 1u);
  const auto& group = doc["register_groups"][0];
  ASSERT_EQ(group["files"].size(), 2u);
  EXPECT_EQ(group["files"][0]["row_count"].get<std::uint64_t>(), claims[0]);
  EXPECT_EQ(group["files"][1]["row_count"].get<std::uint64_t>(), claims[1]);
  EXPECT_EQ(group["total_rows"].get<std::uint64_t>(), claims[0]);
  // The singleton's 3 rows cannot raise the report total any further either.
  EXPECT_EQ(doc["total_rows"].get<std::uint64_t>(), claims[0]);  // and the singleton's 3 on top
  const std::string md = read_whole(dir / "dir_map.md");
  // In Markdown, large counts are grouped by threes with underscores.
  EXPECT_THAT(md, HasSubstr("**Total rows:** 18_446_744_073_709_551_615  \n"));
  EXPECT_THAT(md, HasSubstr("**Rows:** 18_446_744_073_709_551_615  \n"));
}

TEST(AtlasCli, EmptyTreeMinGroupSizeAndFullPaths) {
  TempDir dir;
  // The folder holds only a ".bak" file, so nothing is taken, yet every progress line is still
  // printed.
  fs::create_directories(dir / "empty/deeper");
  write_whole(dir / "empty/deeper/a.sas7bdat.bak", "x");
  const ProcessResult empty = run_atlas(dir, {"empty", "--format", "json"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_THAT(empty.err, HasSubstr("Found 0 files. Extracting metadata in parallel...\n"));
  const auto doc = nlohmann::json::parse(read_whole(dir / "dir_map.json"));
  EXPECT_EQ(doc["total_files"], 0);
  EXPECT_TRUE(doc["register_groups"].empty() && doc["singleton_files"].empty() && doc["ingestion_recommendations"].empty());

  write_tree(dir / "data");
  // With a minimum group size of 1 every stem forms a group, lone and the failed sub/broken
  // included, and the error count stays 1. --no-relative-paths keeps the "data/" prefix.
  const ProcessResult ones = run_atlas(dir, {"data", "--min-group-size", "1", "--format", "json", "--no-relative-paths"});
  ASSERT_EQ(ones.status, 0) << ones.err;
  EXPECT_THAT(ones.err, HasSubstr("Done. 4 groups, 0 singletons, 1 errors.\n"));
  const auto full = nlohmann::json::parse(read_whole(dir / "dir_map.json"));
  std::vector<std::string> keys;
  for (const auto& g : full["register_groups"]) keys.push_back(g["group_key"]);
  // Groups come out in key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"lone", "pop", "sub/broken", "sub/sales"}));
  EXPECT_EQ(full["register_groups"][3]["directory"], "data/sub");
  EXPECT_EQ(full["register_groups"][3]["files"][0]["path"], "data/sub/sales_2019.sas7bdat");
}

TEST(AtlasCli, OutputsDoNotDependOnJobs) {
  TempDir dir;
  // There are 60 distinct files: folder i mod 4, stem i mod 3 and year i mod 20 repeat together
  // only every 60 values of i. Every 7th file is damaged, every 5th gains a DATE9 column, and file
  // i has i rows.
  for (int i = 0; i < 60; ++i) {
    const std::string year = std::to_string(1995 + i % 20);
    const fs::path folder = dir / "tree" / ("d" + std::to_string(i % 4));
    std::vector<ColumnSpec> columns = {numeric_column("ID"), character_column("NAME", 8)};
    if (i % 5 == 0) columns.push_back(numeric_column("EXTRA", 8, "DATE9"));
    if (i % 7 == 0) {
      write_whole(folder / ("reg" + std::to_string(i % 3) + "_" + year + ".sas7bdat"), "damaged");
    } else {
      write_dataset(folder / ("reg" + std::to_string(i % 3) + "_" + year + ".sas7bdat"), series_spec(columns, i));
    }
  }
  std::string first_json;
  std::string first_md;
  // The first value, 1, gives the reference outputs. 1000000000 exercises the thread cap.
  for (const char* jobs : {"1", "3", "16", "1000000000"}) {
    SCOPED_TRACE(jobs);
    // Each run writes to its own output name, so no run reads another's files.
    const ProcessResult r = run_atlas(dir, {"tree", "--jobs", jobs, "--out", std::string("map") + jobs});
    // The pool takes a few threads per core at most however many are asked for
    // (WorkerPool.ThreadCountIsBounded); what --jobs must not change is the outputs.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = normalized(read_whole(dir / (std::string("map") + jobs + ".json")));
    const std::string md = normalized(read_whole(dir / (std::string("map") + jobs + ".md")));
    ASSERT_FALSE(json.empty());
    // The first run's outputs become the reference for every later run.
    if (first_json.empty()) {
      first_json = json;
      first_md = md;
      continue;
    }
    EXPECT_EQ(json, first_json);
    EXPECT_EQ(md, first_md);
  }
}

TEST(AtlasCli, UnreadableFoldersAreNamedAndAnUnreadableRootFails) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  write_tree(dir / "data");
  fs::create_directories(dir / "data/locked");
  write_dataset(dir / "data/locked/pop_2021.sas7bdat", series_spec({numeric_column("AGE")}));
  fs::permissions(dir / "data/locked", fs::perms::none);
  // Skipping only after building the tree means the tree is still created when the test skips.
  if (::geteuid() == 0 && !fs::exists(kSetpriv)) GTEST_SKIP() << "no " << kSetpriv << " to drop privileges";
  const ProcessResult below = run_atlas_unprivileged(dir, {"data", "--format", "json"});
  const ProcessResult root = run_atlas_unprivileged(dir, {"data/locked", "--format", "json"});
  EXPECT_EQ(below.status, 0) << below.err;
  // The warning comes while discovering, and the run still succeeds. The counts equal those of
  // write_tree alone, because the locked pop_2021 file is never seen.
  EXPECT_EQ(below.err,
            "Discovering .sas7bdat files in data ...\n"
            "warning: skipped data/locked: Permission denied (os error 13)\n"
            "Found 6 files. Extracting metadata in parallel...\n"
            "Metadata extraction complete. Grouping...\n"
            "Done. 2 groups, 2 singletons, 1 errors.\n"
            "JSON written to dir_map.json\n");
  EXPECT_EQ(root.status, 1);
  // An unreadable root is fatal: nothing follows the Discovering line except the error.
  EXPECT_EQ(root.err,
            "Discovering .sas7bdat files in data/locked ...\n"
            "error: cannot read root directory data/locked: Permission denied (os error 13)\n");
}

// Damaged on purpose (the corpus README); the third has another extension and is not taken.
const std::set<std::string> kDamaged = {
    "parso/src/test/resources/bugs/invalid_lengths.sas7bdat",
    "parso/src/test/resources/bugs/sas_infinite_loop.sas7bdat",
};

// Every corpus file is compared with the report quarry-probe gives for the same file.
TEST(AtlasCorpus, EveryIntactFileHasTheColumnsQuarryProbeReports) {
  QUARRY_NEED_CORPUS();
  const fs::path& corpus = kCorpusRoot;
  TempDir dir;
  // Files are gathered from both the group and singleton lists below, so the minimum group size
  // does not decide which files are checked.
  const ProcessResult r = run_atlas(dir, {corpus.string(), "--format", "json", "--min-group-size", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(read_whole(dir / "dir_map.json"));
  std::vector<nlohmann::json> files;
  for (const auto& group : doc["register_groups"]) {
    for (const auto& file : group["files"]) files.push_back(file);
  }
  for (const auto& file : doc["singleton_files"]) files.push_back(file);
  // Each file must appear exactly once across groups and singletons.
  EXPECT_EQ(files.size(), doc["total_files"].get<std::size_t>());
  EXPECT_GE(files.size(), 140u);
  std::size_t damaged = 0;
  for (const auto& file : files) {
    const std::string path = file["path"];
    SCOPED_TRACE(path);
    if (kDamaged.contains(path)) {
      ++damaged;
      // A damaged file gives a header, metadata or corruption error and lists no columns.
      EXPECT_THAT(file["error"].get<std::string>(), MatchesRegex("(header|metadata|corruption) error: .+"));
      EXPECT_EQ(file["columns"].size(), 0u);
      continue;
    }
    ASSERT_FALSE(file.contains("error")) << file["error"];
    const ProcessResult probe = run_process(built_program("quarry-probe"), {(corpus / path).string(), "--json"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const auto report = nlohmann::json::parse(probe.out);
    EXPECT_EQ(file["row_count"], report["row_count"]);
    EXPECT_EQ(file["column_count"], report["column_count"]);
    // value() yields null for a key the atlas leaves out, so an absent field must match a null in
    // the probe report.
    EXPECT_EQ(file.value("encoding", nlohmann::json()), report["encoding"]);
    EXPECT_EQ(file.value("table_name", nlohmann::json()), report["table_name"]);
    ASSERT_EQ(file["columns"].size(), report["columns"].size());
    for (std::size_t i = 0; i < file["columns"].size(); ++i) {
      const auto& mine = file["columns"][i];
      const auto& theirs = report["columns"][i];
      EXPECT_EQ(mine["name"], theirs["name"]);
      // The atlas's physical_width is the probe's width.
      EXPECT_EQ(mine["physical_width"], theirs["width"]);
      EXPECT_EQ(mine.value("label", nlohmann::json()), theirs["label"]);
      EXPECT_EQ(mine.value("format", nlohmann::json()), theirs["format"]);
    }
  }
  // All the listed damaged files must be found, and they must be the only errors.
  EXPECT_EQ(damaged, kDamaged.size());
  EXPECT_EQ(doc["total_errors"], kDamaged.size());
}

}  // namespace
}  // namespace quarry::testing
