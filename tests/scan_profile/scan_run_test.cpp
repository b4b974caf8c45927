// The scan profile run: the structural CSV's path, the summary's totals and top lists, the
// four files with --out, standard output without it, and every real file in all five modes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/scan_row.h"
#include "fs/collect.h"
#include "render/scan_summary.h"
#include "scan_run.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"
#include "text/path_text.h"
#include "support/corpus/corpus_files.h"

namespace quarry::tools::survey {
namespace {

namespace fs = std::filesystem;
using corpus::CorpusScanCsvRow;
using corpus::ProfileJob;

// Each pair maps an --out path to its structural CSV path. A name ending _scan_profile.csv loses
// _scan, and other names get _structural before the last extension or at the end when there is
// none. A name holding the byte 0xFF falls back to corpus_profile.csv.
TEST(StructuralCsvPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"reports/corpus_scan_profile.csv", "reports/corpus_profile.csv"},
      {"scan.csv", "scan_structural.csv"},
      {"runs/today", "runs/today_structural"},
      {"x/_scan_profile.csv", "x/_profile.csv"},
      {"scan_profile.csv", "scan_profile_structural.csv"},  // 12 bytes: too short for the ending
      {"a.b.csv", "a.b_structural.csv"},
      {std::string("bad\xFF.csv"), "corpus_profile.csv"},
  };
  for (const auto& [out, expected] : cases) EXPECT_EQ(structural_csv_path_for(out).string(), expected) << out;
}

// A profiled row with two rows emitted, one compressed page and 3 materialized bytes. file_name is
// the text after the last slash, or the whole path when there is no slash, since npos + 1 wraps to
// 0.
CorpusScanCsvRow profiled(std::string path, std::uint64_t elapsed, std::uint64_t raw) {
  CorpusScanCsvRow row;
  row.status = "profiled";
  row.path = path;
  row.file_name = path.substr(path.rfind('/') + 1);
  row.elapsed_ns = Uint128(elapsed);
  row.raw_bytes_read = raw;
  row.rows_emitted = 2;
  row.pages_seen = 1;
  row.compressed_pages = 1;
  row.row_bytes_materialized = 3;
  return row;
}

// Rows f100 to f124 take elapsed 0 to 24 and 7 raw bytes each. Two more rows tie the top elapsed
// at 24, and one failed row with elapsed 1000 must not count.
TEST(ScanSummaryTotals, TopListsWithTiesAndSaturation) {
  std::vector<CorpusScanCsvRow> rows;
  for (int i = 0; i < 25; ++i) {
    rows.push_back(profiled("d/f" + std::to_string(100 + i) + ".sas7bdat", static_cast<std::uint64_t>(i), 7));
  }
  rows.push_back(profiled("d/b.sas7bdat", 24, UINT64_MAX));  // ties f124 on elapsed; saturates the sum
  rows.push_back(profiled("d/b", 24, 7));                    // a prefix sorts first
  CorpusScanCsvRow failed;
  failed.path = "d/bad.sas7bdat";
  failed.elapsed_ns = Uint128(1000);
  rows.push_back(failed);
  // 28 is passed in as the discovered count; the profiled and failed counts come from the rows'
  // statuses.
  const ScanSummary s = summarize_scan_rows(rows, 28);
  EXPECT_EQ(s.discovered_files, 28u);
  EXPECT_EQ(s.profiled_files, 27u);
  EXPECT_EQ(s.failed_files, 1u);
  // The elapsed total is 0+…+24 = 300 plus 24 + 24 = 348, without the failed row's 1000.
  EXPECT_EQ(s.total_elapsed_ns, Uint128(300 + 48));
  // Adding UINT64_MAX to the other raw bytes holds the sum at the maximum instead of wrapping.
  EXPECT_EQ(s.total_raw_bytes_read, UINT64_MAX);
  // 27 profiled rows emit 2 rows each: 54.
  EXPECT_EQ(s.total_rows_emitted, 54u);
  // Lists keep the top 20 and break ties by path. d/b, d/b.sas7bdat and d/f124 lead at 24, and
  // index 19 is f107 with elapsed 7.
  ASSERT_EQ(s.slowest_by_elapsed.size(), 20u);
  EXPECT_EQ(s.slowest_by_elapsed[0].path, "d/b");
  EXPECT_EQ(s.slowest_by_elapsed[1].path, "d/b.sas7bdat");
  EXPECT_EQ(s.slowest_by_elapsed[2].path, "d/f124.sas7bdat");
  EXPECT_EQ(s.slowest_by_elapsed[19].path, "d/f107.sas7bdat");
  ASSERT_EQ(s.largest_by_raw_bytes.size(), 20u);
  EXPECT_EQ(s.largest_by_raw_bytes[0].path, "d/b.sas7bdat");
  EXPECT_EQ(s.largest_by_raw_bytes[1].path, "d/b");  // then all 7s in path order
  EXPECT_EQ(s.largest_by_raw_bytes[2].path, "d/f100.sas7bdat");
  // Entries are joined with a pipe, each written as file name, colon, value, at sign, path.
  EXPECT_EQ(join_scan_top_entries(std::span(s.slowest_by_elapsed).first(2)), "b:24@d/b|b.sas7bdat:24@d/b.sas7bdat");
}

