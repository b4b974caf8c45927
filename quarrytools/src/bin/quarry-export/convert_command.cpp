/*
 * Declares the quarry-export command line and runs it. build_convert_command registers every
 * option: flags and the row limits are bound straight into the caller's ConvertArgs, and the rest
 * go into a shared Staging record. Once a parse succeeds, the success callback turns the Staging
 * values into the record's enums, paths and widths. delimiter_problem is the check attached to
 * --delimiter. convert_main parses into a local record, drops the command, then runs the
 * conversion and maps its outcome to an exit status.
 */
#include "convert_command.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "cli/choice_text.h"
#include "cli/run_error.h"
#include "run.h"
#include "text/utf8_text.h"

namespace quarry::exporter {
namespace {

// Group names handed to each option registered below.
constexpr const char* kInput = "Input";
constexpr const char* kOutput = "Output";
constexpr const char* kParquet = "Parquet";
constexpr const char* kExecution = "Execution";
constexpr const char* kValidation = "Validation";
constexpr const char* kRowLimits = "Row Limits";
constexpr const char* kProjection = "Projection";

// The parser keeps choices and numbers in its own widths; these hold them until the finisher
// moves them into the record's types.
struct Staging {
  std::vector<std::string> inputs;
  // Indices into the choice lists of convert_args.h; the finisher casts them straight to the
  // enums, so each text list must stay in its enum's code order.
  std::size_t recursive = 0;
  std::size_t sink = 0;
  std::size_t progress = 0;
  std::optional<std::string> out_dir;
  std::optional<std::string> out;
  std::optional<std::string> delimiter;
  std::optional<std::string> catalog;
  std::optional<std::uint64_t> row_group_size;
  std::optional<std::uint64_t> target_bytes;
  std::optional<std::uint64_t> jobs;
  std::optional<std::uint64_t> parse_threads;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::vector<std::uint64_t>> column_indices;
};

// An absent text stays absent rather than becoming an empty path.
std::optional<std::filesystem::path> to_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

std::string delimiter_problem(const std::string& value) {
  // A separator that is not one byte of ASCII, or that is the quote or a line end, would make
  // the output unreadable: the quoting rule could not tell fields apart.
  const std::string shown = tools::to_utf8_lossy(value);
  // The empty test comes first so that value[0] below is in range. "ab" has two scalars and fails
  // here; "é" is one scalar of two bytes, so it passes here and is refused by the ASCII test next.
  if (value.empty() || tools::count_scalars(value) != 1) {
    return fmt::format("invalid value '{}': expected exactly one character", shown);
  }
  const auto c = static_cast<unsigned char>(value[0]);
  if (value.size() != 1 || c >= 0x80) {
    return fmt::format("invalid value '{}': the delimiter must be an ASCII character", shown);
  }
  // The message spells CR and LF as "\r" and "\n", so the refused value cannot break the message's
  // line.
  if (c == '"' || c == '\r' || c == '\n') {
    return fmt::format("invalid value '{}': the delimiter cannot be the double quote, CR or LF",
                       c == '"' ? std::string("\"") : (c == '\r' ? std::string("\\r") : std::string("\\n")));
  }
  // An empty text is what marks the value as accepted.
  return {};
}

std::unique_ptr<tools::cli::Command> build_convert_command(ConvertArgs& into) {
  using tools::cli::Command;
  auto command = std::make_unique<Command>(
      tools::cli::CommandSpec{"quarry-export", "0.1.0", "Convert SAS7BDAT datasets to parquet, CSV, or TSV"});
  // Shared so that the success callback, which captures it, keeps the staged values alive after
  // this function returns.
  auto staging = std::make_shared<Staging>();
  Staging& s = *staging;

  command->add_positional_paths("PATH", s.inputs, "Input files or directories. Directories are scanned recursively");
  command->add_choice("--recursive,-r", s.recursive, tools::choice_list(kDirTraversalTexts), 0, "RECURSIVE",
                      "Directory traversal mode for directory inputs", kInput);
  auto* out_dir = command->add_path("--out-dir", s.out_dir, "DIR",
                                    "Output directory. Computed file names preserve the input tree unless flattened",
                                    kOutput);
  auto* out = command->add_path("--out", s.out, "FILE", "Output file. Only valid for a single input", kOutput);
  command->conflict(out_dir, out);
  command->add_choice("--sink", s.sink, tools::choice_list(kSinkKindTexts), 0, "SINK", "Sink kind", kOutput);
  auto* delimiter = command->add_text("--delimiter", s.delimiter, "DELIMITER",
                                      "CSV/TSV delimiter. Defaults to ',' for CSV and '\\t' for TSV", kOutput);
  command->add_check(delimiter, delimiter_problem);
  // Both flag handles are kept so the finisher can find them in the parse order.
  auto* headers = command->add_flag("--headers", into.output.headers, "Write a header row for CSV/TSV", kOutput);
  auto* no_headers =
      command->add_flag("--no-headers", into.output.no_headers, "Disable a header row for CSV/TSV", kOutput);
  command->add_flag("--flatten", into.output.flatten,
                    "Flatten outputs into a single directory instead of mirroring input trees", kOutput);
  command->add_flag("--overwrite", into.output.overwrite, "Overwrite existing output files", kOutput);
  command->add_unsigned("--parquet-row-group-size", s.row_group_size, "ROWS", "Parquet row group size in rows",
                        kParquet);
  command->add_unsigned("--parquet-target-bytes", s.target_bytes, "BYTES", "Parquet target row group size in bytes",
                        kParquet);
  command->add_unsigned("--jobs", s.jobs, "JOBS", "Number of worker threads for file-level parallelism", kExecution);
  command->add_unsigned("--parse-threads", s.parse_threads, "PARSE_THREADS", "Parser worker threads per file",
                        kExecution);
  command->add_flag("--fail-fast", into.execution.fail_fast, "Stop on the first conversion error", kExecution);
  command->add_flag("--strict-dates", into.validation.strict_dates, "Enforce strict temporal validation", kValidation);
  command->add_flag("--quiet,-q", into.ui.quiet, "Suppress per-file success messages", kOutput);
  command->add_choice("--progress,-p", s.progress, tools::choice_list(kProgressModeTexts), 0, "PROGRESS",
                      "Progress display: auto, always, or never", kOutput);
  // These bind straight into `into`: the parser's optional 64-bit unsigned is already the record's
  // type.
  command->add_unsigned("--skip", into.skip, "SKIP", "Skip leading N rows", kRowLimits);
  command->add_unsigned("--max-rows", into.max_rows, "MAX_ROWS", "Limit to at most N rows", kRowLimits);
  command->add_text_list("--columns", s.columns, "NAME[,NAME]", "Project a subset of columns by name", kProjection);
  command->add_unsigned_list("--column-indices", s.column_indices, "IDX[,IDX]",
                             "Project a subset of columns by zero-based index", kProjection);
  command->add_path("--catalog", s.catalog, "FILE",
                    "Optional value-label catalog (.sas7bcat) to attach to parquet metadata", kInput);

  Command* self = command.get();
  // `into` is captured by reference, so the record must outlive the parse that fires this
  // callback.
  command->on_success([self, staging, headers, no_headers, &into] {
    const Staging& st = *staging;
    into.inputs.assign(st.inputs.begin(), st.inputs.end());
    into.recursive = static_cast<DirTraversal>(st.recursive);
    into.output.sink = static_cast<SinkKind>(st.sink);
    into.ui.progress = static_cast<ProgressMode>(st.progress);
    into.output.out_dir = to_path(st.out_dir);
    into.output.out = to_path(st.out);
    into.catalog = to_path(st.catalog);
    // The check accepted exactly one ASCII character.
    if (st.delimiter) into.output.delimiter = static_cast<char32_t>(static_cast<unsigned char>((*st.delimiter)[0]));
    into.output.parquet_row_group_size = st.row_group_size;
    into.output.parquet_target_bytes = st.target_bytes;
    into.execution.jobs = st.jobs;
    into.execution.parse_threads = st.parse_threads;
    if (st.columns) into.columns = *st.columns;
    // The assign widens each parsed 64-bit index to std::size_t.
    if (st.column_indices) into.column_indices.assign(st.column_indices->begin(), st.column_indices->end());
    // --headers and --no-headers cancel each other: the later of the two wins. `headers`
    // itself stays true whatever happens.
    into.output.headers = true;
    into.output.no_headers = false;
    // A worked case: "--headers --no-headers" ends with no_headers true, and "--no-headers
    // --headers" ends with it false.
    for (const tools::cli::Argument* argument : self->parse_order()) {
      if (argument == headers) into.output.no_headers = false;
      if (argument == no_headers) into.output.no_headers = true;
    }
  });
  return command;
}

int convert_main(std::span<const char* const> args) {
  ConvertArgs parsed;
  {
    const auto command = build_convert_command(parsed);
    // A status comes back only when the program should stop here: after help, version or a usage
    // error.
    if (const auto status = command->parse(args)) return *status;
  }
  const tools::RunStatus outcome = run_convert(std::move(parsed));
  if (outcome) return 0;
  // Reports the failure on standard error before the exit status 1.
  tools::report_failure(outcome.error());
  return 1;
}

}  // namespace quarry::exporter
