// quarry-atlas's command line and its one run: walk the tree, read every file's metadata on
// a bounded worker pool, group, analyse, recommend and write the JSON and/or Markdown map.
// Progress and errors go to standard error; nothing is written to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "file_record.h"

namespace quarry::tools::atlas {

enum class MapOutputFormat : std::uint8_t {
  Json = 0,
  Markdown = 1,
  Both = 2,
};

struct AtlasOptions {
  std::filesystem::path root_dir;
  std::optional<std::filesystem::path> out;  // absent: the base "dir_map"
  MapOutputFormat format = MapOutputFormat::Both;
  std::optional<std::uint64_t> jobs;
  std::uint64_t min_group_size = 2;
  bool relative_paths = true;
};

/// `-h` or `--help` was met before any error.
struct HelpRequested {
  friend bool operator==(const HelpRequested&, const HelpRequested&) = default;
};

/// Parses the arguments (without the program path) front to back; the first error ends
/// parsing with its message ("--jobs must be a number", "unknown argument: --x", ...).
[[nodiscard]] std::expected<std::variant<AtlasOptions, HelpRequested>, std::string> parse_atlas_args(
    std::span<const char* const> args);

/// Writes the usage line to standard error.
void print_usage();

/// The number of extraction threads: at most one per file, at most `jobs` (0 or absent:
/// one per core), and at most a few per core, so that a huge --jobs cannot exhaust the
/// system's threads. 0 only when there are no files.
[[nodiscard]] std::size_t worker_count(std::size_t files, std::optional<std::uint64_t> jobs, unsigned cores) noexcept;

/// One record per path, in the order of `paths`, extracted on `threads` threads (1: on the
/// calling thread). Fails only when the worker pool cannot be started.
[[nodiscard]] std::expected<std::vector<FileEntry>, std::string> extract_records(
    std::span<const std::filesystem::path> paths, const std::filesystem::path& root, bool relative_paths,
    std::size_t threads);

/// The files under `root` (the root itself included when it is a data file), in walk order:
/// entries that are neither directories nor symbolic links, whose extension is "sas7bdat"
/// in any ASCII case; links are not followed. A root that cannot be listed is an error; a
/// failure below it is passed to `warn` and skipped.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> discover_data_files(
    const std::filesystem::path& root, const std::function<void(const std::string&)>& warn);

/// The whole run; the error is the message printed after "error: ".
[[nodiscard]] std::expected<void, std::string> run_atlas(const AtlasOptions& options);

/// Parses, runs and returns the exit status (0 success or help, 1 any error).
[[nodiscard]] int atlas_main(std::span<const char* const> args);

}  // namespace quarry::tools::atlas
