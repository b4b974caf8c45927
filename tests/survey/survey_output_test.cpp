// The survey's outputs in-process: the corpus CSV (header, profiled, error and summary-only
// rows), the JSON report, the summary text and its path, the job order and the progress texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corpus/corpus_summary.h"
#include "corpus/fixture_report.h"
#include "progress.h"
#include "render/corpus_summary_text.h"
#include "structure_run.h"
#include "support/temp_dir/temp_dir.h"
#include "text/number_text.h"
#include "text/path_text.h"

namespace quarry::tools::survey {
namespace {

namespace fs = std::filesystem;
using corpus::FixtureFacts;
using corpus::FixtureReport;
using corpus::ProfileOutcome;

// Builds one profiled fixture whose facts feed the golden CSV row and the golden summary text
// below; its 1,500,000 bytes show as 1.5 in size_megabytes and as 1.5 in the top_by_size list.
FixtureReport profiled_report() {
  FixtureFacts f;
  f.table_name = "T1";
  f.encoding = "UTF-8";
  f.compression = "uncompressed";
  f.row_count = 1000;
  f.column_count = 10;
  f.row_len = 80;
  f.page_size = 4096;
  f.page_count = 256;  // 1 MiB of pages: "small", not "tiny"
  f.logical_types.string = 7;  // 0.7 of the columns: "string-heavy"
  f.logical_types.float_ = 3;
  // In the CSV row these four widths land in string_width_sum, string_width_max, numeric_width_sum
  // and numeric_width_max, in that order: 56, 8, 24, 8.
  f.widths = {56, 8, 24, 8};
  f.temporal_formats.date_format_columns = 3;
  // The CSV writes these as NAME=count pairs joined by '|', in the order held here:
  // DATE9.=2|YYMMDD10.=1.
  f.temporal_formats.date_formats = {{"DATE9.", 2}, {"YYMMDD10.", 1}};
  f.sample.rows_sampled = 256;
  // Two of the three sampled string cells are empty, so empty_string_ratio is 2/3, written as
  // 0.666667; all three are ASCII, so ascii_ratio is 1.0.
  f.sample.string_cells = 3;
  f.sample.empty_string_cells = 2;
  f.sample.ascii_string_cells = 3;
  // A trimmed length of 5 spread over 3 string cells gives avg_trimmed_string_len 5/3, written as
  // 1.666667.
  f.sample.total_trimmed_string_len = 5;
  f.sample.max_trimmed_string_len = 5;
  // 768 is 3 float columns times 256 sampled rows; with no null cells, missing_numeric_ratio is
  // 0.0.
  f.sample.numeric_like_cells = 768;
  // The class columns read uncompressed, utf8, small, medium and string-heavy, and
  // categorical_heavy is false because that tag is absent; the summary's tag counts also hold
  // source:x, which matches source_group rather than this list.
  f.tags = {"uncompressed", "utf8", "small", "medium", "string-heavy", "correctness", "benchmark-standard"};
  FixtureReport r;
  r.path = "data/x/t1.sas7bdat";
  r.file_name = "t1.sas7bdat";
  r.source_group = "x";
  r.size_bytes = 1'500'000;
  r.outcome = ProfileOutcome::profiled(std::move(f));
  return r;
}

// A fixture whose outcome holds only an error text and no facts: its CSV row keeps the path,
// group, size and error, leaves the text fields empty, zeroes the counts and sets every class to
// unknown.
FixtureReport error_report() {
  FixtureReport r;
  r.path = "data/bad.sas7bdat";
  r.file_name = "bad.sas7bdat";
  r.source_group = "data";
  r.size_bytes = 2048;
  r.outcome = ProfileOutcome::error("header error: bad magic");
  return r;
}

// Splits text into lines without their line feeds; if text follows the last line feed, the
// expectation fails instead of that tail being dropped silently, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each pass moves start past the line feed it found, so when the loop ends start sits just after
  // the last one.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// Fields of one CSV line, honouring quotes.
std::vector<std::string> fields_of(const std::string& line) {
  // Starts with one empty field, so an empty line still has one field; quote characters are
  // dropped and only flip the quoted state, which lets a comma inside quotes stay in its field.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// The comma in "a,b" forces the CSV to quote the corpus_roots field: roots are joined with '|'
// there ("data|a,b") but with ", " in the summary text.
const std::vector<std::string> kRoots = {"data", "a,b"};

TEST(CorpusCsv, HeaderHasTheFiftyTwoColumnsInOrder) {
  const std::string header =
      "corpus_roots,corpus_sample_rows,path,file_name,source_group,status,error,size_megabytes,table_name,"
      "encoding,compression,row_count,column_count,row_len,page_size,page_count,string_columns,integer_columns,"
      "float_columns,date_columns,datetime_columns,time_columns,bytes_columns,numeric_like_columns,"
      "string_width_sum,string_width_max,numeric_width_sum,numeric_width_max,date_format_columns,"
      "datetime_format_columns,time_format_columns,date_formats,datetime_formats,time_formats,rows_sampled,"
      "string_cells,empty_string_cells,empty_string_ratio,ascii_string_cells,ascii_ratio,non_ascii_string_cells,"
      "avg_trimmed_string_len,max_trimmed_string_len,numeric_like_cells,null_numeric_like_cells,"
      "missing_numeric_ratio,compression_class,encoding_class,size_class,width_class,content_class,"
      "categorical_heavy";
  EXPECT_EQ(corpus_csv_columns().size(), 52u);
  // The arguments are the reports, the roots, the sample row count and the summary-only flag; with
  // no reports the output is the header line alone.
  const std::string text = corpus_csv_text({}, kRoots, 256, false);
  EXPECT_EQ(text, header + "\n");
}

TEST(CorpusCsv, ProfiledErrorAndSummaryOnlyRows) {
  const std::vector<FixtureReport> reports = [] {
    std::vector<FixtureReport> r;
    r.push_back(profiled_report());
    r.push_back(error_report());
    return r;
  }();
  // One line per report after the header, in the order the reports are given.
  const std::vector<std::string> lines = lines_of(corpus_csv_text(reports, kRoots, 256, false));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "\"data|a,b\",256,data/x/t1.sas7bdat,t1.sas7bdat,x,profiled,,1.5,T1,UTF-8,uncompressed,1000,10,80,4096,256,"
            "7,0,3,0,0,0,0,3,56,8,24,8,3,0,0,DATE9.=2|YYMMDD10.=1,,,256,3,2,0.666667,3,1.0,0,1.666667,5,768,0,0.0,"
            "uncompressed,utf8,small,medium,string-heavy,false");
  // The 2048 bytes show as 0.002048 megabytes; ratios stay in their 0.0 form even when there are
  // no cells.
  EXPECT_EQ(lines[2],
            "\"data|a,b\",256,data/bad.sas7bdat,bad.sas7bdat,data,error,header error: bad magic,0.002048,,,,"
            "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,0,0,0,0.0,0,0.0,0,0.0,0,0,0,0.0,"
            "unknown,unknown,unknown,unknown,unknown,false");
  // The quoted roots field, comma and all, must count as a single field, so every row keeps the 52
  // columns of the header.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(fields_of(lines[i]).size(), 52u) << lines[i];

  // In summary-only mode only one row follows the header, carrying just the roots and sample size;
  // here the class columns are empty rather than unknown.
  const std::vector<std::string> only = lines_of(corpus_csv_text(reports, kRoots, 256, true));
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[1],
            "\"data|a,b\",256,,,,,,0.0,,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,0,0,0,0.0,0,0.0,0,0.0,0,0,0,"
            "0.0,,,,,,false");
  EXPECT_EQ(fields_of(only[1]).size(), 52u);
}

TEST(CorpusCsv, CategoricalHeavyFollowsTheTags) {
  FixtureReport r = profiled_report();
  FixtureFacts f = *r.outcome.facts();
  // Inserts categorical-heavy into the tags while breaking the facts behind the encoding and size
  // tags, to show which columns come from tags and which from facts.
  f.tags.insert(f.tags.begin() + 5, "categorical-heavy");
  f.encoding.reset();
  // 255 pages of 4096 bytes is 1,044,480 bytes, just under 1 MiB, so size_class turns tiny even
  // though the tags still say small.
  f.page_count = 255;
  r.outcome = ProfileOutcome::profiled(std::move(f));
  std::vector<FixtureReport> one;
  one.push_back(std::move(r));
  const std::vector<std::string> fields = fields_of(lines_of(corpus_csv_text(one, std::vector<std::string>{"d"}, 0, false))[1]);
  // Index 9 is encoding, 47 encoding_class, 48 size_class and 51 categorical_heavy; only the last
  // follows the tag list.
  EXPECT_EQ(fields[9], "");
  EXPECT_EQ(fields[47], "unknown");
  EXPECT_EQ(fields[48], "tiny");
  EXPECT_EQ(fields[51], "true");
}

// The totals and top lists count only the profiled fixture except total size and top_by_size,
// which include the error fixture: (1,500,000 + 2048) / 1,000,000 = 1.502048; tag_counts are
// sorted by name.
TEST(SummaryText, GoldenText) {
  std::vector<FixtureReport> reports;
  reports.push_back(profiled_report());
  reports.push_back(error_report());
  const corpus::CorpusSummary summary = corpus::summarize_corpus(reports);
  EXPECT_EQ(render_summary(summary, kRoots, 256),
            "Corpus Profile Summary\n"
            "======================\n"
            "\n"
            "roots: data, a,b\n"
            "sample_rows: 256\n"
            "discovered_files: 2\n"
            "profiled_files: 1\n"
            "failed_files: 1\n"
            "total_size_megabytes: 1.502048\n"
            "total_rows: 1000\n"
            "total_columns: 10\n"
            "total_string_columns: 7\n"
            "total_numeric_like_columns: 3\n"
            "total_sampled_string_cells: 3\n"
            "total_sampled_empty_string_cells: 2\n"
            "total_sampled_ascii_string_cells: 3\n"
            "\n"
            "compression_counts: uncompressed=1\n"
            "encoding_counts: UTF-8=1\n"
            "tag_counts: benchmark-standard=1|correctness=1|medium=1|small=1|source:x=1|string-heavy=1|"
            "uncompressed=1|utf8=1\n"
            "\n"
            "top_by_size_megabytes: t1.sas7bdat:1.5@data/x/t1.sas7bdat|bad.sas7bdat:0.002048@data/bad.sas7bdat\n"
            "top_by_row_count: t1.sas7bdat:1000@data/x/t1.sas7bdat\n"
            "top_by_column_count: t1.sas7bdat:10@data/x/t1.sas7bdat\n"
            "top_by_string_columns: t1.sas7bdat:7@data/x/t1.sas7bdat\n");

  // No reports: empty maps and lists leave nothing after the blank.
  const std::string empty = render_summary(corpus::summarize_corpus({}), {}, 0);
  // With nothing to count, a total prints in its plain form 0, not 0.0.
  EXPECT_NE(empty.find("\nroots: \n"), std::string::npos);
  EXPECT_NE(empty.find("\ntotal_size_megabytes: 0\n"), std::string::npos);
  EXPECT_NE(empty.find("\ntag_counts: \n"), std::string::npos);
  EXPECT_TRUE(empty.ends_with("\ntop_by_string_columns: \n"));
}

// The JSON keeps raw byte counts where the text uses megabytes, escapes the backslash in a root as
// \\, and an error fixture carries only its path, name, group, size, status and error.
TEST(JsonReport, GoldenDocument) {
  std::vector<FixtureReport> reports;
  reports.push_back(error_report());
  const corpus::CorpusSummary summary = corpus::summarize_corpus(reports);
  EXPECT_EQ(corpus_json_text(reports, std::vector<std::string>{"data\\in", "failed-from:runs.csv"}, 12, summary, false),
            R"({
  "roots": [
    "data\\in",
    "failed-from:runs.csv"
  ],
  "sample_rows": 12,
  "summary": {
    "discovered_files": 1,
    "profiled_files": 0,
    "failed_files": 1,
    "total_size_bytes": 2048,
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
    "top_by_size_bytes": [
      {
        "path": "data/bad.sas7bdat",
        "file_name": "bad.sas7bdat",
        "value": 2048
      }
    ],
    "top_by_row_count": [],
    "top_by_column_count": [],
    "top_by_string_columns": []
  },
  "fixtures": [
    {
      "path": "data/bad.sas7bdat",
      "file_name": "bad.sas7bdat",
      "source_group": "data",
      "size_bytes": 2048,
      "status": "error",
      "error": "header error: bad magic"
    }
  ]
})");
  // In summary-only mode the fixture list is empty, but the summary still counts the failed file.
  const std::string only = corpus_json_text(reports, std::vector<std::string>{"data"}, 12, summary, true);
  EXPECT_NE(only.find("\"fixtures\": []"), std::string::npos);
  EXPECT_NE(only.find("\"failed_files\": 1"), std::string::npos);
}

