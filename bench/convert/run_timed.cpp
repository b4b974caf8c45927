// Runs one program in a fresh process and prints what the kernel counted for it, as one JSON
// object on standard output:
//
//   run_timed STDOUT_FILE STDERR_FILE PROGRAM [ARG...]
//
// seconds (wall, from fork to exit), user and system seconds, peak RSS, page faults and
// involuntary context switches (from wait4), and the read and write calls and bytes of the
// process (from /proc/PID/io, read while the exited child is kept unreaped).
//
// A separate small launcher, because the peak RSS that wait4 reports includes the memory of
// the process image that called exec: a child forked from a large interpreter would report
// at least the interpreter's size. Forked from this program, it starts from a few hundred KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

std::map<std::string, unsigned long long> proc_io(pid_t pid) {
  std::map<std::string, unsigned long long> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  unsigned long long value = 0;
  while (in >> key >> value) {
    if (!key.empty() && key.back() == ':') key.pop_back();
    fields[key] = value;
  }
  return fields;
}

int open_for_output(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::perror(path);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: run_timed STDOUT_FILE STDERR_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const int out = open_for_output(argv[1]);
  const int err = open_for_output(argv[2]);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) return 2;

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  if (pid == 0) {
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::execv(argv[3], argv + 3);
    ::_exit(127);
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      std::perror("waitid");
      return 2;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto io = proc_io(pid);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return 2;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto field = [&io](const char* name) {
    const auto it = io.find(name);
    return it == io.end() ? 0ULL : it->second;
  };
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  std::printf(
      "{\"seconds\": %.6f, \"user\": %.6f, \"system\": %.6f, \"peak_rss_kib\": %ld, \"minor_faults\": %ld, "
      "\"major_faults\": %ld, \"involuntary_switches\": %ld, \"read_calls\": %llu, \"read_bytes\": %llu, "
      "\"write_calls\": %llu, \"write_bytes\": %llu, \"status\": %d}\n",
      seconds, secs(usage.ru_utime), secs(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt, usage.ru_majflt,
      usage.ru_nivcsw, field("syscr"), field("rchar"), field("syscw"), field("wchar"), code);
  return 0;
}
