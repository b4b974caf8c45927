// The JSON form of the map: members in the records' order, absent optional members left out
// (no null), two-blank indentation, integers only, no line feed after the final "}".
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "atlas_report.h"
#include "json/json_writer.h"

namespace quarry::tools::atlas {

/// The whole document. Building it in memory cannot fail; the error side is the serializer's
/// message, kept for a writer that could report one.
[[nodiscard]] std::expected<std::string, std::string> write_atlas_json(const AtlasReport& report);

/// The member `name` with an array of file objects, each with its column objects.
void write_file_entries_json(JsonWriter& writer, std::string_view name, std::span<const FileEntry> files);

}  // namespace quarry::tools::atlas
