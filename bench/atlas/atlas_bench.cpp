// atlas_bench ROOT [THREADS...]: finds the data files under ROOT as quarry-atlas does, then
// times the metadata extraction of all of them with each thread count (best of five runs;
// default 1 and the number of cores) and prints files per second and the ratio to one thread
// as JSON. The records of every run are compared with those of the first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "atlas_command.h"

namespace atlas = quarry::tools::atlas;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: atlas_bench ROOT [THREADS...]\n", stderr);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::vector<std::size_t> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (counts.empty()) counts = {1, std::max(1u, std::thread::hardware_concurrency())};

  auto paths = atlas::discover_data_files(root, [](const std::string& line) { fmt::print(stderr, "{}\n", line); });
  if (!paths) {
    fmt::print(stderr, "{}\n", paths.error());
    return 1;
  }
  std::vector<atlas::FileEntry> reference;
  double base = 0;
  std::string rows;
  for (const std::size_t threads : counts) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto records = atlas::extract_records(*paths, root, true, threads);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!records) {
        fmt::print(stderr, "{}\n", records.error());
        return 1;
      }
      if (reference.empty()) reference = *records;
      if (*records != reference) {
        fmt::print(stderr, "records differ with {} threads\n", threads);
        return 1;
      }
      best = std::min(best, seconds);
    }
    const double rate = static_cast<double>(paths->size()) / best;
    if (base == 0) base = rate;
    if (!rows.empty()) rows += ",\n";
    rows += fmt::format("    {{\"threads\": {}, \"seconds\": {:.4f}, \"files_per_second\": {:.0f}, \"ratio\": {:.2f}}}",
                        threads, best, rate, rate / base);
  }
  fmt::print("{{\n  \"files\": {},\n  \"extraction\": [\n{}\n  ]\n}}\n", paths->size(), rows);
  return 0;
}
