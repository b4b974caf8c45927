// The worker pool of the corpus programs: one job per index, taken in index order (the caller
// orders its jobs, e.g. largest file first), results collected by index, so that the outputs
// are the same for any thread count. Runs on oneTBB's process-wide work-stealing pool inside
// an arena of the requested size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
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
/// cannot be set up no job has run and the system's error is returned (ENOMEM, EAGAIN).
/// `work` must not throw.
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

}  // namespace quarry::tools
