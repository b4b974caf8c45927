// Differential checks of the batch scan against the row scan: both run over the same request,
// and every cell of every batch must be the cell the row decoder gives for that row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarry/columnar.h"
#include "quarry/scan.h"

namespace quarry::testing {

/// A row cell, copied out of the visitor call.
struct RowCell {
  ValueRef::Code code = ValueRef::Code::Null;
  std::int64_t integer = 0;  // Int32, Int64, Date, DateTime, Time
  double number = 0;         // Float64
  std::string bytes;         // Str, Bytes
};

struct ScannedRow {
  std::uint64_t row = 0;
  std::vector<RowCell> cells;
};

/// A batch column, copied out of the visitor call.
struct BatchColumnCopy {
  OutputKind kind = OutputKind::Float64;
  std::vector<std::int64_t> integers;
  std::vector<double> numbers;
  std::vector<bool> valid;
  bool has_validity = false;
  std::vector<std::string> texts;
  std::optional<std::vector<std::uint32_t>> codes;
};

struct BatchCopy {
  std::uint64_t first_row = 0;
  std::uint64_t row_count = 0;
  std::vector<BatchColumnCopy> columns;
};

struct RowScanResult {
  Result<ScanStats> stats;
  std::vector<ScannedRow> rows;
};
struct BatchScanResult {
  Result<ScanStats> stats;
  std::vector<BatchCopy> batches;
};

[[nodiscard]] RowScanResult scan_rows(const ScanRequest& request);
[[nodiscard]] BatchScanResult scan_batches(const ScanRequest& request, const RowObserver* observer = nullptr);
[[nodiscard]] BatchColumnCopy copy_column(const DecodedColumn& column);

/// Why a batch cell differs from its row cell, or nothing when it equals it: same null, same
/// text or bytes, same double bits, or the same integer (a batch that fell back to doubles
/// holds the double the row decoder read as that integer).
[[nodiscard]] std::optional<std::string> cell_mismatch(const BatchColumnCopy& column, std::size_t row,
                                                       const RowCell& cell);

/// Runs both scans of `request` and checks with gtest that they agree: the same outcome (the
/// same error text, or the same counters but decode_batches), the batches in order with
/// `batch_rows` rows each but the last, every cell equal, column kinds that fit the plan's
/// output kinds, dictionary codes consistent with the texts. Returns the batch scan.
BatchScanResult expect_batches_equal_rows(const ScanRequest& request);

}  // namespace quarry::testing
