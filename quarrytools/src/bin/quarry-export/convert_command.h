// The command line of quarry-export: its declaration and the program entry.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "cli/command_line.h"
#include "convert_args.h"

namespace quarry::exporter {

/// Why a --delimiter value is refused, or an empty text when it is accepted: it must be one
/// ASCII character other than the double quote, CR and LF.
[[nodiscard]] std::string delimiter_problem(const std::string& value);

/// The command definition; the parsed values are written into `into` after a successful
/// parse (lists in command-line order, defaults where an argument is absent).
[[nodiscard]] std::unique_ptr<tools::cli::Command> build_convert_command(ConvertArgs& into);

/// Parses `args` (args[0] is the program path), runs the conversion and returns the exit
/// status: 0 after help, version or a successful run, 2 after a usage error, 1 after a failed
/// run (its own message and "\n" on standard error).
[[nodiscard]] int convert_main(std::span<const char* const> args);

}  // namespace quarry::exporter
