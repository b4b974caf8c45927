// The programs when memory runs out (`ulimit -v`): a failed allocation is reported with a
// message and the program's failure status, never by a bare abort, and quarry-export goes on
// with the other files of a folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/compress/compress.h"
#include "support/process/subprocess.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

void write_small(const fs::path& file, int first) {
  DatasetSpec spec;
  spec.columns = {numeric_column("n"), character_column("s", 8)};
  for (int i = 0; i < 5; ++i) spec.rows.push_back({static_cast<double>(first + i), std::string("ab")});
  write_bytes(file, build(spec));
}

// `rows` rows of `columns` character columns of `width` bytes, every byte "x", RLE-compressed:
// a few bytes on disk for each row, `rows` × `columns` × `width` bytes once decoded.
void write_wide(const fs::path& file, int rows, int columns, std::uint32_t width) {
  DatasetSpec spec;
  for (int c = 0; c < columns; ++c) spec.columns.push_back(character_column("c" + std::to_string(c), width));
  // The stored rows are the compressed ones below; these only give the writer their number.
  spec.rows.assign(static_cast<std::size_t>(rows), std::vector<Cell>(spec.columns.size(), Cell{std::string()}));
  spec.placement = RowPlacement::Subheaders;
  spec.compression = Compression::Rle;
  const Bytes row(static_cast<std::size_t>(columns) * width, 'x');
  spec.compressed_rows.assign(static_cast<std::size_t>(rows), std::optional<Bytes>(rle_encode(row)));
  spec.header.page_size = 64 * 1024;
  write_bytes(file, build(spec));
}

// A run of `program` with its address space limited to `limit_kib` KiB, through the shell's
// ulimit as a user would run it.
ProcessResult run_limited(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                          std::uint64_t limit_kib) {
  std::vector<std::string> sh_args = {"-c", "ulimit -v " + std::to_string(limit_kib) + " && exec \"$0\" \"$@\"",
                                      built_program(program).string()};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = dir.path();
  options.timeout_seconds = 60;
  return run_process("/bin/sh", sh_args, options);
}

// The smallest limit, to 1 MiB, under which `args` still runs with status 0.
std::uint64_t least_limit(const TempDir& dir, const std::string& program, const std::vector<std::string>& args) {
  std::uint64_t low = 16 * 1024;          // fails: less than the programs' libraries take
  std::uint64_t high = 1024 * 1024;        // 1 GiB: runs
  while (high - low > 1024) {
    const std::uint64_t mid = low + (high - low) / 2;
    (run_limited(dir, program, args, mid).status == 0 ? high : low) = mid;
  }
  return high;
}

// A folder of two small data sets around a wide one ("b") whose rows need hundreds of
// megabytes once decoded.
class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(QUARRY_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space limit";
#endif
    write_small(dir_.path() / "all/a.sas7bdat", 1);
    write_wide(dir_.path() / "all/b.sas7bdat", 60000, 1, 4000);
    write_small(dir_.path() / "all/c.sas7bdat", 100);
  }

  // A limit that lets `program` start and leaves it `headroom_kib` more: far less than the
  // rows of "b" need, whatever the machine's own start costs.
  std::uint64_t tight_limit(const std::string& program, std::uint64_t headroom_kib) {
    auto [at, fresh] = start_limits_.try_emplace(program, 0);
    if (fresh) at->second = least_limit(dir_, program, {"--help"});
    return at->second + headroom_kib;
  }

  TempDir dir_;
  std::map<std::string, std::uint64_t> start_limits_;
};

bool is_parquet(const std::string& bytes) {
  return bytes.size() > 8 && bytes.starts_with("PAR1") && bytes.ends_with("PAR1");
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A batch of the rows of "b", or the row group the Parquet writer holds, needs more than the
// limit leaves: that file is reported as out of memory, in the same words whether the library
// or the program met the allocation that failed, and the others are converted. Sequentially
// "b" alone fails, and what it held is free again before "c" starts; on the pool a small file
// may run while "b" holds all there is, so there it is converted or named the same way.
// (mimalloc's own operator new ended the whole run here by abort().)
TEST_F(OutOfMemory, ExportReportsTheFileAndConvertsTheOthers) {
  const std::uint64_t limit = tight_limit("quarry-export", 96 * 1024);
  for (const std::string jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(dir_.path() / "out");
    const ProcessResult r =
        run_limited(dir_, "quarry-export", {"-q", "--jobs", jobs, "--out-dir", "out", "all"}, limit);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    std::string named;  // the files named, in the order of their lines
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::MatchesRegex("all/[abc]\\.sas7bdat: out of memory")) << r.err;
      named += lines[i].substr(4, 1);
    }
    EXPECT_EQ(lines.back(), "completed with " + std::to_string(named.size()) + " failures") << r.err;
    EXPECT_TRUE(r.err.ends_with('\n'));
    if (jobs == "1") {
      EXPECT_EQ(named, "b") << r.err;
    } else {
      EXPECT_THAT(named, ::testing::AnyOf("b", "ab", "bc", "abc")) << r.err;  // in input order
    }
    for (const char* file : {"a", "c"}) {
      if (named.find(file) != std::string::npos) continue;
      EXPECT_TRUE(is_parquet(read_whole(dir_.path() / "out" / (std::string(file) + ".parquet")))) << file;
    }
  }
}

