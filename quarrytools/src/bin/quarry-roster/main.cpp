// quarry-roster: the JSON catalogue of a fixture set.
#include "cli/standard_streams.h"
#include "roster.h"

int main(int argc, char** argv) {
  return quarry::tools::run_program(
      [&] { return quarry::tools::roster::run_catalog(quarry::tools::ArgStream(argc, argv)); });
}
