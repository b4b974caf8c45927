// The records of the directory map: register groups (one series of files with its schema),
// ingestion recommendations, the whole report, and how the extracted file records become
// groups and singletons.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_record.h"
#include "group_schema.h"

namespace quarry::tools::atlas {

struct RegisterGroup {
  std::string group_key;
  std::string directory;     // parent of the first file's path
  std::string display_name;  // the key after its last "/"
  std::uint64_t file_count = 0;
  std::uint64_t error_count = 0;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> year_range;
  std::vector<std::uint16_t> years;  // distinct, ascending, of every file
  std::uint64_t total_rows = 0;
  std::uint64_t total_bytes = 0;
  GroupSchema schema;
  std::vector<FileEntry> files;  // no-year files first, then by year, then by file name
};

struct IngestionRecommendation {
  std::string group_key;
  std::string strategy;
  std::vector<std::string> notes;
  friend bool operator==(const IngestionRecommendation&, const IngestionRecommendation&) = default;
};

struct AtlasReport {
  std::string root;
  std::string generated_at;
  std::uint64_t total_files = 0;
  std::uint64_t total_errors = 0;
  std::uint64_t total_rows = 0;
  std::uint64_t total_bytes = 0;
  std::vector<RegisterGroup> register_groups;  // by group key
  std::vector<FileEntry> singleton_files;      // by path
  std::vector<IngestionRecommendation> ingestion_recommendations;  // one per group, same order
};

/// The strategy word and one to four notes for a finished group.
[[nodiscard]] IngestionRecommendation build_recommendation(const RegisterGroup& group);

/// Groups the records (in extraction order) by their group key, orders and totals each group,
/// analyses its schema, sets groups of fewer than `min_group_size` files aside as singletons
/// and recommends a strategy per group. `root` is the root as given; with `relative_paths`
/// off its leading components are removed from each file's directory before the key is made,
/// so keys do not depend on that setting.
[[nodiscard]] AtlasReport build_atlas_report(std::vector<FileEntry> entries, const std::filesystem::path& root,
                                             bool relative_paths, std::uint64_t min_group_size);

/// The UTC time as "%Y-%m-%dT%H:%M:%SZ".
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace quarry::tools::atlas
