/*
 * Sorts extracted file entries into register groups and computes the report's totals.
 * build_atlas_report keys each entry by its directory and file stem through derive_group_key and
 * collects the entries in an ordered map. It sorts each bucket by year and then name; buckets with
 * at least min_group_size files become RegisterGroups through make_group, and smaller ones become
 * singleton files. The totals then add up groups and singletons with saturating sums.
 * utc_timestamp formats a time point as UTC text.
 */
#include "atlas_report.h"

#include <algorithm>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "group_key.h"
#include "quarry/saturating.h"
#include "path_text.h"
#include "text/path_text.h"

namespace quarry::tools::atlas {
namespace fs = std::filesystem;

namespace {

// The file's directory relative to the root, the part of the key before the series name.
[[nodiscard]] std::string key_directory(const FileEntry& entry, const fs::path& root, bool relative_paths) {
  // With relative_paths the parent is used as stored. Otherwise the root prefix is removed when
  // strip_root succeeds, and a parent that strip_root cannot reduce is kept whole.
  const fs::path parent = fs::path(entry.path).parent_path();
  if (relative_paths) return display_path(parent);
  const auto below_root = strip_root(parent, root);
  return display_path(below_root ? *below_root : parent);
}

// std::optional orders an empty value before any year, and file name breaks ties between equal
// years.
[[nodiscard]] bool group_order(const FileEntry& a, const FileEntry& b) {
  if (a.year != b.year) return a.year < b.year;  // an absent year sorts first
  return a.file_name < b.file_name;
}

// Needs at least one file because of front(); a map bucket always holds one, since it only comes
// into being through push_back. Key "a/b/sales" gets the display name "sales", and a key without
// "/" is used whole.
[[nodiscard]] RegisterGroup make_group(std::string key, std::vector<FileEntry> files) {
  RegisterGroup group;
  group.directory = display_path(fs::path(files.front().path).parent_path());
  const std::size_t slash = key.rfind('/');
  group.display_name = slash == std::string::npos ? key : key.substr(slash + 1);
  group.group_key = std::move(key);
  group.file_count = files.size();
  for (const FileEntry& file : files) {
    if (file.failed()) ++group.error_count;
    if (file.year) group.years.push_back(*file.year);
    // Header row counts are whatever a file claims; a sum that wrapped would look smaller
    // than one of its parts, so the totals stop at the largest count instead.
    group.total_rows = saturating_add(group.total_rows, file.row_count);
    group.total_bytes = saturating_add(group.total_bytes, file.size_bytes);
  }
  // Years 2021, 2019 and 2021 become [2019, 2021] after sort and unique, so front and back are the
  // range's ends.
  std::sort(group.years.begin(), group.years.end());
  group.years.erase(std::unique(group.years.begin(), group.years.end()), group.years.end());
  if (!group.years.empty()) group.year_range = std::pair{group.years.front(), group.years.back()};
  // The schema is analysed while `files` is still owned here, before it is moved into the group.
  group.schema = analyze_group_schema(files);
  group.files = std::move(files);
  return group;
}

}  // namespace

AtlasReport build_atlas_report(std::vector<FileEntry> entries, const fs::path& root, bool relative_paths,
                               std::uint64_t min_group_size) {
  AtlasReport report;
  report.total_files = entries.size();
  // std::map keeps its keys sorted, which gives the groups their order without a later sort.
  std::map<std::string, std::vector<FileEntry>> by_key;
  for (FileEntry& entry : entries) {
    // The key is computed before the entry is moved into its bucket, which leaves the entries in
    // `entries` moved-from.
    std::string key = derive_group_key(key_directory(entry, root, relative_paths), file_stem_text(entry.file_name));
    by_key[std::move(key)].push_back(std::move(entry));
  }
  for (auto& [key, files] : by_key) {
    std::stable_sort(files.begin(), files.end(), group_order);
    // With the default min_group_size of 2, a key matched by only one file becomes a singleton;
    // with 0 or 1 every bucket becomes a group.
    if (files.size() < min_group_size) {
      report.singleton_files.insert(report.singleton_files.end(), std::make_move_iterator(files.begin()),
                                    std::make_move_iterator(files.end()));
      continue;
    }
    // The key is copied because the map's key is const and cannot be moved from.
    report.register_groups.push_back(make_group(key, std::move(files)));
  }
  // The map already yields the groups in key order.
  std::stable_sort(report.singleton_files.begin(), report.singleton_files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  // Error counts are added plainly, while rows and bytes saturate just as the group sums do.
  for (const RegisterGroup& group : report.register_groups) {
    report.total_errors += group.error_count;
    report.total_rows = saturating_add(report.total_rows, group.total_rows);
    report.total_bytes = saturating_add(report.total_bytes, group.total_bytes);
    report.ingestion_recommendations.push_back(build_recommendation(group));
  }
  for (const FileEntry& file : report.singleton_files) {
    if (file.failed()) ++report.total_errors;
    report.total_rows = saturating_add(report.total_rows, file.row_count);
    report.total_bytes = saturating_add(report.total_bytes, file.size_bytes);
  }
  return report;
}

// Gives ISO 8601 text to the second with a Z suffix. tm_year counts from 1900 and tm_mon from 0,
// hence the additions.
std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace quarry::tools::atlas