// The summary path drops the last extension of the final component and appends _summary.txt:
// a.b.csv keeps a.b, .hidden keeps its whole name, and out/ becomes out; "..", an empty path and
// the raw-byte name fall back to quarry-survey_summary.txt.
TEST(SummaryPath, ReplacesTheFinalComponent) {
  const struct {
    const char* csv;
    const char* summary;
  } cases[] = {
      {"out/corpus.csv", "out/corpus_summary.txt"},
      {"corpus", "corpus_summary.txt"},
      {"a.b.csv", "a.b_summary.txt"},
      {"runs\\today.csv", "runs\\today_summary.txt"},
      {"/tmp/x/.hidden", "/tmp/x/.hidden_summary.txt"},
      {"out/", "out_summary.txt"},
      {"..", "../quarry-survey_summary.txt"},
      {"", "quarry-survey_summary.txt"},
      {"dir/\xff\xfe.csv", "dir/quarry-survey_summary.txt"},
  };
  for (const auto& c : cases) {
    // native() is compared so that the separators are checked exactly as written.
    EXPECT_EQ(summary_path_for(c.csv).native(), c.summary) << c.csv;
  }
}

// The --failed-from rule: a row's path must start with an input, component by component.
TEST(PathPrefix, ComponentWise) {
  const struct {
    const char* path;
    const char* prefix;
    bool starts;
  } cases[] = {
      {"data\\x\\a.sas7bdat", "data", true},
      {"data/x/a.sas7bdat", "data/", true},
      {"data//x/./a.sas7bdat", "data/x", true},
      {"data/x/a.sas7bdat", "data\\x\\a.sas7bdat", true},
      {"data2\\a.sas7bdat", "data", false},
      {"dat/a.sas7bdat", "data", false},
      {"data", "data/x", false},
      {"./data/a.sas7bdat", "data", false},
      {"./data/a.sas7bdat", ".", true},
      {"/data/a.sas7bdat", "data", false},
      {"/data/a.sas7bdat", "/data", true},
      {"x", "", true},
  };
  // Slash and backslash both separate, doubled separators are ignored, a partial component such as
  // dat never matches data, a leading "./" or "/" counts as a component of its own, and an empty
  // prefix matches any path.
  for (const auto& c : cases) EXPECT_EQ(path_starts_with(c.path, c.prefix), c.starts) << c.path << " / " << c.prefix;
}

