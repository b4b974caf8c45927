/*
 * Builds the quarry-probe metadata report: it resolves which columns to report, then renders
 * either an aligned text table or a JSON document. select_columns gives index requests priority
 * over name requests and falls back to every column in file order. compose_text_report caps the
 * selection with shown_count, turns each shown column into a ReportRow through make_report_row,
 * and render_table measures every cell before printing. write_json_report writes every selected
 * column with no cap, and both reports count rows as row_count minus deleted_row_count.
 */
#include "inspect_report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "text/utf8_text.h"

namespace quarry::tools::inspect {
namespace {

// The titles' lengths are the minimum column widths in render_table; their order must match
// ReportRow's cells and kRightAligned.
constexpr std::array<std::string_view, 6> kTitles{"Idx", "Name", "Kind", "Width", "Label", "Format"};
// Idx and Width are right-aligned, the other cells left-aligned.
constexpr std::array<bool, 6> kRightAligned{true, false, false, true, false, false};
constexpr std::string_view kCellGap = "  ";

// Keeps the request order and fails on the first bad index. With 3 columns, {2, 0, 2} gives
// "duplicate column index 2" and {3} gives "column index 3 out of range (3 columns)".
[[nodiscard]] RunResult<ColumnSelection> select_by_index(std::size_t column_count,
                                                         const std::vector<std::uint64_t>& requested) {
  ColumnSelection selection;
  selection.reserve(requested.size());
  std::unordered_set<std::uint64_t> taken;
  for (const std::uint64_t index : requested) {
    // The comparison runs on the 64-bit value, so the cast to size_t below only ever sees an index
    // under column_count.
    if (index >= column_count) {
      return std::unexpected(RunError(fmt::format("column index {} out of range ({} columns)", index, column_count)));
    }
    if (!taken.insert(index).second) return std::unexpected(RunError(fmt::format("duplicate column index {}", index)));
    selection.push_back(static_cast<std::size_t>(index));
  }
  return selection;
}

[[nodiscard]] RunResult<ColumnSelection> select_by_name(std::span<const ColumnDescriptor> columns,
                                                        const std::vector<std::string>& requested) {
  // Two keys per column: the name as stored and without trailing white space. try_emplace
  // never replaces, so the first column in file order keeps a key that several produce.
  std::unordered_map<std::string_view, std::size_t> lookup;
  // Room for both keys of every column, the stored name and its trimmed form.
  lookup.reserve(columns.size() * 2);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    lookup.try_emplace(columns[i].name, i);
    lookup.try_emplace(trim_end_white_space(columns[i].name), i);
  }
  ColumnSelection selection;
  selection.reserve(requested.size());
  std::unordered_set<std::size_t> taken;
  for (const std::string& name : requested) {
    auto found = lookup.find(name);
    // A request "age " with no column stored as "age " falls back to "age". A column stored as
    // "age  " is also reached by "age" through its trimmed key.
    if (found == lookup.end()) found = lookup.find(trim_end_white_space(name));
    if (found == lookup.end()) return std::unexpected(RunError(fmt::format("column '{}' not found", name)));
    // Duplicates are found by resolved position, so two spellings of one column ("age" and "age ")
    // fail on the second one.
    if (!taken.insert(found->second).second) {
      return std::unexpected(RunError(fmt::format("duplicate column '{}' (index {})", name, found->second)));
    }
    selection.push_back(found->second);
  }
  return selection;
}

void append_padded(std::string& line, std::string_view cell, std::size_t width, bool right) {
  // Widths count bytes but padding counts characters, so every cell of a column takes the
  // same number of characters even when some hold non-ASCII text.
  const std::size_t chars = count_scalars(cell);
  // Widths are byte counts, and a cell never has more characters than bytes. A width-4 column
  // holding "é" (2 bytes, 1 character) gets 3 spaces, so the cell still takes 4 characters.
  const std::size_t padding = width > chars ? width - chars : 0;
  if (right) line.append(padding, ' ');
  line.append(cell);
  if (!right) line.append(padding, ' ');
}

void append_line(std::string& out, const std::array<std::string_view, 6>& cells, const std::array<std::size_t, 6>& widths) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.append(kCellGap);
    append_padded(out, cells[i], widths[i], kRightAligned[i]);
  }
  out.push_back('\n');
}

// The returned view points into `text`, so it stays valid only while that optional lives.
[[nodiscard]] std::string_view or_dash(const std::optional<std::string>& text) noexcept {
  return text ? std::string_view(*text) : std::string_view("-");
}

}  // namespace

