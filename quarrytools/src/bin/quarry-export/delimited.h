// The CSV/TSV writer: one opened data set as one delimiter-separated text file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/run_error.h"
#include "fs/output_file.h"
#include "quarry/dataset.h"
#include "quarry/projection.h"
#include "quarry/scan_types.h"

namespace quarry::exporter {

/// What one CSV/TSV conversion hands to write_delimited.
struct DelimitedSinkOptions {
  /// Carried into the scan request; no thread is started for it.
  std::optional<std::size_t> parse_threads;
  /// Absent: every row.
  std::optional<RowWindow> row_window;
  /// Absent: every column in file order.
  std::optional<ColumnProjection> projection;
  bool header = true;
  std::uint8_t delimiter = ',';
  /// How the output file may be created (exclusively, never over the input).
  tools::OutputCreation create;
};

/// The writer's buffer: records reach the file in pieces of this size and at the end.
inline constexpr std::size_t kDelimitedBufferBytes = 8192;

/// Writes the data set as delimited text at `output`: a header record of the output columns'
/// names before the first data record (also when no row is selected, so that an empty window
/// keeps its column names; without a header such a file is empty), then one
/// record per selected row in file order, each ended by a line feed; a record whose text
/// would be empty is written as "" so that it is not an empty line.
///
/// Errors: the file cannot be created (the operating system's message, or the messages of
/// tools::create_output_file); preparing the scan fails (the library's error); a row shorter than
/// the columns need ("unsupported: column slice exceeds row bounds"); any scan or decoding
/// error (the library's); a failed write of a record ("unsupported: csv write failed: {}"
/// with the operating system's message); a failed final write or close (the operating
/// system's message). The output file is never removed: after a failure it keeps what
/// reached it.
[[nodiscard]] tools::RunStatus write_delimited(const Dataset& dataset, const std::filesystem::path& output,
                                               const DelimitedSinkOptions& options);

}  // namespace quarry::exporter
