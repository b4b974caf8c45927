/*
 * Tracks a run's progress across worker threads. Each job bumps shared atomic counters when it
 * starts, and each file publishes estimated bytes from its page callbacks in steps. file_done then
 * tops the file up to its full weight, so the byte total grows by each file's weight exactly once.
 * Every update redraws the sink's message, with the bar position only when bytes moved.
 */
#include "corpus/scan_progress.h"

#include <fmt/format.h>

#include "num/uint128.h"
#include "quarry/saturating.h"
#include "text/number_text.h"

namespace quarry::tools::corpus {
namespace {

constexpr std::uint64_t kMinStep = 4ULL << 20;
constexpr std::uint64_t kMaxStep = 64ULL << 20;
constexpr std::uint64_t kStepsPerFile = 256;

// Gives the new total from fetch_add's previous value plus the added amount, pinned at UINT64_MAX
// instead of wrapping.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) noexcept { return a + b < a ? UINT64_MAX : a + b; }

void show(RunProgress& run, std::uint64_t files, std::uint64_t bytes, std::uint64_t active, bool position) {
  if (run.sink == nullptr) return;
  // Clamped to total_bytes so the bar never passes its end, even when the file weights add up to
  // more than the declared total.
  const std::uint64_t shown = bytes < run.total_bytes ? bytes : run.total_bytes;
  run.sink->show(position ? std::optional<std::uint64_t>(shown) : std::nullopt,
                 progress_message(run.prefix, files, run.total_files, shown, run.total_bytes, active));
}

}  // namespace

std::string progress_message(std::string_view prefix, std::uint64_t files_done, std::uint64_t total_files,
                             std::uint64_t bytes_done, std::uint64_t total_bytes, std::uint64_t active_jobs) {
  return fmt::format("{} {}/{} files, active {}, {}/{}", prefix, files_done, total_files, active_jobs,
                     format_byte_size(bytes_done), format_byte_size(total_bytes));
}

void RunProgress::job_started() {
  const std::uint64_t active = active_jobs.fetch_add(1) + 1;
  show(*this, files_done.load(), bytes_done.load(), active, false);
}

std::uint64_t progress_step_for(std::uint64_t weight) noexcept {
  // A weight of 4 MiB or less publishes only once the whole weight is reached, and a zero weight
  // gets a step of 1. Example: 1 GiB / 256 = 4 MiB; 100 GiB / 256 = 400 MiB, clamped to 64 MiB.
  if (weight <= kMinStep) return weight == 0 ? 1 : weight;
  const std::uint64_t step = weight / kStepsPerFile;
  return step < kMinStep ? kMinStep : (step > kMaxStep ? kMaxStep : step);
}

std::uint64_t progress_estimate(std::uint64_t weight, std::uint64_t read, std::uint64_t all) noexcept {
  if (all == 0 || weight == 0) return 0;
  // Example: weight 1000, read 3, all 4 gives 3000 / 4 = 750; the 128-bit product keeps weight ×
  // read from overflowing 64 bits.
  const Uint128 share = saturating_mul(Uint128(weight), Uint128(read)) / Uint128(all);
  const std::uint64_t estimate = share.saturated_u64();
  return estimate < weight ? estimate : weight;
}

void FileProgress::page_done(std::uint64_t read, std::uint64_t all) {
  const std::uint64_t estimate = progress_estimate(weight, read, all);
  const std::uint64_t current = reported.load();
  const bool grown = estimate > current && estimate - current >= step;
  // Below the full weight, nothing is published unless the estimate grew by at least a step;
  // reaching the full weight always publishes.
  if (estimate < weight && !grown) return;
  // The exchange claims the range old..estimate for this callback; a racing callback that had
  // published more gets its excess added back, so reported ends at the larger figure.
  const std::uint64_t old = reported.exchange(estimate);
  if (old >= estimate) {
    // Another page callback of this file got further; keep the larger figure.
    if (old > estimate) reported.fetch_add(old - estimate);
    return;
  }
  const std::uint64_t diff = estimate - old;
  const std::uint64_t bytes = saturating_sum(run->bytes_done.fetch_add(diff), diff);
  show(*run, run->files_done.load(), bytes, run->active_jobs.load(), true);
}

void FileProgress::file_done() {
  const std::uint64_t files = run->files_done.fetch_add(1) + 1;
  const std::uint64_t already = reported.load();
  const std::uint64_t rest = weight > already ? weight - already : 0;
  reported.fetch_add(rest);
  const std::uint64_t bytes = saturating_sum(run->bytes_done.fetch_add(rest), rest);
  std::uint64_t active = run->active_jobs.load();
  // Decrements active_jobs without going below zero; on exit `active` holds the value before this
  // decrement, which the shown count adjusts for.
  while (active > 0 && !run->active_jobs.compare_exchange_weak(active, active - 1)) {
  }
  show(*run, files, bytes, active > 0 ? active - 1 : 0, true);
}

}  // namespace quarry::tools::corpus
