// Which file a path or an open descriptor leads to: its device and inode. Two names of one
// file (hard links, symbolic links, "/dev/stdout") have the same identity, which is how the
// programs refuse to write over an input or to read their own output, and to send a report
// on standard output into a file they read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace quarry::tools {

struct OpenedFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const OpenedFileIdentity&, const OpenedFileIdentity&) = default;
};

/// The identity of the file `path` leads to (following links); none when its metadata cannot
/// be read.
[[nodiscard]] std::optional<OpenedFileIdentity> identity_of(const std::filesystem::path& path) noexcept;
/// The identity of the file open on `fd`; none when its metadata cannot be read.
[[nodiscard]] std::optional<OpenedFileIdentity> identity_of_descriptor(int fd) noexcept;

/// Refuses outputs that would overwrite what a run reads: the message "{output}: output is
/// one of the input files" for the first of `outputs` (in their order, shown as given) that
/// is the same file as one of `inputs`, links and other spellings included; none otherwise.
/// An output that does not exist yet, and an input whose metadata cannot be read, match
/// nothing. The inputs are looked at only when some output already exists.
[[nodiscard]] std::optional<std::string> outputs_overwriting_inputs(std::span<const std::filesystem::path> outputs,
                                                                    std::span<const std::filesystem::path> inputs);

/// Refuses a standard output that is one of `inputs` (the shell's `> file` or `>> file`, a
/// link included): "standard output: output is one of the input files"; none otherwise.
/// Only a regular file can be an input, so a terminal, a pipe or a device such as /dev/null
/// is never refused and costs no look at the inputs.
[[nodiscard]] std::optional<std::string> standard_output_overwriting_inputs(
    std::span<const std::filesystem::path> inputs);

}  // namespace quarry::tools
