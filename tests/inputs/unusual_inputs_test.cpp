// The programs as a user meets them with inputs that are no plain data set: a FIFO among the
// data sets (which must never make a run wait), a directory or a pipe named as the data set,
// a --failed-from list that is no regular file, and file names whose bytes are not UTF-8
// (which must open, and be written, as typed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Long enough for any of these runs; a program blocked in an open would pass it.
constexpr double kNoWaitSeconds = 20;

void write_dataset(const fs::path& file, int rows = 7) {
  DatasetSpec spec;
  spec.columns = {numeric_column("n"), character_column("s", 8)};
  for (int i = 0; i < rows; ++i) spec.rows.push_back({static_cast<double>(i), std::string("ab")});
  const Bytes bytes = build(spec);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of a program. A failing run (status 1) must print exactly `message` and a newline on
// standard error; a run that goes on past the input must carry `message` in its report (standard
// output, or the file `report` it writes).
struct ProgramRun {
  std::string program;  // a built program, or "bash" for a command line of its own
  std::vector<std::string> args;
  int status = 0;
  std::string message;
  std::string report;
};

void check(const TempDir& dir, const ProgramRun& run) {
  SCOPED_TRACE(run.program + " " + ::testing::PrintToString(run.args));
  ProcessOptions options;
  options.cwd = dir.path();
  options.timeout_seconds = kNoWaitSeconds;
  const fs::path program = run.program == "bash" ? fs::path("/bin/bash") : built_program(run.program);
  const ProcessResult r = run_process(program, run.args, options);
  ASSERT_FALSE(r.timed_out) << "the run waited on its input";
  EXPECT_EQ(r.status, run.status) << r.err;
  if (run.status != 0) {
    EXPECT_EQ(r.err, run.message + "\n");
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_THAT(run.report.empty() ? r.out : read_whole(dir.path() / run.report), HasSubstr(run.message));
  }
}

// mkfifo d/p.sas7bdat beside a good data set: nobody ever writes to the FIFO, so an open for
// reading that waits for a writer waits for ever. Each program refuses it at once; those that
// take a folder report it and go on with the others.
TEST(UnusualInputs, AFifoIsRefusedWithoutWaiting) {
  TempDir dir;
  write_dataset(dir.path() / "d/good.sas7bdat");
  ASSERT_EQ(::mkfifo((dir.path() / "d/p.sas7bdat").c_str(), 0600), 0);
  const std::string refused = "io error: not a regular file";
  const ProgramRun runs[] = {
      {"quarry-survey", {"d"}, 0, "\"error\": \"" + refused + "\""},
      {"quarry-survey", {"d", "--scan-mode", "raw_rows"}, 0, ",error," + refused + ","},
      {"quarry-roster", {"d"}, 0, "\"error\": \"" + refused + "\""},
      {"quarry-atlas", {"d", "--out", "map", "--format", "json"}, 0, "\"error\": \"" + refused + "\"", "map.json"},
      {"quarry-textstat", {"--fixture", "d/p.sas7bdat"}, 1, refused},
      {"quarry-bench", {"--fixture", "d/p.sas7bdat"}, 1, refused},
      {"quarry-probe", {"d/p.sas7bdat"}, 1, refused},
  };
  for (const ProgramRun& run : runs) check(dir, run);
  // The good data set beside the FIFO is still profiled.
  const ProcessResult survey = run_process(built_program("quarry-survey"), {"d"}, {.cwd = dir.path()});
  const auto doc = nlohmann::json::parse(survey.out);
  EXPECT_EQ(doc["summary"]["profiled_files"], 1);
  EXPECT_EQ(doc["summary"]["failed_files"], 1);
}

// The --failed-from list is opened the way the data sets are: a FIFO nobody writes, a device
// that never ends and a directory are refused at once, in the option's own message, before
// anything is read.
TEST(UnusualInputs, AFailedFromListThatIsNoRegularFileIsRefusedAtOnce) {
  TempDir dir;
  write_dataset(dir.path() / "d/good.sas7bdat");
  ASSERT_EQ(::mkfifo((dir.path() / "runs.fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "runs.d");
  const std::string refused = ": io error: not a regular file";
  const ProgramRun runs[] = {
      {"quarry-survey", {"--failed-from", "runs.fifo"}, 1, "failed to read runs.fifo" + refused},
      {"quarry-survey", {"--failed-from", "runs.fifo", "--scan-mode", "raw_rows", "d"}, 1,
       "failed to read runs.fifo" + refused},
      {"quarry-survey", {"--failed-from", "/dev/zero", "--format", "csv"}, 1, "failed to read /dev/zero" + refused},
      {"quarry-survey", {"--failed-from", "/dev/urandom"}, 1, "failed to read /dev/urandom" + refused},
      {"quarry-survey", {"--failed-from", "runs.d"}, 1, "failed to read runs.d: Is a directory (os error 21)"},
      {"quarry-survey", {"--failed-from", "runs.d/", "--out", "r.json"}, 1,
       "failed to read runs.d/: Is a directory (os error 21)"},
  };
  for (const ProgramRun& run : runs) check(dir, run);
  EXPECT_FALSE(fs::exists(dir.path() / "r.json"));
}

// A walk of survey or roster that meets an entry it cannot follow fails, as before, but names
// the entry: a link to nothing, a link to itself (the system's loop), a link to a folder above
// it (the walk's own loop check). quarry-export passes over such entries with a warning.
TEST(UnusualInputs, AWalkNamesTheEntryItCannotFollow) {
  const struct {
    const char* name;
    const char* target;
    const char* reason;
  } links[] = {
      {"gone.sas7bdat", "nothing-here", "No such file or directory (os error 2)"},
      {"self", "self", "Too many levels of symbolic links (os error 40)"},
      {"up", ".", "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.name);
    TempDir dir;
    write_dataset(dir.path() / "d/good.sas7bdat");
    fs::create_symlink(link.target, dir.path() / "d" / link.name);
    const std::string message = std::string("d/") + link.name + ": " + link.reason;
    const ProgramRun runs[] = {
        {"quarry-survey", {"d"}, 1, message},
        {"quarry-survey", {"d", "--format", "csv", "--out", "s.csv"}, 1, message},
        {"quarry-survey", {"d", "--scan-mode", "raw_rows"}, 1, message},
        {"quarry-roster", {"d"}, 1, message},
        {"quarry-roster", {"d/", "--out", "r.json"}, 1, message},
    };
    for (const ProgramRun& run : runs) check(dir, run);
    EXPECT_FALSE(fs::exists(dir.path() / "s.csv"));
    EXPECT_FALSE(fs::exists(dir.path() / "r.json"));
  }
}

// A --failed-from list is read as a stream, a record at a time: a huge sparse file (100 GB of
// zeros, one endless line) is refused at once, in a run whose memory stays small.
TEST(UnusualInputs, AHugeFailedFromListIsRefusedAtOnce) {
  TempDir dir;
  write_dataset(dir.path() / "d/good.sas7bdat");
  {
    std::ofstream(dir.path() / "huge.csv").put('\0');
  }
  fs::resize_file(dir.path() / "huge.csv", std::uintmax_t{100} << 30);
  const std::string message =
      "failed to read CSV headers from huge.csv: header (line 1): longer than 1048576 bytes";
  std::vector<ProgramRun> runs = {
      {"quarry-survey", {"--failed-from", "huge.csv", "--format", "csv"}, 1, message},
      {"quarry-survey", {"--failed-from", "huge.csv", "--scan-mode", "raw_rows", "d"}, 1, message},
  };
#if !defined(QUARRY_SANITIZED_BUILD)
  // With 256 MiB of address space, far less than the file (the sanitizer's allocator alone
  // reserves more).
  runs.push_back({"bash",
                  {"-c", "ulimit -v 262144 && exec \"$0\" --failed-from huge.csv", built_program("quarry-survey").string()},
                  1,
                  message});
#endif
  for (const ProgramRun& run : runs) check(dir, run);
}

// A directory named as the data set is an I/O error in the system's words, on the buffered
// open too; a pipe handed over by a process substitution says it cannot seek.
TEST(UnusualInputs, ADirectoryOrAPipeAsTheDataSetIsAnIoError) {
  TempDir dir;
  write_dataset(dir.path() / "good.sas7bdat");
  fs::create_directories(dir.path() / "set.sas7bdat");
  dir.write("failed.csv", "path,status,error\nset.sas7bdat,error,e\n");
  const std::string directory = "io error: Is a directory (os error 21)";
  const std::string pipe = "io error: Illegal seek (os error 29)";
  const std::string bin = built_program("").string();
  const ProgramRun runs[] = {
      {"quarry-bench", {"--fixture", "set.sas7bdat"}, 1, directory},
      {"quarry-bench", {"--fixture", "set.sas7bdat", "--io-backend", "buffered-only"}, 1, directory},
      {"quarry-textstat", {"--fixture", "set.sas7bdat"}, 1, directory},
      {"quarry-probe", {"set.sas7bdat"}, 1, directory},
      {"quarry-survey", {"--failed-from", "failed.csv"}, 0, "\"error\": \"" + directory + "\""},
      {"quarry-survey", {"--failed-from", "failed.csv", "--scan-mode", "raw_rows"}, 0, ",error," + directory + ","},
      {"bash", {"-c", "exec " + bin + "quarry-probe <(cat good.sas7bdat)"}, 1, pipe},
      {"bash", {"-c", "exec " + bin + "quarry-bench --fixture <(cat good.sas7bdat)"}, 1, pipe},
      {"bash", {"-c", "exec " + bin + "quarry-textstat --fixture <(cat good.sas7bdat)"}, 1, pipe},
  };
  for (const ProgramRun& run : runs) check(dir, run);
}

// Legacy Latin-1 names: the programs open what the user named, byte for byte, and show the
// name with U+FFFD for the byte that is not UTF-8. Seven rows, one of them text.
TEST(UnusualInputs, NamesThatAreNotUtf8OpenAsTyped) {
  TempDir dir;
  const std::string cafe = "caf\xE9.sas7bdat";
  const std::string folder = "donn\xE9" "es";
  const std::string shown_cafe = "caf\xEF\xBF\xBD.sas7bdat";
  write_dataset(dir.path() / cafe);
  write_dataset(dir.path() / folder / cafe);
  ProcessOptions options;
  options.cwd = dir.path();
  options.timeout_seconds = kNoWaitSeconds;

  const ProcessResult roster = run_process(built_program("quarry-roster"), {cafe}, options);
  ASSERT_EQ(roster.status, 0) << roster.err;
  const auto catalog = nlohmann::json::parse(roster.out);
  EXPECT_EQ(catalog["roots"], nlohmann::json::array({shown_cafe}));
  ASSERT_EQ(catalog["fixtures"].size(), 1u);
  EXPECT_EQ(catalog["fixtures"][0]["status"], "profiled") << catalog["fixtures"][0].dump();
  EXPECT_EQ(catalog["fixtures"][0]["path"], shown_cafe);
  EXPECT_EQ(catalog["fixtures"][0]["row_count"], 7);

  const ProcessResult textstat = run_process(built_program("quarry-textstat"), {"--fixture", cafe}, options);
  ASSERT_EQ(textstat.status, 0) << textstat.err;
  const auto stats = nlohmann::json::parse(textstat.out);
  EXPECT_EQ(stats["fixture"], shown_cafe);
  EXPECT_EQ(stats["total_string_cells"], 7);

  const ProcessResult bench = run_process(built_program("quarry-bench"), {"--fixture", cafe}, options);
  ASSERT_EQ(bench.status, 0) << bench.err;
  const auto timed = nlohmann::json::parse(bench.out);
  EXPECT_EQ(timed["fixture"], shown_cafe);
  EXPECT_EQ(timed["stats_last"]["rows_emitted"], 7);

  // A root folder with such a name, holding such a file, is mapped like any other.
  const ProcessResult atlas =
      run_process(built_program("quarry-atlas"), {folder, "--out", "map", "--format", "json"}, options);
  ASSERT_EQ(atlas.status, 0) << atlas.err;
  const auto map = nlohmann::json::parse(read_whole(dir.path() / "map.json"));
  EXPECT_EQ(map["root"], "donn\xEF\xBF\xBD" "es");
  EXPECT_EQ(map["total_files"], 1);
  EXPECT_EQ(map["total_errors"], 0);
  EXPECT_EQ(map["total_rows"], 7);
  ASSERT_EQ(map["singleton_files"].size(), 1u);
  EXPECT_EQ(map["singleton_files"][0]["path"], shown_cafe);
}

// quarry-survey writes its outputs at the bytes of --out, not at their lossy display: a folder
// named in Latin-1 holds every file of a run under the names derived from --out. A file stem
// that is not UTF-8 gives the derived files the fixed stems of a nameless --out.
TEST(UnusualInputs, SurveyOutputsKeepTheBytesOfTheirNames) {
  const std::string folder = "r\xE9sultats";
  const std::string sortie = "sortie\xE9";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {{"d", "--out", sortie + ".json"}, {sortie + ".json"}},
      {{"d", "--out", folder + "/corpus.json"}, {folder + "/corpus.json"}},
      {{"d", "--format", "csv", "--out", folder + "/corpus.csv"},
       {folder + "/corpus.csv", folder + "/corpus_summary.txt"}},
      {{"d", "--format", "csv", "--out", sortie + ".csv"}, {sortie + ".csv", "quarry-survey_summary.txt"}},
      {{"d", "--scan-mode", "raw_rows", "--out", folder + "/scan.csv"},
       {folder + "/scan.csv", folder + "/scan_summary.txt", folder + "/scan_structural.csv",
        folder + "/scan_structural_summary.txt"}},
      {{"d", "--scan-mode", "raw_rows", "--out", folder + "/" + sortie + ".csv"},
       {folder + "/" + sortie + ".csv", folder + "/quarry-survey_summary.txt", folder + "/corpus_profile.csv",
        folder + "/corpus_profile_summary.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    write_dataset(dir.path() / "d/a.sas7bdat");
    fs::create_directories(dir.path() / folder);
    ProcessOptions options;
    options.cwd = dir.path();
    options.timeout_seconds = kNoWaitSeconds;
    const ProcessResult r = run_process(built_program("quarry-survey"), c.args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Exactly the data set, the folder and the written files: none under a lossy name.
    std::vector<std::string> listing;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      listing.push_back(fs::relative(entry.path(), dir.path()).string());
    }
    std::vector<std::string> expected = {"d", "d/a.sas7bdat", folder};
    expected.insert(expected.end(), c.written.begin(), c.written.end());
    std::sort(listing.begin(), listing.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing, expected);
    for (const std::string& file : c.written) EXPECT_FALSE(read_whole(dir.path() / file).empty()) << file;
  }
}

}  // namespace
}  // namespace quarry::testing
