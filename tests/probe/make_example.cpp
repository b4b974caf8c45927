// Writes the bundled example data set:
//   build/<dir>/tests/probe/make_example examples/example.sas7bdat
#include <cstdio>
#include <exception>
#include <fstream>

#include "example_dataset.h"

// Exits with 2 on a wrong argument count, with 1 if building or writing fails, and with 0
// otherwise. close() comes before the stream check so that a failure while flushing is caught too.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_example OUTPUT.sas7bdat\n");
    return 2;
  }
  try {
    const quarry::testing::Bytes bytes = quarry::testing::build(quarry::testing::example_dataset());
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "make_example: cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_example: %s\n", e.what());
    return 1;
  }
  return 0;
}
