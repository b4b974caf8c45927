#include "fs/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "text/path_text.h"

namespace quarry::tools {
namespace {

constexpr std::string_view kOutputIsInputText = ": output is one of the input files";

OpenedFileIdentity identity_from(const struct stat& info) noexcept {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The smallest index among `outputs` (identity, index in the caller's order) of an output
// that is the same file as one of `inputs`.
std::optional<std::size_t> first_output_among_inputs(
    std::span<const std::pair<OpenedFileIdentity, std::size_t>> outputs,
    std::span<const std::filesystem::path> inputs) {
  std::optional<std::size_t> first;
  for (const std::filesystem::path& input : inputs) {
    const auto identity = identity_of(input);
    if (!identity) continue;
    for (const auto& [output_identity, index] : outputs) {
      if (output_identity == *identity && (!first || index < *first)) first = index;
    }
    if (first == 0) break;
  }
  return first;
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
  const std::optional<std::size_t> first = first_output_among_inputs(existing, inputs);
  if (!first) return std::nullopt;
  return display_path(outputs[*first]) + std::string(kOutputIsInputText);
}

std::optional<std::string> standard_output_overwriting_inputs(std::span<const std::filesystem::path> inputs) {
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::pair<OpenedFileIdentity, std::size_t> standard_output[] = {{identity_from(info), 0}};
  if (!first_output_among_inputs(standard_output, inputs)) return std::nullopt;
  return "standard output" + std::string(kOutputIsInputText);
}

}  // namespace quarry::tools