// Default choices render as typed_rows, full, auto and 256, and an unset limit as all. The one
// failed row adds to failed_files alone, and empty top lists leave a space after the colon.
TEST(ScanSummaryText, GoldenWithNoProfiledFile) {
  ScanChoices choices;
  const std::vector<std::string> roots = {"data", "more"};
  const corpus::ScanCorpusColumns columns = corpus::scan_corpus_columns(roots, choices);
  CorpusScanCsvRow failed;
  const std::vector<CorpusScanCsvRow> rows = {failed};
  EXPECT_EQ(render_scan_summary(summarize_scan_rows(rows, 1), roots, columns),
            "Corpus Scan Profile Summary\n"
            "==========================\n"
            "\n"
            "roots: data, more\n"
            "mode: typed_rows\n"
            "projection: full\n"
            "io_backend: auto\n"
            "batch_rows: 256\n"
            "limit: all\n"
            "\n"
            "discovered_files: 1\n"
            "profiled_files: 0\n"
            "failed_files: 1\n"
            "total_elapsed_ns: 0\n"
            "total_rows_emitted: 0\n"
            "total_raw_bytes_read: 0\n"
            "total_row_bytes_materialized: 0\n"
            "total_pages_seen: 0\n"
            "total_compressed_pages: 0\n"
            "\n"
            "slowest_by_elapsed: \n"
            "largest_by_raw_bytes: \n");
  // A set limit renders as its number.
  choices.limit = 1000;
  EXPECT_NE(render_scan_summary(ScanSummary{}, roots, corpus::scan_corpus_columns(roots, choices)).find("\nlimit: 1000\n"),
            std::string::npos);
}

// Reads a whole file as bytes into a string; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stands in for the structure profile's CSV writer: records what it was given and writes the
// two files where that writer would.
struct FakeStructural {
  // Filled by write_corpus_csv: the report paths in the order given, their samples, and the path
  // written to. A report that is not profiled gets default stats.
  std::vector<std::string> report_paths;
  std::vector<corpus::SampleStats> samples;
  fs::path path;

  StructuralOutput output() {
    StructuralOutput out;
    // Puts _summary.txt after the stem in the same directory, so corpus_profile.csv becomes
    // corpus_profile_summary.txt.
    out.summary_path_for = [](const fs::path& csv) {
      fs::path p = csv;
      p.replace_filename(csv.stem().string() + "_summary.txt");
      return p;
    };
    // The writer captures a copy of summary_path_for, because out is local, and also this, so the
    // fake must outlive every call of the returned output.
    out.write_corpus_csv = [this, summary_path = out.summary_path_for](
                               std::span<const corpus::FixtureReport> reports, std::span<const std::string>,
                               const corpus::CorpusSummary& summary, const fs::path& at)
        -> std::expected<void, std::string> {
      path = at;
      for (const auto& r : reports) {
        report_paths.push_back(r.path);
        samples.push_back(r.outcome.is_profiled() ? r.outcome.facts()->sample : corpus::SampleStats{});
      }
      std::ofstream(at) << "structural " << summary.discovered_files << "\n";
      std::ofstream(summary_path(at)) << "structural summary\n";
      return {};
    };
    return out;
  }
};

