// quarry-bench: times repeated scans of one SAS7BDAT file and prints the timings as JSON.
#include "bench_run.h"
#include "cli/standard_streams.h"

int main(int argc, char** argv) {
  const char* const* args = argv;
  return quarry::tools::run_program([&] { return quarry::tools::bench::bench_main(quarry::tools::ArgStream(argc, args)); });
}
