// Opening fixture bytes through each of the library's data sources, so a test can run the
// same table over a memory map, a buffered file and a shared byte buffer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarry/dataset.h"
#include "support/sas_writer/sas_writer.h"

namespace quarry::testing {

enum class SourceKind { Bytes, Mapped, File };

inline const char* source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Bytes: return "bytes";
    case SourceKind::Mapped: return "mapped";
    case SourceKind::File: return "file";
  }
  return "?";
}

inline constexpr SourceKind kAllSources[] = {SourceKind::Bytes, SourceKind::Mapped, SourceKind::File};

/// A data set opened from fixture bytes. Keeps the temporary file alive as long as scans of a
/// File source may reopen it.
class OpenedFixture {
 public:
  OpenedFixture(const Bytes& bytes, SourceKind kind);
  [[nodiscard]] const Result<Dataset>& result() const { return dataset_; }
  [[nodiscard]] const Dataset& dataset() const { return *dataset_; }
  [[nodiscard]] const std::filesystem::path& path() const { return file_->path(); }

 private:
  std::unique_ptr<TempFile> file_;
  Result<Dataset> dataset_;
};

}  // namespace quarry::testing
