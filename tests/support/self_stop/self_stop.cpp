// A library preloaded (LD_PRELOAD) into a program under test that stops the program with SIGSTOP
// just after a chosen call on a chosen file returns (self_stop.h). The test waiting for the stop
// then changes the file at that very point of the program's work, on every run and however busy
// the machine, and lets the program go on with SIGCONT.
//
// It stands between the program and the C library for the calls that map, read and write a
// file. Each forwards to the next definition (the C library's, or the sanitizer's interceptor
// when that runtime is preloaded ahead of this library) and only then looks at the file, by the
// name the kernel gives the descriptor. Nothing here allocates, locks or keeps per-thread state:
// the calls come from any thread, from allocators that map their own memory, and some come
// before this library's constructor has run.
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/self_stop/self_stop.h"

namespace {

namespace names = quarry::testing::self_stop;

enum class Trigger { none, map, read, write };

// Set once by the constructor, before any thread of the program's own exists; `trigger` is
// stored last, so a call that sees it set sees the rest.
char watched[4096];
std::size_t watched_length = 0;
std::uint64_t watched_bytes = 0;
std::atomic<Trigger> trigger{Trigger::none};

// Taken by the call that stops the program: it stops once.
std::atomic<bool> stopped{false};

using mmap_call = void* (*)(void*, size_t, int, int, int, off_t);
using mmap64_call = void* (*)(void*, size_t, int, int, int, off64_t);
using read_call = ssize_t (*)(int, void*, size_t);
using pread_call = ssize_t (*)(int, void*, size_t, off_t);
using pread64_call = ssize_t (*)(int, void*, size_t, off64_t);
using write_call = ssize_t (*)(int, const void*, size_t);
using pwrite_call = ssize_t (*)(int, const void*, size_t, off_t);
using pwrite64_call = ssize_t (*)(int, const void*, size_t, off64_t);
using writev_call = ssize_t (*)(int, const struct iovec*, int);

// The next definitions, found by the constructor. A call made before it (the allocator's first
// maps, the sanitizer's start) goes to the system call itself, which is all the C library's
// definitions add to these calls on Linux.
std::atomic<mmap_call> next_mmap{nullptr};
std::atomic<mmap64_call> next_mmap64{nullptr};
std::atomic<read_call> next_read{nullptr};
std::atomic<pread_call> next_pread{nullptr};
std::atomic<pread64_call> next_pread64{nullptr};
std::atomic<write_call> next_write{nullptr};
std::atomic<pwrite_call> next_pwrite{nullptr};
std::atomic<pwrite64_call> next_pwrite64{nullptr};
std::atomic<writev_call> next_writev{nullptr};

template <typename Call>
void find_next(std::atomic<Call>& slot, const char* name) {
  slot.store(reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name)), std::memory_order_release);
}

template <typename Call>
Call next(const std::atomic<Call>& slot) {
  return slot.load(std::memory_order_acquire);
}

// A positioned read or write: through the next definition, or the system call `number` before
// the constructor has found it.
template <typename Call, typename Buffer, typename Offset>
ssize_t positioned(const std::atomic<Call>& slot, long number, int fd, Buffer buffer, size_t count, Offset offset) {
  const Call call = next(slot);
  return call != nullptr ? call(fd, buffer, count, offset) : ::syscall(number, fd, buffer, count, offset);
}

// Whether `fd` is a descriptor of the watched file: /proc/self/fd/N links to the file's path as
// the kernel resolved it when the file was opened.
bool is_watched(int fd) {
  if (fd < 0) return false;
  char link[32] = "/proc/self/fd/";
  std::size_t at = std::strlen(link);
  char digits[16];
  std::size_t count = 0;
  for (unsigned value = static_cast<unsigned>(fd); count == 0 || value != 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  while (count > 0) link[at++] = digits[--count];
  link[at] = '\0';
  // One byte more than the watched path: a longer target is read as longer, not as equal.
  char target[sizeof watched + 1];
  const ssize_t length = ::readlink(link, target, sizeof target);
  return length >= 0 && static_cast<std::size_t>(length) == watched_length &&
         std::memcmp(target, watched, watched_length) == 0;
}

void stop_once() {
  if (!stopped.exchange(true)) (void)::raise(SIGSTOP);
}

bool waits_for(Trigger call) {
  if (stopped.load(std::memory_order_relaxed)) return false;
  const Trigger wanted = trigger.load(std::memory_order_acquire);
  // A map of the file is a read of it too.
  return wanted == call || (call == Trigger::map && wanted == Trigger::read);
}

// What follows a call that succeeded on `fd`; errno is the call's again afterwards.
void after_map(int fd) {
  const int saved = errno;
  if (waits_for(Trigger::map) && is_watched(fd)) stop_once();
  errno = saved;
}

void after_read(int fd) {
  const int saved = errno;
  if (waits_for(Trigger::read) && is_watched(fd)) stop_once();
  errno = saved;
}

void after_write(int fd) {
  const int saved = errno;
  if (waits_for(Trigger::write) && is_watched(fd)) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= watched_bytes) stop_once();
  }
  errno = saved;
}

