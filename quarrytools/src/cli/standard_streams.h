// How every program treats its standard streams. A closed or broken standard output (for
// example `quarry-probe FILE | head -1` after head has gone) must end the program with an
// error status and a message, never with a silent success or a death by SIGPIPE:
//   * SIGPIPE is ignored, so a write to a pipe without reader fails with EPIPE instead;
//   * SIGXFSZ is ignored too, so a write past the file-size limit (`ulimit -f`), to an
//     output file or to a standard output redirected to one, fails with EFBIG and is
//     reported like any other failed write;
//   * output is flushed and checked where it is written, and once more at exit.
#pragma once

#include <new>
#include <string_view>
#include <system_error>

namespace quarry::tools {

/// The exit status after a failed write to standard output.
inline constexpr int kStdoutFailureStatus = 1;

/// Call first in main(): ignores SIGPIPE and SIGXFSZ.
void prepare_standard_streams() noexcept;

/// Call last: flushes and closes standard output. When a write to it failed (now or earlier)
/// and `status` is 0, it prints "failed writing to standard output: {reason}" on standard
/// error and returns kStdoutFailureStatus; otherwise it returns `status` (a run that failed
/// has already printed its own message).
[[nodiscard]] int finish_standard_streams(int status) noexcept;

/// Writes `text` to standard output in one locked write and flushes it.
[[nodiscard]] std::error_code write_stdout(std::string_view text) noexcept;

/// As write_stdout, but a failure ends the process at once: the message above on standard
/// error and kStdoutFailureStatus.
void write_stdout_or_exit(std::string_view text) noexcept;

/// Prints the message for a failed standard-output write and ends the process.
[[noreturn]] void exit_after_stdout_failure(std::error_code code) noexcept;

/// The exit status of a run ended by a failed allocation.
inline constexpr int kOutOfMemoryStatus = 1;

/// Prints "{prefix}out of memory" on standard error, without allocating, and returns
/// kOutOfMemoryStatus.
int report_out_of_memory(const char* prefix) noexcept;

/// main() in one line: prepare the streams, run `entry`, finish the streams. An allocation
/// failure that no part of the run reported itself ends the run with the line
/// "{error_prefix}out of memory" (the program's own form of an error line) and
/// kOutOfMemoryStatus instead of ending the process.
template <class Entry>
int run_program(Entry&& entry, const char* error_prefix = "") {
  prepare_standard_streams();
  int status = 0;
  try {
    status = entry();
  } catch (const std::bad_alloc&) {
    status = report_out_of_memory(error_prefix);
  }
  return finish_standard_streams(status);
}

}  // namespace quarry::tools
