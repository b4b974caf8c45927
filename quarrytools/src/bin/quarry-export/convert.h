// Converting one input file: its output path, the checks before writing, opening the data
// set and handing it to the writer of the chosen sink.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "cli/run_error.h"
#include "convert_args.h"
#include "fs/file_identity.h"
#include "platform/progress.h"
#include "quarry/projection.h"
#include "quarry/scan_types.h"

namespace quarry::exporter {

/// "parquet", "csv" or "tsv".
[[nodiscard]] std::string_view output_extension(SinkKind sink) noexcept;

/// Where the output of `path` (found under `root`) goes: the --out file; else beside the
/// input, under --out-dir mirroring the tree below `root`, or flattened into --out-dir, with
/// the sink's extension in place of the input's.
[[nodiscard]] std::filesystem::path output_path_for(const std::filesystem::path& root,
                                                    const std::filesystem::path& path, const ConvertArgs& args);

/// The rows --skip and --max-rows select; absent when neither is given. Only --skip selects
/// every row from there to the last (a range to 2^64 - 1); the end of a range saturates there.
[[nodiscard]] std::optional<RowWindow> row_window_for(std::optional<std::uint64_t> skip,
                                                      std::optional<std::uint64_t> max_rows);

/// The projection request: the names of --columns, then the indices of --column-indices.
[[nodiscard]] std::vector<ColumnSelector> projection_selectors(const ConvertArgs& args);

/// Whether success lines are printed: never with --quiet, and only when no bar is drawn.
[[nodiscard]] bool prints_success_lines(const UiOptions& ui) noexcept;

/// Converts one file. The output must not exist unless --overwrite is given, and is never the
/// input itself nor the catalog file (`catalog_file`, the identity of the file the catalog
/// was read from); its parent directories are created. On success the bar advances, or the
/// line "{path} -> {output}" goes to standard output (see prints_success_lines). Errors are
/// returned without the input path in front (the run adds it).
[[nodiscard]] tools::RunStatus convert_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                            const ConvertArgs& args, const tools::ValueLabelCatalog* catalog,
                                            std::optional<tools::OpenedFileIdentity> catalog_file,
                                            platform::ProgressBar* bar);

}  // namespace quarry::exporter
