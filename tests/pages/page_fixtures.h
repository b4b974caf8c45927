// Opening one fixture through every kind of source and building its page table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarry/dataset.h"
#include "quarry/pages.h"
#include "support/sas_writer/sas_writer.h"

namespace quarry::testing {

enum class SourceKind { Mapped, File, Bytes };
const char* source_name(SourceKind kind);

/// A data set opened from the bytes of a file, through one kind of source.
struct OpenedFixture {
  SourceKind kind;
  std::optional<Dataset> dataset;  // empty when the open failed
  std::string open_error;
};

/// Keeps the temporary file alive while the data sets use it.
class FixtureFile {
 public:
  explicit FixtureFile(const Bytes& bytes);
  [[nodiscard]] OpenedFixture open(SourceKind kind) const;
  [[nodiscard]] const std::filesystem::path& path() const { return file_.path(); }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  TempFile file_;
};

/// The table of a data set, or the display text of its error.
struct TableOutcome {
  std::optional<PageDescriptorTable> table;
  std::string error;
};

TableOutcome build_table(const Dataset& dataset);

/// Opens `bytes` over the memory map, the file and a byte buffer, builds the page table of
/// each, and checks (gtest expectations) that the three agree. Returns the mapped outcome.
TableOutcome table_over_all_sources(const Bytes& bytes);

/// The bytes of page `index` of a file.
std::span<const std::uint8_t> page_bytes(const Bytes& file, const Dataset& dataset, std::uint64_t index);

/// Numeric columns x1.. of width 8, row i holding i + 1, i + 2, ... (cells of row i, column j
/// = i * 10 + j), rows on data pages of a 32-bit little-endian 4,096-byte-page file.
DatasetSpec numeric_table(std::size_t rows, std::size_t columns = 1);

}  // namespace quarry::testing
