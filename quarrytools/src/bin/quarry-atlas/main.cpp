// quarry-atlas: maps a directory tree of SAS7BDAT files into register groups with their
// schema history and ingestion recommendations, as JSON and/or Markdown.
#include <cstddef>
#include <span>

#include "atlas_command.h"
#include "cli/standard_streams.h"

int main(int argc, char** argv) {
  const char* const* args = argv;
  const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) : 0;
  // Its errors read "error: {}".
  return quarry::tools::run_program(
      [&] {
        return quarry::tools::atlas::atlas_main(std::span<const char* const>(args, count).subspan(count > 0 ? 1 : 0));
      },
      "error: ");
}
