/*
 * Plans the profiling jobs of a corpus and drives one progress bar for them from several worker
 * threads. plan_profile_jobs orders the files largest first and gives each a weight of at least 1.
 * Per file, a FileProgress turns page reads into byte estimates and publishes them to the shared
 * ProfileProgress in steps. Its tick then publishes whatever remains of the file's weight and
 * counts the file as done. The counts of files, bytes and active jobs sit in atomic counters, and
 * each update reads them and redraws the bar's position and message.
 */
#include "progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "num/uint128.h"
#include "quarry/saturating.h"
#include "text/number_text.h"
#include "text/path_text.h"

namespace quarry::tools::survey {
namespace {

// A path that cannot be stat'ed, and an empty file, both weigh 0 bytes here.
[[nodiscard]] std::uint64_t size_or_zero(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size <= 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

constexpr std::uint64_t kSmallFileStep = std::uint64_t{4} << 20;  // 4 MiB
constexpr std::uint64_t kLargestStep = std::uint64_t{64} << 20;   // 64 MiB

}  // namespace

std::vector<corpus::ProfileJob> plan_profile_jobs(std::span<const std::filesystem::path> paths) {
  std::vector<corpus::ProfileJob> jobs;
  jobs.reserve(paths.size());
  for (const std::filesystem::path& path : paths) {
    const std::uint64_t size = size_or_zero(path);
    // The weight is raised to 1, so an empty or unreadable file still moves the bar when it
    // finishes.
    jobs.push_back(corpus::ProfileJob{path, size, std::max<std::uint64_t>(size, 1)});
  }
  // Largest files first, and equal sizes in path order; stable_sort keeps the input order for
  // paths that compare equal.
  std::stable_sort(jobs.begin(), jobs.end(), [](const corpus::ProfileJob& a, const corpus::ProfileJob& b) {
    if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
    return compare_path_order(a.path.native(), b.path.native()) < 0;
  });
  return jobs;
}

std::uint64_t total_weight(std::span<const corpus::ProfileJob> jobs) noexcept {
  std::uint64_t total = 0;
  for (const corpus::ProfileJob& job : jobs) total = saturating_add(total, job.weight);
  return total;
}

std::string progress_message(std::string_view prefix, std::uint64_t files_done, std::uint64_t total_files,
                             std::uint64_t bytes_done, std::uint64_t total_bytes, std::uint64_t active_jobs) {
  std::string text(prefix);
  text.push_back(' ');
  text.append(std::to_string(files_done));
  text.push_back('/');
  text.append(std::to_string(total_files));
  text.append(" files, active ");
  text.append(std::to_string(active_jobs));
  text.append(", ");
  text.append(format_byte_size(bytes_done));
  text.push_back('/');
  text.append(format_byte_size(total_bytes));
  return text;
}

ProfileProgress::ProfileProgress(std::string_view prefix, std::uint64_t total_files, std::uint64_t total_bytes,
                                 platform::ProgressDrawTarget target)
    : prefix_(prefix),
      total_files_(total_files),
      total_bytes_(total_bytes),
      counters_(std::make_shared<ProgressCounters>()),
      bar_(std::make_unique<platform::ProgressBar>(
          std::max<std::uint64_t>(total_bytes, 1),
          platform::ProgressStyle::from_template(kProgressTemplate).value_or(platform::ProgressStyle()),
          progress_message(prefix_, 0, total_files_, 0, total_bytes_, 0), std::move(target))) {
  // The bar has its style and message before its first frame; draw that opening state now
  // rather than at the first job's update.
  bar_->suspend([] {});
}

void ProfileProgress::show(std::uint64_t files, std::uint64_t bytes, std::uint64_t active) {
  bar_->set_position(bytes);
  bar_->set_message(progress_message(prefix_, files, total_files_, bytes, total_bytes_, active));
}

void ProfileProgress::job_started() {
  const std::uint64_t active = counters_->active_jobs.fetch_add(1) + 1;
  bar_->set_message(progress_message(prefix_, counters_->files_done.load(), total_files_,
                                     counters_->bytes_done.load(), total_bytes_, active));
}

void ProfileProgress::job_finished(std::uint64_t weight) { file_finished(weight); }

void ProfileProgress::file_finished(std::uint64_t remaining) {
  const std::uint64_t files = counters_->files_done.fetch_add(1) + 1;
  // fetch_add returns the old value, so the new total is recomputed with saturation and clamped to
  // total_bytes_. The bar's position therefore never passes its length.
  const std::uint64_t bytes =
      std::min(saturating_add(counters_->bytes_done.fetch_add(remaining), remaining), total_bytes_);
  // If no job was counted as active, the shown active count stays at 0 instead of wrapping.
  const std::uint64_t before = counters_->active_jobs.fetch_sub(1);
  show(files, bytes, before == 0 ? 0 : before - 1);
}

void ProfileProgress::add_bytes(std::uint64_t delta) {
  const std::uint64_t bytes = std::min(saturating_add(counters_->bytes_done.fetch_add(delta), delta), total_bytes_);
  show(counters_->files_done.load(), bytes, counters_->active_jobs.load());
}

void ProfileProgress::finish(std::string_view message) {
  // Fills the bar to its full length (at least 1, as in the constructor) before the final message.
  bar_->set_position(std::max<std::uint64_t>(total_bytes_, 1));
  bar_->finish_with_message(std::string(message));
}

std::uint64_t file_progress_step(std::uint64_t weight) noexcept {
  // Files up to 4 MiB publish in one step of their whole weight. Larger files step by 1/256 of
  // their weight within 4 to 64 MiB: 100 MiB gives 4 MiB, 2 GiB gives 8 MiB, and 32 GiB gives 64
  // MiB.
  if (weight <= kSmallFileStep) return std::max<std::uint64_t>(weight, 1);
  return std::clamp(weight / 256, kSmallFileStep, kLargestStep);
}

FileProgress::FileProgress(ProfileProgress& run, std::uint64_t weight) noexcept
    : run_(&run), weight_(weight), step_(file_progress_step(weight)) {}

void FileProgress::on_pages(std::uint64_t read_bytes, std::uint64_t all_bytes) {
  if (all_bytes == 0 || weight_ == 0) return;  // an estimate of 0 never publishes
  // weight × read / all, in 128 bits so the product cannot overflow. For example, weight 10 MiB
  // with 3 of 12 MiB read gives 2.5 MiB, capped at the weight.
  const Uint128 scaled = saturating_mul(Uint128(weight_), Uint128(read_bytes)) / Uint128(all_bytes);
  const std::uint64_t estimate = std::min(weight_, scaled.saturated_u64());
  const std::uint64_t current = reported_.load();
  const bool reached_end = estimate >= weight_;
  const bool stepped = estimate > current && estimate - current >= step_;
  if (!reached_end && !stepped) return;
  // Raise `reported` to the estimate, never lower it, so no byte is published twice.
  std::uint64_t old = current;
  // On failure compare_exchange_weak reloads `old`. The loop ends once this thread has raised the
  // value, or once another thread has already moved it to the estimate or past it.
  while (old < estimate && !reported_.compare_exchange_weak(old, estimate)) {
  }
  if (old < estimate) run_->add_bytes(estimate - old);
}

void FileProgress::tick() {
  const std::uint64_t done = reported_.load();
  // Publishes the unreported remainder, so that a file adds exactly its weight to the bar in
  // total.
  run_->file_finished(weight_ > done ? weight_ - done : 0);
}

}  // namespace quarry::tools::survey
