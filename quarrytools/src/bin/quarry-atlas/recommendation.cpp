/*
 * Turns a finished RegisterGroup into its ingestion strategy word and notes. The notes come in a
 * fixed order: a failure note when files failed, a type-conflict note when there are conflicts,
 * the note of the schema verdict, and a year-span note when year_range is set.
 */
#include <fmt/format.h>

#include "atlas_report.h"

namespace quarry::tools::atlas {

IngestionRecommendation build_recommendation(const RegisterGroup& group) {
  IngestionRecommendation recommendation;
  recommendation.group_key = group.group_key;
  auto& notes = recommendation.notes;
  const GroupSchema& schema = group.schema;
  if (group.error_count > 0) {
    notes.push_back(fmt::format("{} file(s) failed to parse \u2014 exclude or investigate separately", group.error_count));
  }
  if (!schema.type_conflicts.empty()) {
    std::string names;
    for (const TypeConflict& conflict : schema.type_conflicts) {
      if (!names.empty()) names.append(", ");
      names.append(conflict.column_name);
    }
    notes.push_back(fmt::format("Type conflicts on columns [{}] \u2014 cast before concat", names));
  }
  const std::uint64_t optional = schema.optional_column_count;
  switch (schema.schema_stability) {
    case SchemaStability::Growing:
      recommendation.strategy = "schema_union_nullable";
      // The count in both union notes is the optional column count, for shrinking groups as well.
      notes.push_back(fmt::format(
          "{} optional columns not present in earliest files \u2014 read with schema union, fill missing with null.",
          optional));
      break;
    case SchemaStability::Shrinking:
      recommendation.strategy = "schema_union_nullable";
      notes.push_back(fmt::format(
          "{} columns absent in newer files \u2014 read with schema union, fill missing with null.", optional));
      break;
    case SchemaStability::Volatile:
      recommendation.strategy = "schema_union_nullable_volatile";
      notes.push_back(fmt::format("{} optional columns with no monotonic trend \u2014 use a full schema union and "
                                  "expect nulls in many cells.",
                                  optional));
      break;
    case SchemaStability::Single:
      recommendation.strategy = "single_file";
      notes.emplace_back("Single file \u2014 no longitudinal comparison possible.");
      break;
    case SchemaStability::Stable:
      recommendation.strategy = "fixed_schema";
      notes.emplace_back("Identical schema across all years \u2014 use a single fixed schema.");
      break;
  }
  if (group.year_range) {
    notes.push_back(fmt::format("Year span: {}\u2013{} ({} years, {} files)", group.year_range->first,
                                group.year_range->second, group.years.size(), group.file_count));
  }
  return recommendation;
}

}  // namespace quarry::tools::atlas
