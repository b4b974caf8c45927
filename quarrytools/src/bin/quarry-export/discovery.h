// Turning the command line's inputs (files, directories, file-name patterns) into the ordered
// list of files one run converts.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli/run_error.h"
#include "convert_args.h"

namespace quarry::exporter {

/// One file to convert. `root` is what is taken off the front of `path` to mirror the input
/// tree under --out-dir: the walked directory, or the file's parent directory (empty for a
/// bare file name).
struct InputFile {
  std::filesystem::path root;
  std::filesystem::path path;
};

/// A line about one input named on the command line that yields no file: either a failure
/// of the run (it does not exist or cannot be queried: "{path}: {OS text}") or a warning that
/// leaves the exit status alone (a file of another extension: "{path}: skipped: not a
/// .sas7bdat file"). An entry of a walked directory whose information cannot be read gets
/// such a warning too: "{path}: skipped: {OS text}".
struct InputNotice {
  std::string line;
  bool failure = false;
};

/// What discovery found: the files to convert, unsorted, and the notices about inputs named
/// outright and unreadable entries of walked directories, both in command-line order.
struct DiscoveredInputs {
  std::vector<InputFile> files;
  std::vector<InputNotice> notices;
};

/// Every input's files, in command-line order and, within an input, in the walker's or the
/// matcher's order. An input that is neither a pattern nor a directory is named outright, so
/// it never vanishes without a word: it yields its file or a notice. Inside walked
/// directories and among a pattern's matches, anything but a .sas7bdat file is passed over;
/// an entry of a walked directory whose information cannot be read (a path longer than the
/// system takes, a link to nothing) is passed over with a warning notice, and the walk goes on.
/// Errors: a pattern the matcher rejects ("Pattern syntax error near position {}: {}"), a
/// match that cannot be read ("attempting to read `{}` resulted in an error: {}"), a failed
/// recursive walk ("IO error for operation on {}: {}"), a failed one-level listing (the
/// operating system's message).
[[nodiscard]] tools::RunResult<DiscoveredInputs> discover_inputs(std::span<const std::filesystem::path> inputs,
                                                                 DirTraversal traversal);

/// Sorts by (root, path), each in path order (tools::compare_path_order: "/" and "\" both
/// separate components, so "d\a.sas7bdat" equals "d/a.sas7bdat"), and drops every element
/// equal to the one before it in both.
void order_inputs(std::vector<InputFile>& inputs);

/// `path` with `root` removed from its front, component by component, splitting at "/" only
/// (the separator this platform creates directories with, so that a "\" in a file name stays
/// in the output's name); the whole of `path` when it does not begin with `root`.
[[nodiscard]] std::filesystem::path strip_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quarry::exporter
