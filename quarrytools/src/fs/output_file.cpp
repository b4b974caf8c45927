#include "fs/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "text/path_text.h"

namespace quarry::tools {
namespace {

// A failure to create or empty the output names it: the run puts the input in front, and
// the system's message alone would read as the input's fault.
RunError not_created(const std::filesystem::path& path, int code) {
  return RunError(output_not_created_message(path, std::error_code(code, std::generic_category())));
}

// Why `opened`, the file at `path`, must not be written: it is the run's input or catalog.
std::optional<RunError> read_by_the_run(const std::filesystem::path& path, const OpenedFileIdentity& opened,
                                        const OutputCreation& rules) {
  if (rules.input == opened) return RunError(output_is_input_message(path));
  if (rules.catalog == opened) return RunError(output_is_catalog_message(path));
  return std::nullopt;
}

}  // namespace

bool is_standard_output(const std::filesystem::path& path) noexcept {
  const auto target = identity_of(path);
  return target && target == identity_of_descriptor(STDOUT_FILENO);
}

std::string output_exists_message(const std::filesystem::path& output) {
  return fmt::format("output already exists (use --overwrite): {}", display_path(output));
}

std::string output_is_input_message(const std::filesystem::path& output) {
  return fmt::format("output is the input file itself: {}", display_path(output));
}

std::string output_is_catalog_message(const std::filesystem::path& output) {
  return fmt::format("output is the catalog file itself: {}", display_path(output));
}

std::string output_not_created_message(const std::filesystem::path& output, std::error_code code) {
  return fmt::format("cannot create output {}: {}", display_path(output), platform::os_error_text(code));
}

std::string output_not_written_message(const std::filesystem::path& output, std::string_view reason) {
  return fmt::format("cannot write output {}: {}", display_path(output), reason);
}

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() { (void)close(); }

int OwnedFd::release() noexcept { return std::exchange(fd_, -1); }

int OwnedFd::close() noexcept {
  if (fd_ < 0) return 0;
  // Not retried on EINTR: the descriptor is released either way.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 || errno == EINTR ? 0 : errno;
}

RunResult<OwnedFd> create_output_file(const std::filesystem::path& path, const OutputCreation& rules) {
  if (rules.standard_output) {
    // Opening /dev/stdout again would start a new file position at 0 (writing over what the
    // stream already holds) and would truncate under --overwrite; a duplicate shares the
    // stream's position and flags, and closing it leaves the stream open.
    if (const auto standard_output = identity_of_descriptor(STDOUT_FILENO)) {
      if (auto refused = read_by_the_run(path, *standard_output, rules)) return std::unexpected(std::move(*refused));
    }
    const int raw = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (raw < 0) return std::unexpected(not_created(path, errno));
    return OwnedFd(raw);
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // Without --overwrite the file is created exclusively: the existence check before the
  // conversion and the creation here are separate steps, and only O_EXCL makes sure no other
  // writer (another worker, another program) holds the same file.
  if (!rules.overwrite) flags |= O_EXCL;
  int raw = -1;
  do {
    raw = ::open(path.c_str(), flags, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == EEXIST && !rules.overwrite) return std::unexpected(RunError(output_exists_message(path)));
    return std::unexpected(not_created(path, errno));
  }
  OwnedFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(not_created(path, errno));
  // Truncating the input would pull the pages out from under its memory map (the scan would
  // die by SIGBUS) and destroy the data, and truncating the catalog would lose the labels:
  // compare before anything is changed.
  const OpenedFileIdentity opened{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  if (auto refused = read_by_the_run(path, opened, rules)) return std::unexpected(std::move(*refused));
  // Only regular files are emptied: a device such as /dev/null takes writes as it is.
  if (S_ISREG(info.st_mode) && info.st_size != 0) {
    int truncated = -1;
    do {
      truncated = ::ftruncate(fd.get(), 0);
    } while (truncated != 0 && errno == EINTR);
    if (truncated != 0) return std::unexpected(not_created(path, errno));
  }
  return fd;
}

BufferedFileWriter::BufferedFileWriter(OwnedFd fd, std::size_t buffer_bytes)
    : fd_(std::move(fd)), buffer_(buffer_bytes == 0 ? 1 : buffer_bytes) {}

BufferedFileWriter::~BufferedFileWriter() {
  // A writer dropped after a failure keeps what it wrote: the records before the failure
  // reach the file; a failure of this last write is ignored.
  if (fd_.get() >= 0 && !failed_) (void)flush();
}

std::optional<std::string> BufferedFileWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = platform::os_error_text(errno);
      return failed_;
    }
    if (n == 0) {  // a write that makes no progress would loop for ever
      failed_ = platform::os_error_text(EIO);
      return failed_;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> BufferedFileWriter::write_through(std::string_view bytes) {
  // The buffered bytes and the new ones in one call, as often as the system takes less.
  std::string_view pending(buffer_.data(), used_);
  used_ = 0;
  while (!pending.empty() || !bytes.empty()) {
    iovec parts[2] = {{const_cast<char*>(pending.data()), pending.size()},
                      {const_cast<char*>(bytes.data()), bytes.size()}};
    const int first = pending.empty() ? 1 : 0;
    const ssize_t n = ::writev(fd_.get(), parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = platform::os_error_text(errno);
      return failed_;
    }
    if (n == 0) {
      failed_ = platform::os_error_text(EIO);
      return failed_;
    }
    auto done = static_cast<std::size_t>(n);
    const std::size_t from_pending = std::min(done, pending.size());
    pending.remove_prefix(from_pending);
    bytes.remove_prefix(done - from_pending);
  }
  return std::nullopt;
}

std::optional<std::string> BufferedFileWriter::write(std::string_view bytes) {
  if (failed_) return failed_;
  if (fd_.get() < 0) return platform::os_error_text(EBADF);
  // Large pieces go to the file as they are, behind what is buffered, instead of being
  // copied through the buffer.
  if (bytes.size() >= buffer_.size() / 8) return write_through(bytes);
  while (!bytes.empty()) {
    const std::size_t room = buffer_.size() - used_;
    const std::size_t take = bytes.size() < room ? bytes.size() : room;
    std::memcpy(buffer_.data() + used_, bytes.data(), take);
    used_ += take;
    bytes.remove_prefix(take);
    if (used_ == buffer_.size()) {
      if (auto failure = flush()) return failure;
    }
  }
  return std::nullopt;
}

std::optional<std::string> BufferedFileWriter::flush() {
  if (failed_) return failed_;
  if (used_ == 0) return std::nullopt;
  const std::size_t pending = used_;
  used_ = 0;
  return write_all(std::string_view(buffer_.data(), pending));
}

std::optional<std::string> BufferedFileWriter::close() {
  std::optional<std::string> failure = flush();
  // close() reports deferred write errors (network file systems, quotas); it counts too.
  const int closed = fd_.close();
  if (!failure && closed != 0) failure = platform::os_error_text(closed);
  return failure;
}

Status OutputFileSink::failed(std::string message) {
  if (failure_ != nullptr && !*failure_) *failure_ = message;
  return fail(Error::arrow(std::move(message)));
}

Status OutputFileSink::write(std::span<const std::uint8_t> bytes) {
  if (closed_) return fail(Error::arrow("write to a closed output file"));
  if (auto failure = writer_.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return failed(std::move(*failure));
  }
  return {};
}

Status OutputFileSink::close() {
  if (closed_) return {};
  closed_ = true;
  if (auto failure = writer_.close()) return failed(std::move(*failure));
  return {};
}

}  // namespace quarry::tools
