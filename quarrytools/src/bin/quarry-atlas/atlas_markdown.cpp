/*
 * Renders an AtlasReport as one Markdown string by appending to a single buffer. head writes the
 * totals and a summary table with one row per group, and group_block then adds a details section
 * for each group. singleton_block adds a section for each singleton file, and
 * render_atlas_markdown closes with the recommendations. Counts pass through format_thousands and
 * sizes through format_size. Data texts placed in table rows go through table_cell. A line that
 * should break without starting a new paragraph ends in two blanks, which Markdown reads as a hard
 * line break.
 */
#include "atlas_markdown.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace quarry::tools::atlas {
namespace {

// The em dash marks a missing value and the check mark marks a core column or a group with no
// conflicts.
constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kCheck = "\u2713";

// Formats straight onto the end of `out` without a temporary string; fmt::format_string checks the
// arguments against the format at compile time.
template <class... Args>
void put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Years 2019, 2020 and 2021 give "2019, 2020, 2021", and an empty span gives an empty string.
[[nodiscard]] std::string join_years(std::span<const std::uint16_t> years) {
  std::string text;
  for (const std::uint16_t year : years) {
    if (!text.empty()) text.append(", ");
    fmt::format_to(std::back_inserter(text), "{}", year);
  }
  return text;
}

void head(std::string& out, const AtlasReport& report) {
  out.append("# SAS7BDAT Directory Map\n\n");
  put(out, "**Root:** `{}`  \n", report.root);
  put(out, "**Generated:** {}  \n", report.generated_at);
  put(out, "**Files:** {} ({} errors)  \n", report.total_files, report.total_errors);
  put(out, "**Total rows:** {}  \n", format_thousands(report.total_rows));
  put(out, "**Total size:** {}\n\n", format_size(report.total_bytes));
  put(out, "## Register Groups ({} groups)\n\n", report.register_groups.size());
  out.append("| Group | Files | Year range | Rows | Cols (core/total) | Stability | Conflicts |\n");
  out.append("|-------|-------|-----------|------|-------------------|-----------|-----------|\n");
  for (const RegisterGroup& group : report.register_groups) {
    const GroupSchema& schema = group.schema;
    // A range shows as, e.g., "2015–2020" with an en dash, and a group with no year shows the em
    // dash.
    const std::string years =
        group.year_range ? fmt::format("{}\u2013{}", group.year_range->first, group.year_range->second)
                         : std::string(kEmDash);
    // Zero conflicts show the check mark; three show the warning sign and "3".
    const std::string conflicts =
        schema.type_conflict_count == 0 ? std::string(kCheck) : fmt::format("\u26a0 {}", schema.type_conflict_count);
    // Only the display name is a data text here, so only it goes through table_cell; the other
    // cells are numbers or texts built above.
    put(out, "| `{}` | {} | {} | {} | {}/{} | {} | {} |\n", table_cell(group.display_name), group.file_count, years,
         format_thousands(group.total_rows), schema.core_column_count, schema.total_unique_columns,
         stability_text(schema.schema_stability), conflicts);
  }
  out.append("\n## Group Details\n");
}

void group_block(std::string& out, const RegisterGroup& group) {
  const GroupSchema& schema = group.schema;
  put(out, "\n### `{}`\n\n", group.group_key);
  put(out, "**Directory:** `{}`  \n", group.directory);
  put(out, "**Files:** {}  \n", group.file_count);
  // The Years line appears only when some file had a year, and the parentheses list every distinct
  // year in ascending order.
  if (group.year_range) {
    put(out, "**Years:** {}\u2013{} ({})  \n", group.year_range->first, group.year_range->second, join_years(group.years));
  }
  put(out, "**Rows:** {}  \n", format_thousands(group.total_rows));
  put(out, "**Size:** {}  \n", format_size(group.total_bytes));
  put(out, "**Schema stability:** {}  \n", stability_title(schema.schema_stability));
  // The Type Conflicts subsection is written only when there is at least one conflict; each
  // variant line lists its files in backticks.
  if (!schema.type_conflicts.empty()) {
    out.append("\n#### Type Conflicts\n\n");
    for (const TypeConflict& conflict : schema.type_conflicts) {
      put(out, "- **`{}`**\n", conflict.column_name);
      for (const TypeVariant& variant : conflict.variants) {
        std::string files;
        for (const std::string& file : variant.files) {
          if (!files.empty()) files.append(", ");
          files.append("`").append(file).append("`");
        }
        put(out, "  - `{}` in: {}\n", variant.logical_type, files);
      }
    }
  }
  out.append("\n#### Column Schema\n\n");
  out.append("| Column | Type | Core | Width | Present | Label |\n");
  out.append("|--------|------|------|-------|---------|-------|\n");
  for (const ColumnSchema& column : schema.columns) {
    // All files agreeing on width 8 gives "8"; widths from 8 to 200 give "8-200".
    const std::string width = column.width_min == column.width_max
                                  ? fmt::format("{}", column.width_min)
                                  : fmt::format("{}-{}", column.width_min, column.width_max);
    // Core columns say "all"; others show their count against the group's file count, e.g. "3/5".
    const std::string present =
        column.is_core ? std::string("all") : fmt::format("{}/{}", column.present_in_count, group.file_count);
    put(out, "| `{}` | {} | {} | {} | {} | {} |\n", table_cell(column.name), table_cell(column.logical_type),
         column.is_core ? kCheck : kEmDash, width, present, table_cell(column.label.value_or("")));
  }
  out.append("\n#### Files\n\n");
  for (const FileEntry& file : group.files) {
    // A file without a year gets the em dash, and an error is appended after a warning sign in
    // backticks.
    const std::string year = file.year ? fmt::format("{}", *file.year) : std::string(kEmDash);
    const std::string error = file.error ? fmt::format(" \u26a0 `{}`", *file.error) : std::string();
    put(out, "- `{}` \u2014 year: {}, rows: {}, cols: {}, size: {}{}\n", file.file_name, year,
         format_thousands(file.row_count), file.column_count, format_size(file.size_bytes), error);
  }
}

// A file with a parse error shows the error as a quote and returns before the column table, and a
// file with no columns gets no table either.
void singleton_block(std::string& out, const FileEntry& file) {
  put(out, "\n### `{}`\n\n", file.file_name);
  put(out, "**Path:** `{}`  \n", file.path);
  put(out, "**Rows:** {}  \n", format_thousands(file.row_count));
  put(out, "**Size:** {}  \n", format_size(file.size_bytes));
  if (file.encoding) put(out, "**Encoding:** {}  \n", *file.encoding);
  if (file.error) {
    put(out, "\n> **Parse error:** {}\n", *file.error);
    return;
  }
  if (file.columns.empty()) return;
  out.append("\n| Column | Type | Width | Label |\n");
  out.append("|--------|------|-------|-------|\n");
  for (const FileColumn& column : file.columns) {
    put(out, "| `{}` | {} | {} | {} |\n", table_cell(column.name), table_cell(column.logical_type), column.physical_width,
         table_cell(column.label.value_or("")));
  }
}

}  // namespace

