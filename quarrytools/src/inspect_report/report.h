// The metadata report of quarry-probe: column selection, the aligned text report and the
// JSON report, built from an opened data set's header and column descriptors.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run_error.h"
#include "inspect_report/inspect_args.h"
#include "json/json_writer.h"
#include "quarry/dataset.h"

namespace quarry::tools::inspect {

/// The chosen columns: positions in the data set's column list, in report order, each at
/// most once.
using ColumnSelection = std::vector<std::size_t>;

/// Resolves the selection options. Indices win when both lists are given. Errors:
///   "column index {} out of range ({} columns)", "duplicate column index {}",
///   "column '{}' not found", "duplicate column '{}' (index {})".
/// A name matches a column's name as stored or with its trailing white space removed, and a
/// request is also tried with its own trailing white space removed; the first column in file
/// order wins a key that several produce. Matching is case-sensitive.
[[nodiscard]] RunResult<ColumnSelection> select_columns(std::span<const ColumnDescriptor> columns,
                                                        const std::optional<std::vector<std::string>>& names,
                                                        const std::optional<std::vector<std::uint64_t>>& indices);

/// "integer", "float", "string", "date", "datetime", "time" or "bytes".
[[nodiscard]] std::string_view kind_text(LogicalKind kind) noexcept;

/// One line of the text table: Idx, Name, Kind, Width, Label, Format.
struct ReportRow {
  std::array<std::string, 6> cells;
};

[[nodiscard]] ReportRow make_report_row(const ColumnDescriptor& column);

/// How many selected columns the text table shows: all with --all-columns, else at most
/// max_columns (0 counts as 1).
[[nodiscard]] std::size_t shown_count(std::size_t selected, const InspectArgs& args) noexcept;

/// The aligned table: header, separator and one line per row, each ending in "\n".
[[nodiscard]] std::string render_table(std::span<const ReportRow> rows);

/// The whole text report.
[[nodiscard]] std::string compose_text_report(const InspectArgs& args, const DatasetHeader& header,
                                              std::span<const ColumnDescriptor> columns,
                                              const ColumnSelection& selection);

/// The JSON document (without the line feed that follows it on standard output).
void write_json_report(JsonWriter& writer, const DatasetHeader& header, std::span<const ColumnDescriptor> columns,
                       const ColumnSelection& selection);

/// Opens the input (memory map first, buffered reading when no map can be made), resolves
/// the selection and writes the report chosen by `args.json` to standard output. The error
/// is "standard output: output is one of the input files" when standard output is the input
/// itself (checked before the open), the library's own for an input that cannot be opened, a
/// selection message, or the operating system's text when the JSON report cannot be written.
/// A text report that cannot be written ends the process at once (cli/standard_streams.h).
[[nodiscard]] RunStatus run_inspect_report(const InspectArgs& args);

/// The open step alone, as run_inspect_report does it.
[[nodiscard]] quarry::Result<Dataset> open_dataset_for_report(const std::filesystem::path& input);

}  // namespace quarry::tools::inspect
