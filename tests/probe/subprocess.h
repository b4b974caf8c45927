// Runs a built program as a child process and collects what it printed.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quarry::testing {

enum class StdoutMode {
  Capture,     // a pipe read by the test
  BrokenPipe,  // a pipe whose reader is gone before the program starts
  DevFull,     // /dev/full: every write fails with ENOSPC
  Closed,      // file descriptor 1 closed
};

struct ProcessOptions {
  std::filesystem::path cwd;                                 // empty: the test's own
  StdoutMode stdout_mode = StdoutMode::Capture;
  std::vector<std::pair<std::string, std::string>> env;      // added to the environment
  double timeout_seconds = 60;
};

struct ProcessResult {
  int status = -1;  // exit status; -1 when the child was killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds = 0;
};

/// Runs `program` with `args` (not including the program itself).
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

/// The path of a program built into the build tree's bin folder.
std::filesystem::path built_program(const std::string& name);

}  // namespace quarry::testing