RunResult<ColumnSelection> select_columns(std::span<const ColumnDescriptor> columns,
                                          const std::optional<std::vector<std::string>>& names,
                                          const std::optional<std::vector<std::uint64_t>>& indices) {
  // When both lists are given, the index list wins and the names are ignored.
  if (indices) return select_by_index(columns.size(), *indices);
  if (names) return select_by_name(columns, *names);
  ColumnSelection all(columns.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

std::string_view kind_text(LogicalKind kind) noexcept {
  switch (kind) {
    case LogicalKind::Integer: return "integer";
    case LogicalKind::Float: return "float";
    case LogicalKind::String: return "string";
    case LogicalKind::Date: return "date";
    case LogicalKind::DateTime: return "datetime";
    case LogicalKind::Time: return "time";
    case LogicalKind::Bytes: return "bytes";
  }
  // Reached only for a value outside the listed enumerators.
  return "bytes";
}

ReportRow make_report_row(const ColumnDescriptor& column) {
  return ReportRow{{
      std::to_string(column.index),
      column.name,
      std::string(kind_text(column.kind)),
      std::to_string(column.width),
      std::string(or_dash(column.label)),
      column.format ? std::string(trim_white_space(*column.format)) : std::string("-"),
  }};
}

std::size_t shown_count(std::size_t selected, const InspectArgs& args) noexcept {
  if (args.all_columns) return selected;
  // A max_columns of 0 counts as 1, so with 5 selected columns exactly 1 is shown.
  const std::uint64_t limit = std::max<std::uint64_t>(args.max_columns, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(selected, limit));
}

std::string render_table(std::span<const ReportRow> rows) {
  std::array<std::size_t, 6> widths{};
  // Starting from the title lengths keeps every header fully visible: Idx stays 3 wide even when
  // all indices have one digit.
  for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = kTitles[i].size();
  for (const ReportRow& row : rows) {
    for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], row.cells[i].size());
  }

  std::string out;
  append_line(out, kTitles, widths);
  // The separator is one run of dashes per column, exactly as wide as that column.
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out.append(kCellGap);
    out.append(widths[i], '-');
  }
  out.push_back('\n');
  for (const ReportRow& row : rows) {
    std::array<std::string_view, 6> cells;
    // The views point into `rows`, which outlives this loop.
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = row.cells[i];
    append_line(out, cells, widths);
  }
  return out;
}

std::string compose_text_report(const InspectArgs& args, const DatasetHeader& header,
                                std::span<const ColumnDescriptor> columns, const ColumnSelection& selection) {
  const std::size_t column_count = columns.size();
  const std::size_t selected = selection.size();
  const std::size_t shown = shown_count(selected, args);

  std::string out;
  out.append("File: ");
  append_utf8_lossy(out, args.input.native());
  out.push_back('\n');
  // Rows deleted in SAS stay in the file but are not rows of the data set any more.
  out.append(fmt::format("Rows: {}\n", header.row_count - header.deleted_row_count));
  out.append(fmt::format("Columns: {}\n", column_count));
  // This line appears only when a filter picked fewer than all columns; a selection can never
  // exceed the column count because duplicates are refused.
  if (selected != column_count) out.append(fmt::format("Selected columns: {}\n", selected));
  if (shown != selected) {
    // With 40 columns, no filter and max_columns 20, this prints "Showing: 20 of 40 columns", and
    // the report ends with "... 20 more columns not shown".
    out.append(selected != column_count ? fmt::format("Showing: {} of {} selected columns\n", shown, selected)
                                        : fmt::format("Showing: {} of {} columns\n", shown, selected));
  }
  out.append(fmt::format("Table: {}\n", or_dash(header.table_name)));
  out.append(fmt::format("Label: {}\n", or_dash(header.file_label)));
  out.append(fmt::format("Encoding: {}\n", or_dash(header.encoding)));
  out.push_back('\n');

  std::vector<ReportRow> rows;
  rows.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) rows.push_back(make_report_row(columns[selection[i]]));
  out.append(render_table(rows));
  if (shown < selected) out.append(fmt::format("... {} more columns not shown\n", selected - shown));
  return out;
}

void write_json_report(JsonWriter& writer, const DatasetHeader& header, std::span<const ColumnDescriptor> columns,
                       const ColumnSelection& selection) {
  writer.begin_object();
  writer.member("row_count", header.row_count - header.deleted_row_count);
  // Here the count is the selection size, whereas the text report's "Columns:" line gives the
  // file's total.
  writer.member("column_count", selection.size());
  writer.member("table_name", header.table_name);
  writer.member("file_label", header.file_label);
  writer.member("encoding", header.encoding);
  writer.key("columns");
  writer.begin_array();
  // Every selected column is written in selection order; the JSON report ignores max_columns and
  // --all-columns.
  for (const std::size_t position : selection) {
    const ColumnDescriptor& column = columns[position];
    writer.begin_object();
    writer.member("index", column.index);
    writer.member("name", column.name);
    writer.member("kind", kind_text(column.kind));
    writer.member("width", column.width);
    writer.member("label", column.label);
    writer.member("format", column.format);  // as stored: the table trims it, JSON does not
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

}  // namespace quarry::tools::inspect