// Each row holds the number i and the 4-wide string ab, so each row has exactly one string cell.
quarry::testing::DatasetSpec rows_spec(std::size_t rows) {
  quarry::testing::DatasetSpec spec;
  spec.columns = {quarry::testing::numeric_column("n"), quarry::testing::character_column("s", 4)};
  for (std::size_t i = 0; i < rows; ++i) spec.rows.push_back({static_cast<double>(i), std::string("ab")});
  return spec;
}

// Two data sets of 900 and 3 rows plus a text file that is not a data set, scanned on two threads
// with output under reports.
TEST(ScanRun, FourFilesWithOut) {
  quarry::testing::TempDir dir;
  const fs::path big = dir.path() / "big.sas7bdat";
  const fs::path small = dir.path() / "small.sas7bdat";
  const fs::path broken = dir.path() / "broken.sas7bdat";
  {
    const auto b = quarry::testing::build(rows_spec(900));
    std::ofstream(big, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    const auto s = quarry::testing::build(rows_spec(3));
    std::ofstream(small, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    // This text is 14 bytes, matching the size given in its ProfileJob.
    std::ofstream(broken) << "not a data set";
  }
  fs::create_directories(dir.path() / "reports");
  ScanRunInputs inputs;
  inputs.jobs = {ProfileJob{big, fs::file_size(big), fs::file_size(big)},
                 ProfileJob{small, fs::file_size(small), fs::file_size(small)}, ProfileJob{broken, 14, 14}};
  inputs.root_labels = {dir.path().string()};
  inputs.out = dir.path() / "reports" / "corpus_scan_profile.csv";
  inputs.choices.mode = ScanMode::TypedBatches;
  inputs.threads = 2;
  FakeStructural fake;
  auto ran = run_scan_profile(inputs, fake.output(), platform::ProgressDrawTarget::hidden());
  ASSERT_TRUE(ran) << ran.error();

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "reports")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The scan CSV and its summary come from --out. The structural CSV and its summary sit at the
  // path structural_csv_path_for gives.
  EXPECT_EQ(names, (std::vector<std::string>{"corpus_profile.csv", "corpus_profile_summary.txt",
                                             "corpus_scan_profile.csv", "corpus_scan_profile_summary.txt"}));
  const std::string csv = read_text(*inputs.out);
  std::vector<std::string> lines;
  std::stringstream split(csv);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  // A header, then one line for each job in job order despite two threads: big, small, broken.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("corpus_roots,corpus_mode,"));
  EXPECT_NE(lines[1].find(",big.sas7bdat,"), std::string::npos);
  EXPECT_NE(lines[1].find(",profiled,"), std::string::npos);
  EXPECT_NE(lines[2].find(",small.sas7bdat,"), std::string::npos);
  EXPECT_NE(lines[3].find(",broken.sas7bdat,"), std::string::npos);
  // The text file fails with a metadata error.
  EXPECT_NE(lines[3].find(",error,metadata error: "), std::string::npos) << lines[3];
  const std::string summary = read_text(dir.path() / "reports" / "corpus_scan_profile_summary.txt");
  EXPECT_NE(summary.find("\nmode: typed_batches\n"), std::string::npos);
  EXPECT_NE(summary.find("\nprofiled_files: 2\nfailed_files: 1\n"), std::string::npos) << summary;
  // 900 + 3 rows come from the two data sets; the failed file adds none.
  EXPECT_NE(summary.find("\ntotal_rows_emitted: 903\n"), std::string::npos) << summary;
  EXPECT_EQ(fake.path, dir.path() / "reports" / "corpus_profile.csv");
  ASSERT_EQ(fake.report_paths.size(), 3u);
  EXPECT_EQ(fake.report_paths[0], big.string());
  // The structural report's sample is what the observer counted over the whole scan.
  EXPECT_EQ(fake.samples[0].rows_sampled, 900u);
  // rows_spec has one string column, so 900 rows give 900 string cells.
  EXPECT_EQ(fake.samples[0].string_cells, 900u);
}

// Without --out the CSV goes to standard output, and the structural writer is never called. The
// limit field is left empty, where the summary would say all.
TEST(ScanRun, StandardOutputOnlyWithoutOut) {
  quarry::testing::TempDir dir;
  const fs::path file = dir.path() / "one.sas7bdat";
  const auto b = quarry::testing::build(rows_spec(5));
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ScanRunInputs inputs;
  inputs.jobs = {ProfileJob{file, b.size(), b.size()}};
  inputs.root_labels = {"root"};
  FakeStructural fake;
  ::testing::internal::CaptureStdout();
  auto ran = run_scan_profile(inputs, fake.output(), platform::ProgressDrawTarget::hidden());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(out.starts_with("corpus_roots,"));
  EXPECT_NE(out.find("\nroot,typed_rows,full,auto,256,,"), std::string::npos) << out;
  EXPECT_TRUE(fake.report_paths.empty());  // no structural CSV
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // nothing written beside the input
}

TEST(ScanRun, OutThatCannotBeCreated) {
  ScanRunInputs inputs;
  // The inputs hold no jobs. The run fails on creating an output whose directory does not exist,
  // and the error names the path and the operating system's message.
  inputs.out = "/nonexistent-dir/quarry/scan.csv";
  FakeStructural fake;
  auto ran = run_scan_profile(inputs, fake.output(), platform::ProgressDrawTarget::hidden());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "cannot create output /nonexistent-dir/quarry/scan.csv: No such file or directory (os error 2)");
}

