// The corpus summary: the reports of a run condensed into totals, counts per compression,
// encoding and tag, and the ten largest files by four measures; with its JSON form and the
// one-line text forms of its lists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/fixture_report.h"
#include "json/json_writer.h"

namespace quarry::tools::corpus {

/// How many entries each top list keeps.
inline constexpr std::size_t kTopEntries = 10;

struct TopEntry {
  std::string path;
  std::string file_name;
  std::uint64_t value = 0;

  friend bool operator==(const TopEntry&, const TopEntry&) = default;
};

/// All sums saturate at 2^64 - 1; the maps are in ascending byte order of their keys.
struct CorpusSummary {
  std::uint64_t discovered_files = 0;
  std::uint64_t profiled_files = 0;
  std::uint64_t failed_files = 0;
  std::uint64_t total_size_bytes = 0;  // over all reports
  std::uint64_t total_rows = 0;        // this and the following totals over profiled reports
  std::uint64_t total_columns = 0;
  std::uint64_t total_string_columns = 0;  // String only, not Bytes
  std::uint64_t total_numeric_like_columns = 0;
  std::uint64_t total_sampled_string_cells = 0;
  std::uint64_t total_sampled_empty_string_cells = 0;
  std::uint64_t total_sampled_ascii_string_cells = 0;
  std::map<std::string, std::uint64_t> compression_counts;
  std::map<std::string, std::uint64_t> encoding_counts;  // "unknown" for a report without one
  std::map<std::string, std::uint64_t> tag_counts;       // the tags and "source:{}" tags
  std::vector<TopEntry> top_by_size_bytes;               // over all reports
  std::vector<TopEntry> top_by_row_count;                // over profiled reports
  std::vector<TopEntry> top_by_column_count;
  std::vector<TopEntry> top_by_string_columns;
};

/// The source tag's name of a path: the second piece from the end when the path text is split
/// at every "/" and "\" (pieces may be empty), nothing when there are fewer than two pieces.
[[nodiscard]] std::optional<std::string_view> source_tag_name(std::string_view path) noexcept;

/// Condenses the reports, given in run order.
[[nodiscard]] CorpusSummary summarize_corpus(std::span<const FixtureReport> reports);

/// The summary as a JSON object (keys in field order).
void write_corpus_summary_json(JsonWriter& w, const CorpusSummary& summary);

/// Member `key` whose value is a list of {"path", "file_name", "value"} objects.
void write_top_entries_json(JsonWriter& w, std::string_view key, std::span<const TopEntry> entries);

/// "name=count" items joined by "|"; the empty text for no items.
[[nodiscard]] std::string join_name_counts(std::span<const NameCount> list);
[[nodiscard]] std::string join_count_map(const std::map<std::string, std::uint64_t>& map);
/// "file_name:value@path" items joined by "|".
[[nodiscard]] std::string join_top_entries(std::span<const TopEntry> entries);

}  // namespace quarry::tools::corpus
