// The corpus programs never write over the files they read: every output a run would write
// (the survey's report, CSVs and summaries, the roster's catalogue, the atlas' JSON and
// Markdown) is compared with the run's inputs as files, so a direct name, another spelling, a
// symbolic link and a hard link are all refused before anything is written; an output that is
// not an input is still written, also beside the inputs. The same holds for a report on
// standard output that the shell sent into an input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_data_set(const TempDir& dir, const std::string& rel, int rows) {
  DatasetSpec spec;
  spec.columns = {numeric_column("n"), character_column("s", 8)};
  for (int i = 0; i < rows; ++i) spec.rows.push_back({static_cast<double>(i), std::string("ab")});
  const Bytes bytes = build(spec);
  dir.write(rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Three data sets (one named like the structural CSV of a scan run at --out d/s.sas7bdat), a
// --failed-from list naming one of them, and empty folders for the outputs and for "..".
void write_inputs(const TempDir& dir) {
  write_data_set(dir, "d/a.sas7bdat", 3);
  write_data_set(dir, "d/b.sas7bdat", 5);
  write_data_set(dir, "d/s_structural.sas7bdat", 2);
  dir.write("runs.csv", "path,status\nd/a.sas7bdat,error\n");
  fs::create_directories(dir.path() / "out");
  fs::create_directories(dir.path() / "sub");
}

// Every entry below the folder (links not followed) with the bytes of each regular file.
std::map<std::string, std::optional<std::string>> snapshot(const fs::path& root) {
  std::map<std::string, std::optional<std::string>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink() || !entry.is_regular_file()) {
      entries[rel] = std::nullopt;
    } else {
      entries[rel] = read_whole(entry.path());
    }
  }
  return entries;
}

enum class Link { None, Symbolic, Hard };

struct Collision {
  const char* program;
  std::vector<std::string> args;
  Link link;
  const char* link_path;    // made before the run, pointing at link_target
  const char* link_target;  // relative to the folder
  const char* shown;        // the output named in the message
};