// Below 1024 a size is written in whole bytes; above it, one decimal in binary units topping out
// at TiB, so 2^50 prints as 1024.0 TiB; 21,797,014,323 / 2^30 is about 20.30, hence 20.3 GiB.
TEST(Progress, MessagesAndByteTexts) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1'048'576, "1.0 MiB"},
      {21'797'014'323ULL, "20.3 GiB"},
      {1ULL << 50, "1024.0 TiB"},
      {1ULL << 51, "2048.0 TiB"},
  };
  for (const auto& s : sizes) EXPECT_EQ(format_byte_size(s.bytes), s.text) << s.bytes;

  // The arguments are prefix, files done, files total, bytes done, bytes total and active jobs;
  // the text puts active jobs before the bytes.
  EXPECT_EQ(progress_message(kStructurePrefix, 0, 0, 0, 0, 0), "profiling corpus structure 0/0 files, active 0, 0 B/0 B");
  EXPECT_EQ(progress_message(kStructurePrefix, 12, 40, 1610612736, 21'797'014'323ULL, 8),
            "profiling corpus structure 12/40 files, active 8, 1.5 GiB/20.3 GiB");
  EXPECT_EQ(progress_message(kScanPrefix, 1, 2, 512, 1536, 1), "profiling corpus scans 1/2 files, active 1, 512 B/1.5 KiB");
}

