// The programs over a data set that another program cuts short while they read it through a memory
// map. Each route that maps a file is tried: a timed scan with a map backend and the profiles that
// map the files they sample; and the converter's windows, which read the file as the whole
// conversion does. The cut file fails with an error of its own,
// never by a signal, and a run over a folder goes on with the other files. Then the same over a
// data set that is rewritten with another one while it is read, by the mapping routes and by
// those that read the file: the changed file fails with an error of its own; and the partial
// output that a converter leaves after a cut holds only rows of the file.
//
// The cut lands while the program reads: the program, with a small library preloaded into it
// (support/self_stop), stops itself just after it maps the file, or first reads it, or writes
// its output up to a given size; the file is then cut or rewritten, and the program goes on. The
// program comes to that call on every run, so the change lands at the same point of its work
// however busy the machine is.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "support/sas_writer/sas_writer.h"
#include "support/self_stop/self_stop.h"
#include "support/temp_dir/temp_dir.h"

extern char** environ;

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kShrank = "io error: the file shrank while it was being read";
constexpr const char* kChanged = "io error: the file changed while it was being read";

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_bytes(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

constexpr int kLargeRows = 150000;

Bytes large_rows(const std::string& prefix) {
  DatasetSpec spec;
  spec.columns = {numeric_column("n"), character_column("s", 100)};
  for (int i = 0; i < kLargeRows; ++i) spec.rows.push_back({static_cast<double>(i), prefix + std::to_string(i)});
  return build(spec);
}

// About 16 MB: far more than any program reads before the cut can land.
const Bytes& large_dataset() {
  static const Bytes bytes = large_rows("row ");
  return bytes;
}

// Another data set of the same layout and size, with other texts.
const Bytes& other_large_dataset() {
  static const Bytes bytes = large_rows("new ");
  return bytes;
}

Bytes small_dataset() {
  DatasetSpec spec;
  spec.columns = {numeric_column("n"), character_column("s", 8)};
  for (int i = 0; i < 5; ++i) spec.rows.push_back({static_cast<double>(i), std::string("ab")});
  return build(spec);
}

bool opens_file(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == file) return true;
  }
  return false;
}

// What holds of the stopped program (its pid, the victim's path) for the change to be made.
using Holds = std::function<bool(pid_t pid, const fs::path& victim)>;

// When the program stops itself: just after a call of kind `on` (self_stop.h) on `file`.
struct Moment {
  const char* on = nullptr;
  fs::path file;             // empty: the file that is changed
  std::uint64_t bytes = 0;   // self_stop::kOnWrite: the size `file` has reached
  Holds holds;               // checked while the program is stopped; empty: nothing more
};

// Once the file's map is made.
const Moment maps_file{.on = self_stop::kOnMap};
// Once the file is open, its stamp taken, and its first bytes read (or its map made).
const Moment reads_file{.on = self_stop::kOnRead};

// What is done to the file while the program is stopped.
using Change = std::function<void(const fs::path& victim)>;

void cut_to_a_quarter(const fs::path& victim) { fs::resize_file(victim, fs::file_size(victim) / 4); }

struct CutRun {
  int status = -1;
  int signal = 0;
  bool stopped = false;  // stopped at the moment, and the change made
  std::string out;
  std::string err;
};

// The sanitizer's runtime when this suite (and so every program of its build) loads it as a
// shared library, else empty: a library preloaded into such a program has to come after it,
// or the runtime refuses to start.
std::string shared_sanitizer_runtime() {
  void* const init = ::dlsym(RTLD_DEFAULT, "__asan_init");
  Dl_info runtime{};
  Dl_info suite{};
  if (init == nullptr || ::dladdr(init, &runtime) == 0 || runtime.dli_fname == nullptr) return {};
  // A runtime linked into the executable itself needs nothing preloaded.
  if (::dladdr(reinterpret_cast<void*>(&shared_sanitizer_runtime), &suite) != 0 &&
      runtime.dli_fbase == suite.dli_fbase) {
    return {};
  }
  return runtime.dli_fname;
}

