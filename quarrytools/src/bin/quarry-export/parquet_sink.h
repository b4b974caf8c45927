// The Parquet writer's entry as the conversion of one file calls it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "catalog/catalog.h"
#include "platform/arrow.h"
#include "quarry/plan.h"
#include "cli/run_error.h"
#include "fs/output_file.h"
#include "quarry/dataset.h"
#include "quarry/projection.h"
#include "quarry/scan_types.h"

namespace quarry::exporter {

// The Parquet writer's output file is created and written by the shared file writer.
using tools::BufferedFileWriter;
using tools::OutputCreation;
using tools::OwnedFd;

/// What one Parquet conversion hands to write_parquet.
struct ParquetSinkOptions {
  /// Rows per row group: --parquet-row-group-size unchanged (0 included), else derived from
  /// --parquet-target-bytes, else absent (the writer's default).
  std::optional<std::size_t> row_group_rows;
  /// Rows per decoded batch: the same value as row_group_rows.
  std::optional<std::size_t> batch_rows;
  /// Carried; not used by the Parquet path.
  std::optional<std::size_t> parse_threads;
  /// Absent: every row.
  std::optional<RowWindow> row_window;
  /// Absent: every column in file order.
  std::optional<ColumnProjection> projection;
  /// The run's value-label catalog when --catalog was given; borrowed, read-only, shared by
  /// every conversion of the run.
  const tools::ValueLabelCatalog* catalog = nullptr;
  /// How the output file may be created (exclusively, never over the input).
  OutputCreation create;
};

/// Writes the data set as one Parquet file at `output`; success or the conversion's error.
[[nodiscard]] tools::RunStatus write_parquet(const Dataset& dataset, const std::filesystem::path& output,
                                             const ParquetSinkOptions& options);

/// Rows per row group when the options give none.
inline constexpr std::size_t kDefaultRowGroupRows = 65'536;

/// The scan request of a Parquet conversion: typed values, temporal columns as dates,
/// datetimes and times, lossy text, batches of `batch_rows` (at least 1) or the automatic size.
[[nodiscard]] ScanRequest parquet_scan_request(const Dataset& dataset, const ParquetSinkOptions& options);

/// The Arrow schema of the request's batch plan: one nullable field per plan column, named
/// like it, typed by its output kind, without metadata. Fails with the plan's error.
[[nodiscard]] Result<platform::arrow::SchemaPtr> build_arrow_schema(const ScanRequest& request);

/// The compact JSON of one value-label set: {"name":..,"value_type":..,"labels":[{"key":
/// {"<variant>":..},"label":..},..]}.
[[nodiscard]] std::string value_label_json(const tools::ValueLabelSet& set);

/// The catalog's set for a display format: the normalised name, else (for a name not
/// beginning with "$") the same with "$" in front; null when neither is there.
[[nodiscard]] const tools::ValueLabelSet* value_labels_for_format(const tools::ValueLabelCatalog& catalog,
                                                                  std::string_view format);

}  // namespace quarry::exporter