TEST(OutputsOverInputs, EveryOutputThatIsAnInputEndsTheRunBeforeAnythingIsWritten) {
  const Collision cases[] = {
      // quarry-survey, structure run: the JSON report, the CSV and its summary.
      {"quarry-survey", {"d", "--out", "d/a.sas7bdat"}, Link::None, "", "", "d/a.sas7bdat"},
      {"quarry-survey", {"d", "--out", "./d/a.sas7bdat"}, Link::None, "", "", "./d/a.sas7bdat"},
      {"quarry-survey", {"d", "--out", "sub/../d//a.sas7bdat"}, Link::None, "", "", "sub/../d//a.sas7bdat"},
      {"quarry-survey", {"d", "--out", "out/r.json"}, Link::Symbolic, "out/r.json", "d/a.sas7bdat", "out/r.json"},
      {"quarry-survey", {"d", "--out", "out/r.json"}, Link::Hard, "out/r.json", "d/b.sas7bdat", "out/r.json"},
      {"quarry-survey", {"d", "--format", "csv", "--out", "d/b.sas7bdat"}, Link::None, "", "", "d/b.sas7bdat"},
      {"quarry-survey", {"d", "--format", "csv", "--out", "out/r.csv"}, Link::Symbolic, "out/r_summary.txt",
       "d/a.sas7bdat", "out/r_summary.txt"},
      {"quarry-survey", {"d", "--format", "csv", "--summary-only", "--out", "out/r.csv"}, Link::Hard,
       "out/r_summary.txt", "d/b.sas7bdat", "out/r_summary.txt"},
      // quarry-survey, scan run: the scan CSV, its summary, the structural CSV and its summary.
      {"quarry-survey", {"d", "--scan-mode", "raw_rows", "--out", "d/a.sas7bdat"}, Link::None, "", "", "d/a.sas7bdat"},
      {"quarry-survey", {"d", "--scan-mode", "raw_rows", "--out", "out/s.csv"}, Link::Hard, "out/s.csv",
       "d/a.sas7bdat", "out/s.csv"},
      {"quarry-survey", {"d", "--scan-mode", "raw_rows", "--out", "out/s.csv"}, Link::Symbolic, "out/s_summary.txt",
       "d/b.sas7bdat", "out/s_summary.txt"},
      {"quarry-survey", {"d", "--scan-mode", "typed_rows", "--out", "d/s.sas7bdat"}, Link::None, "", "",
       "d/s_structural.sas7bdat"},
      {"quarry-survey", {"d", "--scan-mode", "raw_rows", "--out", "./d/../d/s.sas7bdat"}, Link::None, "", "",
       "./d/../d/s_structural.sas7bdat"},
      {"quarry-survey", {"d", "--scan-mode", "raw_rows", "--out", "out/t.csv"}, Link::Hard, "out/t_structural.csv",
       "d/b.sas7bdat", "out/t_structural.csv"},
      {"quarry-survey", {"d", "--scan-mode", "raw_rows", "--out", "out/t.csv"}, Link::Symbolic,
       "out/t_structural_summary.txt", "d/a.sas7bdat", "out/t_structural_summary.txt"},
      // quarry-survey reads its --failed-from list too.
      {"quarry-survey", {"--failed-from", "runs.csv", "--format", "csv", "--out", "runs.csv"}, Link::None, "", "",
       "runs.csv"},
      {"quarry-survey", {"--failed-from", "runs.csv", "--out", "out/f.json"}, Link::Symbolic, "out/f.json",
       "d/a.sas7bdat", "out/f.json"},
      // quarry-roster: the catalogue.
      {"quarry-roster", {"d", "--out", "d/a.sas7bdat"}, Link::None, "", "", "d/a.sas7bdat"},
      {"quarry-roster", {"d", "--out", "./d/b.sas7bdat"}, Link::None, "", "", "./d/b.sas7bdat"},
      {"quarry-roster", {"d", "--out", "sub/../d/a.sas7bdat"}, Link::None, "", "", "sub/../d/a.sas7bdat"},
      {"quarry-roster", {"d", "--out", "out/c.json"}, Link::Symbolic, "out/c.json", "d/a.sas7bdat", "out/c.json"},
      {"quarry-roster", {"d", "--out", "out/c.json"}, Link::Hard, "out/c.json", "d/s_structural.sas7bdat",
       "out/c.json"},
      // quarry-atlas: the JSON and the Markdown file (their names end in .json and .md, so
      // only a link can make them an input).
      {"quarry-atlas", {"d", "--out", "out/map"}, Link::Symbolic, "out/map.json", "d/a.sas7bdat", "out/map.json"},
      {"quarry-atlas", {"d", "--out", "out/map"}, Link::Hard, "out/map.md", "d/b.sas7bdat", "out/map.md"},
      {"quarry-atlas", {"d", "--out", "./out/map", "--format", "md"}, Link::Symbolic, "out/map.md", "d/a.sas7bdat",
       "./out/map.md"},
      {"quarry-atlas", {"d", "--out", "sub/../out/map", "--format", "json"}, Link::Hard, "out/map.json",
       "d/a.sas7bdat", "sub/../out/map.json"},
  };
  for (const Collision& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.args));
    TempDir dir;
    write_inputs(dir);
    const fs::path link = dir.path() / c.link_path;
    if (c.link == Link::Symbolic) fs::create_symlink(dir.path() / c.link_target, link);
    if (c.link == Link::Hard) fs::create_hard_link(dir.path() / c.link_target, link);
    const auto before = snapshot(dir.path());

    ProcessOptions options;
    options.cwd = dir.path();
    const ProcessResult r = run_process(built_program(c.program), c.args, options);
    EXPECT_EQ(r.status, 1);
    const std::string message = std::string(c.shown) + ": output is one of the input files\n";
    if (std::string_view(c.program) == "quarry-atlas") {
      EXPECT_EQ(r.err, "Discovering .sas7bdat files in d ...\nerror: " + message);
    } else {
      EXPECT_EQ(r.err, message);
    }
    EXPECT_EQ(r.out, "");
    // Nothing written, nothing created: every input keeps its bytes.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(OutputsOverInputs, OutputsBesideTheInputsAreStillWritten) {
  TempDir dir;
  write_inputs(dir);
  // Existing files that are not inputs are replaced as before.
  dir.write("d/report.csv", "old");
  dir.write("d/catalogue.json", "old");
  dir.write("d/map.md", "old");
  const auto inputs_before = snapshot(dir.path() / "d");
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::vector<const char*> written;
  } runs[] = {
      {"quarry-survey", {"d", "--format", "csv", "--out", "d/report.csv"}, {"d/report.csv", "d/report_summary.txt"}},
      {"quarry-survey",
       {"d", "--scan-mode", "raw_rows", "--out", "d/scan.csv"},
       {"d/scan.csv", "d/scan_summary.txt", "d/scan_structural.csv", "d/scan_structural_summary.txt"}},
      {"quarry-roster", {"d", "--out", "d/catalogue.json"}, {"d/catalogue.json"}},
      {"quarry-atlas", {"d", "--out", "d/map"}, {"d/map.json", "d/map.md"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.program) + " " + ::testing::PrintToString(run.args));
    ProcessOptions options;
    options.cwd = dir.path();
    const ProcessResult r = run_process(built_program(run.program), run.args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* path : run.written) {
      const std::string text = read_whole(dir.path() / path);
      EXPECT_GT(text.size(), 3u) << path;
      EXPECT_NE(text, "old") << path;
    }
  }
  // The data sets are untouched; the runs only added their own files beside them.
  const auto inputs_after = snapshot(dir.path() / "d");
  for (const auto& [rel, bytes] : inputs_before) {
    if (rel.ends_with(".sas7bdat")) {
      EXPECT_EQ(inputs_after.at(rel), bytes) << rel;
    }
  }
}

}  // namespace
}  // namespace quarry::testing

