#include <cstdio>

#include "cli/standard_streams.h"
#include "fs/file_identity.h"
#include "fs/open_dataset.h"
#include "inspect_report/report.h"

namespace quarry::tools::inspect {

quarry::Result<Dataset> open_dataset_for_report(const std::filesystem::path& input) {
  // Read the metadata pages in place when the file can be mapped; a file that cannot be
  // mapped (a pipe, a special file, one too large for the address space) is read instead.
  return open_dataset_at_path(input);
}

namespace {

[[nodiscard]] RunStatus write_json_to_stdout(const DatasetHeader& header, std::span<const ColumnDescriptor> columns,
                                             const ColumnSelection& selection) {
  // Serialised straight into standard output under its lock; a failure part-way leaves the
  // part already written, as a stream does.
  flockfile(stdout);
  JsonWriter writer(stdout, JsonLayout::Pretty);
  write_json_report(writer, header, columns, selection);
  writer.raw("\n");
  const auto flushed = writer.flush();
  funlockfile(stdout);
  if (!flushed) return std::unexpected(RunError::from_os(flushed.error()));
  return {};
}

}  // namespace

RunStatus run_inspect_report(const InspectArgs& args) {
  // `quarry-probe f >> f` would append the report to the data set it describes.
  if (auto refused = standard_output_overwriting_inputs(std::span(&args.input, 1))) {
    return std::unexpected(RunError(std::move(*refused)));
  }
  QUARRY_ASSIGN_OR_RETURN(const Dataset dataset, open_dataset_for_report(args.input));
  const std::span<const ColumnDescriptor> columns = dataset.layout().columns;
  QUARRY_ASSIGN_OR_RETURN(const ColumnSelection selection, select_columns(columns, args.columns, args.column_indices));
  if (args.json) return write_json_to_stdout(dataset.header(), columns, selection);
  write_stdout_or_exit(compose_text_report(args, dataset.header(), columns, selection));
  return {};
}

}  // namespace quarry::tools::inspect
