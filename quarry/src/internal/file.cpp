#include "quarry/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "internal/map_guard.h"

namespace quarry {

namespace detail {
void (*read_observer)(std::uint64_t offset, std::size_t bytes) = nullptr;
void (*stamp_observer)(const FileStamp& stamp) = nullptr;
}  // namespace detail

namespace {

// The mark of a map that is not watched: nothing ever sets it.
const std::atomic<bool> never_lost{false};

// The operating system's description of errno `code`, with the code, like "No such file or
// directory (os error 2)".
std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

Error os_error(int code, const std::filesystem::path& path) { return Error::io(os_error_text(code), path); }

FileStamp stamp_of(const struct stat& info) noexcept {
  return FileStamp{.device = static_cast<std::uint64_t>(info.st_dev),
                   .inode = static_cast<std::uint64_t>(info.st_ino),
                   .size = static_cast<std::uint64_t>(info.st_size),
                   .modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                   .modified_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

#if defined(__linux__)
// Whether `fd` is a pipe that has no name in the file system, such as the /dev/fd/N a
// process substitution hands over: its reader can only ever be told that it cannot seek.
bool is_unnamed_pipe(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) == 0 && info.f_type == PIPEFS_MAGIC;
}
#else
bool is_unnamed_pipe(int) { return false; }
#endif

// Opens `path` for reading and checks that it is a regular file. The open does not wait:
// opening a FIFO without a writer would block until one comes, and a device may never end,
// so what is not a regular file is refused before anything can block. A directory says so
// in the system's words; a pipe without a name says it cannot seek.
Result<int> open_read_only(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno, path));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error(code, path));
  }
  if (!S_ISREG(info.st_mode)) {
    Error refused = S_ISDIR(info.st_mode)   ? os_error(EISDIR, path)
                    : S_ISFIFO(info.st_mode) && is_unnamed_pipe(fd) ? os_error(ESPIPE, path)
                                                                    : Error::io(std::string(kNotRegularFileText), path);
    ::close(fd);
    return fail(std::move(refused));
  }
  // Reads of the file block as usual from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error(code, path));
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<const MappedFile>> MappedFile::map(const ReadFile& file, const std::filesystem::path& path) {
  if (file.fd() < 0) return fail(os_error(EBADF, path));
  int fd = -1;
  do {
    fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno, path));
  return map_descriptor(fd, path);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::filesystem::path& path) {
  QUARRY_ASSIGN_OR_RETURN(const int fd, open_read_only(path));
  return map_descriptor(fd, path);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::map_descriptor(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error(code, path));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(os_error(S_ISDIR(info.st_mode) ? EISDIR : ENODEV, path));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > std::numeric_limits<std::size_t>::max()) {
    ::close(fd);
    return fail(os_error(EFBIG, path));
  }
  // mmap refuses a zero length; an empty file is simply an empty map.
  const std::uint8_t* data = nullptr;
  if (size > 0) {
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      const int code = errno;
      ::close(fd);
      return fail(os_error(code, path));
    }
    data = static_cast<const std::uint8_t*>(mapped);
  }
  detail::MapWatch* watch = detail::watch_mapping(data, static_cast<std::size_t>(size));
  std::filesystem::path kept;
  try {
    kept = path;
  } catch (const std::bad_alloc&) {
    detail::unwatch_mapping(watch);
    if (data != nullptr) ::munmap(const_cast<std::uint8_t*>(data), static_cast<std::size_t>(size));
    ::close(fd);
    return fail(os_error(ENOMEM, path));
  }
  auto* file = new (std::nothrow)
      MappedFile(data, static_cast<std::size_t>(size), fd, stamp_of(info), watch, std::move(kept));
  if (file == nullptr) {
    detail::unwatch_mapping(watch);
    if (data != nullptr) ::munmap(const_cast<std::uint8_t*>(data), static_cast<std::size_t>(size));
    ::close(fd);
    return fail(os_error(ENOMEM, path));
  }
  return std::shared_ptr<const MappedFile>(file);
}

