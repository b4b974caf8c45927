/*
 * Turns an AtlasReport into one pretty-printed JSON document by appending to a string through a
 * JsonWriter. write_atlas_json opens the top object and writes the head totals. It then writes
 * each register group through write_group, which nests write_schema and the shared
 * write_file_entries_json, and after that the singleton files and the recommendations. Every
 * begin_object and begin_array is closed in the same function that opened it, so each helper
 * leaves the writer at the nesting depth it found. Optional fields and empty observed lists are
 * left out rather than written as null or [].
 */
#include "atlas_json.h"

namespace quarry::tools::atlas {
namespace {

// An empty optional writes neither key nor value, so a reader must treat a missing member as
// absent.
template <class T>
void member_if(JsonWriter& writer, std::string_view name, const std::optional<T>& value) {
  if (value) writer.member(name, *value);
}

void write_column_schema(JsonWriter& writer, const ColumnSchema& column) {
  writer.begin_object();
  writer.member("name", column.name);
  writer.member("logical_type", column.logical_type);
  writer.member("is_core", column.is_core);
  writer.member("present_in_count", column.present_in_count);
  writer.member("present_in_years", column.present_in_years);
  // The three observed or absent lists are dropped when empty, while present_in_years is always
  // written, even as [].
  if (!column.absent_in_years.empty()) writer.member("absent_in_years", column.absent_in_years);
  member_if(writer, "label", column.label);
  if (!column.observed_labels.empty()) writer.member("observed_labels", column.observed_labels);
  member_if(writer, "format", column.format);
  if (!column.observed_formats.empty()) writer.member("observed_formats", column.observed_formats);
  writer.member("width_min", column.width_min);
  writer.member("width_max", column.width_max);
  writer.end_object();
}

void write_schema(JsonWriter& writer, const GroupSchema& schema) {
  // Writes its own "schema" key, so it must be called while an object is open and between members,
  // as write_group does.
  writer.key("schema");
  writer.begin_object();
  writer.member("total_unique_columns", schema.total_unique_columns);
  writer.member("core_column_count", schema.core_column_count);
  writer.member("optional_column_count", schema.optional_column_count);
  writer.member("type_conflict_count", schema.type_conflict_count);
  // The enum goes out as text through stability_text, the same text the Markdown groups table
  // shows.
  writer.member("schema_stability", stability_text(schema.schema_stability));
  writer.key("columns");
  writer.begin_array();
  for (const ColumnSchema& column : schema.columns) write_column_schema(writer, column);
  writer.end_array();
  writer.key("type_conflicts");
  writer.begin_array();
  for (const TypeConflict& conflict : schema.type_conflicts) {
    writer.begin_object();
    writer.member("column_name", conflict.column_name);
    writer.key("variants");
    writer.begin_array();
    for (const TypeVariant& variant : conflict.variants) {
      writer.begin_object();
      writer.member("logical_type", variant.logical_type);
      writer.member("files", variant.files);
      writer.end_object();
    }
    writer.end_array();
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

void write_group(JsonWriter& writer, const RegisterGroup& group) {
  writer.begin_object();
  writer.member("group_key", group.group_key);
  writer.member("directory", group.directory);
  writer.member("display_name", group.display_name);
  writer.member("file_count", group.file_count);
  writer.member("error_count", group.error_count);
  // The range is a two-element array [first, second], and the member is missing entirely when no
  // file in the group had a year.
  if (group.year_range) {
    writer.key("year_range");
    writer.begin_array();
    writer.value(group.year_range->first);
    writer.value(group.year_range->second);
    writer.end_array();
  }
  writer.member("years", group.years);
  writer.member("total_rows", group.total_rows);
  writer.member("total_bytes", group.total_bytes);
  write_schema(writer, group.schema);
  // Group files and the top-level singleton_files go through the same function, so both lists
  // carry objects of identical shape.
  write_file_entries_json(writer, "files", group.files);
  writer.end_object();
}

}  // namespace

// Writes a key and then an array, so an object must already be open. Each file object lists its
// columns in stored order and ends with "error" when one is set.
void write_file_entries_json(JsonWriter& writer, std::string_view name, std::span<const FileEntry> files) {
  writer.key(name);
  writer.begin_array();
  for (const FileEntry& file : files) {
    writer.begin_object();
    writer.member("path", file.path);
    writer.member("file_name", file.file_name);
    writer.member("size_bytes", file.size_bytes);
    member_if(writer, "year", file.year);
    member_if(writer, "table_name", file.table_name);
    member_if(writer, "encoding", file.encoding);
    writer.member("compression", file.compression);
    writer.member("row_count", file.row_count);
    writer.member("column_count", file.column_count);
    // "columns" is always present and becomes [] for a file with no column records.
    writer.key("columns");
    writer.begin_array();
    for (const FileColumn& column : file.columns) {
      writer.begin_object();
      writer.member("name", column.name);
      writer.member("logical_type", column.logical_type);
      writer.member("physical_width", column.physical_width);
      member_if(writer, "label", column.label);
      member_if(writer, "format", column.format);
      writer.end_object();
    }
    writer.end_array();
    member_if(writer, "error", file.error);
    writer.end_object();
  }
  writer.end_array();
}

// The writer appends into `text`, so the whole document is built in memory before anything is
// returned.
std::expected<std::string, std::string> write_atlas_json(const AtlasReport& report) {
  std::string text;
  JsonWriter writer(text, JsonLayout::Pretty);
  writer.begin_object();
  writer.member("root", report.root);
  writer.member("generated_at", report.generated_at);
  writer.member("total_files", report.total_files);
  writer.member("total_errors", report.total_errors);
  writer.member("total_rows", report.total_rows);
  writer.member("total_bytes", report.total_bytes);
  writer.key("register_groups");
  writer.begin_array();
  for (const RegisterGroup& group : report.register_groups) write_group(writer, group);
  writer.end_array();
  write_file_entries_json(writer, "singleton_files", report.singleton_files);
  writer.key("ingestion_recommendations");
  writer.begin_array();
  for (const IngestionRecommendation& recommendation : report.ingestion_recommendations) {
    writer.begin_object();
    writer.member("group_key", recommendation.group_key);
    writer.member("strategy", recommendation.strategy);
    writer.member("notes", recommendation.notes);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  // The text is returned only when the writer reports every container closed. Otherwise the
  // partial text is dropped and the message is returned in its place.
  if (!writer.done()) return std::unexpected(std::string("the JSON document was left incomplete"));
  return text;
}

}  // namespace quarry::tools::atlas
