// The per-file profile record of the corpus profiler and the fixture catalogue: where a file
// lies, how large it is, and either the facts read from its header, its columns and a sample
// of its rows, or the text of the error that kept it from being opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarry/dataset.h"

namespace quarry::tools::corpus {

/// A name and how often it occurs. Lists of them are ordered by count descending, then by
/// name ascending in byte order; names in one list are unique.
struct NameCount {
  std::string name;
  std::uint64_t count = 0;

  friend bool operator==(const NameCount&, const NameCount&) = default;
};

/// Sorts into the order of a NameCount list: count descending, then name ascending.
void sort_name_counts(std::vector<NameCount>& list);

/// The counts of a row sample (typed sample or raw observer). All counts saturate at 2^64 - 1.
/// Invariants: ascii + non_ascii = string_cells; empty <= ascii; null <= numeric_like;
/// max <= total.
struct SampleStats {
  std::uint64_t rows_sampled = 0;
  std::uint64_t string_cells = 0;  // cells of String and Bytes columns
  std::uint64_t empty_string_cells = 0;
  std::uint64_t ascii_string_cells = 0;  // the empty ones included
  std::uint64_t non_ascii_string_cells = 0;
  std::uint64_t total_trimmed_string_len = 0;
  std::uint64_t max_trimmed_string_len = 0;
  std::uint64_t numeric_like_cells = 0;  // Integer, Float, Date, DateTime, Time
  std::uint64_t null_numeric_like_cells = 0;

  friend bool operator==(const SampleStats&, const SampleStats&) = default;
};

/// Columns per logical kind.
struct LogicalTypeCounts {
  std::uint64_t string = 0;
  std::uint64_t integer = 0;
  std::uint64_t float_ = 0;  // JSON key "float"
  std::uint64_t date = 0;
  std::uint64_t datetime = 0;
  std::uint64_t time = 0;
  std::uint64_t bytes = 0;

  /// Integer + Float + Date + DateTime + Time.
  [[nodiscard]] std::uint64_t numeric_like() const noexcept;
  friend bool operator==(const LogicalTypeCounts&, const LogicalTypeCounts&) = default;
};

/// Declared widths; the numeric side covers Integer, Float, Date, DateTime and Time, the string
/// side String and Bytes. A maximum over no column is 0.
struct WidthStats {
  std::uint64_t string_width_sum = 0;
  std::uint32_t string_width_max = 0;
  std::uint64_t numeric_width_sum = 0;
  std::uint32_t numeric_width_max = 0;

  friend bool operator==(const WidthStats&, const WidthStats&) = default;
};

/// Display formats of the date, datetime and time columns.
struct TemporalFormats {
  std::uint64_t date_format_columns = 0;
  std::uint64_t datetime_format_columns = 0;
  std::uint64_t time_format_columns = 0;
  std::vector<NameCount> date_formats;
  std::vector<NameCount> datetime_formats;
  std::vector<NameCount> time_formats;

  friend bool operator==(const TemporalFormats&, const TemporalFormats&) = default;
};

/// What a profiled file holds.
struct FixtureFacts {
  std::optional<std::string> table_name;
  std::optional<std::string> encoding;  // the SAS encoding name, "UTF-8", "WINDOWS-1252", ...
  std::string compression;              // "uncompressed", "compressed" or "compressed-binary"
  std::uint64_t row_count = 0;
  std::uint64_t column_count = 0;
  std::uint32_t row_len = 0;
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;
  LogicalTypeCounts logical_types;
  WidthStats widths;
  TemporalFormats temporal_formats;
  SampleStats sample;
  std::vector<std::string> tags;

  friend bool operator==(const FixtureFacts&, const FixtureFacts&) = default;
};

/// "uncompressed", "compressed" or "compressed-binary" for None, Rle and Rdc.
[[nodiscard]] std::string_view compression_text(CompressionKind kind) noexcept;

/// How a profile ended: Profiled with the facts (kept behind a pointer so a report stays
/// small), or Error with the library error's display text.
class ProfileOutcome {
 public:
  [[nodiscard]] static ProfileOutcome profiled(FixtureFacts facts);
  [[nodiscard]] static ProfileOutcome error(std::string text);

  [[nodiscard]] bool is_profiled() const noexcept { return std::holds_alternative<Facts>(value_); }
  /// The facts of a Profiled outcome, else nullptr.
  [[nodiscard]] const FixtureFacts* facts() const noexcept;
  /// The error text of an Error outcome, else nullptr.
  [[nodiscard]] const std::string* error_text() const noexcept;

 private:
  using Facts = std::unique_ptr<const FixtureFacts>;
  explicit ProfileOutcome(std::variant<Facts, std::string> value) : value_(std::move(value)) {}
  std::variant<Facts, std::string> value_;
};

/// One file's profile. Owns all its texts and facts; nothing in it refers to the data set.
struct FixtureReport {
  std::string path;       // display text (ill-formed code units become U+FFFD)
  std::string file_name;  // the path's last component; empty when it has none
  std::string source_group;
  std::uint64_t size_bytes = 0;  // 0 when the file's metadata cannot be read
  ProfileOutcome outcome = ProfileOutcome::error({});
  /// Why the row sample of a profiled file gave zero counts, when it failed. Not part of the
  /// report's JSON form (whose keys callers rely on): programs print it as a warning
  /// (sample_failure_warning) so that a failed sample is never mistaken for an empty one.
  std::optional<std::string> sample_error;
};

/// "{path}: row sample failed: {error}" when the report's row sample failed, else nothing.
[[nodiscard]] std::optional<std::string> sample_failure_warning(const FixtureReport& report);

}  // namespace quarry::tools::corpus
