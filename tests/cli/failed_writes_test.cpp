// Every program that writes, when its writes fail. Under a file-size limit (`ulimit -f`) a
// write past the limit must fail like any other failed write, with the program's own message
// and its usual failure status, never end the program by SIGXFSZ. Output files and a standard
// output redirected to a file are both limited; standard error is a pipe, so the message can
// be read, and then once more a file under the same limit, which must not change the status.
// With its output on a full device (/dev/full, or a link to it where the program picks the
// name) the failed write names the output, after the input's prefix where there is one, like
// an output that cannot be created; the system's message alone would read as the input's
// fault. The other inputs of an export still convert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;

// Smaller than every output below, larger than the short CSV of the success-line case.
constexpr std::uint64_t kLimitBytes = 64;

void write_dataset(const fs::path& file, int rows = 200) {
  DatasetSpec spec;
  spec.columns = {numeric_column("n"), character_column("s", 8)};
  for (int i = 0; i < rows; ++i) spec.rows.push_back({static_cast<double>(i), std::string("text")});
  const Bytes bytes = build(spec);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed run by its status, not by a signal, with `err` as its standard error or, after
// progress lines, as the end of it.
void expect_failure(const ProcessResult& r, const std::string& err, bool progress_first) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  if (progress_first) {
    EXPECT_THAT(r.err, ::testing::EndsWith(err));
  } else {
    EXPECT_EQ(r.err, err);
  }
}

TEST(FileSizeLimit, EveryWriteReportsTheLimitWithTheUsualStatus) {
  const std::string efbig = "File too large (os error 27)";
  const std::string stdout_failure = "failed writing to standard output: " + efbig + "\n";
  // Long enough that its success line alone passes the limit.
  const std::string long_input = "d/" + std::string(60, 'n') + ".sas7bdat";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool stdout_to_file;  // else a pipe that takes everything
    std::string err;      // the whole of standard error, or with `progress_first` its end
    bool progress_first = false;
    std::string converted;  // an output that must be whole nonetheless
  };
  const Case cases[] = {
      {"quarry-export", {"--sink", "csv", "d/x.sas7bdat"}, false,
       "d/x.sas7bdat: cannot write output d/x.csv: " + efbig + "\ncompleted with 1 failures\n"},
      {"quarry-export", {"d/x.sas7bdat"}, false,
       "d/x.sas7bdat: cannot write output d/x.parquet: " + efbig + "\ncompleted with 1 failures\n"},
      {"quarry-export", {"--sink", "csv", "--out", "/dev/stdout", "d/x.sas7bdat"}, true,
       "d/x.sas7bdat: cannot write output /dev/stdout: " + efbig + "\ncompleted with 1 failures\n"},
      {"quarry-export", {"--sink", "csv", "--jobs", "2", "d/x.sas7bdat"}, false,
       "d/x.sas7bdat: cannot write output d/x.csv: " + efbig + "\ncompleted with 1 failures\n"},
      // The file converts; its success line on standard output does not fit.
      {"quarry-export", {"--sink", "csv", "--max-rows", "0", "--out", "short.csv", long_input}, true, stdout_failure,
       false, "short.csv"},
      {"quarry-export", {"--help"}, true, stdout_failure},
      {"quarry-probe", {"d/x.sas7bdat"}, true, stdout_failure},
      {"quarry-probe", {"--json", "d/x.sas7bdat"}, true, efbig + "\n"},
      {"quarry-survey", {"d"}, true, stdout_failure},
      {"quarry-survey", {"d", "--out", "s.json"}, false, "cannot write output s.json: " + efbig + "\n"},
      {"quarry-survey", {"d", "--format", "csv"}, true, efbig + "\n"},
      {"quarry-survey", {"d", "--format", "csv", "--out", "s.csv"}, false, "cannot write output s.csv: " + efbig + "\n"},
      {"quarry-survey", {"d", "--scan-mode", "typed_rows"}, true, efbig + "\n"},
      {"quarry-survey", {"d", "--scan-mode", "typed_rows", "--out", "scan.csv"}, false,
       "cannot write output scan.csv: " + efbig + "\n"},
      {"quarry-atlas", {"d", "--out", "map"}, false, "error: cannot write output map.json: " + efbig + "\n", true},
      {"quarry-atlas", {"d", "--out", "map", "--format", "md"}, false,
       "error: cannot write output map.md: " + efbig + "\n", true},
      {"quarry-bench", {"--fixture", "d/x.sas7bdat", "--mode", "typed_rows"}, true, stdout_failure},
      {"quarry-roster", {"d"}, true, stdout_failure},
      {"quarry-roster", {"d", "--out", "r.json"}, false, "cannot write output r.json: " + efbig + "\n"},
      {"quarry-textstat", {"--fixture", "d/x.sas7bdat"}, true, stdout_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    if (c.program == "quarry-export" && c.args.front() != "--help") args.insert(args.end(), {"--progress", "never"});
    // One run in a fresh folder, the program started directly or through a shell that first
    // sends standard error to the file err.txt; the folder is returned for a look inside.
    const auto run = [&](bool stderr_to_file, const TempDir& dir) {
      write_dataset(dir.path() / "d/x.sas7bdat");
      if (c.args.back() == long_input) write_dataset(dir.path() / long_input);
      ProcessOptions options;
      options.cwd = dir.path();
      options.file_size_limit = kLimitBytes;
      if (c.stdout_to_file) {
        options.stdout_mode = StdoutMode::File;
        options.stdout_file = "stdout.txt";
      }
      if (!stderr_to_file) return run_process(built_program(c.program), args, options);
      std::vector<std::string> shell_args{"-c", "exec 2> err.txt; exec \"$0\" \"$@\"",
                                          built_program(c.program).string()};
      shell_args.insert(shell_args.end(), args.begin(), args.end());
      return run_process("/bin/sh", shell_args, options);
    };
    const TempDir dir;
    const ProcessResult r = run(false, dir);
    expect_failure(r, c.err, c.progress_first);
    if (!c.converted.empty()) {
      EXPECT_EQ(read_whole(dir.path() / c.converted), "n,s\n");
    }

    // Standard error a file too: it takes the first bytes of the same text, and the lines
    // that no longer fit end nothing early.
    const TempDir again;
    const ProcessResult to_file = run(true, again);
    EXPECT_EQ(to_file.signal, 0);
    EXPECT_EQ(to_file.status, 1);
    EXPECT_EQ(read_whole(again.path() / "err.txt"), r.err.substr(0, kLimitBytes));
  }
}

