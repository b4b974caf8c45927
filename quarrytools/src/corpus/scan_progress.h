// The progress of a scan profile run: shared counters of files, bytes and running jobs, and
// per file the part of its weight already shown, so that a large file moves the bar while it
// is being scanned and every file's weight reaches the byte count exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::tools::corpus {

/// Where the run's progress is shown (a progress bar); called from worker threads.
class ScanProgressSink {
 public:
  virtual ~ScanProgressSink() = default;
  /// `position` none: the message changes, the bar stays where it is.
  virtual void show(std::optional<std::uint64_t> position, const std::string& message) = 0;
};

/// "{prefix} {done}/{total} files, active {active}, {bytes}/{total bytes}", the byte counts as
/// format_byte_size writes them.
[[nodiscard]] std::string progress_message(std::string_view prefix, std::uint64_t files_done, std::uint64_t total_files,
                                           std::uint64_t bytes_done, std::uint64_t total_bytes,
                                           std::uint64_t active_jobs);

/// The counters every job of a run shares. Without a sink the counters are kept and nothing
/// is shown.
struct RunProgress {
  std::string prefix;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  ScanProgressSink* sink = nullptr;
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> active_jobs{0};

  /// A job starts: one more active job, the message refreshed.
  void job_started();
};

/// How much of a file's weight must accumulate before a page publishes it: the weight itself
/// up to 4 MiB (nothing before the end), else weight / 256 within [4 MiB, 64 MiB].
[[nodiscard]] std::uint64_t progress_step_for(std::uint64_t weight) noexcept;

/// The part of `weight` that `read` of `all` page bytes stands for: min(weight, weight x read
/// / all) in 128-bit arithmetic, 0 when `all` or `weight` is 0.
[[nodiscard]] std::uint64_t progress_estimate(std::uint64_t weight, std::uint64_t read, std::uint64_t all) noexcept;

/// One file's share of the run's progress.
struct FileProgress {
  FileProgress(RunProgress& run_progress, std::uint64_t file_weight) noexcept
      : run(&run_progress), weight(file_weight), step(progress_step_for(file_weight)) {}

  RunProgress* run;
  std::uint64_t weight;
  std::uint64_t step;
  std::atomic<std::uint64_t> reported{0};  // of the weight, already added to bytes_done

  /// The page callback: publishes the estimate when it reaches the weight or has grown by a
  /// step since the last publication.
  void page_done(std::uint64_t read, std::uint64_t all);
  /// The end of the file's scan, with or without an error: one file done, the rest of the
  /// weight added, one active job less.
  void file_done();
};

}  // namespace quarry::tools::corpus
