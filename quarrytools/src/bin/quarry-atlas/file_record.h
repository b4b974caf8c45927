// One data file of the map: where it lies, its size, the year in its name, and what the
// reader finds in its header and column metadata. Extraction never fails: whatever goes wrong
// is kept as the record's error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/dataset.h"

namespace quarry::tools::atlas {

struct FileColumn {
  std::string name;
  std::string logical_type;  // lower-case kind name ("float", "string", ...)
  std::uint32_t physical_width = 0;
  std::optional<std::string> label;
  std::optional<std::string> format;
  friend bool operator==(const FileColumn&, const FileColumn&) = default;
};

struct FileEntry {
  std::string path;       // relative to the root unless relative paths are off
  std::string file_name;  // the final component, empty when there is none
  std::uint64_t size_bytes = 0;
  std::optional<std::uint16_t> year;
  std::optional<std::string> table_name;
  std::optional<std::string> encoding;
  std::string compression = "unknown";
  std::uint64_t row_count = 0;
  std::uint64_t column_count = 0;
  std::vector<FileColumn> columns;
  std::optional<std::string> error;  // present on a failed record
  [[nodiscard]] bool failed() const noexcept { return error.has_value(); }
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

/// "none", "rle_row" or "rle_binary".
[[nodiscard]] std::string_view compression_text(CompressionKind kind) noexcept;

/// The record of `path` (as the walk formed it under `root`): header and metadata only, no
/// page table or row is read. A file that cannot be queried, opened or parsed gives a failed
/// record that keeps its path, name, size (0 when it cannot be queried) and year, with the
/// reader's error display ("io error: ...", "metadata error: ...") as its error. Safe to call
/// for many files at once.
[[nodiscard]] FileEntry extract_file_record(const std::filesystem::path& path, const std::filesystem::path& root,
                                            bool relative_paths);

}  // namespace quarry::tools::atlas