// The pool's own threads need memory too: at some limits one cannot be started, or its first
// task cannot be allocated, while the jobs already run. Over a sweep of limits from just above
// the program's start to where the pool starts, every file of the folder is either converted
// or named with its failure, and the run ends with the count of them; no failure is the run's
// alone, as it was when a worker that could not start ended the pool. (A CSV of the wide file
// is slow to write and remove: one limit of it.)
TEST_F(OutOfMemory, EveryLimitLeavesEachFileConvertedOrNamedOnThePool) {
  const std::uint64_t start = tight_limit("quarry-export", 0);
  const char* const files[] = {"a", "b", "c"};
  const struct {
    const char* sink;
    std::uint64_t headroom_mib;
  } runs[] = {{"parquet", 8}, {"parquet", 16}, {"parquet", 24}, {"parquet", 32},
              {"parquet", 40}, {"parquet", 48}, {"csv", 24}};
  for (const auto& [sink, headroom_mib] : runs) {
    const std::uint64_t limit = start + headroom_mib * 1024;
    SCOPED_TRACE(std::string(sink) + " at " + std::to_string(limit) + " KiB");
    fs::remove_all(dir_.path() / "out");
    const ProcessResult r =
        run_limited(dir_, "quarry-export", {"-q", "--sink", sink, "--jobs", "2", "--out-dir", "out", "all"}, limit);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    std::size_t named = 0;
    for (const char* file : files) {
      const std::string prefix = std::string("all/") + file + ".sas7bdat: ";
      if (r.err.starts_with(prefix) || r.err.find("\n" + prefix) != std::string::npos) {
        ++named;
        continue;
      }
      const std::string output = read_whole(dir_.path() / "out" / (std::string(file) + "." + sink));
      EXPECT_TRUE(std::string_view(sink) == "csv" ? !output.empty() : is_parquet(output)) << file << ": " << r.err;
    }
    // The failure lines and the count, nothing else.
    const std::string summary = named == 0 ? "" : "completed with " + std::to_string(named) + " failures\n";
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n')), named + (named == 0 ? 0 : 1))
        << r.err;
    EXPECT_THAT(r.err, ::testing::EndsWith(summary));
    EXPECT_EQ(r.status, named == 0 ? 0 : 1) << r.err;
  }
}

// The survey's and the atlas's workers on the pool, at limits where its threads or their first
// tasks may not fit: each run succeeds, or names the file that ran out.
TEST_F(OutOfMemory, SurveyAndAtlasNameTheFileThatRanOut) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string prefix;  // before a failure's file name
  } runs[] = {
      {"quarry-survey", {"all", "--format", "csv", "--out", "s.csv"}, ""},
      {"quarry-survey", {"all", "--scan-mode", "typed_batches", "--out", "scan.csv"}, ""},
      {"quarry-atlas", {"all", "--out", "map", "--jobs", "2"}, "error: "},
  };
  for (const auto& run : runs) {
    for (const std::uint64_t headroom_mib : {8, 16, 24, 32, 40}) {
      SCOPED_TRACE(run.program + " " + ::testing::PrintToString(run.args) + " +" + std::to_string(headroom_mib) +
                   " MiB");
      const ProcessResult r = run_limited(dir_, run.program, run.args, tight_limit(run.program, headroom_mib * 1024));
      EXPECT_EQ(r.signal, 0) << r.err;
      if (r.status == 0) continue;
      EXPECT_EQ(r.status, 1) << r.err;
      // The last line: the failure, naming the file.
      const std::string body = r.err.substr(0, r.err.empty() ? 0 : r.err.size() - 1);
      const std::string last = r.err.substr(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
      EXPECT_THAT(last, ::testing::MatchesRegex(run.prefix + "all/[abc]\\.sas7bdat: out of memory\n")) << r.err;
    }
  }
}

// Every program over the folder, with little room beyond its start: it finishes, or it fails
// with a message and status 1; it never ends by a signal.
TEST_F(OutOfMemory, NoProgramEndsByASignal) {
  const struct {
    std::string program;
    std::vector<std::string> args;
  } runs[] = {
      {"quarry-export", {"-q", "--out-dir", "parquet", "all"}},
      {"quarry-probe", {"all/b.sas7bdat"}},
      {"quarry-bench", {"--fixture", "all/b.sas7bdat", "--mode", "typed_batches"}},
      {"quarry-survey", {"all", "--format", "csv", "--out", "s.csv"}},
      {"quarry-survey", {"all", "--scan-mode", "typed_batches", "--out", "scan.csv"}},
      {"quarry-roster", {"all", "--out", "r.json"}},
      {"quarry-textstat", {"--fixture", "all/b.sas7bdat"}},
      {"quarry-atlas", {"all", "--out", "map"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.program + " " + ::testing::PrintToString(run.args));
    const ProcessResult r = run_limited(dir_, run.program, run.args, tight_limit(run.program, 16 * 1024));
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    if (r.status != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

}  // namespace
}  // namespace quarry::testing