TEST(Progress, JobUpdatesAndEndOfRun) {
  std::string drawn;
  // A run with no files still gets a bar of length 1, so finishing can move it to position 1 and
  // draw the completion text into drawn.
  ProfileProgress none(kStructurePrefix, 0, 0,
                       platform::ProgressDrawTarget::capture([&](std::string_view s) { drawn.append(s); }, 200));
  EXPECT_EQ(none.bar().length(), 1u);
  EXPECT_EQ(none.bar().message(), "profiling corpus structure 0/0 files, active 0, 0 B/0 B");
  none.finish(kStructureFinished);
  EXPECT_EQ(none.bar().position(), 1u);
  EXPECT_TRUE(none.bar().is_finished());
  EXPECT_NE(drawn.find("structure profiling complete"), std::string::npos);

  // job_started raises the active count only; job_finished adds its bytes, lowers active and
  // counts one file; the bar's position tracks bytes done.
  ProfileProgress run(kStructurePrefix, 2, 3072, platform::ProgressDrawTarget::hidden());
  run.job_started();
  run.job_started();
  EXPECT_EQ(run.bar().message(), "profiling corpus structure 0/2 files, active 2, 0 B/3.0 KiB");
  run.job_finished(2048);
  EXPECT_EQ(run.bar().position(), 2048u);
  EXPECT_EQ(run.bar().message(), "profiling corpus structure 1/2 files, active 1, 2.0 KiB/3.0 KiB");
  run.job_finished(1024);
  EXPECT_EQ(run.counters().files_done.load(), 2u);
  EXPECT_EQ(run.counters().bytes_done.load(), 3072u);
  EXPECT_EQ(run.counters().active_jobs.load(), 0u);
}