// This process's environment for the program, with the self-stop library preloaded and told to
// stop the program at `moment`, on `watched`.
std::vector<std::string> stopping_environment(const Moment& moment, const fs::path& watched) {
  const std::string preload_key = "LD_PRELOAD=";
  std::string preload = QUARRY_SELF_STOP_LIBRARY;
  if (const std::string runtime = shared_sanitizer_runtime(); !runtime.empty()) preload = runtime + ":" + preload;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.starts_with(preload_key)) {
      if (text.size() > preload_key.size()) preload += ":" + text.substr(preload_key.size());
    } else if (!text.starts_with("QUARRY_SELF_STOP_")) {
      env.push_back(text);
    }
  }
  env.push_back(preload_key + preload);
  env.push_back(std::string(self_stop::kFileVariable) + "=" + watched.string());
  env.push_back(std::string(self_stop::kOnVariable) + "=" + moment.on);
  env.push_back(std::string(self_stop::kBytesVariable) + "=" + std::to_string(moment.bytes));
  return env;
}

pid_t wait_for(pid_t pid, int& status, int options) {
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Runs `program` in `dir` until it stops itself at `moment`, makes `change` to `victim` (when
// what the moment names holds of the stopped program) and lets the program finish. A program
// that never comes to the moment runs to its end unchanged.
CutRun run_and_change(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
                      const fs::path& victim, const Moment& moment, const Change& change) {
  const fs::path out = dir / ".out";
  const fs::path err = dir / ".err";
  const fs::path exe = built_program(program);
  std::vector<std::string> argv_text = {exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The names as the program's descriptors show them: absolute, every link resolved (an
  // output not yet written, by its folder).
  const fs::path full = fs::canonical(victim);
  const fs::path watched = moment.file.empty() ? full : fs::weakly_canonical(moment.file);
  std::vector<std::string> env_text = stopping_environment(moment, watched);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  CutRun run;
  int status = 0;
  if (pid > 0 && wait_for(pid, status, WUNTRACED) == pid && WIFSTOPPED(status)) {
    try {
      run.stopped = !moment.holds || moment.holds(pid, full);
      if (run.stopped) change(full);
    } catch (...) {
      // The program is not left stopped behind a change that failed.
      ::kill(pid, SIGCONT);
      wait_for(pid, status, 0);
      throw;
    }
    ::kill(pid, SIGCONT);
    wait_for(pid, status, 0);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.out = read_whole(out);
  run.err = read_whole(err);
  return run;
}

// Where the cut file's error shows, and what shows that the run went on with the next file.
struct Route {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  int status;
  std::string err;      // the whole of standard error when the run fails, else empty
  std::string report;   // the file the run writes its report to; empty: standard output
  std::string went_on;  // in the report (or an output's name): only the next file gives it
};

// Runs `route` over a folder of a large and a small data set, stopping it at `moment` to do
// `change` to the large one: the run must not die by a signal, must end with the route's status
// and standard error, and must show `text` for the large file and go on with the small one.
void expect_route_fails_the_file(const Route& route, const Moment& moment, const Change& change,
                                 const std::string& text) {
  TempDir dir;
  write_bytes(dir.path() / "d/a.sas7bdat", large_dataset());
  write_bytes(dir.path() / "d/b.sas7bdat", small_dataset());
  const CutRun run =
      run_and_change(dir.path(), route.program, route.args, dir.path() / "d/a.sas7bdat", moment, change);
  const std::string report = route.report.empty() ? std::string() : read_whole(dir.path() / route.report);
  ASSERT_TRUE(run.stopped) << "the program was never stopped while it read the file: " << run.err;
  EXPECT_EQ(run.signal, 0) << "killed by a signal";
  EXPECT_EQ(run.status, route.status) << run.err;
  if (route.status != 0) {
    EXPECT_EQ(run.err, route.err);
  }
  if (!route.report.empty()) {
    EXPECT_THAT(report, HasSubstr(text));
    EXPECT_THAT(report, HasSubstr(route.went_on));
  } else if (!route.went_on.empty()) {
    EXPECT_TRUE(fs::exists(dir.path() / route.went_on)) << route.went_on;
  }
}

TEST(ShrinkingFile, EveryMappingRouteFailsTheFileAndGoesOn) {
  const std::string shrank_line = std::string(kShrank) + "\n";
  // The converter reads every file by positioned reads, a window too: it is cut once it has
  // begun to read the file.
  const Route converter_window = {"converter window over a folder", "quarry-export",
                                  {"--sink", "csv", "-q", "--max-rows", "1000000", "--out-dir", "out", "d"}, 1,
                                  "d/a.sas7bdat: " + shrank_line + "completed with 1 failures\n", "", "out/b.csv"};
  {
    SCOPED_TRACE(converter_window.name);
    expect_route_fails_the_file(converter_window, reads_file, cut_to_a_quarter, kShrank);
  }
  const std::vector<Route> routes = {
      {"timed scan, map backend", "quarry-bench",
       {"--fixture", "d/a.sas7bdat", "--mode", "typed_batches", "--io-backend", "mmap-preferred", "--repeat", "200"},
       1, shrank_line, "", ""},
      {"timed scan, auto backend", "quarry-bench",
       {"--fixture", "d/a.sas7bdat", "--mode", "raw_rows", "--repeat", "200"}, 1, shrank_line, "", ""},
      {"string statistics", "quarry-textstat", {"--fixture", "d/a.sas7bdat", "--sample-rows", "150000"}, 1,
       shrank_line, "", ""},
      {"fixture catalogue", "quarry-roster", {"d", "--sample-rows", "150000", "--out", "roster.json"}, 0, "",
       "roster.json", "d/b.sas7bdat"},
      {"structure profile", "quarry-survey", {"d", "--sample-rows", "150000", "--format", "csv", "--out", "s.csv"}, 0,
       "", "s.csv", "d/b.sas7bdat"},
      {"scan profile, map backend", "quarry-survey",
       {"d", "--scan-mode", "typed_rows", "--scan-io-backend", "mmap-preferred", "--out", "scan.csv"}, 0, "",
       "scan.csv", "d/b.sas7bdat"},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    expect_route_fails_the_file(route, maps_file, cut_to_a_quarter, kShrank);
  }
}

}  // namespace
}  // namespace quarry::testing

namespace quarry::testing {
namespace {

// Each program, by a route that maps the file and by one that reads it, over a file that is
// rewritten with another file of the same layout (as `cp other in` does) or cut and filled
// again to its old size while it is read. The file fails with the change, as the cut does: no
// run reports success over rows of two files or over the zeros of the refilled cut.
TEST(ChangingFile, EveryRouteFailsAFileRewrittenWhileItIsRead) {
  const std::string changed_line = std::string(kChanged) + "\n";
  const Change rewrite = [](const fs::path& victim) { write_bytes(victim, other_large_dataset()); };
  const Change refill = [](const fs::path& victim) {
    const auto size = fs::file_size(victim);
    fs::resize_file(victim, size / 3);
    fs::resize_file(victim, size);
  };
  struct ChangeRoute {
    Route route;
    Moment moment;
    Change change;
  };
  const std::vector<ChangeRoute> routes = {
      {{"converter window over a folder", "quarry-export",
        {"--sink", "csv", "-q", "--max-rows", "1000000", "--out-dir", "out", "d"}, 1,
        "d/a.sas7bdat: " + changed_line + "completed with 1 failures\n", "", "out/b.csv"},
       reads_file, rewrite},
      {{"converter window, refilled cut", "quarry-export",
        {"--sink", "csv", "-q", "--max-rows", "1000000", "--out-dir", "out", "d"}, 1,
        "d/a.sas7bdat: " + changed_line + "completed with 1 failures\n", "", "out/b.csv"},
       reads_file, refill},
      // A window that a limit closes at the last row: its file is opened once and read on, so a
      // change in place while it is read fails it as any change does.
      {{"converter window from row 1 to the last row", "quarry-export",
        {"--sink", "csv", "-q", "--skip", "1", "--max-rows", "1000000", "--out-dir", "out", "d"}, 1,
        "d/a.sas7bdat: " + changed_line + "completed with 1 failures\n", "", "out/b.csv"},
       reads_file, rewrite},
      {{"converter of whole files over a folder", "quarry-export", {"--sink", "csv", "-q", "--out-dir", "out", "d"}, 1,
        "d/a.sas7bdat: " + changed_line + "completed with 1 failures\n", "", "out/b.csv"},
       reads_file, rewrite},
      {{"converter of whole files, refilled cut", "quarry-export", {"--sink", "csv", "-q", "--out-dir", "out", "d"}, 1,
        "d/a.sas7bdat: " + changed_line + "completed with 1 failures\n", "", "out/b.csv"},
       reads_file, refill},
      {{"timed scan, map backend", "quarry-bench",
        {"--fixture", "d/a.sas7bdat", "--mode", "typed_batches", "--io-backend", "mmap-preferred", "--repeat", "200"},
        1, changed_line, "", ""},
       maps_file, rewrite},
      {{"timed scan, buffered backend", "quarry-bench",
        {"--fixture", "d/a.sas7bdat", "--mode", "raw_rows", "--io-backend", "buffered-only", "--repeat", "200"}, 1,
        changed_line, "", ""},
       reads_file, refill},
      {{"string statistics", "quarry-textstat", {"--fixture", "d/a.sas7bdat", "--sample-rows", "150000"}, 1,
        changed_line, "", ""},
       maps_file, rewrite},
      {{"fixture catalogue", "quarry-roster", {"d", "--sample-rows", "150000", "--out", "roster.json"}, 0, "",
        "roster.json", "d/b.sas7bdat"},
       maps_file, rewrite},
      {{"structure profile", "quarry-survey", {"d", "--sample-rows", "150000", "--format", "csv", "--out", "s.csv"},
        0, "", "s.csv", "d/b.sas7bdat"},
       maps_file, refill},
  };
  for (const ChangeRoute& changing : routes) {
    SCOPED_TRACE(changing.route.name);
    expect_route_fails_the_file(changing.route, changing.moment, changing.change, kChanged);
  }
}

// A windowed conversion stopped once about half of its output is written, its input then cut to
// a third (behind the rows already read, so that the rest of the page being read is lost): it
// fails with the cut, and what it wrote is a prefix of the file's rows, each one whole.
TEST(ShrinkingFile, APartialOutputHoldsOnlyRowsOfTheFile) {
  std::uint64_t full_output = 0;
  for (int i = 0; i < kLargeRows; ++i) full_output += fmt::format("{},row {}\n", i, i).size();
  const Change cut_to_a_third = [](const fs::path& victim) { fs::resize_file(victim, fs::file_size(victim) / 3); };
  TempDir dir;
  const Moment half_written{.on = self_stop::kOnWrite, .file = dir.path() / "o.csv", .bytes = full_output / 2};
  write_bytes(dir.path() / "d/a.sas7bdat", large_dataset());
  const CutRun run = run_and_change(
      dir.path(), "quarry-export",
      {"--sink", "csv", "-q", "--no-headers", "--max-rows", "1000000", "--out", "o.csv", "d/a.sas7bdat"},
      dir.path() / "d/a.sas7bdat", half_written, cut_to_a_third);
  ASSERT_TRUE(run.stopped) << "the program was done before its output was half written: " << run.err;
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr(kShrank));
  std::istringstream lines(read_whole(dir.path() / "o.csv"));
  std::string line;
  int row = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, fmt::format("{},row {}", row, row)) << "line " << row + 1;
    ++row;
  }
  EXPECT_GT(row, 0);
  EXPECT_LT(row, kLargeRows);
}

}  // namespace
}  // namespace quarry::testing

