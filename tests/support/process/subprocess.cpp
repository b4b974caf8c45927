/*
 * Runs a built program in a forked child and collects what it printed. run_process creates
 * close-on-exec pipes, forks, and in the child wires standard output by StdoutMode, then sets the
 * working directory, file-size limit and environment before execv. The parent reads both pipes
 * through read_until_closed against a deadline measured from before the fork, kills the child on
 * timeout, and reaps it with wait4 for status, signal and peak memory. run_on_terminal follows the
 * same pattern with standard error on a pseudo-terminal and a fixed 60-second deadline.
 */
#include "support/process/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quarry::testing {
namespace {

// The child's argument vector, made before the fork: after it, only async-signal-safe calls
// until exec.
struct ChildArgs {
  // argv holds pointers into program_text and copies, so it stays valid only while this object is
  // neither copied nor modified.
  ChildArgs(const std::filesystem::path& program, const std::vector<std::string>& args)
      : program_text(program.string()), copies(args) {
    argv.push_back(program_text.data());
    for (std::string& a : copies) argv.push_back(a.data());
    // execv needs the vector to end in a null pointer.
    argv.push_back(nullptr);
  }
  std::string program_text;
  std::vector<std::string> copies;
  std::vector<char*> argv;
};

// Reads two descriptors into their texts until both are closed (end of file, or EIO on a
// pseudo-terminal's master once the child is gone) or poll fails; closes them. False when
// the deadline passed first.
bool read_until_closed(std::array<int, 2> fds_in, std::array<std::string*, 2> sinks,
                       std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{fds_in[0], POLLIN, 0}, {fds_in[1], POLLIN, 0}};
  int open_count = 2;
  bool in_time = true;
  while (open_count > 0) {
    // The remaining time is recomputed on every round, so repeated wakeups never stretch the
    // overall deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      in_time = false;
      break;
    }
    // A failing poll ends the reading; the descriptors still open are closed below, and the call
    // reports in time.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Closed slots (fd -1) are skipped. POLLHUP and POLLERR are included so that a hang-up
      // reaches read and gets seen as end of file or error.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      // n is 0 at end of file and -1 on error (such as EIO on a pseudo-terminal master); both
      // close that stream.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores entries with a negative fd, so the other stream keeps being read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // After a timeout or a poll failure, this closes whatever is still open.
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  return in_time;
}

}  // namespace

// QUARRY_BIN_DIR must be defined for the target that compiles this file.
std::filesystem::path built_program(const std::string& name) { return std::filesystem::path(QUARRY_BIN_DIR) / name; }

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes at exec every pipe end that the child does not dup2 onto a standard stream,
  // because dup2's copies lose the flag. Without it, the parent would never see end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  ChildArgs child(program, args);
  // Taken before fork, so both the timeout and seconds include the child's startup.
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. The program starts with the default
    // dispositions, whatever this process set for itself.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // In every mode but Capture the child's copy of out_pipe's write end closes at exec, so the
    // parent sees end of file on out at once.
    switch (options.stdout_mode) {
      case StdoutMode::Capture:
        ::dup2(out_pipe[1], STDOUT_FILENO);
        break;
      case StdoutMode::BrokenPipe: {
        // The read end is closed before exec, so the program's first write to stdout gets SIGPIPE
        // or EPIPE under the default disposition restored above.
        int broken[2];
        // Setup failures exit with 125, chdir failure with 126 and exec failure with 127, so a
        // test can tell them apart in status.
        if (::pipe(broken) != 0) ::_exit(125);
        ::close(broken[0]);
        ::dup2(broken[1], STDOUT_FILENO);
        ::close(broken[1]);
        break;
      }
      case StdoutMode::DevFull: {
        const int fd = ::open("/dev/full", O_WRONLY);
        if (fd < 0) ::_exit(125);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        break;
      }
      case StdoutMode::Closed:
        ::close(STDOUT_FILENO);
        break;
      // The file is opened after chdir, so a relative stdout_file resolves against cwd.
      case StdoutMode::File:
        break;  // once in the working directory
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.stdout_mode == StdoutMode::File) {
      const int fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(125);
      ::dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
    // Soft and hard limits are both set. With SIGXFSZ back at its default, a write past the limit
    // ends the child with that signal.
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(child.program_text.c_str(), child.argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  const auto timeout = std::chrono::duration<double>(options.timeout_seconds);
  // The double is converted to clock ticks, so 0.5 gives a 500 ms deadline.
  const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (!read_until_closed({out_pipe[0], err_pipe[0]}, {&result.out, &result.err}, deadline)) {
    result.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // On Linux, wait4 fills ru_maxrss for this child in KiB.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.peak_rss_kib = usage.ru_maxrss;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // After a kill, status stays -1 and signal holds the signal number; a normal exit leaves signal
  // at 0.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TerminalResult run_on_terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd, unsigned short columns) {
  TerminalResult result;
  ChildArgs child(program, args);
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 30;
  // If openpty fails, no child is started and status stays -1 with empty output.
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return result;
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) {
    ::close(master);
    ::close(slave);
    return result;
  }
  const pid_t pid = ::fork();
  // The child writes standard error to the slave and standard output to the pipe. It closes the
  // master and the pipe's read end, so only the parent's copies remain.
  if (pid == 0) {
    ::dup2(slave, STDERR_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(master);
    ::close(out_pipe[0]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("TERM", "xterm", 1);
    ::execv(child.program_text.c_str(), child.argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The parent closed the slave, so the master reads EIO once the child is gone. If fork failed
  // (pid -1), there is no child to kill or reap.
  if (!read_until_closed({master, out_pipe[0]}, {&result.terminal, &result.out}, deadline) && pid > 0) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  if (pid > 0) {
    ::waitpid(pid, &status, 0);
    // A child ended by a signal leaves status at -1.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace quarry::testing