TEST(Progress, ScanStepsPublishEachByteOnce) {
  // The step equals the file size up to 4 MiB; these points show 4 MiB for a 1 GiB file and 64 MiB
  // for a 32 GiB file.
  EXPECT_EQ(file_progress_step(1), 1u);
  EXPECT_EQ(file_progress_step(3u << 20), 3u << 20);
  EXPECT_EQ(file_progress_step(4u << 20), 4u << 20);
  EXPECT_EQ(file_progress_step(1ULL << 30), 4u << 20);
  EXPECT_EQ(file_progress_step(32ULL << 30), 64u << 20);

  ProfileProgress run(kScanPrefix, 1, 1ULL << 30, platform::ProgressDrawTarget::hidden());
  run.job_started();
  // on_pages turns a page count into size * done / all bytes and publishes once the unpublished
  // part reaches the step: 10 of 1000 pages of 1 GiB is about 10.7 MiB, which is above 4 MiB.
  FileProgress file(run, 1ULL << 30);
  const std::uint64_t all = 1000;
  file.on_pages(1, all);  // about 1 MiB: below the 4 MiB step
  EXPECT_EQ(file.reported(), 0u);
  file.on_pages(10, all);
  EXPECT_EQ(file.reported(), (1ULL << 30) * 10 / 1000);
  file.on_pages(5, all);  // going back is no progress
  EXPECT_EQ(file.reported(), (1ULL << 30) * 10 / 1000);
  file.on_pages(all, all);
  EXPECT_EQ(file.reported(), 1ULL << 30);
  EXPECT_EQ(run.counters().bytes_done.load(), 1ULL << 30);
  // tick ends the file: it publishes whatever is still unpublished (nothing here, so bytes are not
  // counted twice), counts the file as done and lowers the active count.
  file.tick();
  EXPECT_EQ(run.counters().bytes_done.load(), 1ULL << 30);
  EXPECT_EQ(run.counters().files_done.load(), 1u);
  EXPECT_EQ(run.bar().message(), "profiling corpus scans 1/1 files, active 0, 1.0 GiB/1.0 GiB");

  // A small file publishes only at its end.
  ProfileProgress small(kScanPrefix, 1, 3u << 20, platform::ProgressDrawTarget::hidden());
  // The step of a 3 MiB file is its whole size, so 999 of 1000 pages still publishes nothing.
  FileProgress f3(small, 3u << 20);
  f3.on_pages(999, 1000);
  EXPECT_EQ(small.counters().bytes_done.load(), 0u);
  f3.tick();
  EXPECT_EQ(small.counters().bytes_done.load(), 3u << 20);
}

TEST(JobList, LargestFirstTiesInPathOrder) {
  quarry::testing::TempDir dir;
  // resize_file gives each file its size without writing its content.
  const auto sized = [&](const std::string& rel, std::uintmax_t size) {
    const fs::path path = dir.write(rel, "");
    fs::resize_file(path, size);
    return path;
  };
  const fs::path one = sized("b/one.sas7bdat", 1'000'000);
  const fs::path ten = sized("a/ten.sas7bdat", 10'000'000);
  const fs::path five = sized("c/five.sas7bdat", 5'000'000);
  const fs::path tie_b = sized("t/b.sas7bdat", 10);
  const fs::path tie_a = sized("t/a.sas7bdat", 10);
  const fs::path empty = sized("e.sas7bdat", 0);
  const fs::path missing = dir.path() / "missing.sas7bdat";
  const std::vector<fs::path> paths = {missing, one, tie_b, ten, empty, five, tie_a};
  // Jobs come out largest first with equal sizes in path order (t/a before t/b); the empty file
  // and the missing one are last, each with weight 1, so total weight is 10,000,000 + 5,000,000 +
  // 1,000,000 + 10 + 10 + 1 + 1 = 16,000,022.
  const std::vector<corpus::ProfileJob> jobs = plan_profile_jobs(paths);
  ASSERT_EQ(jobs.size(), 7u);
  const std::vector<fs::path> expected = {ten, five, one, tie_a, tie_b, empty, missing};
  for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].path, expected[i]) << i;
  EXPECT_EQ(jobs[0].weight, 10'000'000u);
  EXPECT_EQ(jobs[5].size_bytes, 0u);
  EXPECT_EQ(jobs[5].weight, 1u);
  EXPECT_EQ(jobs[6].weight, 1u);
  EXPECT_EQ(total_weight(jobs), 16'000'022u);
}

}  // namespace
}  // namespace quarry::tools::survey
