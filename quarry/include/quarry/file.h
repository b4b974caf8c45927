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
/// The error of a read that found the file no longer as it was when it was opened (another
/// file at its path, or its size or modification time changed): Io "the file changed while it
/// was being read".
[[nodiscard]] Error file_changed_error();

/// What tells one state of a file's bytes from another, as the system tells it: the file
/// (device and inode), its size, and the time its contents last changed. A read takes the
/// stamp at the open and compares it with the file's at its end: bytes read meanwhile may be
/// of another file, or zeros from a cut that was filled again, without any read failing. The
/// time of the last change of status is not in it: a change of mode, owner, links, access
/// time or extended attributes, or a rename, moves it and leaves every byte as it was.
/// (The times are the system's: a change within its clock's step of the last one before the
/// open leaves the stamp as it was.)
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;

  friend constexpr bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// The stamp of the open file `fd`; Io with the system's text when it cannot be read.
[[nodiscard]] Result<FileStamp> stamp_of_descriptor(int fd);

/// Whether a file whose stamp was `opened` is still that file as it was, by its stamp `now`:
/// Io "the file changed while it was being read" when it is another file (device or inode)
/// or, being the same, it is as long or longer and its size or modification time differs; Io
/// "the file shrank while it was being read" when the same file is now shorter.
[[nodiscard]] Status check_stamp(const FileStamp& now, const FileStamp& opened);
/// check_stamp with the stamp of the open file `fd` now: the end of a read of it. Nothing
/// when the stamp cannot be read (the reads themselves were whole).
[[nodiscard]] Status check_unchanged(int fd, const FileStamp& opened);
/// Whether `path` still names the file whose stamp was `opened`: Io "the file changed while it
/// was being read" when it names another file. Nothing when it names that file, or nothing at
/// all (the file was renamed away or removed: a read of what was opened goes on to its end),
/// or cannot be looked up. An empty path names nothing.
[[nodiscard]] Status check_path_names(const std::filesystem::path& path, const FileStamp& opened);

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
  /// Whether every byte read from the map so far was the file's as it was mapped: one look at
  /// the file's stamp. Io "the file shrank while it was being read" when the file is now
  /// shorter than the map (a cut inside the map's last memory page reads as zeros without any
  /// fault, so only the file's size tells); otherwise Io "the file changed while it was being
  /// read" when its stamp is not the one taken when it was mapped (another file copied over
  /// it, or a cut filled again, whose pages read as zeros) or its path names another file now
  /// (check_path_names: one renamed over it); otherwise, when `intact()` is
  /// false (a page faulted while the file kept its size and stamp: the device failed to read
  /// it), Io "Input/output error (os error 5)".
  [[nodiscard]] Status check_intact() const;
  /// check_intact without the look at the path: one look at the stamp of the file the map
  /// holds, for a reader that checks what it read many times over (the path's file matters
  /// only to the end of the read).
  [[nodiscard]] Status check_bytes() const;
  /// Checks that `part` (bytes of this map) is still the file's before its bytes are used.
  /// A file shrinks from its end, so the part is whole while the memory page after it is:
  /// one byte of that page is read, which faults and marks the map when a cut lies anywhere
  /// before it (a cut inside the part's own last memory page faults nowhere, the bytes past
  /// the file's end reading as zeros, but the page after lies wholly past it). Where the part
  /// reaches into the map's last memory page, which has no page after it, the file's stamp is
  /// asked instead. Fails as check_intact() does when the part is not whole (or when any
  /// earlier read of the map met a loss). A reader that hands on what it read from the map
  /// checks the part after reading it: a cut that lands after the check cannot change what
  /// was read before it.
  [[nodiscard]] Status check_part(std::span<const std::uint8_t> part) const {
    if (part_whole(part)) [[likely]] return {};
    return check_intact();
  }
  /// check_part's usual case, without an error: true when the part is whole by the read of the
  /// memory page after it; false when check_part has more to ask (the part reaches into the
  /// map's last memory page, or a read of the map met a loss). Inline: a scan asks it for
  /// every page whose rows it hands on, and for every row it expands.
  [[nodiscard]] bool part_whole(std::span<const std::uint8_t> part) const noexcept {
    const std::size_t end = static_cast<std::size_t>(part.data() - data_) + part.size();
    const std::size_t after = (end + page_mask_) & ~page_mask_;
    if (after >= size_) return false;
    (void)reinterpret_cast<const volatile std::uint8_t*>(data_)[after];
    return intact();
  }
  /// Whether `part` lies in the map (a row expanded into a buffer of its own does not).
  [[nodiscard]] bool holds(std::span<const std::uint8_t> part) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(data_);
    return data_ != nullptr && at >= begin && at - begin <= size_ && part.size() <= size_ - (at - begin);
  }
  /// Lets the system take the whole memory pages inside `part` (bytes of this map) out of the
  /// process: a pass that looks at every page once keeps only the stretch it is at resident.
  /// The bytes stay readable, and a later read brings them back from the file (its page cache).
  /// Best effort: where the system refuses, they only stay resident.
  void release(std::span<const std::uint8_t> part) const noexcept;
  /// The mapped file for positioned reads, on a descriptor of its own: a pass over the whole
  /// file that keeps none of it reads it in large runs instead of faulting in every page of
  /// the map. Errors: Io with the system's text when the descriptor cannot be duplicated.
  [[nodiscard]] Result<ReadFile> reader() const;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size, int fd, const FileStamp& stamp,
             detail::MapWatch* watch, std::filesystem::path path) noexcept;
  // Maps `fd` and keeps it, to tell the file's size later (the map itself keeps the file).
  [[nodiscard]] static Result<std::shared_ptr<const MappedFile>> map_descriptor(int fd,
                                                                                const std::filesystem::path& path);
  const std::uint8_t* data_;
  std::size_t size_;
  int fd_;
  FileStamp stamp_;
  std::filesystem::path path_;  // the path it was mapped by, to tell another file put there
  detail::MapWatch* watch_;
  const std::atomic<bool>* lost_;  // the watch's mark, or a mark never set for an unwatched map
  std::size_t page_mask_;          // the system's memory page size, less one
};

namespace detail {
/// Test seam: when set, told of every positioned read a ReadFile makes, with its offset and
/// the bytes it brought, so a test can show that a scan reads each byte of a file only once.
/// Not synchronised: set it only while one thread reads.
extern void (*read_observer)(std::uint64_t offset, std::size_t bytes);
/// Test seam: when set, told of every stamp stamp_of_descriptor takes, just after it is taken,
/// so a test can cut or change the file between a stamp and the reads that it vouches for.
/// Not synchronised: set it only while one thread reads.
extern void (*stamp_observer)(const FileStamp& stamp);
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
  /// The file's stamp now (see FileStamp).
  [[nodiscard]] Result<FileStamp> stamp() const { return stamp_of_descriptor(fd_); }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  void close() noexcept;

 private:
  friend class MappedFile;  // hands out readers of its own descriptor
  explicit ReadFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quarry