TEST(FullDevice, AFailedWriteNamesTheOutput) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::string enospc = "No space left on device (os error 28)";
  const std::string end = "\ncompleted with 1 failures\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or with `progress_first` its end
    bool progress_first = false;
  };
  // d/small.sas7bdat fits in the writers' buffers, so its write fails at the last flush;
  // d/big.sas7bdat fills them many times over, so its write fails while rows are still read.
  const Case cases[] = {
      {"quarry-export", {"--sink", "csv", "--overwrite", "--out", "/dev/full", "d/big.sas7bdat"},
       "d/big.sas7bdat: cannot write output /dev/full: " + enospc + end},
      {"quarry-export", {"--sink", "csv", "--overwrite", "--out", "/dev/full", "d/small.sas7bdat"},
       "d/small.sas7bdat: cannot write output /dev/full: " + enospc + end},
      {"quarry-export", {"--sink", "tsv", "--overwrite", "--max-rows", "3000", "--out", "/dev/full", "d/big.sas7bdat"},
       "d/big.sas7bdat: cannot write output /dev/full: " + enospc + end},
      {"quarry-export", {"--overwrite", "--out", "/dev/full", "d/big.sas7bdat"},
       "d/big.sas7bdat: cannot write output /dev/full: " + enospc + end},
      {"quarry-export", {"--overwrite", "--skip", "1", "--out", "/dev/full", "d/small.sas7bdat"},
       "d/small.sas7bdat: cannot write output /dev/full: " + enospc + end},
      // od/big.csv is a link to the full device; the other file converts.
      {"quarry-export", {"--sink", "csv", "--overwrite", "--jobs", "2", "--out-dir", "od", "d"},
       "d/big.sas7bdat: cannot write output od/big.csv: " + enospc + end},
      {"quarry-export", {"--sink", "csv", "--overwrite", "--out-dir", "od", "d"},
       "d/big.sas7bdat: cannot write output od/big.csv: " + enospc + end},
      {"quarry-survey", {"d", "--out", "/dev/full"}, "cannot write output /dev/full: " + enospc + "\n"},
      {"quarry-survey", {"d", "--format", "csv", "--out", "/dev/full"}, "cannot write output /dev/full: " + enospc + "\n"},
      {"quarry-survey", {"d", "--scan-mode", "typed_rows", "--out", "/dev/full"},
       "cannot write output /dev/full: " + enospc + "\n"},
      {"quarry-roster", {"d", "--out", "/dev/full"}, "cannot write output /dev/full: " + enospc + "\n"},
      // map.json is a link to the full device.
      {"quarry-atlas", {"d", "--out", "map"}, "error: cannot write output map.json: " + enospc + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
    const TempDir dir;
    write_dataset(dir.path() / "d/small.sas7bdat", 20);
    write_dataset(dir.path() / "d/big.sas7bdat", 5000);
    fs::create_directories(dir.path() / "od");
    fs::create_symlink("/dev/full", dir.path() / "od/big.csv");
    fs::create_symlink("/dev/full", dir.path() / "map.json");
    std::vector<std::string> args = c.args;
    if (c.program == "quarry-export") args.insert(args.begin(), {"-q", "--progress", "never"});
    ProcessOptions options;
    options.cwd = dir.path();
    const ProcessResult r = run_process(built_program(c.program), args, options);
    expect_failure(r, c.err, c.progress_first);
    if (c.program == "quarry-export" && c.args.back() == "d") {
      EXPECT_THAT(read_whole(dir.path() / "od/small.csv"), ::testing::StartsWith("n,s\n0,text\n"));
    }
  }
}

}  // namespace
}  // namespace quarry::testing