namespace quarry::testing {
namespace {

// Runs `program` with its standard output sent by the shell into `target` (relative to the
// folder): "1<>" writes from the file's start without emptying it first (a plain ">" would
// empty an input before the program even starts), ">>" appends.
ProcessResult run_into(const TempDir& dir, const char* redirect, const std::string& target, const char* program,
                       const std::vector<std::string>& args) {
  std::vector<std::string> line = {"-c", std::string("exec ") + redirect + " \"$1\"; shift; exec \"$@\"", "sh", target,
                                   built_program(program).string()};
  line.insert(line.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = dir.path();
  return run_process("/bin/sh", line, options);
}

TEST(OutputsOverInputs, AReportOnStandardOutputIsNeverWrittenIntoAnInput) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* redirect;
    const char* target;  // where standard output goes
    bool hard_link;      // the target is made first as a hard link of d/b.sas7bdat
  };
  const Case cases[] = {
      {"quarry-roster", {"d"}, ">>", "d/a.sas7bdat", false},
      {"quarry-roster", {"d", "--sample-rows", "1"}, "1<>", "d/b.sas7bdat", false},
      {"quarry-roster", {"d"}, ">>", "out/h.txt", true},
      {"quarry-survey", {"d"}, ">>", "d/a.sas7bdat", false},
      {"quarry-survey", {"d", "--format", "csv"}, "1<>", "d/b.sas7bdat", false},
      {"quarry-survey", {"d", "--format", "csv", "--summary-only"}, ">>", "out/h.txt", true},
      {"quarry-survey", {"d", "--scan-mode", "raw_rows"}, ">>", "d/s_structural.sas7bdat", false},
      {"quarry-survey", {"d", "--scan-mode", "typed_batches"}, "1<>", "out/h.txt", true},
      // The --failed-from list is read too.
      {"quarry-survey", {"--failed-from", "runs.csv"}, ">>", "runs.csv", false},
      {"quarry-survey", {"--failed-from", "runs.csv", "--scan-mode", "raw_rows"}, "1<>", "runs.csv", false},
      {"quarry-probe", {"d/a.sas7bdat"}, ">>", "d/a.sas7bdat", false},
      {"quarry-probe", {"--json", "./d/a.sas7bdat"}, "1<>", "d/a.sas7bdat", false},
      {"quarry-probe", {"d/b.sas7bdat"}, ">>", "out/h.txt", true},
      {"quarry-textstat", {"--fixture", "d/a.sas7bdat"}, ">>", "d/a.sas7bdat", false},
      {"quarry-textstat", {"--fixture", "d/b.sas7bdat"}, "1<>", "out/h.txt", true},
      {"quarry-bench", {"--fixture", "d/a.sas7bdat", "--repeat", "3"}, ">>", "d/a.sas7bdat", false},
      {"quarry-bench", {"--fixture", "sub/../d/b.sas7bdat"}, "1<>", "out/h.txt", true},
      // The converter's success lines ("{input} -> {output}") go to standard output.
      {"quarry-export", {"--sink", "csv", "--progress", "never", "--out-dir", "out", "d"}, ">>", "d/a.sas7bdat", false},
      {"quarry-export", {"--sink", "csv", "--out-dir", "out", "d/b.sas7bdat"}, "1<>", "out/h.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.args) + " " + c.redirect + " " + c.target);
    TempDir dir;
    write_inputs(dir);
    if (c.hard_link) fs::create_hard_link(dir.path() / "d/b.sas7bdat", dir.path() / c.target);
    const auto before = snapshot(dir.path());
    const ProcessResult r = run_into(dir, c.redirect, c.target, c.program, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "standard output: output is one of the input files\n");
    // Nothing written into the input, nothing created beside it.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A standard output that is no input (a new file, a file of other text, /dev/null) gets the
// report as before: the same bytes as a pipe gets, after what the file held.
TEST(OutputsOverInputs, AReportOnStandardOutputThatIsNoInputIsWrittenAsBefore) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    bool timed;  // the report holds timings, so two runs differ
  } runs[] = {
      {"quarry-roster", {"d"}, false},
      {"quarry-survey", {"d"}, false},
      {"quarry-survey", {"d", "--format", "csv"}, false},
      {"quarry-survey", {"--failed-from", "runs.csv", "--format", "csv"}, false},
      {"quarry-survey", {"d", "--scan-mode", "raw_rows"}, true},
      {"quarry-probe", {"d/a.sas7bdat"}, false},
      {"quarry-textstat", {"--fixture", "d/a.sas7bdat"}, false},
      {"quarry-bench", {"--fixture", "d/a.sas7bdat"}, true},
      {"quarry-export", {"--sink", "csv", "--progress", "never", "--overwrite", "--out-dir", "out", "d"}, false},
  };
  TempDir dir;
  write_inputs(dir);
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.program) + " " + ::testing::PrintToString(run.args));
    const auto inputs_before = snapshot(dir.path() / "d");
    ProcessOptions options;
    options.cwd = dir.path();
    const ProcessResult piped = run_process(built_program(run.program), run.args, options);
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_FALSE(piped.out.empty());
    dir.write("out/report.txt", "kept\n");
    const ProcessResult appended = run_into(dir, ">>", "out/report.txt", run.program, run.args);
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(appended.err, piped.err);
    const std::string report = read_whole(dir.path() / "out/report.txt");
    if (run.timed) {
      EXPECT_TRUE(report.starts_with("kept\n") && report.size() > 10) << report;
    } else {
      EXPECT_EQ(report, "kept\n" + piped.out);
    }
    const ProcessResult fresh = run_into(dir, ">", "out/new.txt", run.program, run.args);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    if (!run.timed) {
      EXPECT_EQ(read_whole(dir.path() / "out/new.txt"), piped.out);
    }
    const ProcessResult discarded = run_into(dir, ">", "/dev/null", run.program, run.args);
    EXPECT_EQ(discarded.status, 0) << discarded.err;
    EXPECT_EQ(discarded.err, piped.err);
    EXPECT_EQ(snapshot(dir.path() / "d"), inputs_before);
  }
}

}  // namespace
}  // namespace quarry::testing