// Every real file in all five modes: one row each, the same row counts in every mode, and
// the damaged files end with the library's error.
TEST(ScanRun, RealFilesInEveryMode) {
  QUARRY_NEED_CORPUS();
  std::vector<fs::path> files;
  ASSERT_TRUE(collect_sas7bdat_files(QUARRY_SHARED_DATA, files));
  sort_unique_paths(files);
  ASSERT_GT(files.size(), 100u);
  std::vector<ProfileJob> jobs;
  // The third field is the size but at least 1, so a zero-byte file never gets 0 there.
  for (const fs::path& f : files) jobs.push_back(ProfileJob{f, fs::file_size(f), std::max<std::uint64_t>(fs::file_size(f), 1)});
  std::vector<std::vector<std::string>> per_mode;
  for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                              ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}) {
    ScanChoices choices;
    choices.mode = mode;
    const corpus::ScanCorpusColumns columns = corpus::scan_corpus_columns(std::vector<std::string>{"data"}, choices);
    corpus::RunProgress progress;
    progress.total_files = jobs.size();
    std::vector<std::string> outcome;
    for (const ProfileJob& job : jobs) {
      // Jobs are scanned one at a time on this thread, sharing one RunProgress per mode.
      const corpus::ScanFileResult r = corpus::scan_profile_job(job, columns, choices, progress);
      if (r.row.status == "profiled") {
        outcome.push_back(r.row.file_name + " " + std::to_string(r.row.rows_emitted));
      } else {
        // A failure must carry a message of the kind-error form, such as metadata or compression
        // errors. Only the name and the word error are kept, so the modes can be compared.
        EXPECT_NE(r.row.error.find(" error: "), std::string::npos) << r.row.path << ": " << r.row.error;
        outcome.push_back(r.row.file_name + " error");
      }
    }
    // Each job, profiled or failed, marks one file done.
    EXPECT_EQ(progress.files_done.load(), jobs.size());
    per_mode.push_back(std::move(outcome));
  }
  // Every mode must agree with raw_rows, the first mode, on each file's row count and on which
  // files fail.
  for (std::size_t m = 1; m < per_mode.size(); ++m) EXPECT_EQ(per_mode[m], per_mode[0]) << "mode " << m;
}

}  // namespace
}  // namespace quarry::tools::survey
