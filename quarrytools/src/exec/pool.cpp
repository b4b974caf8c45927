#include "exec/pool.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace quarry::tools {

std::size_t default_pool_threads() noexcept {
  const int n = tbb::info::default_concurrency();
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

std::expected<void, OsError> run_indexed(std::size_t threads, std::size_t count,
                                         const std::function<void(std::size_t)>& work) {
  if (count == 0) return {};
  const std::size_t size = std::clamp<std::size_t>(std::min(threads, count), 1, kMaxPoolThreads);
  if (size == 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return {};
  }
  // Taken in order by every thread of the pool, and by this thread after a pool that failed.
  // A job that throws after all (against the contract) is not taken for the pool's failure:
  // its exception is kept and thrown once every job has run, as a run on one thread would.
  std::atomic<std::size_t> next{0};
  std::mutex thrown_mutex;
  std::exception_ptr thrown;
  const auto run_the_rest = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        work(i);
      } catch (...) {
        const std::lock_guard lock(thrown_mutex);
        if (!thrown) thrown = std::current_exception();
      }
    }
  };
  try {
    // oneTBB keeps its worker count at the machine's parallelism unless the process allows
    // more, and says so on standard error when an arena asks for more; a run asked for more
    // threads than cores (its jobs may wait on I/O) raises the limit while it runs.
    std::optional<tbb::global_control> allow;
    if (size > default_pool_threads()) allow.emplace(tbb::global_control::max_allowed_parallelism, size);
    tbb::task_arena arena(static_cast<int>(size));
    arena.initialize();
    arena.execute([&] {
      // One long-running task per thread; each takes the next index in order, so the first
      // jobs (the largest, in the callers' order) start first whatever the thread count.
      tbb::parallel_for(std::size_t{0}, size, std::size_t{1}, [&](std::size_t) { run_the_rest(); });
    });
  } catch (...) {
    // The pool failed around the jobs, not in them (`work` does not throw): a thread or a
    // task that could not be made when memory or threads ran out. parallel_for has waited
    // for the jobs already taken, which finished; the ones not yet taken run here, one after
    // another, instead of being lost.
  }
  run_the_rest();
  if (thrown) std::rethrow_exception(thrown);
  return {};
}

}  // namespace quarry::tools
