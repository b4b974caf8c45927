/*
 * Renders a corpus summary as "key: value" text lines: the roots and the run's sample row count,
 * then the summary's counters, then its three count maps, then its four top lists, with a blank
 * line between the groups. The two local line helpers build every line, and the number text
 * helpers turn byte sizes into megabytes.
 */
#include "render/corpus_summary_text.h"

#include <string_view>

#include "text/number_text.h"

namespace quarry::tools::survey {
namespace {

void line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ");
  out.append(value);
  out.push_back('\n');
}

// Numbers are written in decimal through std::to_string, so 0 prints as "0".
void line(std::string& out, std::string_view key, std::uint64_t value) { line(out, key, std::to_string(value)); }

// "file_name:megabytes@path" items joined by "|".
std::string join_size_entries(std::span<const corpus::TopEntry> entries) {
  std::string text;
  for (const corpus::TopEntry& entry : entries) {
    // The separator goes before every item but the first, so an empty span gives an empty string.
    if (!text.empty()) text.push_back('|');
    text.append(entry.file_name);
    text.push_back(':');
    // Only this top list is converted to megabytes here; the other three are joined by
    // corpus::join_top_entries.
    append_plain_double(text, megabytes(entry.value));
    text.push_back('@');
    text.append(entry.path);
  }
  return text;
}

}  // namespace

std::string render_summary(const corpus::CorpusSummary& s, std::span<const std::string> roots,
                           std::uint64_t sample_rows) {
  std::string out;
  out.append("Corpus Profile Summary\n");
  // The 22 equals signs underline the 22-character title "Corpus Profile Summary".
  out.append(22, '=');
  out.append("\n\n");
  std::string joined;
  // Roots are joined with ", " here, so an empty span leaves "roots: " with no value.
  for (const std::string& root : roots) {
    if (!joined.empty()) joined.append(", ");
    joined.append(root);
  }
  line(out, "roots", joined);
  line(out, "sample_rows", sample_rows);
  line(out, "discovered_files", s.discovered_files);
  line(out, "profiled_files", s.profiled_files);
  line(out, "failed_files", s.failed_files);
  // The total size is shown in megabytes and written through format_plain_double, not as a byte
  // count.
  line(out, "total_size_megabytes", format_plain_double(megabytes(s.total_size_bytes)));
  line(out, "total_rows", s.total_rows);
  line(out, "total_columns", s.total_columns);
  line(out, "total_string_columns", s.total_string_columns);
  line(out, "total_numeric_like_columns", s.total_numeric_like_columns);
  line(out, "total_sampled_string_cells", s.total_sampled_string_cells);
  line(out, "total_sampled_empty_string_cells", s.total_sampled_empty_string_cells);
  line(out, "total_sampled_ascii_string_cells", s.total_sampled_ascii_string_cells);
  out.push_back('\n');
  // Each count map is joined by corpus::join_count_map and written on one line.
  line(out, "compression_counts", corpus::join_count_map(s.compression_counts));
  line(out, "encoding_counts", corpus::join_count_map(s.encoding_counts));
  line(out, "tag_counts", corpus::join_count_map(s.tag_counts));
  out.push_back('\n');
  line(out, "top_by_size_megabytes", join_size_entries(s.top_by_size_bytes));
  line(out, "top_by_row_count", corpus::join_top_entries(s.top_by_row_count));
  line(out, "top_by_column_count", corpus::join_top_entries(s.top_by_column_count));
  line(out, "top_by_string_columns", corpus::join_top_entries(s.top_by_string_columns));
  return out;
}

}  // namespace quarry::tools::survey
