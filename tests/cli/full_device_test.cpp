// Every program that writes files, with its output on a full device (/dev/full, or a link to
// it where the program picks the name): the failed write names the output, after the input's
// prefix where there is one, like an output that cannot be created; the system's message alone
// would read as the input's fault. The other inputs of an export still convert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

void write_dataset(const fs::path& file, int rows) {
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
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    if (c.progress_first) {
      EXPECT_THAT(r.err, ::testing::EndsWith(c.err));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.program == "quarry-export" && c.args.back() == "d") {
      EXPECT_THAT(read_whole(dir.path() / "od/small.csv"), ::testing::StartsWith("n,s\n0,text\n"));
    }
  }
}

}  // namespace
}  // namespace quarry::testing
