// Fuzz entry: the timed-scan steps over arbitrary bytes — every scan mode with the raw row
// observer installed, as the survey's scan profile runs them, with a projection and a small
// batch size. Errors are fine; the observer must see exactly the rows each scan hands on.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "corpus/row_sample.h"
#include "corpus/scan_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarry;
  using namespace quarry::tools;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  auto dataset = open_in_memory(bytes, open_settings_for(IoBackend::Auto));
  if (!dataset) return 0;
  for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                              ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}) {
    for (const ScanProjection projection : {ScanProjection::Full, ScanProjection::Mixed}) {
      ScanChoices choices;
      choices.mode = mode;
      choices.projection = projection;
      choices.batch_rows = 7;
      choices.limit = 5000;
      corpus::RawObserverState state = corpus::make_raw_observer_state(*dataset);
      const RowObserver observer = [&state](std::uint64_t, std::span<const std::uint8_t> row) {
        corpus::sample_row_visitor(state, row);
      };
      auto stats = run_scan(*dataset, choices, select_projection(*dataset, projection), &observer);
      // A batch scan may show the observer later rows of a page whose earlier row fails, so
      // only a successful scan is held to the count.
      if (stats && state.stats.rows_sampled != stats->rows_emitted) {
        std::fprintf(stderr, "invariant broken: observer saw %llu rows, scan emitted %llu (%s)\n",
                     static_cast<unsigned long long>(state.stats.rows_sampled),
                     static_cast<unsigned long long>(stats->rows_emitted), std::string(text_of(mode)).c_str());
        std::abort();
      }
    }
  }
  return 0;
}
