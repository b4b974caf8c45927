// The totals of a scan profile run and their text summary ("Corpus Scan Profile Summary").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corpus/scan_row.h"
#include "num/uint128.h"

namespace quarry::tools::survey {

/// One entry of a top list: a profiled row's value, path and file name.
struct ScanTopEntry {
  Uint128 value;
  std::string path;
  std::string file_name;
  friend bool operator==(const ScanTopEntry&, const ScanTopEntry&) = default;
};

inline constexpr std::size_t kScanTopEntries = 20;

struct ScanSummary {
  std::uint64_t discovered_files = 0;
  std::uint64_t profiled_files = 0;
  std::uint64_t failed_files = 0;
  Uint128 total_elapsed_ns;
  std::uint64_t total_rows_emitted = 0;
  std::uint64_t total_raw_bytes_read = 0;
  std::uint64_t total_row_bytes_materialized = 0;
  std::uint64_t total_pages_seen = 0;
  std::uint64_t total_compressed_pages = 0;
  std::vector<ScanTopEntry> slowest_by_elapsed;
  std::vector<ScanTopEntry> largest_by_raw_bytes;
};

/// The totals over `rows` (in job order) of `discovered_files` selected files: the rows whose
/// status is exactly "profiled" are summed (saturating) and listed; each list is sorted by value,
/// largest first, equal values by path in byte order, and cut to 20 entries.
[[nodiscard]] ScanSummary summarize_scan_rows(std::span<const corpus::CorpusScanCsvRow> rows,
                                              std::uint64_t discovered_files);

/// "{file_name}:{value}@{path}" per entry, joined by "|"; empty for no entry.
[[nodiscard]] std::string join_scan_top_entries(std::span<const ScanTopEntry> entries);

/// The summary text, 22 lines each ended by a line feed.
[[nodiscard]] std::string render_scan_summary(const ScanSummary& summary, std::span<const std::string> root_labels,
                                              const corpus::ScanCorpusColumns& columns);

}  // namespace quarry::tools::survey