__attribute__((constructor)) void start() {
  find_next(next_mmap, "mmap");
  find_next(next_mmap64, "mmap64");
  find_next(next_read, "read");
  find_next(next_pread, "pread");
  find_next(next_pread64, "pread64");
  find_next(next_write, "write");
  find_next(next_pwrite, "pwrite");
  find_next(next_pwrite64, "pwrite64");
  find_next(next_writev, "writev");

  const char* file = std::getenv(names::kFileVariable);
  const char* on = std::getenv(names::kOnVariable);
  if (file == nullptr || on == nullptr) return;
  const std::size_t length = std::strlen(file);
  if (length == 0 || length >= sizeof watched) return;
  std::memcpy(watched, file, length);
  watched_length = length;
  if (const char* bytes = std::getenv(names::kBytesVariable)) watched_bytes = std::strtoull(bytes, nullptr, 10);
  Trigger wanted = Trigger::none;
  if (std::strcmp(on, names::kOnMap) == 0) wanted = Trigger::map;
  if (std::strcmp(on, names::kOnRead) == 0) wanted = Trigger::read;
  if (std::strcmp(on, names::kOnWrite) == 0) wanted = Trigger::write;
  trigger.store(wanted, std::memory_order_release);
}

}  // namespace

#define QUARRY_SELF_STOP_EXPORT extern "C" __attribute__((visibility("default")))

// The C library declares the map calls as throwing nothing; a definition has to say the same.
QUARRY_SELF_STOP_EXPORT void* mmap(void* address, size_t length, int protection, int flags, int fd,
                                   off_t offset) noexcept {
  const mmap_call call = next(next_mmap);
  void* mapped = call != nullptr ? call(address, length, protection, flags, fd, offset)
                                 : reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, protection, flags,
                                                                     fd, offset));
  if (mapped != MAP_FAILED) after_map(fd);
  return mapped;
}

QUARRY_SELF_STOP_EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                                     off64_t offset) noexcept {
  const mmap64_call call = next(next_mmap64);
  void* mapped = call != nullptr ? call(address, length, protection, flags, fd, offset)
                                 : reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, protection, flags,
                                                                     fd, offset));
  if (mapped != MAP_FAILED) after_map(fd);
  return mapped;
}

QUARRY_SELF_STOP_EXPORT ssize_t read(int fd, void* buffer, size_t count) {
  const read_call call = next(next_read);
  const ssize_t got = call != nullptr ? call(fd, buffer, count) : ::syscall(SYS_read, fd, buffer, count);
  if (got >= 0) after_read(fd);
  return got;
}

QUARRY_SELF_STOP_EXPORT ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  const ssize_t got = positioned(next_pread, SYS_pread64, fd, buffer, count, offset);
  if (got >= 0) after_read(fd);
  return got;
}

QUARRY_SELF_STOP_EXPORT ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  const ssize_t got = positioned(next_pread64, SYS_pread64, fd, buffer, count, offset);
  if (got >= 0) after_read(fd);
  return got;
}

QUARRY_SELF_STOP_EXPORT ssize_t write(int fd, const void* buffer, size_t count) {
  const write_call call = next(next_write);
  const ssize_t put = call != nullptr ? call(fd, buffer, count) : ::syscall(SYS_write, fd, buffer, count);
  if (put > 0) after_write(fd);
  return put;
}

QUARRY_SELF_STOP_EXPORT ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  const ssize_t put = positioned(next_pwrite, SYS_pwrite64, fd, buffer, count, offset);
  if (put > 0) after_write(fd);
  return put;
}

QUARRY_SELF_STOP_EXPORT ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  const ssize_t put = positioned(next_pwrite64, SYS_pwrite64, fd, buffer, count, offset);
  if (put > 0) after_write(fd);
  return put;
}

QUARRY_SELF_STOP_EXPORT ssize_t writev(int fd, const struct iovec* parts, int count) {
  const writev_call call = next(next_writev);
  const ssize_t put = call != nullptr ? call(fd, parts, count) : ::syscall(SYS_writev, fd, parts, count);
  if (put > 0) after_write(fd);
  return put;
}
