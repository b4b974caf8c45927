#include "cli/standard_streams.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os_error.h"

namespace quarry::tools {
namespace {

void print_stdout_failure(std::error_code code) noexcept {
  // Built with plain stdio so that it works whatever state the failed stream left behind.
  const std::string reason = quarry::platform::os_error_text(code);
  std::fprintf(stderr, "failed writing to standard output: %s\n", reason.c_str());
  std::fflush(stderr);
}

[[nodiscard]] std::error_code last_errno() noexcept {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// The first failure of a write to standard output made through this module: a failed
// stream may drop its buffer, and then the exit-time flush succeeds and no longer says why.
std::atomic<int> first_stdout_errno{0};

void remember(const std::error_code& code) noexcept {
  int expected = 0;
  first_stdout_errno.compare_exchange_strong(expected, code.value());
}

}  // namespace

void prepare_standard_streams() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

std::error_code write_stdout(std::string_view text) noexcept {
  flockfile(stdout);
  errno = 0;
  std::error_code result;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) result = last_errno();
  if (!result && std::fflush(stdout) != 0) result = last_errno();
  funlockfile(stdout);
  if (result) remember(result);
  return result;
}

void exit_after_stdout_failure(std::error_code code) noexcept {
  print_stdout_failure(code);
  // _Exit: the stream is broken, so the usual exit-time flush of stdout must not run again.
  std::_Exit(kStdoutFailureStatus);
}

void write_stdout_or_exit(std::string_view text) noexcept {
  if (const std::error_code code = write_stdout(text)) exit_after_stdout_failure(code);
}

int report_out_of_memory(const char* prefix) noexcept {
  // Plain stdio, and no text built: memory is what is missing.
  flockfile(stderr);
  std::fputs(prefix, stderr);
  std::fputs("out of memory\n", stderr);
  std::fflush(stderr);
  funlockfile(stderr);
  return kOutOfMemoryStatus;
}

int finish_standard_streams(int status) noexcept {
  errno = 0;
  const bool had_error = std::ferror(stdout) != 0;
  std::error_code code;
  if (std::fflush(stdout) != 0) code = last_errno();
  if (std::fclose(stdout) != 0 && !code) code = last_errno();
  if (!code && had_error) {
    const int first = first_stdout_errno.load();
    code = first != 0 ? std::error_code(first, std::generic_category()) : std::make_error_code(std::errc::io_error);
  }
  if (!code) return status;
  // A run that already failed has printed its own message; one failure line is enough.
  if (status != 0) return status;
  print_stdout_failure(code);
  return kStdoutFailureStatus;
}

}  // namespace quarry::tools
