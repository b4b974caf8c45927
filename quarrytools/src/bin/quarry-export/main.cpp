// quarry-export: converts SAS7BDAT files, directories and patterns to Parquet, CSV or TSV.
#include <cstddef>
#include <span>

#include "cli/standard_streams.h"
#include "convert_command.h"

int main(int argc, char** argv) {
  const char* const* args = argv;
  return quarry::tools::run_program([&] {
    return quarry::exporter::convert_main(std::span<const char* const>(args, static_cast<std::size_t>(argc)));
  });
}