namespace quarry::testing {
namespace {

// The routes that read the file with positioned reads, over a file cut while they read it: each
// says that the file shrank, as the mapping routes do, not that a buffer could not be filled,
// which reads as a file damaged from the start.
TEST(ShrinkingFile, EveryReadingRouteSaysTheFileShrank) {
  const std::string shrank_line = std::string(kShrank) + "\n";
  const std::vector<Route> routes = {
      {"timed scan, buffered backend, rows", "quarry-bench",
       {"--fixture", "d/a.sas7bdat", "--mode", "raw_rows", "--io-backend", "buffered-only", "--repeat", "200"}, 1,
       shrank_line, "", ""},
      {"timed scan, buffered backend, batches", "quarry-bench",
       {"--fixture", "d/a.sas7bdat", "--mode", "typed_batches", "--io-backend", "buffered-only", "--repeat", "200"},
       1, shrank_line, "", ""},
      {"converter of whole files, csv", "quarry-export", {"--sink", "csv", "-q", "--out-dir", "out", "d"}, 1,
       "d/a.sas7bdat: " + shrank_line + "completed with 1 failures\n", "", "out/b.csv"},
      {"converter of whole files, parquet", "quarry-export", {"--sink", "parquet", "-q", "--out-dir", "out", "d"}, 1,
       "d/a.sas7bdat: " + shrank_line + "completed with 1 failures\n", "", "out/b.parquet"},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    expect_route_fails_the_file(route, reads_file, cut_to_a_quarter, kShrank);
  }
}

// Changes of the file's status alone, made while a program reads it: none changes a byte, so
// each program reads on to exit 0 with the output of an untouched run. A file renamed away or
// removed is read to its end from what the program opened.
TEST(ChangingFile, AChangeOfStatusAloneLeavesEveryRouteAsItWas) {
  struct StatusChange {
    const char* name;
    Change change;
  };
  const auto stat_of = [](const fs::path& victim) {
    struct stat info {};
    EXPECT_EQ(::stat(victim.c_str(), &info), 0);
    return info;
  };
  // Each change is made on its own by the library's tests of a changing file; here, where every
  // case is a paused run of a program, the changes that leave the file at its path are made
  // together at one pause, and the two that take it away each at one of their own.
  const Change status_changes = [&](const fs::path& v) {
    const struct stat info = stat_of(v);
    ASSERT_EQ(::chmod(v.c_str(), info.st_mode & 07777), 0);
    ASSERT_EQ(::chown(v.c_str(), info.st_uid, info.st_gid), 0);
    fs::create_hard_link(v, v.string() + ".link");
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, v.c_str(), times, 0), 0);
    // Where the file system keeps no attributes of users, nothing changes at all.
    (void)::setxattr(v.c_str(), "user.quarry.note", "x", 1, 0);
  };
  const std::vector<StatusChange> changes = {
      {"the mode and owner it has, another name, a new access time, an extended attribute", status_changes},
      {"renamed away", [](const fs::path& v) { fs::rename(v, v.parent_path().parent_path() / "moved.sas7bdat"); }},
      {"removed", [](const fs::path& v) { fs::remove(v); }},
  };
  struct StatusRoute {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Moment moment;
    std::string output;  // compared with an untouched run's; empty: only the exit status
  };
  const std::vector<StatusRoute> routes = {
      // Stopped at the first read of the file or at its map, whichever comes first: the map is
      // made from the descriptor opened, which a status change or a removal leaves as it was.
      {"converter window, map", "quarry-export",
       {"--sink", "csv", "-q", "--max-rows", "1000000", "--out", "o.csv", "d/a.sas7bdat"}, reads_file, "o.csv"},
      {"converter of the whole file, csv", "quarry-export", {"--sink", "csv", "-q", "--out", "o.csv", "d/a.sas7bdat"},
       reads_file, "o.csv"},
      {"converter of the whole file, tsv", "quarry-export", {"--sink", "tsv", "-q", "--out", "o.tsv", "d/a.sas7bdat"},
       reads_file, "o.tsv"},
      {"converter of the whole file, parquet", "quarry-export",
       {"--sink", "parquet", "-q", "--out", "o.parquet", "d/a.sas7bdat"}, reads_file, "o.parquet"},
      {"timed scan, buffered backend", "quarry-bench",
       {"--fixture", "d/a.sas7bdat", "--mode", "raw_rows", "--io-backend", "buffered-only", "--repeat", "3"},
       reads_file, ""},
      {"timed scan, map backend", "quarry-bench",
       {"--fixture", "d/a.sas7bdat", "--mode", "typed_batches", "--io-backend", "mmap-preferred", "--repeat", "3"},
       maps_file, ""},
  };
  const Change untouched = [](const fs::path&) {};
  for (const StatusRoute& route : routes) {
    TempDir dir;
    const auto run_with = [&](const Change& change) {
      fs::remove_all(dir.path() / "d");
      fs::remove(dir.path() / "moved.sas7bdat");
      if (!route.output.empty()) fs::remove(dir.path() / route.output);
      write_bytes(dir.path() / "d/a.sas7bdat", large_dataset());
      return run_and_change(dir.path(), route.program, route.args, dir.path() / "d/a.sas7bdat", route.moment, change);
    };
    const CutRun reference = run_with(untouched);
    ASSERT_EQ(reference.status, 0) << route.name << ": " << reference.err;
    const std::string expected = route.output.empty() ? "" : read_whole(dir.path() / route.output);
    for (const StatusChange& change : changes) {
      SCOPED_TRACE(std::string(route.name) + ", " + change.name);
      const CutRun run = run_with(change.change);
      ASSERT_TRUE(run.stopped) << "the program was never stopped while it read the file: " << run.err;
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, reference.err);
      if (!route.output.empty()) {
        EXPECT_TRUE(read_whole(dir.path() / route.output) == expected) << "output differs";
      }
    }
  }
}

