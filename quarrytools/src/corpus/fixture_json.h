// The JSON forms of the corpus module, written through the streaming JsonWriter: a fixture
// report, and the object entries (name -> count maps, NameCount lists, text lists) that the
// report and the corpus summary are made of.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "corpus/fixture_report.h"
#include "json/json_writer.h"

namespace quarry::tools::corpus {

/// One report as a JSON object. Profiled: "path", "file_name", "source_group", "size_bytes",
/// "status": "profiled", then the facts ("table_name" ... "sample", "tags") in the same
/// object. Error: the four path and size keys, "status": "error" and "error", nothing else.
/// The report's sample error is not written.
void write_fixture_report_json(JsonWriter& w, const FixtureReport& report);

/// The nine counts of a sample as an object, in field order.
void write_sample_stats_json(JsonWriter& w, const SampleStats& sample);

/// Member `key` whose value is a list of {"name", "count"} objects.
void write_name_counts_json(JsonWriter& w, std::string_view key, std::span<const NameCount> list);

/// Member `key` whose value is an object of name -> count members, in key order.
void write_json_map_entry(JsonWriter& w, std::string_view key, const std::map<std::string, std::uint64_t>& map);

}  // namespace quarry::tools::corpus
