// The progress display of the survey's two profile runs: the job list (largest file first,
// which is also the order of every output), the shared counters of files done, bytes done and
// running jobs, the message text, and the bar on standard error that shows them (drawn only
// when standard error is a terminal).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/fixture_profile.h"
#include "platform/progress.h"

namespace quarry::tools::survey {

inline constexpr std::string_view kStructurePrefix = "profiling corpus structure";
inline constexpr std::string_view kScanPrefix = "profiling corpus scans";
inline constexpr std::string_view kStructureFinished = "structure profiling complete";
inline constexpr std::string_view kScanFinished = "scan profiling complete";
inline constexpr std::string_view kProgressTemplate =
    "{spinner:.green} {msg} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {percent:>3}%";

/// One job per path: its size from the file's metadata now (0 when that fails) and its weight
/// (the size, at least 1), sorted by size descending, equal sizes in path order (stable).
[[nodiscard]] std::vector<corpus::ProfileJob> plan_profile_jobs(std::span<const std::filesystem::path> paths);

/// The sum of the jobs' weights (saturating).
[[nodiscard]] std::uint64_t total_weight(std::span<const corpus::ProfileJob> jobs) noexcept;

/// "{prefix} {done}/{total} files, active {active}, {bytes done}/{total bytes}", the byte
/// counts as format_byte_size writes them.
[[nodiscard]] std::string progress_message(std::string_view prefix, std::uint64_t files_done, std::uint64_t total_files,
                                           std::uint64_t bytes_done, std::uint64_t total_bytes,
                                           std::uint64_t active_jobs);

/// The counters every job of a run shares; held by reference count so each job keeps them for
/// as long as it runs.
struct ProgressCounters {
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> active_jobs{0};
};

/// The progress state of one run: counters, totals and the bar. Implements the structure job's
/// start and end updates; every operation is safe from many worker threads at once.
class ProfileProgress final : public corpus::JobProgress {
 public:
  /// Sets up the bar (length total_bytes, at least 1; the run's style; the first message) on
  /// `target`. The standard-error target draws nothing when standard error is no terminal.
  ProfileProgress(std::string_view prefix, std::uint64_t total_files, std::uint64_t total_bytes,
                  platform::ProgressDrawTarget target = platform::ProgressDrawTarget::standard_error());

  void job_started() override;
  void job_finished(std::uint64_t weight) override;

  /// The end-of-file update of a scan: a file done, `remaining` more bytes, one job less.
  void file_finished(std::uint64_t remaining);
  /// Adds `delta` bytes published during a scan and redraws.
  void add_bytes(std::uint64_t delta);

  /// End of run: the position at the end (at least 1), the bar finished with `message`.
  /// Called once, before the first byte of output.
  void finish(std::string_view message);

  [[nodiscard]] std::string_view prefix() const noexcept { return prefix_; }
  [[nodiscard]] std::uint64_t total_files() const noexcept { return total_files_; }
  [[nodiscard]] std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  [[nodiscard]] const ProgressCounters& counters() const noexcept { return *counters_; }
  [[nodiscard]] const platform::ProgressBar& bar() const noexcept { return *bar_; }

 private:
  void show(std::uint64_t files, std::uint64_t bytes, std::uint64_t active);

  std::string prefix_;
  std::uint64_t total_files_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::shared_ptr<ProgressCounters> counters_;
  std::unique_ptr<platform::ProgressBar> bar_;
};

/// The bytes a scan of `weight` accumulates before it publishes them: the weight itself up to
/// 4 MiB; above, a 256th of it, kept between 4 MiB and 64 MiB.
[[nodiscard]] std::uint64_t file_progress_step(std::uint64_t weight) noexcept;

/// The scan run's context for one file: publishes the file's share of the bytes while its pages
/// are read, and the rest when it ends, so its weight reaches the bar exactly once.
class FileProgress {
 public:
  FileProgress(ProfileProgress& run, std::uint64_t weight) noexcept;

  /// The page callback: `read_bytes` of the file's `all_bytes` page bytes are read.
  void on_pages(std::uint64_t read_bytes, std::uint64_t all_bytes);
  /// The end-of-file update, after the scan ends with or without an error.
  void tick();

  [[nodiscard]] std::uint64_t weight() const noexcept { return weight_; }
  [[nodiscard]] std::uint64_t step() const noexcept { return step_; }
  [[nodiscard]] std::uint64_t reported() const noexcept { return reported_.load(); }

 private:
  ProfileProgress* run_;
  std::atomic<std::uint64_t> reported_{0};
  std::uint64_t weight_ = 1;
  std::uint64_t step_ = 1;
};

}  // namespace quarry::tools::survey
