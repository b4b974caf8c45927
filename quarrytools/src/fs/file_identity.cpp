#include "fs/file_identity.h"

#include <sys/stat.h>

#include <vector>

#include "text/path_text.h"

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

std::optional<std::string> outputs_overwriting_inputs(std::span<const std::filesystem::path> outputs,
                                                      std::span<const std::filesystem::path> inputs) {
  // Outputs that do not exist yet are the common case and cost one failed stat each; only
  // existing ones send us over the (possibly long) input list.
  std::vector<std::pair<OpenedFileIdentity, std::size_t>> existing;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (const auto identity = identity_of(outputs[i])) existing.emplace_back(*identity, i);
  }
  if (existing.empty()) return std::nullopt;
  std::optional<std::size_t> first;
  for (const std::filesystem::path& input : inputs) {
    const auto identity = identity_of(input);
    if (!identity) continue;
    for (const auto& [output_identity, index] : existing) {
      if (output_identity == *identity && (!first || index < *first)) first = index;
    }
    if (first == 0) break;
  }
  if (!first) return std::nullopt;
  return display_path(outputs[*first]) + ": output is one of the input files";
}

}  // namespace quarry::tools
