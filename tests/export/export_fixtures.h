// Shared by the converter's suites: temporary folders, whole-file reads and fixture files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/sas_writer/sas_writer.h"

namespace quarry::testing {

/// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

/// The whole file; an empty string when it cannot be read.
std::string read_whole(const std::filesystem::path& path);
/// Writes `bytes` to `path`, creating its parent folders.
void write_whole(const std::filesystem::path& path, std::string_view bytes);
/// Writes the built data set to `path`, creating its parent folders.
void write_dataset(const std::filesystem::path& path, const DatasetSpec& spec);

/// A small valid data set: columns a (numeric) and b (text) with the rows (1, x), (2.5, y,z).
DatasetSpec two_column_spec();

}  // namespace quarry::testing