// A conversion stopped once about half of its output is written, its input then changed in its
// bytes behind the rows already read: rewritten in place with another file of the same layout,
// cut and filled again to its size, or cut to a third. It fails with the change, and what it
// wrote is a prefix of the right output, each record whole: no row of the other file, no row of
// the zeros of a refilled cut, by every delimited route.
TEST(ChangingFile, APartialOutputHoldsOnlyRowsTheFileHeldBeforeItChanged) {
  struct Output {
    const char* name;
    std::vector<std::string> args;
    Holds opened;  // the program holds the file by then
    char delimiter;
  };
  const std::vector<Output> outputs = {
      {"csv window", {"--sink", "csv", "--max-rows", "1000000"}, opens_file, ','},
      {"tsv window", {"--sink", "tsv", "--max-rows", "1000000"}, opens_file, '\t'},
      {"csv window to the last row", {"--sink", "csv", "--skip", "0", "--max-rows", "1000000"}, opens_file, ','},
      {"csv window ending before the last row", {"--sink", "csv", "--max-rows", "149999"}, opens_file, ','},
      {"csv of the whole file", {"--sink", "csv"}, opens_file, ','},
      {"tsv of the whole file", {"--sink", "tsv"}, opens_file, '\t'},
  };
  struct ByteChange {
    const char* name;
    Change change;
    const char* error;
  };
  const std::vector<ByteChange> changes = {
      {"rewritten in place", [](const fs::path& v) { write_bytes(v, other_large_dataset()); }, kChanged},
      {"cut and filled again",
       [](const fs::path& v) {
         const auto size = fs::file_size(v);
         fs::resize_file(v, size / 3);
         fs::resize_file(v, size);
       },
       kChanged},
      {"cut to a third", [](const fs::path& v) { fs::resize_file(v, fs::file_size(v) / 3); }, kShrank},
  };
  for (const Output& output : outputs) {
    std::uint64_t full_output = 0;
    for (int i = 0; i < kLargeRows; ++i) full_output += fmt::format("{}{}row {}\n", i, output.delimiter, i).size();
    for (const ByteChange& change : changes) {
      SCOPED_TRACE(std::string(output.name) + ", " + change.name);
      TempDir dir;
      const fs::path out = dir.path() / "o.txt";
      const Moment half_written{
          .on = self_stop::kOnWrite, .file = out, .bytes = full_output / 2, .holds = output.opened};
      std::vector<std::string> args = output.args;
      args.insert(args.end(), {"-q", "--no-headers", "--out", out.string(), "d/a.sas7bdat"});
      write_bytes(dir.path() / "d/a.sas7bdat", large_dataset());
      const CutRun run =
          run_and_change(dir.path(), "quarry-export", args, dir.path() / "d/a.sas7bdat", half_written, change.change);
      ASSERT_TRUE(run.stopped) << "the program was done before its output was half written: " << run.err;
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_THAT(run.err, HasSubstr(change.error));
      std::istringstream lines(read_whole(out));
      std::string line;
      int row = 0;
      while (std::getline(lines, line)) {
        ASSERT_EQ(line, fmt::format("{}{}row {}", row, output.delimiter, row)) << "line " << row + 1;
        ++row;
      }
      EXPECT_GT(row, 0);
      EXPECT_LT(row, kLargeRows);
    }
  }
}

}  // namespace
}  // namespace quarry::testing
