#include "fs/file_identity.h"

#include <sys/stat.h>

namespace quarry::tools {
namespace {

OpenedFileIdentity identity_from(const struct stat& info) noexcept {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<OpenedFileIdentity> identity_of(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return identity_from(info);
}

std::optional<OpenedFileIdentity> identity_of_descriptor(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identity_from(info);
}

}  // namespace quarry::tools
