// Data set fixtures of the quarry-probe tests, made with the test-side writer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/sas_writer/sas_writer.h"

namespace quarry::testing {

/// A temporary folder, removed with everything in it when this goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// Writes `bytes` to `relative` below the folder (parents created) and returns the path.
  std::filesystem::path write(const std::filesystem::path& relative, const Bytes& bytes) const;

 private:
  std::filesystem::path path_;
};

/// The worked example: table DEMO, WINDOWS-1252, 120 rows, no file label, columns ID
/// (numeric), VISIT_DATE (numeric, format DATE9., label "Date of visit") and SITE (character,
/// width 12).
DatasetSpec demo_dataset();

/// A small data set with the given columns and `rows` rows of plain values.
DatasetSpec dataset_with_columns(std::vector<ColumnSpec> columns, std::size_t rows = 3,
                                 std::uint8_t encoding_code = 20);

}  // namespace quarry::testing
