// Shared by the Parquet sink's suites: data sets written by the test-side writer, opened as
// the converter opens them, and what the row scan gives for them as Arrow arrays.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "parquet_sink.h"
#include "platform/arrow.h"
#include "quarry/dataset.h"
#include "support/sas_writer/sas_writer.h"

namespace quarry::testing {

[[nodiscard]] Dataset open_dataset_file(const std::filesystem::path& path);

/// Every row of the request as visit_rows decodes it, as one Arrow array per column of
/// `types`: dates and datetimes moved to the 1970 epoch, datetimes and times in microseconds,
/// a double of a temporal column (a value with a fraction) as the day it lies in or its
/// microsecond count, nulls where the row scan gives Null.
[[nodiscard]] std::vector<platform::arrow::ArrayPtr> rows_as_arrays(const ScanRequest& request,
                                                                    const std::vector<platform::arrow::DataType>& types);

/// Runs write_parquet on the data set at `input` into `output`.
[[nodiscard]] tools::RunStatus convert(const std::filesystem::path& input, const std::filesystem::path& output,
                                       const exporter::ParquetSinkOptions& options);

}  // namespace quarry::testing
