// quarry-probe: prints the header and column metadata of one SAS7BDAT file.
#include <cstddef>
#include <span>

#include "cli/standard_streams.h"
#include "inspect_command.h"

int main(int argc, char** argv) {
  const char* const* args = argv;
  return quarry::tools::run_program([&] {
    return quarry::tools::inspect::inspect_main(std::span<const char* const>(args, static_cast<std::size_t>(argc)));
  });
}
