// quarry-roster: profiles every SAS7BDAT file under its roots, one file after another, and
// writes the roots, the sample size and the profiles as one JSON catalogue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"

namespace quarry::tools::roster {

inline constexpr std::string_view kUsage = "usage: quarry-roster [paths...] [--sample-rows N] [--out PATH]\n";

/// The roots used when no path is given, relative to the working directory.
inline constexpr std::string_view kDefaultRoots[] = {"fixtures/raw_data", "fixtures/ahs2013n.sas7bdat"};

struct CatalogOptions {
  // The paths' bytes as typed, opened and walked as they are; the catalogue shows them lossily.
  std::vector<std::string> paths;  // in command-line order, duplicates kept
  std::uint64_t sample_rows = 256;
  std::optional<std::string> out;
};

/// What the command line asks for: a catalogue, or the usage text.
struct CatalogRequest {
  bool help = false;
  CatalogOptions options;
};

/// The option loop: `-h`/`--help` ends it at once; `--out` and `--sample-rows` take the next
/// argument; everything else, whatever it looks like, is a path. Errors are the messages.
[[nodiscard]] std::expected<CatalogRequest, std::string> parse_catalog_args(ArgStream& args);

/// The whole program: parse, walk, profile, write. Returns the exit status.
[[nodiscard]] int run_catalog(ArgStream args);

}  // namespace quarry::tools::roster
