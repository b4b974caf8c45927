// Fuzz entry: open + page table + every scan over arbitrary bytes. Errors are fine; a broken
// invariant, a crash or a sanitizer report is a finding.
#include <cstdio>
#include <cstdlib>

#include "quarry/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarry::WalkReport report = quarry::walk_dataset_bytes({data, size});
  if (!report.violation.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", report.violation.c_str());
    std::abort();
  }
  return 0;
}
