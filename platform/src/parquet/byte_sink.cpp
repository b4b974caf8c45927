#include "platform/byte_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quarry::platform {

namespace {
std::string os_message(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}
}  // namespace

Result<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::io(os_message(errno), path));
  auto sink = std::unique_ptr<FileSink>(new FileSink(fd, path));
  sink->buffer_.reserve(kBufferBytes);
  return sink;
}

FileSink::~FileSink() {
  if (fd_ >= 0) {
    (void)flush_buffer();
    ::close(fd_);
  }
}

Status FileSink::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(Error::io("write to a closed file", path_));
  if (bytes.size() > kBufferBytes - buffer_.size()) {
    QUARRY_TRY(flush_buffer());
    // Large pieces skip the buffer rather than being copied through it.
    if (bytes.size() >= kBufferBytes) return write_through(bytes);
  }
  buffer_.append(bytes);
  return {};
}

Status FileSink::flush_buffer() {
  if (buffer_.empty()) return {};
  const Status written = write_through(buffer_.bytes());
  buffer_.clear();
  return written;
}

Status FileSink::write_through(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(os_message(errno), path_));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status FileSink::close() {
  if (fd_ < 0) return fail(Error::io("close of a closed file", path_));
  const Status flushed = flush_buffer();
  const int fd = std::exchange(fd_, -1);
  // close() reports deferred write errors (for example on network file systems); it is not
  // retried on EINTR, since the descriptor is released either way.
  const int closed = ::close(fd);
  const int close_errno = errno;
  QUARRY_TRY(flushed);
  if (closed != 0 && close_errno != EINTR) return fail(Error::io(os_message(close_errno), path_));
  return {};
}

Status MemorySink::write(std::span<const std::uint8_t> bytes) {
  if (closed_) return fail(Error::io("write to a closed memory sink"));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

Status MemorySink::close() {
  if (closed_) return fail(Error::io("close of a closed memory sink"));
  closed_ = true;
  return {};
}

}  // namespace quarry::platform
