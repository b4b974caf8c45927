#include "convert.h"

#include <sys/stat.h>

#include <cstdio>
#include <fmt/format.h>
#include <system_error>
#include <utility>

#include "cli/standard_streams.h"
#include "delimited.h"
#include "discovery.h"
#include "fs/open_dataset.h"
#include "fs/output_file.h"
#include "parquet_sink.h"
#include "platform/terminal.h"
#include "text/path_text.h"
#include "quarry/dataset.h"
#include "quarry/scan.h"

namespace quarry::exporter {
namespace {

namespace fs = std::filesystem;

// The file name with its extension replaced (or added after a "." when it has none).
fs::path with_extension(const fs::path& name, std::string_view ext) {
  fs::path renamed = name;
  renamed.replace_extension(fs::path(std::string(ext)));
  return renamed;
}

std::uint8_t delimiter_byte(const OutputOptions& output) {
  // The command line accepts only ASCII delimiters, so the low eight bits are the character.
  if (output.delimiter) return static_cast<std::uint8_t>(*output.delimiter & 0xFF);
  return output.sink == SinkKind::Tsv ? std::uint8_t{'\t'} : std::uint8_t{','};
}

}  // namespace

std::string_view output_extension(SinkKind sink) noexcept { return kSinkKindTexts[static_cast<std::size_t>(sink)]; }

fs::path output_path_for(const fs::path& root, const fs::path& path, const ConvertArgs& args) {
  const OutputOptions& output = args.output;
  if (output.out) return *output.out;
  const std::string_view ext = output_extension(output.sink);
  if (!output.out_dir) return with_extension(path, ext);
  const fs::path& dir = *output.out_dir;
  if (output.flatten) {
    const fs::path name = path.has_filename() ? path.filename() : fs::path("output");
    return dir / with_extension(name, ext);
  }
  fs::path rel = strip_root(path, root);
  if (rel.has_filename()) {
    rel.replace_filename(with_extension(rel.filename(), ext));
  } else {
    rel /= with_extension("output", ext);
  }
  return dir / rel;
}

std::optional<RowWindow> row_window_for(std::optional<std::uint64_t> skip, std::optional<std::uint64_t> max_rows) {
  if (!skip && !max_rows) return std::nullopt;
  if (!skip) return RowWindow::first(*max_rows);
  // To the last row, whatever the header counts: a window that starts at or past it still
  // claims that the file holds no more rows, and is read to its end to show it.
  if (!max_rows) return RowWindow::range(*skip, ~std::uint64_t{0});
  return RowWindow::range(*skip, saturating_add(*skip, *max_rows));
}

std::vector<ColumnSelector> projection_selectors(const ConvertArgs& args) {
  std::vector<ColumnSelector> selectors;
  selectors.reserve(args.columns.size() + args.column_indices.size());
  for (const std::string& name : args.columns) selectors.push_back(ColumnSelector::by_name(name));
  for (const std::size_t index : args.column_indices) selectors.push_back(ColumnSelector::by_index(index));
  return selectors;
}

bool prints_success_lines(const UiOptions& ui) noexcept {
  if (ui.quiet) return false;
  switch (ui.progress) {
    case ProgressMode::Never:
      return true;
    case ProgressMode::Always:
      return false;
    case ProgressMode::Auto:
      return !platform::is_terminal(platform::StdStream::Err);
  }
  return true;
}

tools::RunStatus convert_file(const fs::path& root, const fs::path& path, const ConvertArgs& args,
                              const tools::ValueLabelCatalog* catalog,
                              std::optional<tools::OpenedFileIdentity> catalog_file, platform::ProgressBar* bar) {
  if (bar != nullptr) bar->set_message(tools::display_path(path));

  const fs::path output = output_path_for(root, path, args);
  // The output may be our own standard output (--out /dev/stdout): the data then is the
  // stream, so no success line may be mixed into it. Named with --out it replaces nothing
  // and needs no --overwrite; a computed output that happens to be where standard output
  // was sent is refused like any existing file unless --overwrite is given.
  const bool to_standard_output = tools::is_standard_output(output);
  struct stat existing {};
  if (!(to_standard_output && args.output.out) && ::stat(output.c_str(), &existing) == 0 &&
      !args.output.overwrite) {
    return std::unexpected(tools::RunError(tools::output_exists_message(output)));
  }
  if (const fs::path parent = output.parent_path(); !to_standard_output && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(tools::RunError(tools::output_not_created_message(output, ec)));
  }

  OpenSettings settings;
  settings.lenient_dates = args.validation.strict_dates ? 0 : 1;
  // Every conversion reads its file once, from start to end or to its window's last row, by
  // large positioned reads into a reused buffer: faster than first touches of a fresh map, and
  // without the pages it read counting in the process's memory however long the window. The
  // rows a window passes over are counted in the same pass, not read again.
  // The identity stays zero (no file's) when the opened file's metadata cannot be read.
  tools::OpenedFileIdentity opened{};
  QUARRY_ASSIGN_OR_RETURN(Dataset dataset,
                          tools::open_dataset_at_path(path, tools::OpenRoute::Buffered, settings, &opened));
  std::optional<tools::OpenedFileIdentity> input_identity;
  if (opened != tools::OpenedFileIdentity{}) input_identity = opened;

  std::optional<ColumnProjection> projection;
  if (!args.columns.empty() || !args.column_indices.empty()) {
    QUARRY_ASSIGN_OR_RETURN(projection, build_projection(projection_selectors(args), dataset));
  }
  const std::optional<RowWindow> window = row_window_for(args.skip, args.max_rows);
  const tools::OutputCreation create{.overwrite = args.output.overwrite,
                                     .input = input_identity,
                                     .catalog = catalog_file,
                                     .standard_output = to_standard_output};
  // Whatever the stream already holds in its buffer goes first.
  if (to_standard_output) std::fflush(stdout);

  tools::RunStatus written;
  if (args.output.sink == SinkKind::Parquet) {
    ParquetSinkOptions options;
    if (args.output.parquet_row_group_size) {
      options.row_group_rows = *args.output.parquet_row_group_size;
    } else if (args.output.parquet_target_bytes) {
      const std::uint64_t row_length = std::max<std::uint64_t>(dataset.header().row_length, 1);
      options.row_group_rows = std::max<std::uint64_t>(1, *args.output.parquet_target_bytes / row_length);
    }
    options.batch_rows = options.row_group_rows;
    options.parse_threads = args.execution.parse_threads;
    options.row_window = window;
    options.projection = std::move(projection);
    options.catalog = catalog;
    options.create = create;
    written = write_parquet(dataset, output, options);
  } else {
    DelimitedSinkOptions options;
    options.parse_threads = args.execution.parse_threads;
    options.row_window = window;
    options.projection = std::move(projection);
    options.header = args.write_header();
    options.delimiter = delimiter_byte(args.output);
    options.create = create;
    written = write_delimited(dataset, output, options);
  }
  if (!written) return written;

  if (bar != nullptr) bar->inc(1);
  if (!to_standard_output && prints_success_lines(args.ui)) {
    // The conversion has succeeded; a broken standard output is remembered and ends the
    // program with an error status once the run is over.
    (void)tools::write_stdout(fmt::format("{} -> {}\n", tools::display_path(path), tools::display_path(output)));
  }
  return {};
}

}  // namespace quarry::exporter
