// The Markdown form of the map, for reading: head figures, the groups table, one block per
// group with its conflicts, column schema and files, the singleton files, and the
// recommendations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "atlas_report.h"

namespace quarry::tools::atlas {

[[nodiscard]] std::string render_atlas_markdown(const AtlasReport& report);

/// Decimal digits in groups of three with "_" between them: 1234567 → "1_234_567".
[[nodiscard]] std::string format_thousands(std::uint64_t value);

/// "{} B" below 1 KiB, else one decimal of KiB, MiB or GiB (ties to even).
[[nodiscard]] std::string format_size(std::uint64_t bytes);

/// A table cell's text: "|" escaped as "\|" and each line break (CR LF, LF or CR) written
/// as one blank, so that data texts cannot break the table.
[[nodiscard]] std::string table_cell(std::string_view text);

}  // namespace quarry::tools::atlas
