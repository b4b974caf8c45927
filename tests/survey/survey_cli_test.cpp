// quarry-survey as a user runs it: the option loop's messages in argument order, help, the
// input selection and --failed-from, the dispatch checks, the outputs of a structure run over
// writer fixtures, and standard output that cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"
#include "survey_cli.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ProcessResult run_survey(const TempDir& dir, const std::vector<std::string>& args, ProcessOptions options = {}) {
  options.cwd = dir.path();
  return run_process(built_program("quarry-survey"), args, options);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_dataset(const TempDir& dir, const std::string& rel, const DatasetSpec& spec) {
  const Bytes bytes = build(spec);
  dir.write(rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A data set with a numeric and a text column and `rows` rows.
DatasetSpec rows_spec(int rows) {
  DatasetSpec spec;
  spec.columns = {numeric_column("n"), character_column("s", 8)};
  for (int i = 0; i < rows; ++i) spec.rows.push_back({static_cast<double>(i), std::string(i % 3 == 0 ? "" : "ab")});
  return spec;
}

const std::string kUsage(quarry::tools::survey::kSurveyUsage);

TEST(SurveyCli, MessagesInArgumentOrder) {
  TempDir dir;
  dir.write("report.csv", "a,b\n");
  write_dataset(dir, "a.sas7bdat", rows_spec(3));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "usage requires at least one input path"},
      {{"--help", "--bogus"}, "unexpected argument: --bogus"},
      {{"--bogus", "--help"}, "unexpected argument: --bogus"},
      {{"--out=x", "a.sas7bdat"}, "unexpected argument: --out=x"},
      {{"--"}, "unexpected argument: --"},
      {{"a.sas7bdat", "--sample-rows"}, "missing value after --sample-rows"},
      {{"--sample-rows", "12x"}, "invalid --sample-rows value: invalid digit found in string"},
      {{"--sample-rows", ""}, "invalid --sample-rows value: cannot parse integer from empty string"},
      {{"--batch-rows", "18446744073709551616"}, "invalid --batch-rows value: number too large to fit in target type"},
      {{"--limit", "-1"}, "invalid --limit value: invalid digit found in string"},
      {{"--scan-limit"}, "missing value after --scan-limit"},
      {{"--format", "JSON"}, "unsupported --format value: JSON"},
      {{"--mode", "fast"}, "invalid --mode value"},
      {{"--scan-mode", "Raw_Rows"}, "invalid --scan-mode value"},
      {{"--projection", "FULL"}, "invalid --projection value"},
      {{"--scan-projection", " full"}, "invalid --scan-projection value"},
      {{"--io-backend", "mmap"}, "invalid --io-backend value"},
      {{"--scan-io-backend", "Auto"}, "invalid --scan-io-backend value"},
      {{"--format", "xml", "--mode", "fast"}, "unsupported --format value: xml"},
      {{"--mode", "fast", "--format", "xml"}, "invalid --mode value"},
      // The value after an option is taken whatever it looks like.
      {{"--out", "--format"}, "usage requires at least one input path"},
      {{"missing"}, "No such file or directory (os error 2)"},
      {{"-x"}, "No such file or directory (os error 2)"},
      {{"-"}, "No such file or directory (os error 2)"},
      {{"report.csv"}, "no files selected for profiling"},
      {{"a.sas7bdat", "--format", "json"}, "corpus profiling currently supports only --format csv"},
      {{"a.sas7bdat", "--format", "csv", "--format", "json"}, "corpus profiling currently supports only --format csv"},
      {{"a.sas7bdat", "--mode", "raw_rows", "--format", "json"}, "scan profiling currently supports only --format csv"},
      {{"a.sas7bdat", "--scan-mode", "typed_batches", "--summary-only"}, "--summary-only is not supported with --scan-mode"},
      {{"a.sas7bdat", "--scan-mode", "typed_rows", "--format", "json", "--summary-only"},
       "scan profiling currently supports only --format csv"},
      // Selection comes before the dispatch checks.
      {{"report.csv", "--mode", "raw_rows", "--format", "json"}, "no files selected for profiling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = run_survey(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(SurveyCli, HelpAfterTheWholeLineParsed) {
  TempDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"},
           {"--help"},
           {"--format", "json", "--help", "--mode", "raw_rows", "--summary-only"},
           {"missing-input", "-h", "--limit", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = run_survey(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kUsage + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_THAT(kUsage, StartsWith("usage: quarry-survey INPUT [INPUT ...] [--failed-from PATH]"));
}

TEST(SurveyCli, ScanChoicesReachTheScanRun) {
  TempDir dir;
  write_dataset(dir, "a.sas7bdat", rows_spec(3));
  // Implicit and explicit csv both pass the checks.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"a.sas7bdat", "--mode", "raw_rows"},
           {"a.sas7bdat", "--scan-mode", "typed_lossless_batches", "--format", "csv", "--limit", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = run_survey(dir, args);
    // Past the checks the scan run times the file: the scan CSV (header and one row) on
    // standard output, nothing else written without --out.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("corpus_roots,corpus_mode,corpus_projection,"))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  }
}

// 300 rows on three row pages of 100, plain or RLE-compressed, as pages to damage.
FileSpec three_row_pages_spec(bool rle) {
  DatasetSpec spec = rows_spec(300);
  spec.max_rows_per_page = 100;
  if (rle) {
    spec.compression = Compression::Rle;
    spec.placement = RowPlacement::Subheaders;
    spec.rows_on_metadata_page = false;
    spec.compressor = [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(rle_encode(row)); };
  }
  return to_file_spec(spec);
}

// A page of an unknown type takes its rows with it: the file's scan row is an error row that
// names both counts, whatever the scan mode and the way the file is read.
void expect_lost_rows_error_row(bool rle) {
  TempDir dir;
  FileSpec file = three_row_pages_spec(rle);
  const std::vector<std::size_t> pages = row_pages(file);
  ASSERT_EQ(pages.size(), 3u);
  file.pages[pages[1]].type = 0x0300;
  const Bytes bytes = build(file);
  dir.write("d/lost.sas7bdat", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  for (const char* mode : {"raw_rows", "typed_rows", "typed_batches"}) {
    for (const char* backend : {"auto", "buffered-only"}) {
      SCOPED_TRACE(std::string(mode) + " " + backend);
      const ProcessResult r =
          run_survey(dir, {"d", "--scan-mode", mode, "--scan-io-backend", backend, "--out", "scan.csv"});
      EXPECT_EQ(r.status, 0) << r.err;
      std::istringstream lines(read_whole(dir.path() / "scan.csv"));
      std::string header, row, extra;
      std::getline(lines, header);
      std::getline(lines, row);
      EXPECT_FALSE(std::getline(lines, extra));
      const auto field = [&](const std::string& name) {
        std::vector<std::string> names, values;
        for (std::istringstream h(header); std::getline(h, extra, ',');) names.push_back(extra);
        for (std::istringstream v(row); std::getline(v, extra, ',');) values.push_back(extra);
        const auto at = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
        return at < values.size() ? values[at] : std::string("<missing>");
      };
      EXPECT_EQ(field("status"), "error");
      EXPECT_EQ(field("error"), "corruption error: data set declares 300 rows but its pages hold 200");
      EXPECT_EQ(field("rows_emitted"), "0");
    }
  }
}

TEST(SurveyCli, ScanRowOfAFileWithLostRowsIsAnError) {
  {
    SCOPED_TRACE("plain");
    expect_lost_rows_error_row(false);
  }
  {
    SCOPED_TRACE("rle");
    expect_lost_rows_error_row(true);
  }
}

// A scan limit over a file that lost rows on its first row page would time the rows after
// the loss in place of the first ones: the scan row is the same error row as without a limit.
TEST(SurveyCli, ScanLimitOverAFileThatLostRowsIsAnError) {
  for (const bool rle : {false, true}) {
    SCOPED_TRACE(rle ? "rle" : "plain");
    TempDir dir;
    FileSpec file = three_row_pages_spec(rle);
    PageSpec& first = file.pages.at(row_pages(file).at(0));
    if (rle) {
      first.block_count = 10;
    } else {
      first.type = 0x0000;
    }
    const Bytes bytes = build(file);
    dir.write("d/lost.sas7bdat", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    for (const char* backend : {"auto", "mmap-preferred", "buffered-only"}) {
      SCOPED_TRACE(backend);
      const ProcessResult r = run_survey(dir, {"d", "--scan-mode", "typed_batches", "--scan-limit", "50",
                                               "--scan-io-backend", backend, "--out", "scan.csv"});
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string table = read_whole(dir.path() / "scan.csv");
      const std::string row_error =
          std::string(",error,corruption error: data set declares 300 rows but its pages hold ") +
          (rle ? "210" : "200");
      EXPECT_THAT(table, HasSubstr(row_error)) << table;
    }
  }
}

TEST(SurveyCli, FailedFromMessages) {
  TempDir dir;
  dir.write("empty.csv", "");
  dir.write("nostatus.csv", "path,error\nx,y\n");
  dir.write("neither.csv", "a,b\n1,2\n");
  dir.write("nopath.csv", "status,error\nerror,y\n");
  dir.write("badhead.csv", "status,pa\xff th\nerror,x\n");
  dir.write("badrow.csv", "status,path\nerror,a.sas7bdat\nerror\n");
  dir.write("badutf8.csv", "status,path\nerror,\xc3(\n");
  dir.write("case.csv", "status,path\nError,a.sas7bdat\nERROR,b.sas7bdat\n error,c.sas7bdat\nerror,\n");
  // The list is read a record at a time, each at most 1 MiB: a line past that is refused where
  // it stands, whether it is the header, a row, or a quoted field over several lines.
  const std::string past_bound((1 << 20) + 1, 'a');
  dir.write("header-only.csv", "path,status,error\n");
  dir.write("longhead.csv", past_bound);
  dir.write("longrow.csv", "status,path\nerror,a.sas7bdat\nerror," + past_bound + "\n");
  dir.write("longquoted.csv", "status,path\nerror,\"" + past_bound.substr(0, 1 << 19) + "\n" +
                                  past_bound.substr(0, 1 << 19) + "\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {{"--failed-from", "missing.csv"}, "failed to read missing.csv: No such file or directory (os error 2)"},
      {{"--failed-from", "empty.csv"}, "empty.csv does not contain a status column"},
      {{"--failed-from", "nostatus.csv"}, "nostatus.csv does not contain a status column"},
      {{"--failed-from", "neither.csv"}, "neither.csv does not contain a status column"},
      {{"--failed-from", "nopath.csv"}, "nopath.csv does not contain a path column"},
      {{"--failed-from", "badhead.csv"}, "failed to read CSV headers from badhead.csv: ", true},
      {{"--failed-from", "badrow.csv"}, "failed to read CSV row from badrow.csv: ", true},
      {{"--failed-from", "badutf8.csv"}, "failed to read CSV row from badutf8.csv: ", true},
      {{"--failed-from", "case.csv"}, "no files selected for profiling"},
      {{"--failed-from", "header-only.csv"}, "no files selected for profiling"},
      {{"--failed-from", "longhead.csv"},
       "failed to read CSV headers from longhead.csv: header (line 1): longer than 1048576 bytes"},
      {{"--failed-from", "longrow.csv"},
       "failed to read CSV row from longrow.csv: record 2 (line 3): longer than 1048576 bytes"},
      {{"--failed-from", "longquoted.csv"},
       "failed to read CSV row from longquoted.csv: record 1 (line 2): longer than 1048576 bytes"},
      {{"--failed-from", "dir-that-is-no-file/"}, "failed to read dir-that-is-no-file/: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = run_survey(dir, c.args);
    EXPECT_EQ(r.status, 1);
    if (c.prefix) {
      EXPECT_THAT(r.err, StartsWith(c.message));
      EXPECT_TRUE(r.err.ends_with("\n"));
    } else {
      EXPECT_EQ(r.err, c.message + "\n");
    }
  }
}

TEST(SurveyCli, FailedFromSelectsErrorRowsUnderTheInputs) {
  TempDir dir;
  write_dataset(dir, "data/x/a.sas7bdat", rows_spec(4));
  write_dataset(dir, "data/b.sas7bdat", rows_spec(2));
  write_dataset(dir, "data2/c.sas7bdat", rows_spec(2));
  dir.write("runs.csv",
            "path,status,error\n"
            "data/x/a.sas7bdat,error,e\n"
            "data/b.sas7bdat,profiled,\n"
            "data2/c.sas7bdat,error,e\n"
            "data\\x\\a.sas7bdat,error,again\n"
            "\"data/gone,1.sas7bdat\",error,e\n");
  const ProcessResult r = run_survey(dir, {"--failed-from", "runs.csv", "data/", "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // data/x/a and data\x\a are one path (the one naming the file is kept); the missing file is an
  // error row, last (size 0); data2 is not under data; the profiled row is not selected.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_THAT(lines[1], StartsWith("data|failed-from:runs.csv,256,data/x/a.sas7bdat,a.sas7bdat,x,profiled,"));
  EXPECT_THAT(lines[2],
              StartsWith("data|failed-from:runs.csv,256,\"data/gone,1.sas7bdat\",\"gone,1.sas7bdat\",data,error,"
                         "io error: No such file or directory (os error 2),"));

  // Without inputs every error row is used.
  const ProcessResult all = run_survey(dir, {"--failed-from", "runs.csv"});
  ASSERT_EQ(all.status, 0) << all.err;
  const auto doc = nlohmann::ordered_json::parse(all.out);
  EXPECT_EQ(doc["roots"], nlohmann::json::array({"failed-from:runs.csv"}));
  EXPECT_EQ(doc["fixtures"].size(), 3u);
}

// One file listed under two spellings, only one of which names it (the other was written on a
// platform with backslash separators): whichever comes first, the file is profiled under the
// spelling that opens it.
TEST(SurveyCli, FailedFromKeepsTheSpellingThatNamesAFile) {
  TempDir dir;
  write_dataset(dir, "in/top.sas7bdat", rows_spec(3));
  const std::string other = "in\\top.sas7bdat,error,e\n";
  const std::string real = "in/top.sas7bdat,error,e\n";
  for (const std::string& rows : {other + real, real + other}) {
    SCOPED_TRACE(rows);
    dir.write("runs.csv", "path,status,error\n" + rows);
    const ProcessResult r = run_survey(dir, {"--failed-from", "runs.csv", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_THAT(lines[1], StartsWith("failed-from:runs.csv,256,in/top.sas7bdat,top.sas7bdat,in,profiled,"));
  }
}

TEST(SurveyCli, InputSelectionAndRootLabels) {
  TempDir dir;
  write_dataset(dir, "data/a.sas7bdat", rows_spec(3));
  write_dataset(dir, "data/sub/B.SAS7BDAT", rows_spec(3));
  dir.write("data/notes.txt", "x");
  const ProcessResult r = run_survey(dir, {"data/", "data/a.sas7bdat", "data//sub/B.SAS7BDAT", "./data/a.sas7bdat"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["roots"], nlohmann::json::array({"data", "data/a.sas7bdat", "data//sub/B.SAS7BDAT", "./data/a.sas7bdat"}));
  std::vector<std::string> paths;
  for (const auto& f : doc["fixtures"]) paths.push_back(f["path"]);
  // Equal sizes, so path order: "./data/a" (a leading ".") first, then data/a and data/sub/B once.
  EXPECT_EQ(paths, (std::vector<std::string>{"./data/a.sas7bdat", "data/a.sas7bdat", "data/sub/B.SAS7BDAT"}));
  EXPECT_EQ(quarry::tools::survey::root_label("/"), "/");
  EXPECT_EQ(quarry::tools::survey::root_label("//"), "");
  EXPECT_EQ(quarry::tools::survey::root_label("data\\"), "data");
}

// A tree of writer fixtures: two of different sizes and a damaged file.
void write_small_corpus(const TempDir& dir) {
  write_dataset(dir, "data/raw_data/grp/big.sas7bdat", rows_spec(900));
  write_dataset(dir, "data/small.sas7bdat", rows_spec(5));
  dir.write("data/broken.sas7bdat", std::string(3000, 'x'));
}

TEST(SurveyCli, StructureRunOutputs) {
  TempDir dir;
  write_small_corpus(dir);
  fs::create_directories(dir.path() / "results");

  const ProcessResult json = run_survey(dir, {"data"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");  // standard error is no terminal: no bar
  ASSERT_TRUE(json.out.ends_with("}\n"));
  const auto doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"roots", "sample_rows", "summary", "fixtures"}));
  ASSERT_EQ(doc["fixtures"].size(), 3u);
  EXPECT_EQ(doc["fixtures"][0]["path"], "data/raw_data/grp/big.sas7bdat");
  EXPECT_EQ(doc["fixtures"][0]["source_group"], "grp");
  EXPECT_EQ(doc["fixtures"][0]["row_count"], 900);
  EXPECT_EQ(doc["fixtures"][1]["path"], "data/small.sas7bdat");
  EXPECT_EQ(doc["fixtures"][1]["sample"]["rows_sampled"], 5);
  EXPECT_EQ(doc["fixtures"][2]["path"], "data/broken.sas7bdat");  // 3000 bytes, the smallest
  EXPECT_EQ(doc["fixtures"][2]["status"], "error");
  EXPECT_EQ(doc["fixtures"][2].size(), 6u);
  EXPECT_EQ(doc["summary"]["failed_files"], 1);

  // --out: exactly the document, no line feed, no summary file in JSON mode.
  const ProcessResult to_file = run_survey(dir, {"data", "--out", "results/report.json", "--sample-rows", "256"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_whole(dir.path() / "results/report.json") + "\n", json.out);
  EXPECT_FALSE(fs::exists(dir.path() / "results/report_summary.txt"));

  // A sample size of 0 is accepted: nothing is sampled.
  const ProcessResult unsampled = run_survey(dir, {"data", "--sample-rows", "0"});
  ASSERT_EQ(unsampled.status, 0) << unsampled.err;
  const auto unsampled_doc = nlohmann::ordered_json::parse(unsampled.out);
  EXPECT_EQ(unsampled_doc["sample_rows"], 0);
  EXPECT_EQ(unsampled_doc["fixtures"][0]["sample"]["rows_sampled"], 0);
  EXPECT_EQ(unsampled_doc["fixtures"][0]["row_count"], 900);

  const ProcessResult only = run_survey(dir, {"data", "--summary-only"});
  const auto only_doc = nlohmann::ordered_json::parse(only.out);
  EXPECT_EQ(only_doc["fixtures"], nlohmann::json::array());
  EXPECT_EQ(only_doc["summary"], doc["summary"]);

  // CSV to a file with the summary beside it; to standard output without any summary.
  const ProcessResult csv = run_survey(dir, {"--format", "csv", "--out", "results/corpus.csv", "data"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "");
  const std::string rows = read_whole(dir.path() / "results/corpus.csv");
  const std::string summary = read_whole(dir.path() / "results/corpus_summary.txt");
  EXPECT_THAT(summary, StartsWith("Corpus Profile Summary\n======================\n\nroots: data\nsample_rows: 256\n"
                                  "discovered_files: 3\nprofiled_files: 2\nfailed_files: 1\n"));
  const ProcessResult csv_out = run_survey(dir, {"--format", "csv", "data"});
  EXPECT_EQ(csv_out.out, rows);
  std::vector<std::string> lines;
  std::istringstream in(rows);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[1], StartsWith("data,256,data/raw_data/grp/big.sas7bdat,big.sas7bdat,grp,profiled,,"));
  EXPECT_THAT(lines[3], StartsWith("data,256,data/broken.sas7bdat,broken.sas7bdat,data,error,\"header error: invalid magic: [78, 78, 78, 78]\",0.003,"));
  EXPECT_TRUE(lines[3].ends_with(",unknown,unknown,unknown,unknown,unknown,false"));

  // --summary-only --format csv without --out: one row on standard output, no summary file.
  fs::remove(dir.path() / "results/corpus_summary.txt");
  const ProcessResult row = run_survey(dir, {"--summary-only", "--format", "csv", "data"});
  ASSERT_EQ(row.status, 0);
  EXPECT_EQ(row.out.substr(row.out.find('\n') + 1),
            "data,256,,,,,,0.0,,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,0,0,0,0.0,0,0.0,0,0.0,0,0,0,0.0,,,,,,false\n");
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with("_summary.txt")) << entry.path();
  }
}

TEST(SurveyCli, OutputFailuresEndWithAMessage) {
  TempDir dir;
  write_small_corpus(dir);
  // The CSV writer reports the system's text alone; the JSON report says what failed.
  const struct {
    StdoutMode mode;
    const char* reason;
  } modes[] = {
      {StdoutMode::BrokenPipe, "Broken pipe (os error 32)"},
      {StdoutMode::DevFull, "No space left on device (os error 28)"},
      {StdoutMode::Closed, "Bad file descriptor (os error 9)"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.reason);
    ProcessOptions options;
    options.stdout_mode = m.mode;
    const ProcessResult json = run_survey(dir, {"data"}, options);
    EXPECT_EQ(json.signal, 0);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, std::string("failed writing to standard output: ") + m.reason + "\n");
    const ProcessResult csv = run_survey(dir, {"data", "--format", "csv"}, options);
    EXPECT_EQ(csv.signal, 0);
    EXPECT_EQ(csv.status, 1);
    EXPECT_EQ(csv.err, std::string(m.reason) + "\n");
  }
  const ProcessResult no_dir = run_survey(dir, {"data", "--format", "csv", "--out", "nowhere/corpus.csv"});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.err, "cannot create output nowhere/corpus.csv: No such file or directory (os error 2)\n");
  const ProcessResult json_dir = run_survey(dir, {"data", "--out", "nowhere/r.json"});
  EXPECT_EQ(json_dir.err, "cannot create output nowhere/r.json: No such file or directory (os error 2)\n");
}

// The scan run writes its output failures in the forms the structure run's CSV uses: an output
// that cannot be created is named before the OS error text, a failed write is the text alone.
TEST(SurveyCli, ScanRunOutputFailuresSayTheOsErrorLikeTheStructureRun) {
  TempDir dir;
  write_small_corpus(dir);
  fs::create_directories(dir.path() / "a_dir");
  const struct {
    std::vector<std::string> out;
    StdoutMode mode;
    const char* message;
  } cases[] = {
      {{"--out", "nowhere/corpus.csv"},
       StdoutMode::Capture,
       "cannot create output nowhere/corpus.csv: No such file or directory (os error 2)"},
      {{"--out", "a_dir"}, StdoutMode::Capture, "cannot create output a_dir: Is a directory (os error 21)"},
      {{"--out", "/dev/full"}, StdoutMode::Capture, "cannot write output /dev/full: No space left on device (os error 28)"},
      {{}, StdoutMode::DevFull, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessOptions options;
    options.stdout_mode = c.mode;
    for (const std::vector<std::string>& run :
         {std::vector<std::string>{"data", "--format", "csv"}, std::vector<std::string>{"data", "--scan-mode", "raw_rows"}}) {
      std::vector<std::string> args = run;
      args.insert(args.end(), c.out.begin(), c.out.end());
      SCOPED_TRACE(::testing::PrintToString(args));
      const ProcessResult r = run_survey(dir, args, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(c.message) + "\n");
    }
  }
}

// On a terminal the bar's first frame already carries the opening message, in both runs.
TEST(SurveyCli, TheFirstFrameOfTheBarHasItsMessage) {
  TempDir dir;
  write_small_corpus(dir);
  const struct {
    std::vector<std::string> args;
    const char* opening;
  } runs[] = {
      {{"data", "--format", "csv"}, "profiling corpus structure 0/3 files, active 0, "},
      {{"data", "--scan-mode", "raw_rows"}, "profiling corpus scans 0/3 files, active 0, "},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.opening);
    const TerminalResult shown = run_on_terminal(built_program("quarry-survey"), run.args, dir.path(), 160);
    EXPECT_EQ(shown.status, 0);
    // Every frame shows the elapsed time; the first one must come after the message.
    const std::size_t first_frame = shown.terminal.find("[00:00:");
    ASSERT_NE(first_frame, std::string::npos) << ::testing::PrintToString(shown.terminal);
    const std::size_t opening = shown.terminal.find(run.opening);
    ASSERT_NE(opening, std::string::npos) << ::testing::PrintToString(shown.terminal);
    EXPECT_LT(opening, first_frame) << ::testing::PrintToString(shown.terminal);
  }
}

// A data set whose last compressed row is damaged: it opens, but a sample reaching that row fails.
void write_bad_tail(const TempDir& dir, const std::string& rel) {
  DatasetSpec spec;
  spec.columns = {character_column("s", 8)};
  for (int i = 0; i < 10; ++i) spec.rows.push_back({std::string("row") + std::to_string(i)});
  spec.compression = Compression::Rle;
  spec.placement = RowPlacement::Subheaders;
  spec.compressor = [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(rle_encode(row)); };
  spec.compressed_rows.assign(10, std::nullopt);
  spec.compressed_rows[9] = Bytes{0x00};  // a copy command without its bytes
  write_dataset(dir, rel, spec);
}

TEST(SurveyCli, BarOnATerminalOnlyAndFinishedBeforeTheWarnings) {
  TempDir dir;
  write_small_corpus(dir);
  write_bad_tail(dir, "data/bad_tail.sas7bdat");
  const std::vector<std::string> args = {"data", "--format", "csv"};
  const ProcessResult piped = run_survey(dir, args);
  ASSERT_EQ(piped.status, 0);
  // Without a terminal: no bar, only the sample warning.
  EXPECT_THAT(piped.err, StartsWith("data/bad_tail.sas7bdat: row sample failed: compression error: "));
  EXPECT_EQ(std::count(piped.err.begin(), piped.err.end(), '\n'), 1) << piped.err;

  const TerminalResult shown = run_on_terminal(built_program("quarry-survey"), args, dir.path(), 120);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, piped.out);  // the outputs do not depend on the bar
  EXPECT_THAT(shown.terminal, HasSubstr("profiling corpus structure "));
  EXPECT_THAT(shown.terminal, HasSubstr("/4 files, active "));
  const std::size_t finished = shown.terminal.find("structure profiling complete");
  const std::size_t warning = shown.terminal.find("data/bad_tail.sas7bdat: row sample failed: ");
  ASSERT_NE(finished, std::string::npos) << ::testing::PrintToString(shown.terminal);
  ASSERT_NE(warning, std::string::npos);
  EXPECT_LT(finished, warning);
  EXPECT_EQ(shown.terminal.find("profiling corpus structure", warning), std::string::npos);
}

}  // namespace
}  // namespace quarry::testing
