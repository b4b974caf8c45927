#include "fs/open_dataset.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "quarry/file.h"

namespace quarry::tools {

Result<Dataset> open_dataset_at_path(const std::filesystem::path& path, OpenRoute route, const OpenSettings& settings,
                                     OpenedFileIdentity* identity) {
  // The open refuses what is not a regular file before it can block, so the size below is
  // that of a regular file, taken from the very descriptor that is read.
  QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return fail(Error::io(platform::os_error_text(errno), path));
  const auto size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : std::uint64_t{0};
  if (identity != nullptr) {
    if (const auto opened = identity_of_descriptor(file.fd())) *identity = *opened;
  }
  if (route == OpenRoute::SmallPositioned && size < kSmallFileBytes) return open_buffered(path, std::move(file), settings);
  if (route == OpenRoute::SmallInMemory && size > 0 && size <= kSmallFileBytes) {
    // The reader sees the same bytes as over a map; a short read falls through to the map. A
    // file that changed while it was read may have given bytes of two states of it.
    const Result<FileStamp> before = file.stamp();
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
    auto read = file.read_at(0, *bytes);
    if (read && *read == bytes->size()) {
      if (before) QUARRY_TRY(check_unchanged(file.fd(), *before));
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

}  // namespace quarry::tools