// For 1234567 the digits are "1234567" (seven). At i=1 six digits remain to the right, a multiple
// of three, so "_" goes before "2". At i=4 three remain, so "_" goes before "5", giving
// "1_234_567". i=0 never gets a separator, so "123" stays "123". The reserve covers the most
// separators possible.
std::string format_thousands(std::uint64_t value) {
  const std::string digits = fmt::format("{}", value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::size_t right = digits.size() - i;
    if (i > 0 && right % 3 == 0) out.push_back('_');
    out.push_back(digits[i]);
  }
  return out;
}

// 1023 gives "1023 B", and 1536 gives 1536/1024 = 1.5, shown as "1.5 KiB". There is no unit above
// GiB, so 5 TiB shows as "5120.0 GiB".
std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  const auto value = static_cast<double>(bytes);
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  if (bytes < kMiB) return fmt::format("{:.1f} KiB", value / static_cast<double>(kKiB));
  if (bytes < kGiB) return fmt::format("{:.1f} MiB", value / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GiB", value / static_cast<double>(kGiB));
}

// A "|" becomes "\|" so that it cannot end the cell early. "a\r\nb" becomes "a b": the ++i
// consumes the LF of a CR LF pair so that the pair yields one blank, not two.
std::string table_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|') {
      out.append("\\|");
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The singleton section is left out when there are none, but the recommendations heading is always
// written, even when the list is empty.
std::string render_atlas_markdown(const AtlasReport& report) {
  std::string out;
  head(out, report);
  for (const RegisterGroup& group : report.register_groups) group_block(out, group);
  if (!report.singleton_files.empty()) {
    put(out, "\n## Singleton Files ({})\n", report.singleton_files.size());
    for (const FileEntry& file : report.singleton_files) singleton_block(out, file);
  }
  out.append("\n## Python Ingestion Recommendations\n");
  for (const IngestionRecommendation& recommendation : report.ingestion_recommendations) {
    put(out, "\n### `{}`\n**Strategy:** `{}`  \n", recommendation.group_key,
                   recommendation.strategy);
    for (const std::string& note : recommendation.notes) put(out, "- {}\n", note);
  }
  return out;
}

}  // namespace quarry::tools::atlas
