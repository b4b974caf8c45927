// What the raw row observer of the survey's scan profile costs: the same scan of each file,
// through the tools' scan steps, without and with the observer, best of N runs each; prints
// JSON with both times and their ratio per mode. Usage:
//   observer_bench [--repeat N] FILE...
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/row_sample.h"
#include "corpus/scan_steps.h"

namespace {

using namespace quarry;
using namespace quarry::tools;

// observe: 0 no observer, 1 the raw row observer, 2 an observer that does nothing (the cost of
// handing every row over).
double best_seconds(int repeat, const Dataset& dataset, ScanMode mode, int observe, std::uint64_t& rows) {
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    corpus::RawObserverState state = corpus::make_raw_observer_state(dataset);
    const RowObserver observer = [&state](std::uint64_t, std::span<const std::uint8_t> bytes) {
      corpus::sample_row_visitor(state, bytes);
    };
    const RowObserver empty = [](std::uint64_t, std::span<const std::uint8_t>) {};
    ScanChoices choices;
    choices.mode = mode;
    const ScanRequest request = scan_request_for(dataset, choices, std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    auto stats = run_scan_request(request, mode, observe == 1 ? &observer : observe == 2 ? &empty : nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!stats) {
      std::fprintf(stderr, "observer_bench: %s\n", stats.error().to_string().c_str());
      std::exit(1);
    }
    rows = stats->rows_emitted;
    if (seconds < best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::stoi(argv[++i]));
    } else {
      files.emplace_back(arg);
    }
  }
  std::string out = "[";
  for (const std::string& file : files) {
    auto dataset = open_for_scan(file, IoBackend::Auto);
    if (!dataset) {
      std::fprintf(stderr, "observer_bench: %s: %s\n", file.c_str(), dataset.error().to_string().c_str());
      return 1;
    }
    for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedBatches,
                                ScanMode::TypedLosslessBatches}) {
      std::uint64_t rows = 0;
      best_seconds(1, *dataset, mode, 0, rows);  // pages in, page table built
      const double plain = best_seconds(repeat, *dataset, mode, 0, rows);
      const double observed = best_seconds(repeat, *dataset, mode, 1, rows);
      const double handed = best_seconds(repeat, *dataset, mode, 2, rows);
      char line[512];
      std::snprintf(line, sizeof line,
                    "%s\n  {\"file\": \"%s\", \"mode\": \"%s\", \"rows\": %llu, \"seconds\": %.4f, "
                    "\"seconds_observed\": %.4f, \"seconds_empty_observer\": %.4f, \"observer_cost\": %.4f}",
                    out.size() > 1 ? "," : "", file.c_str(), std::string(text_of(mode)).c_str(),
                    static_cast<unsigned long long>(rows), plain, observed, handed, observed / plain - 1.0);
      out += line;
      std::fprintf(stderr, "%s %s: %.3f s, observed %.3f s (%+.1f %%), empty observer %.3f s\n", file.c_str(),
                   std::string(text_of(mode)).c_str(), plain, observed, (observed / plain - 1.0) * 100.0, handed);
    }
  }
  out += "\n]\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
