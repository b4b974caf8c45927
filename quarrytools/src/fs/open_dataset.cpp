#include "fs/open_dataset.h"

#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

#include "quarry/file.h"

namespace quarry::tools {
namespace {

// An open that failed on a file that is shorter now than when it was first looked at failed on
// the bytes it lost (the map, the whole read or the positioned reads of a route made after the
// look saw the file already cut, so their own checks find nothing): the cut is the error, as it
// is for a cut the library's open meets itself. Only a failure is looked at again, by the path,
// as the route may have handed the descriptor on and closed it; a path that names another file
// now, or nothing, keeps the open's own error.
Result<Dataset> cut_or(Result<Dataset> opened, const std::filesystem::path& path, const FileStamp& first) {
  if (opened) return opened;
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return opened;
  const bool same_file = static_cast<std::uint64_t>(now.st_dev) == first.device &&
                         static_cast<std::uint64_t>(now.st_ino) == first.inode;
  if (same_file && static_cast<std::uint64_t>(now.st_size) < first.size) return fail(file_shrank_error());
  return opened;
}

Result<Dataset> open_routed(const std::filesystem::path& path, ReadFile file, OpenRoute route,
                            const OpenSettings& settings, const FileStamp& first) {
  const std::uint64_t size = first.size;
  if (route == OpenRoute::SmallPositioned && size < kSmallFileBytes) return open_buffered(path, std::move(file), settings);
  if (route == OpenRoute::SmallInMemory && size > 0 && size <= kSmallFileBytes) {
    // The reader sees the same bytes as over a map; a short read falls through to the map. A
    // file that changed while it was read may have given bytes of two states of it.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
    auto read = file.read_at(0, *bytes);
    if (read && *read == bytes->size()) {
      QUARRY_TRY(check_unchanged(file.fd(), first));
      return open_in_memory(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(bytes)), settings);
    }
  }
  if (route != OpenRoute::Buffered) {
    // The map is made of the descriptor just opened; its failure is not an error of the open:
    // the same file is read with positioned reads instead.
    if (auto map = MappedFile::map(file, path)) {
      file.close();
      return open_in_memory(std::move(*map), settings);
    }
  }
  return open_buffered(path, std::move(file), settings);
}

}  // namespace

Result<Dataset> open_dataset_at_path(const std::filesystem::path& path, OpenRoute route, const OpenSettings& settings,
                                     OpenedFileIdentity* identity) {
  // The open refuses what is not a regular file before it can block, so the size below is
  // that of a regular file, taken from the very descriptor that is read.
  QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path));
  const Result<FileStamp> first = file.stamp();
  if (!first) {
    const auto* io = first.error().get_if<IoError>();
    return fail(Error::io(io != nullptr ? io->message : first.error().to_string(), path));
  }
  if (identity != nullptr) {
    if (const auto opened = identity_of_descriptor(file.fd())) *identity = *opened;
  }
  return cut_or(open_routed(path, std::move(file), route, settings, *first), path, *first);
}

}  // namespace quarry::tools
