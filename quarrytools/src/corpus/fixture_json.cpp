/*
 * Writes the corpus JSON forms through a streaming JsonWriter, always in a fixed key order.
 * write_fixture_report_json opens one object and writes the path and size members. It then writes
 * either the facts inline through write_facts or a single error member. write_facts nests the
 * types, widths, formats and sample as sub-objects. Functions that take a key write it themselves;
 * write_sample_stats_json writes only a value, so its caller writes the key first.
 */
#include "corpus/fixture_json.h"

namespace quarry::tools::corpus {

// Writes no key: inside an object the caller must call w.key first, as write_facts does for
// "sample".
void write_sample_stats_json(JsonWriter& w, const SampleStats& s) {
  w.begin_object();
  w.member("rows_sampled", s.rows_sampled);
  w.member("string_cells", s.string_cells);
  w.member("empty_string_cells", s.empty_string_cells);
  w.member("ascii_string_cells", s.ascii_string_cells);
  w.member("non_ascii_string_cells", s.non_ascii_string_cells);
  w.member("total_trimmed_string_len", s.total_trimmed_string_len);
  w.member("max_trimmed_string_len", s.max_trimmed_string_len);
  w.member("numeric_like_cells", s.numeric_like_cells);
  w.member("null_numeric_like_cells", s.null_numeric_like_cells);
  w.end_object();
}

// The list keeps its given order (count descending, then name, for NameCount lists); an empty list
// gives an empty array.
void write_name_counts_json(JsonWriter& w, std::string_view key, std::span<const NameCount> list) {
  w.key(key);
  w.begin_array();
  for (const NameCount& item : list) {
    w.begin_object();
    w.member("name", item.name);
    w.member("count", item.count);
    w.end_object();
  }
  w.end_array();
}

// std::map iterates in ascending key order, so the same map always gives the same member order.
void write_json_map_entry(JsonWriter& w, std::string_view key, const std::map<std::string, std::uint64_t>& map) {
  w.key(key);
  w.begin_object();
  for (const auto& [name, count] : map) w.member(name, count);
  w.end_object();
}

namespace {

// Writes bare members, not an object, so the facts keys sit beside "path" and "status" in the
// report's own object.
void write_facts(JsonWriter& w, const FixtureFacts& f) {
  w.member("table_name", f.table_name);
  w.member("encoding", f.encoding);
  w.member("compression", f.compression);
  w.member("row_count", f.row_count);
  w.member("column_count", f.column_count);
  w.member("row_len", f.row_len);
  w.member("page_size", f.page_size);
  w.member("page_count", f.page_count);

  const LogicalTypeCounts& t = f.logical_types;
  w.key("logical_types");
  w.begin_object();
  w.member("string", t.string);
  w.member("integer", t.integer);
  w.member("float", t.float_);
  w.member("date", t.date);
  w.member("datetime", t.datetime);
  w.member("time", t.time);
  w.member("bytes", t.bytes);
  w.end_object();

  w.key("widths");
  w.begin_object();
  w.member("string_width_sum", f.widths.string_width_sum);
  w.member("string_width_max", f.widths.string_width_max);
  w.member("numeric_width_sum", f.widths.numeric_width_sum);
  w.member("numeric_width_max", f.widths.numeric_width_max);
  w.end_object();

  const TemporalFormats& tf = f.temporal_formats;
  w.key("temporal_formats");
  w.begin_object();
  w.member("date_format_columns", tf.date_format_columns);
  w.member("datetime_format_columns", tf.datetime_format_columns);
  w.member("time_format_columns", tf.time_format_columns);
  write_name_counts_json(w, "date_formats", tf.date_formats);
  write_name_counts_json(w, "datetime_formats", tf.datetime_formats);
  write_name_counts_json(w, "time_formats", tf.time_formats);
  w.end_object();

  w.key("sample");
  write_sample_stats_json(w, f.sample);
  w.member("tags", f.tags);
}

}  // namespace

void write_fixture_report_json(JsonWriter& w, const FixtureReport& report) {
  w.begin_object();
  w.member("path", report.path);
  w.member("file_name", report.file_name);
  w.member("source_group", report.source_group);
  w.member("size_bytes", report.size_bytes);
  // facts() is non-null only for a Profiled outcome; the default outcome, an error with empty
  // text, takes the error branch.
  if (const FixtureFacts* facts = report.outcome.facts()) {
    w.member("status", "profiled");
    write_facts(w, *facts);
  } else {
    w.member("status", "error");
    const std::string* text = report.outcome.error_text();
    // Without an error text the member is still written, with empty text, so every error object
    // has the same keys.
    w.member("error", text != nullptr ? std::string_view(*text) : std::string_view());
  }
  w.end_object();
}

}  // namespace quarry::tools::corpus
