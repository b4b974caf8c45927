// quarry-survey: profiles a corpus of SAS7BDAT files into a JSON report or CSV rows with a text
// summary, or times one scan of every file.
#include "cli/standard_streams.h"
#include "survey_cli.h"

int main(int argc, char** argv) {
  return quarry::tools::run_program([&] { return quarry::tools::survey::survey_main(argc, argv); });
}
