// The fixture profile of one file: open it, sample its rows, count its columns, widths and
// formats, derive its tags. Never fails: every failure of the file is an Error report.
#pragma once

#include <cstdint>
#include <filesystem>

#include "corpus/fixture_report.h"
#include "quarry/dataset.h"
#include "quarry/error.h"

namespace quarry::tools::corpus {

/// One file of a profile run: its path, its size when the job list was made (0 when its
/// metadata could not be read) and its progress weight (the size, at least 1).
struct ProfileJob {
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::uint64_t weight = 1;
};

/// The progress updates around one job (the survey's progress bar implements them). Called
/// from the job's own thread; an implementation shared by parallel jobs synchronises itself.
class JobProgress {
 public:
  virtual ~JobProgress() = default;
  virtual void job_started() = 0;
  /// After the report is built.
  virtual void job_finished(std::uint64_t weight) = 0;
};

/// Opens `path` for profiling: open_dataset_at_path's small-file route SmallInMemory (a small
/// file read whole into memory, a larger one mapped, positioned reads when the map cannot be
/// made), with its errors.
[[nodiscard]] Result<Dataset> open_profile_dataset(const std::filesystem::path& path);

/// The file's length, following links; 0 when its metadata cannot be read.
[[nodiscard]] std::uint64_t file_size_or_zero(const std::filesystem::path& path);

/// The facts of an opened data set, with `sample` as their sample counts and the tags
/// computed from all of them.
[[nodiscard]] FixtureFacts profile_columns(const DatasetHeader& header, const DatasetLayout& layout,
                                           const SampleStats& sample);

/// The profile of one file with `sample_rows` sampled rows (0 samples nothing), without
/// progress updates: what the fixture catalogue runs file after file.
[[nodiscard]] FixtureReport profile_fixture(const std::filesystem::path& path, std::uint64_t sample_rows);

/// profile_fixture between the job's start and end updates (`progress` may be null).
[[nodiscard]] FixtureReport profile_structure_job(const ProfileJob& job, std::uint64_t sample_rows,
                                                  JobProgress* progress);

}  // namespace quarry::tools::corpus
