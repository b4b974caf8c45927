// The worker pool of the corpus programs: one job per index, taken in index order (the caller
// orders its jobs, e.g. largest file first), results collected by index, so that the outputs
// are the same for any thread count. Runs on oneTBB's process-wide work-stealing pool inside
// an arena of the requested size.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "fs/os_error.h"

namespace quarry::tools {

/// The most threads a run asks for.
inline constexpr std::size_t kMaxPoolThreads = 1024;

/// The machine's default parallelism (at least 1).
[[nodiscard]] std::size_t default_pool_threads() noexcept;

/// Runs `work(i)` once for every i below `count` on at most `threads` threads (raised to 1,
/// lowered to kMaxPoolThreads and to `count`); each thread takes the lowest index not yet
/// taken, so jobs start in index order. Returns when every job has finished. When the pool
/// cannot be set up, or fails part way (a worker thread that cannot be started when memory
/// runs out), the jobs not yet taken run one after another on the calling thread: every job
/// runs once whatever happens to the pool, and the result is always a value. `work` must not
/// throw; if it does, the first exception is thrown again once every job has run.
[[nodiscard]] std::expected<void, OsError> run_indexed(std::size_t threads, std::size_t count,
                                                       const std::function<void(std::size_t)>& work);

/// run_indexed collecting `job(i)` into slot i of the result.
template <class Result, class Job>
[[nodiscard]] std::expected<std::vector<Result>, OsError> map_indexed(std::size_t threads, std::size_t count, Job&& job) {
  std::vector<std::optional<Result>> slots(count);
  auto ran = run_indexed(threads, count, [&](std::size_t i) { slots[i].emplace(job(i)); });
  if (!ran) return std::unexpected(ran.error());
  std::vector<Result> results;
  results.reserve(count);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

/// map_indexed for jobs that may run out of memory: a job that throws std::bad_alloc leaves a
/// default Result in its slot, and `ran_out` receives the lowest index of such a job, so that
/// the caller can name the input that ran out rather than fail with no word of which.
template <class Result, class Job>
[[nodiscard]] std::expected<std::vector<Result>, OsError> map_indexed_noting_out_of_memory(
    std::size_t threads, std::size_t count, Job&& job, std::optional<std::size_t>& ran_out) {
  std::atomic<std::size_t> first_out{count};
  auto results = map_indexed<Result>(threads, count, [&](std::size_t i) -> Result {
    try {
      return job(i);
    } catch (const std::bad_alloc&) {
      std::size_t seen = first_out.load();
      while (i < seen && !first_out.compare_exchange_weak(seen, i)) {
      }
      return Result{};
    }
  });
  if (const std::size_t i = first_out.load(); i < count) ran_out = i;
  return results;
}

}  // namespace quarry::tools
