/*
 * Builds one file's FixtureReport. profile_fixture first sets the size and path texts, then opens
 * the data set and samples its rows. profile_columns then condenses the header, layout and sample
 * into FixtureFacts, deriving the tags last. An open failure or a file that changed while sampling
 * becomes an Error outcome. A sample that merely failed keeps the Profiled outcome, with its
 * reason in sample_error. profile_structure_job wraps profile_fixture in the progress updates.
 */
#include "corpus/fixture_profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corpus/fixture_tags.h"
#include "corpus/row_sample.h"
#include "corpus/source_group.h"
#include "fs/open_dataset.h"
#include "text/path_text.h"
#include "text/utf8_text.h"
#include "quarry/scan.h"
#include "text/utf8_text.h"

namespace quarry::tools::corpus {
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links; a failed call gives 0, and a non-positive st_size also gives 0, so a
  // negative size never wraps to a huge unsigned one.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

namespace {

// The map already makes names unique; sort_name_counts turns its key order into count descending,
// name ascending, e.g. {a:1, b:3} becomes b=3, a=1.
[[nodiscard]] std::vector<NameCount> to_name_counts(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<NameCount> list;
  list.reserve(counts.size());
  for (const auto& [name, count] : counts) list.push_back(NameCount{name, count});
  sort_name_counts(list);
  return list;
}

void add_width(std::uint64_t& sum, std::uint32_t& max, std::uint32_t width) noexcept {
  // The sum saturates at 2^64 - 1 instead of wrapping; the max needs no guard.
  sum = saturating_add(sum, width);
  max = std::max(max, width);
}

}  // namespace

Result<Dataset> open_profile_dataset(const std::filesystem::path& path) {
  // A profile opens many small files on a worker pool, and reads their rows as well.
  return open_dataset_at_path(path, OpenRoute::SmallInMemory);
}

FixtureFacts profile_columns(const DatasetHeader& header, const DatasetLayout& layout, const SampleStats& sample) {
  FixtureFacts facts;
  std::map<std::string, std::uint64_t> date_formats;
  std::map<std::string, std::uint64_t> datetime_formats;
  std::map<std::string, std::uint64_t> time_formats;
  for (const ColumnDescriptor& column : layout.columns) {
    LogicalTypeCounts& t = facts.logical_types;
    WidthStats& w = facts.widths;
    // Only the three temporal kinds set these pointers; for the others they stay null and the
    // format step is skipped.
    std::uint64_t* format_columns = nullptr;
    std::map<std::string, std::uint64_t>* formats = nullptr;
    switch (column.kind) {
      case LogicalKind::String: ++t.string; break;
      case LogicalKind::Integer: ++t.integer; break;
      case LogicalKind::Float: ++t.float_; break;
      case LogicalKind::Date:
        ++t.date;
        format_columns = &facts.temporal_formats.date_format_columns;
        formats = &date_formats;
        break;
      case LogicalKind::DateTime:
        ++t.datetime;
        format_columns = &facts.temporal_formats.datetime_format_columns;
        formats = &datetime_formats;
        break;
      case LogicalKind::Time:
        ++t.time;
        format_columns = &facts.temporal_formats.time_format_columns;
        formats = &time_formats;
        break;
      case LogicalKind::Bytes: ++t.bytes; break;
    }
    if (column.kind == LogicalKind::String || column.kind == LogicalKind::Bytes) {
      add_width(w.string_width_sum, w.string_width_max, column.width);
    } else {
      add_width(w.numeric_width_sum, w.numeric_width_max, column.width);
    }
    // A format counts only when it is non-empty after trimming, e.g. a date column with format "
    // " adds to neither the column total nor the map.
    if (formats != nullptr && column.format) {
      const std::string_view name = trim_white_space(*column.format);
      if (!name.empty()) {
        ++*format_columns;
        ++(*formats)[std::string(name)];
      }
    }
  }
  // Built after the loop: every column must be counted before the lists are sorted by count.
  facts.temporal_formats.date_formats = to_name_counts(date_formats);
  facts.temporal_formats.datetime_formats = to_name_counts(datetime_formats);
  facts.temporal_formats.time_formats = to_name_counts(time_formats);

  facts.table_name = header.table_name;
  facts.encoding = header.encoding;
  facts.compression = std::string(compression_text(layout.compression));
  facts.row_count = sampled_row_count(layout);  // live rows: deleted rows are no rows of the data set
  facts.column_count = layout.columns.size();
  facts.row_len = layout.row_length;
  facts.page_size = header.page_size;
  facts.page_count = header.page_count;
  facts.sample = sample;
  // Must stay last: tag_inputs reads the finished facts, row count, column count and sample
  // included, so earlier it would tag a half-filled record.
  facts.tags = fixture_tags(tag_inputs(facts, layout.compression));
  return facts;
}

FixtureReport profile_fixture(const std::filesystem::path& path, std::uint64_t sample_rows) {
  FixtureReport report;
  // Set before the open so that an Error report still carries its size, path and group.
  report.size_bytes = file_size_or_zero(path);
  report.path = display_path(path);
  report.file_name = report_file_name(report.path);
  report.source_group = derive_source_group(std::string_view(report.path));

  auto dataset = open_profile_dataset(path);
  if (!dataset) {
    report.outcome = ProfileOutcome::error(dataset.error().to_string());
    return report;
  }
  SampleOutcome sample = sample_fixture_rows_detailed(*dataset, sample_rows);
  // A file cut short or changed while its rows were read is no longer the file that was
  // opened: its facts would describe bytes that are gone, so it is an error of the file, as
  // when the cut comes before the open ends, not a failed sample of a profiled file.
  if (sample.file_changed) {
    report.outcome = ProfileOutcome::error(std::move(*sample.error));
    return report;
  }
  // The sample failed without the file changing: the file stays Profiled with the sample's counts,
  // and the reason goes to sample_error for sample_failure_warning.
  report.sample_error = std::move(sample.error);
  report.outcome = ProfileOutcome::profiled(profile_columns(dataset->header(), dataset->layout(), sample.stats));
  return report;  // the data set is released here
}

FixtureReport profile_structure_job(const ProfileJob& job, std::uint64_t sample_rows, JobProgress* progress) {
  if (progress != nullptr) progress->job_started();
  FixtureReport report = profile_fixture(job.path, sample_rows);
  // Reports the job's weight from the job list, not the current file size, so progress stays in
  // the units the total was built from.
  if (progress != nullptr) progress->job_finished(job.weight);
  return report;
}

}  // namespace quarry::tools::corpus
