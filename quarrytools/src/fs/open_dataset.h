// Opening a data set by its path, the one way every program does it: open the file (only a
// regular file opens, checked without waiting), map the descriptor that was opened (so the
// map is of exactly the file checked), and read it buffered when no map can be made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "fs/file_identity.h"
#include "quarry/dataset.h"
#include "quarry/error.h"

namespace quarry::tools {

/// The size up to which the small-file routes do not map a file. Mapping and unmapping take the
/// process's address-space lock, and every unmap makes the kernel flush the other threads' TLBs:
/// with thousands of small files opened on a worker pool that serialises the pool.
inline constexpr std::uint64_t kSmallFileBytes = std::uint64_t{1} << 20;

/// How the bytes of the data set are reached. Map: a memory map, buffered reading when the map
/// cannot be made (the system refuses it, or the file is too large for the address space);
/// Buffered: positioned reads of the file only. The small-file routes are Map for a file larger
/// than kSmallFileBytes; below it, SmallInMemory reads a non-empty regular file whole into memory
/// (for readers of rows as well as metadata; Map when the read falls short) and
/// SmallPositioned reads it with positioned reads (for readers of the header and metadata only,
/// a few pages).
enum class OpenRoute : std::uint8_t {
  Map,
  Buffered,
  SmallInMemory,
  SmallPositioned,
};

/// Opens the data set at `path`. Errors: the file cannot be opened for reading (following
/// links) — Io with `path` and "{message} (os error {code})"; `path` is no regular file — Io
/// with `path` and the texts of ReadFile::open (quarry/file.h: a directory, a pipe without a
/// name, "not a regular file" for a FIFO or a device), on every route and before anything can
/// block; otherwise the library's open error (quarry/dataset.h), or Io "the file shrank while
/// it was being read" in its place when the file is shorter by the failure than when it was
/// opened (a file short from the start keeps the library's error). `settings` are handed to
/// the library unchanged. When `identity` is given it receives the opened file's identity.
[[nodiscard]] Result<Dataset> open_dataset_at_path(const std::filesystem::path& path, OpenRoute route = OpenRoute::Map,
                                                   const OpenSettings& settings = {},
                                                   OpenedFileIdentity* identity = nullptr);

}  // namespace quarry::tools
