// The worker pool: every job once, results by index, the same outputs for any thread count,
// jobs started in index order.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exec/pool.h"

namespace quarry::tools {
namespace {

TEST(WorkerPool, ResultsByIndexForAnyThreadCount) {
  const std::size_t count = 500;
  std::vector<std::string> reference;
  for (std::size_t i = 0; i < count; ++i) reference.push_back("job " + std::to_string(i * i));
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                                    std::size_t{100000}}) {
    std::atomic<std::size_t> calls{0};
    auto results = map_indexed<std::string>(threads, count, [&](std::size_t i) {
      calls.fetch_add(1);
      return "job " + std::to_string(i * i);
    });
    ASSERT_TRUE(results.has_value()) << results.error().text();
    EXPECT_EQ(*results, reference) << threads << " threads";
    EXPECT_EQ(calls.load(), count);
  }
  auto none = map_indexed<int>(4, 0, [](std::size_t) { return 1; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(WorkerPool, JobsStartInIndexOrder) {
  std::mutex mutex;
  std::vector<std::size_t> started;
  ASSERT_TRUE(run_indexed(1, 20, [&](std::size_t i) {
                std::lock_guard lock(mutex);
                started.push_back(i);
              }).has_value());
  for (std::size_t i = 0; i < started.size(); ++i) EXPECT_EQ(started[i], i);
  // With several threads the jobs are still taken in index order, but a thread may be held up
  // between taking its index and running the job, so the order in which jobs begin is only
  // that close: when job i begins every lower index has been taken, and each of the other
  // threads holds at most one of them not begun yet. A pool that handed out ranges (the job at
  // index 30 beginning among the first) would be far off.
  constexpr std::size_t kThreads = 4;
  std::atomic<std::size_t> order{0};
  std::vector<std::size_t> position(40);
  ASSERT_TRUE(run_indexed(kThreads, 40, [&](std::size_t i) { position[i] = order.fetch_add(1); }).has_value());
  for (std::size_t i = 0; i < position.size(); ++i) EXPECT_GE(position[i] + (kThreads - 1), i) << "job " << i;
  EXPECT_GE(default_pool_threads(), 1u);
}

TEST(WorkerPool, NoMoreThreadsThanAskedOrJobs) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    ASSERT_TRUE(run_indexed(threads, 40, [&](std::size_t) {
                  std::lock_guard lock(mutex);
                  ids.insert(std::this_thread::get_id());
                }).has_value());
    EXPECT_LE(ids.size(), std::min<std::size_t>(threads, 40)) << threads << " threads";
  }
}

// Asking for more threads than the machine has is allowed (jobs may wait on I/O) and is no
// reason for a message: the programs' standard error carries only their own lines.
TEST(WorkerPool, MoreThreadsThanCoresPrintNothing) {
  const std::size_t threads = default_pool_threads() + 16;
  std::atomic<std::size_t> calls{0};
  ::testing::internal::CaptureStderr();
  const auto ran = run_indexed(threads, 3 * threads, [&](std::size_t) { calls.fetch_add(1); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(calls.load(), 3 * threads);
}

// A job that runs out of memory leaves a default result and its index, the lowest of them
// whichever thread ran it first; the other jobs all run and keep their results.
TEST(WorkerPool, AJobThatRunsOutOfMemoryIsNotedByIndex) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> calls{0};
    std::optional<std::size_t> ran_out;
    auto results = map_indexed_noting_out_of_memory<std::string>(
        threads, 40,
        [&](std::size_t i) -> std::string {
          calls.fetch_add(1);
          if (i == 7 || i == 31) throw std::bad_alloc();
          return std::to_string(i);
        },
        ran_out);
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(calls.load(), 40u);
    EXPECT_EQ(ran_out, std::optional<std::size_t>(7));
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ((*results)[i], i == 7 || i == 31 ? "" : std::to_string(i));

    std::optional<std::size_t> none;
    auto fine = map_indexed_noting_out_of_memory<int>(threads, 10, [](std::size_t i) { return static_cast<int>(i); }, none);
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(fine->back(), 9);
  }
}

}  // namespace
}  // namespace quarry::tools
