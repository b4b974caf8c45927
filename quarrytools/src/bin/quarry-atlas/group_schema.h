// The schema of one register group over the years: the union of its files' columns, which
// columns every file has, where each is present or absent, the labels, formats and widths it
// shows, the columns whose logical type changes, and one verdict on how the schema evolves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_record.h"

namespace quarry::tools::atlas {

// The codes 0 to 3 are two bits: bit 0 "a later file gained a column", bit 1 "lost one".
enum class SchemaStability : std::uint8_t {
  Stable = 0,
  Growing = 1,
  Shrinking = 2,
  Volatile = 3,
  Single = 4,
};

/// "stable", "growing", "shrinking", "volatile", "single".
[[nodiscard]] std::string_view stability_text(SchemaStability stability) noexcept;
/// "Stable", "Growing", ...
[[nodiscard]] std::string_view stability_title(SchemaStability stability) noexcept;

struct ColumnSchema {
  std::string name;
  std::string logical_type;  // the one type of every occurrence, or "mixed"
  bool is_core = false;      // present in every parseable file
  std::uint64_t present_in_count = 0;  // parseable files that have the column
  std::vector<std::uint16_t> present_in_years;
  std::vector<std::uint16_t> absent_in_years;
  std::optional<std::string> label;  // the smallest distinct label
  std::vector<std::string> observed_labels;  // every distinct label, when two or more
  std::optional<std::string> format;
  std::vector<std::string> observed_formats;
  std::uint32_t width_min = 0;
  std::uint32_t width_max = 0;
  friend bool operator==(const ColumnSchema&, const ColumnSchema&) = default;
};

struct TypeVariant {
  std::string logical_type;
  std::vector<std::string> files;  // file names, in group order, one per occurrence
  friend bool operator==(const TypeVariant&, const TypeVariant&) = default;
};

struct TypeConflict {
  std::string column_name;
  std::vector<TypeVariant> variants;  // by type text
  friend bool operator==(const TypeConflict&, const TypeConflict&) = default;
};

struct GroupSchema {
  std::uint64_t total_unique_columns = 0;
  std::uint64_t core_column_count = 0;
  std::uint64_t optional_column_count = 0;
  std::uint64_t type_conflict_count = 0;
  SchemaStability schema_stability = SchemaStability::Stable;
  std::vector<ColumnSchema> columns;  // core columns first, then by name
  std::vector<TypeConflict> type_conflicts;  // by column name
  friend bool operator==(const GroupSchema&, const GroupSchema&) = default;
};

/// The group years (ascending, distinct) that are not among `present` (ascending, distinct),
/// in order.
[[nodiscard]] std::vector<std::uint16_t> absent_years(std::span<const std::uint16_t> group_years,
                                                      std::span<const std::uint16_t> present);

/// The schema of a group's files, given in group order (no-year files first, then by year,
/// then by file name). Failed records take no part. A column counts once per file that has
/// it, however often that file lists the name, so a core column is one that every parseable
/// file has.
[[nodiscard]] GroupSchema analyze_group_schema(std::span<const FileEntry> files);

}  // namespace quarry::tools::atlas
