// quarry-textstat: statistics of the character columns of one SAS7BDAT file.
#include "cli/standard_streams.h"
#include "textstat.h"

int main(int argc, char** argv) {
  return quarry::tools::run_program(
      [&] { return quarry::tools::textstat::textstat_main(quarry::tools::ArgStream(argc, argv)); });
}
