/*
 * Builds the quarry-probe command line, parses it into an InspectArgs and runs the inspect report
 * on the result. The positional FILE is parsed into a string shared with the success callback,
 * which copies it into `into.input` only after a successful parse. The command lives only inside
 * the parse block, so it is gone before the report runs. A report failure is handed to
 * report_failure and turns into exit status 1.
 */
#include "inspect_command.h"

#include <string>

#include "cli/run_error.h"
#include "inspect_report/report.h"

namespace quarry::tools::inspect {
namespace {

constexpr const char* kGroup = "Inspect";

}  // namespace

std::string_view default_max_columns_text() {
  // A function-local static, so the returned view stays valid for the whole process and is built
  // only once.
  static const std::string text = "20";
  return text;
}

std::unique_ptr<cli::Command> build_inspect_command(InspectArgs& into) {
  auto command = std::make_unique<cli::Command>(
      cli::CommandSpec{"quarry-probe", "0.1.0", "Inspect SAS7BDAT dataset metadata and print a summary"});
  // The positional is stored through a string owned by the command's finisher: any byte
  // string is a path on this platform.
  auto input = std::make_shared<std::string>();
  command->add_positional_path("FILE", *input, "Input SAS7BDAT file", cli::Command::EmptyPath::Accept);
  command->add_flag("--json", into.json, "Emit JSON instead of human-readable output", kGroup);
  command->add_unsigned("--max-columns", into.max_columns, "N", default_max_columns_text(),
                        "Limit the human-readable output to the first N columns", kGroup);
  command->add_flag("--all-columns", into.all_columns, "Print all columns in the human-readable output", kGroup);
  auto* columns = command->add_text_list("--columns", into.columns, "NAME[,NAME]", "Filter columns by name", kGroup);
  auto* indices = command->add_unsigned_list("--column-indices", into.column_indices, "IDX[,IDX]",
                                             "Filter columns by zero-based index", kGroup);
  // Declares the name filter and the index filter as conflicting options.
  command->conflict(columns, indices);
  command->on_success([input, &into] { into.input = std::filesystem::path(*input); });
  return command;
}

int inspect_main(std::span<const char* const> args) {
  InspectArgs parsed;
  {
    const auto command = build_inspect_command(parsed);
    // A status here means the parse ended the program itself, and that status is returned without
    // running the report.
    if (const auto status = command->parse(args)) return *status;
  }
  const RunStatus outcome = run_inspect_report(parsed);
  if (outcome) return 0;
  report_failure(outcome.error());
  return 1;
}

}  // namespace quarry::tools::inspect
