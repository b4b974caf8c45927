// Runs a built program as a child process and collects what it printed: with its standard
// streams on pipes (or a broken pipe, /dev/full, a closed descriptor), or with standard error
// on a pseudo-terminal, as a user at a terminal sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarry::testing {

enum class StdoutMode {
  Capture,     // a pipe read by the test
  BrokenPipe,  // a pipe whose reader is gone before the program starts
  DevFull,     // /dev/full: every write fails with ENOSPC
  Closed,      // file descriptor 1 closed
  File,        // the regular file ProcessOptions::stdout_file, created or truncated
};

struct ProcessOptions {
  std::filesystem::path cwd;                                 // empty: the test's own
  StdoutMode stdout_mode = StdoutMode::Capture;
  std::vector<std::pair<std::string, std::string>> env;      // added to the environment
  double timeout_seconds = 60;
  std::filesystem::path stdout_file;                         // StdoutMode::File; relative to cwd
  std::optional<std::uint64_t> file_size_limit;              // the child's RLIMIT_FSIZE, in bytes
};

struct ProcessResult {
  int status = -1;  // exit status; -1 when the child was killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds = 0;
  long peak_rss_kib = 0;  // the child's largest resident set, as the kernel accounted it
};

/// Runs `program` with `args` (not including the program itself).
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

/// What a run on a terminal showed: the terminal's bytes (standard error) and standard output.
struct TerminalResult {
  int status = -1;  // exit status; -1 when the child was killed or could not be started
  std::string terminal;
  std::string out;
};

/// Runs `program` with `args` in `cwd`, standard error on a pseudo-terminal of `columns` columns
/// and 30 rows (TERM=xterm), standard output on a pipe; returns once both are closed and the
/// child has ended; a child still running after 60 seconds is killed.
TerminalResult run_on_terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd, unsigned short columns = 100);

/// The path of a program built into the build tree's bin folder.
std::filesystem::path built_program(const std::string& name);

}  // namespace quarry::testing
