// Small RAII wrappers over the operating system's files: a read-only memory map and a file
// read with positioned reads. Failures come back as Io errors carrying the path.
//
// Both open only regular files, and check that without waiting: a directory is refused with
// "Is a directory (os error 21)", a pipe without a name (a process substitution's /dev/fd/N)
// with "Illegal seek (os error 29)", and a FIFO, a device or a socket with "not a regular
// file" — before the open could block on a FIFO that no one writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "quarry/error.h"

namespace quarry {

class ReadFile;

namespace detail {
struct MapWatch;
}  // namespace detail

/// The error of a read that found the file shorter than when it was opened: Io "the file
/// shrank while it was being read".
[[nodiscard]] Error file_shrank_error();

/// A read-only memory map of a whole file. Unmapped on destruction.
///
/// Another program may shrink the file while it is mapped. A read of a page that the file no
/// longer holds then finds zeros instead of ending the process, and the map remembers it:
/// whoever reads the map checks `intact()` or `check_intact()` before it trusts what it read.
class MappedFile {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);
  /// Maps the whole of an already open file (`path` only names it in errors), so that the
  /// map is of exactly the file the caller opened and checked.
  [[nodiscard]] static Result<std::shared_ptr<const MappedFile>> map(const ReadFile& file,
                                                                     const std::filesystem::path& path);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  /// False once a read of the map met a page that the file no longer holds: that page and
  /// the rest of the map read as zeros from then on. One atomic load.
  [[nodiscard]] bool intact() const noexcept { return !lost_->load(std::memory_order_acquire); }
  /// Io "the file shrank while it was being read" when `intact()` is false or the file is now
  /// shorter than the map (a cut inside the map's last memory page reads as zeros without any
  /// fault, so only the file's size tells).
  [[nodiscard]] Status check_intact() const;
  /// Checks that `part` (bytes of this map) is still the file's before its bytes are used.
  /// A file shrinks from its end, so the part is whole while the memory page after it is:
  /// one byte of that page is read, which faults and marks the map when a cut lies anywhere
  /// before it (a cut inside the part's own last memory page faults nowhere, the bytes past
  /// the file's end reading as zeros, but the page after lies wholly past it). Where the part
  /// reaches into the map's last memory page, which has no page after it, the file's size is
  /// asked instead. Io "the file shrank while it was being read" when the part is not whole
  /// (or when any earlier read of the map met a loss).
  [[nodiscard]] Status check_part(std::span<const std::uint8_t> part) const {
    // Inline: a scan calls it for every page whose rows it hands on.
    const std::size_t end = static_cast<std::size_t>(part.data() - data_) + part.size();
    const std::size_t after = (end + page_mask_) & ~page_mask_;
    if (after >= size_) return check_intact();
    (void)reinterpret_cast<const volatile std::uint8_t*>(data_)[after];
    if (!intact()) return fail(file_shrank_error());
    return {};
  }
  /// The mapped file for positioned reads, on a descriptor of its own: a pass over the whole
  /// file that keeps none of it reads it in large runs instead of faulting in every page of
  /// the map. Errors: Io with the system's text when the descriptor cannot be duplicated.
  [[nodiscard]] Result<ReadFile> reader() const;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size, int fd, detail::MapWatch* watch) noexcept;
  // Maps `fd` and keeps it, to tell the file's size later (the map itself keeps the file).
  [[nodiscard]] static Result<std::shared_ptr<const MappedFile>> map_descriptor(int fd,
                                                                                const std::filesystem::path& path);
  const std::uint8_t* data_;
  std::size_t size_;
  int fd_;
  detail::MapWatch* watch_;
  const std::atomic<bool>* lost_;  // the watch's mark, or a mark never set for an unwatched map
  std::size_t page_mask_;          // the system's memory page size, less one
};

namespace detail {
/// Test seam: when set, told of every positioned read a ReadFile makes, with its offset and
/// the bytes it brought, so a test can show that a scan reads each byte of a file only once.
/// Not synchronised: set it only while one thread reads.
extern void (*read_observer)(std::uint64_t offset, std::size_t bytes);
}  // namespace detail

/// A file open for reading. Movable, closes on destruction.
class ReadFile {
 public:
  [[nodiscard]] static Result<ReadFile> open(const std::filesystem::path& path);

  ReadFile() noexcept = default;
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  /// Reads up to out.size() bytes at `offset`; returns how many were read (short at end of file).
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  /// Reads exactly out.size() bytes at `offset`; a short read is the error "failed to fill whole buffer".
  [[nodiscard]] Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  [[nodiscard]] Result<std::uint64_t> size() const;
  [[nodiscard]] int fd() const noexcept { return fd_; }
  void close() noexcept;

 private:
  friend class MappedFile;  // hands out readers of its own descriptor
  explicit ReadFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quarry
