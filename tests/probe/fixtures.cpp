/*
 * Implements the probe tests' fixtures. TempDir is a uniquely named scratch folder that is deleted
 * on destruction. Two builders produce DatasetSpec values for the test-side writer.
 * dataset_with_columns fills every cell from its row number, and demo_dataset starts from it and
 * then overwrites the cells with its own values.
 */
#include "fixtures.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace quarry::testing {

TempDir::TempDir() {
  // The process id separates processes. The atomic counter separates the TempDirs of one process,
  // even when several are created concurrently.
  static std::atomic<unsigned> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("quarry-probe-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  // Clears a leftover folder of the same name, so each TempDir starts empty.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, const Bytes& bytes) const {
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state covers both a failed open and a failed write, so either one throws.
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

DatasetSpec dataset_with_columns(std::vector<ColumnSpec> columns, std::size_t rows, std::uint8_t encoding_code) {
  DatasetSpec spec;
  spec.header.encoding_code = encoding_code;
  spec.columns = std::move(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<Cell> row;
    for (const ColumnSpec& column : spec.columns) {
      // In row 2, every numeric cell holds 2.0 and every character cell holds "v2".
      if (column.type == ColumnType::Numeric) {
        row.emplace_back(static_cast<double>(r));
      } else {
        row.emplace_back(std::string("v") + std::to_string(r));
      }
    }
    spec.rows.push_back(std::move(row));
  }
  return spec;
}

DatasetSpec demo_dataset() {
  DatasetSpec spec = dataset_with_columns(
      {numeric_column("ID"), numeric_column("VISIT_DATE", 8, "DATE9.", "Date of visit"), character_column("SITE", 12)},
      120, /*encoding_code=*/62);
  spec.header.table_name = "DEMO";
  // The result has increasing IDs from 1, consecutive day numbers from 21915, and SITE alternating
  // Berlin (even rows) and Lyon (odd rows).
  for (std::size_t r = 0; r < spec.rows.size(); ++r) {
    spec.rows[r][0] = static_cast<double>(r + 1);
    spec.rows[r][1] = 21915.0 + static_cast<double>(r);  // days since 1960-01-01
    spec.rows[r][2] = std::string(r % 2 == 0 ? "Berlin" : "Lyon");
  }
  return spec;
}

}  // namespace quarry::testing
