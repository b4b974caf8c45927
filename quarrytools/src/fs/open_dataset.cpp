#include "fs/open_dataset.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"
#include "quarry/file.h"

namespace quarry::tools {

Result<Dataset> open_dataset_at_path(const std::filesystem::path& path, OpenRoute route, const OpenSettings& settings,
                                     OpenedFileIdentity* identity) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(Error::io(platform::os_error_text(errno), path));
  QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path));
  if (identity != nullptr) {
    if (const auto opened = identity_of_descriptor(file.fd())) *identity = *opened;
  }
  if (route == OpenRoute::Map) {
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
