// The whole conversion run: discovery, checks, catalog, progress bar, and the conversion of
// every input on the calling thread or on a worker pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_error.h"
#include "convert_args.h"
#include "discovery.h"

namespace quarry::exporter {

/// What the run decided about each input before converting any: its output path, and the
/// reason it must not be converted at all (its output is also another input's output, or is
/// another input of the run).
struct PlannedInput {
  std::filesystem::path output;
  std::optional<std::string> refusal;
};

/// Drops every later element that is the same file (device and inode) as an earlier one with
/// the same output path, however each was spelt or reached: the file is converted once.
/// Distinct files that share an output stay, for the plan to refuse.
void drop_repeated_files(std::vector<InputFile>& inputs, const ConvertArgs& args);

/// Plans the inputs in order: the first input that maps to an output path (compared after
/// resolving the existing part of the path, so links and "." do not hide a repeat) keeps it,
/// every later one is refused ("output {} is also the output of {}"); with --overwrite an
/// output that is the file of another input is refused ("output {} is the input file {} of
/// this run").
[[nodiscard]] std::vector<PlannedInput> plan_outputs(const std::vector<InputFile>& inputs, const ConvertArgs& args);

/// The run. Fails with the first discovery, check or catalog error (a run that would print
/// its success lines into one of its inputs or the catalog, through a standard output sent
/// there, fails with "standard output: output is one of the input files" before the catalog
/// is read), with "{path}: {message}"
/// of the first failure under --fail-fast (without --jobs), or with "completed with {}
/// failures" after every input was tried. An input named outright that does not exist is
/// one such failure, reported before any conversion starts; when no file is left to convert
/// after such failures the run ends with their count rather than "no .sas7bdat inputs were
/// found", which is kept for runs where nothing failed.
[[nodiscard]] tools::RunStatus run_convert(ConvertArgs args);

}  // namespace quarry::exporter
