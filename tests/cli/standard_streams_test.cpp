#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>

#include "cli/standard_streams.h"

namespace quarry::tools {
namespace {

using ::testing::HasSubstr;

// FileOverLimit: a regular file, under a file-size limit (ulimit -f) of 4 bytes.
enum class Stdout { BrokenPipe, DevFull, Closed, Pipe, FileOverLimit };

struct ChildResult {
  int exit_status = -1;  // -1 when the child died by a signal
  int signal = 0;
  std::string err;
  std::string out;
};

std::string read_fd(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Runs `body` as a whole program (run_program) in a child whose standard output is in the
// given state; standard error is captured. The SIGPIPE and SIGXFSZ dispositions are reset
// to their defaults first, as for a fresh process.
ChildResult run_child(Stdout kind, const std::function<int()>& body) {
  int err_pipe[2];
  int out_pipe[2];
  EXPECT_EQ(::pipe(err_pipe), 0);
  EXPECT_EQ(::pipe(out_pipe), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    ::dup2(err_pipe[1], STDERR_FILENO);
    switch (kind) {
      case Stdout::BrokenPipe: {
        int broken[2];  // a pipe of our own whose only reader is gone
        if (::pipe(broken) != 0) std::_Exit(99);
        ::close(broken[0]);
        ::dup2(broken[1], STDOUT_FILENO);
        ::close(broken[1]);
        break;
      }
      case Stdout::DevFull: {
        const int fd = ::open("/dev/full", O_WRONLY);
        ::dup2(fd, STDOUT_FILENO);
        break;
      }
      case Stdout::Closed:
        ::close(STDOUT_FILENO);
        break;
      case Stdout::Pipe:
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::close(out_pipe[0]);
        break;
      case Stdout::FileOverLimit: {
        char name[] = "/tmp/quarry-stdout-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) std::_Exit(99);
        ::unlink(name);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        const rlimit limit{4, 4};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(99);
        break;
      }
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    std::_Exit(run_program(body));
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  ChildResult result;
  result.err = read_fd(err_pipe[0]);
  result.out = read_fd(out_pipe[0]);
  ::close(err_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

int print_report() {
  std::fputs("report line\n", stdout);  // buffered: the failure shows only at the end
  return 0;
}

TEST(StandardStreams, BrokenStandardOutputFailsTheProgramWithAMessage) {
  struct Case {
    Stdout kind;
    const char* reason;
  };
  const Case cases[] = {
      {Stdout::BrokenPipe, "Broken pipe (os error 32)"},
      {Stdout::DevFull, "No space left on device (os error 28)"},
      {Stdout::Closed, "Bad file descriptor (os error 9)"},
      {Stdout::FileOverLimit, "File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    const ChildResult r = run_child(c.kind, print_report);
    EXPECT_EQ(r.signal, 0) << c.reason;  // in particular no death by SIGPIPE or SIGXFSZ
    EXPECT_EQ(r.exit_status, kStdoutFailureStatus) << c.reason;
    EXPECT_EQ(r.err, std::string("failed writing to standard output: ") + c.reason + "\n");
  }
}

TEST(StandardStreams, WorkingOutputKeepsTheStatusAndTheText) {
  const ChildResult ok = run_child(Stdout::Pipe, print_report);
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_EQ(ok.out, "report line\n");
  EXPECT_EQ(ok.err, "");

  const ChildResult failed = run_child(Stdout::Pipe, [] { return 1; });
  EXPECT_EQ(failed.exit_status, 1);
}

TEST(StandardStreams, FailedRunKeepsItsOwnStatusAndMessageOnly) {
  const ChildResult r = run_child(Stdout::BrokenPipe, [] {
    std::fputs("partial", stdout);
    std::fputs("the run's own error\n", stderr);
    return 1;
  });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "the run's own error\n");
}

TEST(StandardStreams, WriteOrExitStopsAtOnce) {
  const ChildResult r = run_child(Stdout::BrokenPipe, [] {
    write_stdout_or_exit("whole report\n");
    std::fputs("not reached\n", stderr);
    return 0;
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, kStdoutFailureStatus);
  EXPECT_EQ(r.err, "failed writing to standard output: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace quarry::tools
