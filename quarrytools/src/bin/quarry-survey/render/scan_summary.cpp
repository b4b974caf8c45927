/*
 * Summarizes the per-file rows of a scan profile run and renders them as summary text.
 * summarize_scan_rows folds the rows into file counts, saturating totals and two top lists, and
 * sort_and_cut then orders and trims each list. render_scan_summary writes the run's settings,
 * taken from the scan columns, and then the totals, using join_scan_top_entries to format each
 * list on one line.
 */
#include "render/scan_summary.h"

#include <algorithm>

namespace quarry::tools::survey {
namespace {

// On overflow the sum wraps below a and is clamped: UINT64_MAX - 1 plus 5 wraps to 3, which is
// less than a, so UINT64_MAX is returned.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept { return a + b < a ? UINT64_MAX : a + b; }

void sort_and_cut(std::vector<ScanTopEntry>& list) {
  // Largest value comes first and ties go by path; entries equal in both keep their input (job)
  // order because the sort is stable.
  std::stable_sort(list.begin(), list.end(), [](const ScanTopEntry& a, const ScanTopEntry& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.path < b.path;  // byte order; a prefix comes first
  });
  // Only the first kScanTopEntries (20) are kept; shorter lists stay whole.
  if (list.size() > kScanTopEntries) list.resize(kScanTopEntries);
}

}  // namespace

ScanSummary summarize_scan_rows(std::span<const corpus::CorpusScanCsvRow> rows, std::uint64_t discovered_files) {
  ScanSummary s;
  s.discovered_files = discovered_files;
  for (const corpus::CorpusScanCsvRow& row : rows) {
    // Any status other than exactly "profiled", including an empty one, counts as failed and adds
    // nothing to the totals or the top lists.
    if (row.status != "profiled") {
      ++s.failed_files;
      continue;
    }
    ++s.profiled_files;
    s.total_elapsed_ns = saturating_add(s.total_elapsed_ns, row.elapsed_ns);
    s.total_rows_emitted = add_saturating(s.total_rows_emitted, row.rows_emitted);
    s.total_raw_bytes_read = add_saturating(s.total_raw_bytes_read, row.raw_bytes_read);
    s.total_row_bytes_materialized = add_saturating(s.total_row_bytes_materialized, row.row_bytes_materialized);
    s.total_pages_seen = add_saturating(s.total_pages_seen, row.pages_seen);
    s.total_compressed_pages = add_saturating(s.total_compressed_pages, row.compressed_pages);
    s.slowest_by_elapsed.push_back({row.elapsed_ns, row.path, row.file_name});
    // The raw byte count is widened to Uint128 so that both top lists share the ScanTopEntry type.
    s.largest_by_raw_bytes.push_back({Uint128(row.raw_bytes_read), row.path, row.file_name});
  }
  // The sort runs once after every row is collected, so each cut keeps the top 20 of all profiled
  // rows.
  sort_and_cut(s.slowest_by_elapsed);
  sort_and_cut(s.largest_by_raw_bytes);
  return s;
}

std::string join_scan_top_entries(std::span<const ScanTopEntry> entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // For example, two entries give "a.csv:120@/d/a.csv|b.csv:90@/d/b.csv", and no entries give
    // "".
    if (i > 0) text += '|';
    text += entries[i].file_name;
    text += ':';
    text += entries[i].value.to_string();
    text += '@';
    text += entries[i].path;
  }
  return text;
}

std::string render_scan_summary(const ScanSummary& s, std::span<const std::string> root_labels,
                                const corpus::ScanCorpusColumns& columns) {
  // The title is underlined by the 26 equals signs on the next line.
  std::string out = "Corpus Scan Profile Summary\n";
  out += std::string(26, '=');
  out += "\n\nroots: ";
  for (std::size_t i = 0; i < root_labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += root_labels[i];
  }
  out += "\nmode: " + columns.corpus_mode;
  out += "\nprojection: " + columns.corpus_projection;
  out += "\nio_backend: " + columns.corpus_io_backend;
  out += "\nbatch_rows: " + std::to_string(columns.corpus_batch_rows);
  // An empty limit column means no limit and is written as "all".
  out += "\nlimit: " + (columns.corpus_limit.empty() ? std::string("all") : columns.corpus_limit);
  out += "\n\n";
  // Each value arrives as finished text, so the 64-bit counts and the Uint128 elapsed total share
  // this one helper.
  const auto line = [&out](std::string_view name, const std::string& value) {
    out += name;
    out += ": ";
    out += value;
    out += '\n';
  };
  line("discovered_files", std::to_string(s.discovered_files));
  line("profiled_files", std::to_string(s.profiled_files));
  line("failed_files", std::to_string(s.failed_files));
  line("total_elapsed_ns", s.total_elapsed_ns.to_string());
  line("total_rows_emitted", std::to_string(s.total_rows_emitted));
  line("total_raw_bytes_read", std::to_string(s.total_raw_bytes_read));
  line("total_row_bytes_materialized", std::to_string(s.total_row_bytes_materialized));
  line("total_pages_seen", std::to_string(s.total_pages_seen));
  line("total_compressed_pages", std::to_string(s.total_compressed_pages));
  out += '\n';
  line("slowest_by_elapsed", join_scan_top_entries(s.slowest_by_elapsed));
  line("largest_by_raw_bytes", join_scan_top_entries(s.largest_by_raw_bytes));
  return out;
}

}  // namespace quarry::tools::survey
