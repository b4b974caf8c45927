/*
 * Folds a run's fixture reports into one corpus summary, then writes it as JSON or as "|"-joined
 * text. summarize_corpus counts every report, adds row, column, type and sample totals only from
 * reports that carry facts, and counts compressions, encodings and tags in ordered maps. Each top
 * list is collected in report order, then ranked and cut to kTopEntries once the loop ends.
 */
#include "corpus/corpus_summary.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "corpus/fixture_json.h"
#include "quarry/scan.h"

namespace quarry::tools::corpus {
namespace {

// Every summary counter is raised through this, by one unless `by` is given.
inline void add(std::uint64_t& counter, std::uint64_t by = 1) noexcept { counter = saturating_add(counter, by); }

[[nodiscard]] TopEntry top_entry(const FixtureReport& report, std::uint64_t value) {
  return TopEntry{report.path, report.file_name, value};
}

/// Value descending, ties by path in byte order; stable, so equal entries keep run order.
void rank(std::vector<TopEntry>& entries) {
  // Larger value first; on an equal value the smaller path comes first, so values 5, 9, 5 at paths
  // b, a, a rank as 9@a, 5@a, 5@b.
  std::stable_sort(entries.begin(), entries.end(), [](const TopEntry& a, const TopEntry& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.path < b.path;
  });
  // Cut only after sorting, so the entries kept are the highest ranked.
  if (entries.size() > kTopEntries) entries.resize(kTopEntries);
}

}  // namespace

std::optional<std::string_view> source_tag_name(std::string_view path) noexcept {
  // Both separators: a path joined with "\" (or a mix) is split like one joined with "/".
  const std::size_t last = path.find_last_of("/\\");
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view before = path.substr(0, last);
  const std::size_t previous = before.find_last_of("/\\");
  return previous == std::string_view::npos ? before : before.substr(previous + 1);
}

CorpusSummary summarize_corpus(std::span<const FixtureReport> reports) {
  CorpusSummary s;
  for (const FixtureReport& report : reports) {
    add(s.discovered_files);
    add(s.total_size_bytes, report.size_bytes);
    s.top_by_size_bytes.push_back(top_entry(report, report.size_bytes));
    const FixtureFacts* facts = report.outcome.facts();
    // A report without facts still counts toward discovered files, total size and the size
    // ranking, but toward nothing else.
    if (facts == nullptr) {
      add(s.failed_files);
      continue;
    }
    add(s.profiled_files);
    add(s.total_rows, facts->row_count);
    add(s.total_columns, facts->column_count);
    add(s.total_string_columns, facts->logical_types.string);
    add(s.total_numeric_like_columns, facts->logical_types.numeric_like());
    add(s.total_sampled_string_cells, facts->sample.string_cells);
    add(s.total_sampled_empty_string_cells, facts->sample.empty_string_cells);
    add(s.total_sampled_ascii_string_cells, facts->sample.ascii_string_cells);
    add(s.compression_counts[facts->compression]);
    // Files whose encoding is absent are counted under "unknown".
    add(s.encoding_counts[facts->encoding.value_or("unknown")]);
    // A tag listed twice for one file is counted twice.
    for (const std::string& tag : facts->tags) add(s.tag_counts[tag]);
    // The directory tag lands in the same map as the facts' own tags, so a fact tag spelled
    // "source:src1" is counted together with it.
    if (const auto source = source_tag_name(report.path)) add(s.tag_counts[fmt::format("source:{}", *source)]);
    s.top_by_row_count.push_back(top_entry(report, facts->row_count));
    s.top_by_column_count.push_back(top_entry(report, facts->column_count));
    s.top_by_string_columns.push_back(top_entry(report, facts->logical_types.string));
  }
  // Ranked after the loop, so entries that tie on value and path keep report order.
  rank(s.top_by_size_bytes);
  rank(s.top_by_row_count);
  rank(s.top_by_column_count);
  rank(s.top_by_string_columns);
  return s;
}

// Writes `key`, then an array with one object per entry holding its path, file name and value.
void write_top_entries_json(JsonWriter& w, std::string_view key, std::span<const TopEntry> entries) {
  w.key(key);
  w.begin_array();
  for (const TopEntry& entry : entries) {
    w.begin_object();
    w.member("path", entry.path);
    w.member("file_name", entry.file_name);
    w.member("value", entry.value);
    w.end_object();
  }
  w.end_array();
}

// The members are always written in this order, the three count maps keyed in ascending name
// order.
void write_corpus_summary_json(JsonWriter& w, const CorpusSummary& s) {
  w.begin_object();
  w.member("discovered_files", s.discovered_files);
  w.member("profiled_files", s.profiled_files);
  w.member("failed_files", s.failed_files);
  w.member("total_size_bytes", s.total_size_bytes);
  w.member("total_rows", s.total_rows);
  w.member("total_columns", s.total_columns);
  w.member("total_string_columns", s.total_string_columns);
  w.member("total_numeric_like_columns", s.total_numeric_like_columns);
  w.member("total_sampled_string_cells", s.total_sampled_string_cells);
  w.member("total_sampled_empty_string_cells", s.total_sampled_empty_string_cells);
  w.member("total_sampled_ascii_string_cells", s.total_sampled_ascii_string_cells);
  write_json_map_entry(w, "compression_counts", s.compression_counts);
  write_json_map_entry(w, "encoding_counts", s.encoding_counts);
  write_json_map_entry(w, "tag_counts", s.tag_counts);
  write_top_entries_json(w, "top_by_size_bytes", s.top_by_size_bytes);
  write_top_entries_json(w, "top_by_row_count", s.top_by_row_count);
  write_top_entries_json(w, "top_by_column_count", s.top_by_column_count);
  write_top_entries_json(w, "top_by_string_columns", s.top_by_string_columns);
  w.end_object();
}

// Joins as "a=1|b=2"; an empty list gives an empty string.
std::string join_name_counts(std::span<const NameCount> list) {
  std::string out;
  for (const NameCount& item : list) {
    if (!out.empty()) out += '|';
    fmt::format_to(std::back_inserter(out), "{}={}", item.name, item.count);
  }
  return out;
}

// std::map iterates by ascending key, so {"none":1, "gzip":2} joins as "gzip=2|none=1".
std::string join_count_map(const std::map<std::string, std::uint64_t>& map) {
  std::string out;
  bool first = true;
  for (const auto& [name, count] : map) {
    if (!first) out += '|';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}={}", name, count);
  }
  return out;
}

// Each entry joins as "{file_name}:{value}@{path}", for example "x.parquet:10@data/x.parquet".
std::string join_top_entries(std::span<const TopEntry> entries) {
  std::string out;
  bool first = true;
  for (const TopEntry& entry : entries) {
    if (!first) out += '|';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}:{}@{}", entry.file_name, entry.value, entry.path);
  }
  return out;
}

}  // namespace quarry::tools::corpus