MappedFile::MappedFile(const std::uint8_t* data, std::size_t size, int fd, const FileStamp& stamp,
                       detail::MapWatch* watch, std::filesystem::path path) noexcept
    : data_(data),
      size_(size),
      fd_(fd),
      stamp_(stamp),
      path_(std::move(path)),
      watch_(watch),
      lost_(watch != nullptr ? &detail::lost_mark(*watch) : &never_lost),
      page_mask_(4095) {
  // Page sizes are powers of two.
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) page_mask_ = static_cast<std::size_t>(page) - 1;
}

MappedFile::~MappedFile() {
  // The watch goes first: once unmapped, the addresses may belong to another map.
  detail::unwatch_mapping(watch_);
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

Status MappedFile::check_bytes() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
    // A stamp that cannot be read says nothing either way: only the map's own mark tells, and
    // a page lost under the map is what a cut makes.
    if (!intact()) return fail(file_shrank_error());
    return {};
  }
  QUARRY_TRY(check_stamp(stamp_of(info), stamp_));
  // The file is as it was mapped, yet a page of it faulted: the device could not read it.
  if (!intact()) return fail(Error::io(os_error_text(EIO)));
  return {};
}

Status MappedFile::check_intact() const {
  QUARRY_TRY(check_bytes());
  return check_path_names(path_, stamp_);
}

void MappedFile::release(std::span<const std::uint8_t> part) const noexcept {
  if (part.empty() || !holds(part)) return;
  // Only the memory pages wholly inside the part, so that nothing outside it is dropped.
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  const std::uintptr_t begin = (at + page_mask_) & ~static_cast<std::uintptr_t>(page_mask_);
  const std::uintptr_t end = (at + part.size()) & ~static_cast<std::uintptr_t>(page_mask_);
  // The map is private and never written: its pages dropped here are read again from the file.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Result<ReadFile> MappedFile::reader() const {
  int fd = -1;
  do {
    fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::io(os_error_text(errno)));
  return ReadFile(fd);
}

Error file_shrank_error() { return Error::io(std::string(kFileShrankText)); }

Error file_changed_error() { return Error::io(std::string(kFileChangedText)); }

Result<FileStamp> stamp_of_descriptor(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return fail(Error::io(os_error_text(fd < 0 ? EBADF : errno)));
  const FileStamp stamp = stamp_of(info);
  if (detail::stamp_observer != nullptr) detail::stamp_observer(stamp);
  return stamp;
}

Status check_stamp(const FileStamp& now, const FileStamp& opened) {
  if (now.device != opened.device || now.inode != opened.inode) return fail(file_changed_error());
  if (now.size < opened.size) return fail(file_shrank_error());
  if (now != opened) return fail(file_changed_error());
  return {};
}

Status check_unchanged(int fd, const FileStamp& opened) {
  const Result<FileStamp> now = stamp_of_descriptor(fd);
  if (!now) return {};
  return check_stamp(*now, opened);
}

Status check_path_names(const std::filesystem::path& path, const FileStamp& opened) {
  if (path.empty()) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (static_cast<std::uint64_t>(info.st_dev) != opened.device || static_cast<std::uint64_t>(info.st_ino) != opened.inode) {
    return fail(file_changed_error());
  }
  return {};
}

Result<ReadFile> ReadFile::open(const std::filesystem::path& path) {
  QUARRY_ASSIGN_OR_RETURN(const int fd, open_read_only(path));
  return ReadFile(fd);
}

ReadFile::ReadFile(ReadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReadFile::~ReadFile() { close(); }

void ReadFile::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::size_t> ReadFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (fd_ < 0) return fail(Error::io(os_error_text(EBADF)));
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t position = offset + done;
    if (position < offset || position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      break;  // beyond any file: nothing more to read
    }
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(position));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(os_error_text(errno)));
    }
    if (got == 0) break;  // end of file
    if (detail::read_observer != nullptr) detail::read_observer(position, static_cast<std::size_t>(got));
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Status ReadFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  QUARRY_ASSIGN_OR_RETURN(const std::size_t got, read_at(offset, out));
  if (got != out.size()) return fail(Error::io(std::string(kShortReadText)));
  return {};
}

Result<std::uint64_t> ReadFile::size() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return fail(Error::io(os_error_text(fd_ < 0 ? EBADF : errno)));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace quarry
