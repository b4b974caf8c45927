// The command line of quarry-probe: its declaration and the program entry.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "cli/command_line.h"
#include "inspect_report/inspect_args.h"

namespace quarry::tools::inspect {

/// The shared default text of --max-columns ("20"), made once per process.
[[nodiscard]] std::string_view default_max_columns_text();

/// The command definition; parsed values are written into `into` after a successful parse.
[[nodiscard]] std::unique_ptr<cli::Command> build_inspect_command(InspectArgs& into);

/// Parses `args` (args[0] is the program path), runs the report and returns the exit
/// status: 0 after help, version or a successful report, 2 after a usage error, 1 after a
/// failed run (its message and "\n" on standard error).
[[nodiscard]] int inspect_main(std::span<const char* const> args);

}  // namespace quarry::tools::inspect
