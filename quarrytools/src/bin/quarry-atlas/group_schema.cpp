/*
 * Folds the columns of a group's parseable files into one GroupSchema. analyze_group_schema
 * indexes every column occurrence by name, derives presence, widths, labels, formats and type per
 * name, and splits core from optional columns. dated_trend judges growth or shrinkage by year, and
 * only when the columns differ. Occurrence pointers and the string_view map keys point into the
 * given files and are used only within the call.
 */
#include "group_schema.h"

#include <algorithm>
#include <map>
#include <set>

namespace quarry::tools::atlas {
namespace {

struct Occurrence {
  const FileEntry* file;
  const FileColumn* column;
};

template <class T>
void sort_unique(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The smallest of the distinct texts, and all of them when there are two or more.
void distinct_texts(std::vector<std::string> texts, std::optional<std::string>& first, std::vector<std::string>& all) {
  sort_unique(texts);
  if (texts.empty()) return;
  // After sorting, front() is the lexicographically smallest text; a single distinct text sets
  // `first` and leaves `all` untouched.
  first = texts.front();
  if (texts.size() >= 2) all = std::move(texts);
}

[[nodiscard]] SchemaStability dated_trend(std::span<const FileEntry* const> parseable) {
  std::vector<const FileEntry*> dated;
  for (const FileEntry* file : parseable) {
    if (file->year) dated.push_back(file);
  }
  // Fewer than two dated files give no trend to measure, and the caller reaches here only when the
  // columns differ, so the verdict is Volatile.
  if (dated.size() < 2) return SchemaStability::Volatile;
  // stable_sort keeps the group order among files of the same year.
  std::stable_sort(dated.begin(), dated.end(), [](const FileEntry* a, const FileEntry* b) { return *a->year < *b->year; });
  const auto names_of = [](const FileEntry& file) {
    std::set<std::string_view> names;
    for (const FileColumn& column : file.columns) names.insert(column.name);
    return names;
  };
  bool grew = false;
  bool shrank = false;
  std::set<std::string_view> earlier = names_of(*dated.front());
  // Only consecutive dated files are compared: names {a,b} then {a,b,c} set grew, giving Growing;
  // {a,b}, then {a}, then {a,b} set both flags, giving Volatile.
  for (std::size_t i = 1; i < dated.size(); ++i) {
    std::set<std::string_view> later = names_of(*dated[i]);
    grew = grew || std::any_of(later.begin(), later.end(), [&](std::string_view n) { return !earlier.contains(n); });
    shrank = shrank || std::any_of(earlier.begin(), earlier.end(), [&](std::string_view n) { return !later.contains(n); });
    earlier = std::move(later);
  }
  // The two flags map onto the codes 0 to 3, so identical names in every dated file yield Stable,
  // for example when the only difference is a type conflict or a column held by an undated file.
  return static_cast<SchemaStability>((shrank ? 2 : 0) + (grew ? 1 : 0));
}

}  // namespace

std::string_view stability_text(SchemaStability stability) noexcept {
  switch (stability) {
    case SchemaStability::Stable: return "stable";
    case SchemaStability::Growing: return "growing";
    case SchemaStability::Shrinking: return "shrinking";
    case SchemaStability::Volatile: return "volatile";
    case SchemaStability::Single: return "single";
  }
  return "stable";
}

std::string_view stability_title(SchemaStability stability) noexcept {
  switch (stability) {
    case SchemaStability::Stable: return "Stable";
    case SchemaStability::Growing: return "Growing";
    case SchemaStability::Shrinking: return "Shrinking";
    case SchemaStability::Volatile: return "Volatile";
    case SchemaStability::Single: return "Single";
  }
  return "Stable";
}

std::vector<std::uint16_t> absent_years(std::span<const std::uint16_t> group_years,
                                        std::span<const std::uint16_t> present) {
  std::vector<std::uint16_t> absent;
  for (const std::uint16_t year : group_years) {
    // binary_search needs `present` sorted ascending; the result keeps the order of group_years.
    if (!std::binary_search(present.begin(), present.end(), year)) absent.push_back(year);
  }
  return absent;
}

GroupSchema analyze_group_schema(std::span<const FileEntry> files) {
  GroupSchema schema;
  std::vector<const FileEntry*> parseable;
  for (const FileEntry& file : files) {
    if (!file.failed()) parseable.push_back(&file);
  }
  // With no parseable file every count stays 0, the column list stays empty and the verdict stays
  // Stable.
  if (parseable.empty()) return schema;

  // std::map orders the names, which gives both the by-name order of columns within core and
  // optional and the by-name order of type conflicts.
  std::map<std::string_view, std::vector<Occurrence>> by_name;
  for (const FileEntry* file : parseable) {
    for (const FileColumn& column : file->columns) by_name[column.name].push_back({file, &column});
  }
  std::vector<std::uint16_t> group_years;
  for (const FileEntry* file : parseable) {
    if (file->year) group_years.push_back(*file->year);
  }
  sort_unique(group_years);

  std::vector<ColumnSchema> core;
  std::vector<ColumnSchema> optional;
  for (const auto& [name, occurrences] : by_name) {
    ColumnSchema column;
    column.name = std::string(name);
    // Files, not occurrences: a name listed twice in one file is still one file that has it.
    std::vector<const FileEntry*> holders;
    for (const Occurrence& o : occurrences) {
      // The occurrences of one file are adjacent because they were pushed file by file, so
      // comparing with the last holder is enough to count each file once.
      if (holders.empty() || holders.back() != o.file) holders.push_back(o.file);
    }
    column.present_in_count = holders.size();
    column.is_core = holders.size() == parseable.size();
    for (const FileEntry* file : holders) {
      if (file->year) column.present_in_years.push_back(*file->year);
    }
    sort_unique(column.present_in_years);
    column.absent_in_years = absent_years(group_years, column.present_in_years);

    std::map<std::string_view, std::vector<std::string>> by_type;
    std::vector<std::string> labels;
    std::vector<std::string> formats;
    // Every name in the map has at least one occurrence, so front() is valid.
    column.width_min = occurrences.front().column->physical_width;
    column.width_max = column.width_min;
    for (const Occurrence& o : occurrences) {
      // One file name per occurrence: a file that lists the column twice appears twice in its
      // variant.
      by_type[o.column->logical_type].push_back(o.file->file_name);
      if (o.column->label) labels.push_back(*o.column->label);
      if (o.column->format) formats.push_back(*o.column->format);
      column.width_min = std::min(column.width_min, o.column->physical_width);
      column.width_max = std::max(column.width_max, o.column->physical_width);
    }
    if (by_type.size() >= 2) {
      TypeConflict conflict;
      conflict.column_name = column.name;
      for (auto& [type, names] : by_type) conflict.variants.push_back({std::string(type), std::move(names)});
      schema.type_conflicts.push_back(std::move(conflict));
      // Two or more distinct type texts make a conflict whose variants come out sorted by type
      // text, and the column's type becomes "mixed".
      column.logical_type = "mixed";
    } else {
      column.logical_type = std::string(by_type.begin()->first);
    }
    distinct_texts(std::move(labels), column.label, column.observed_labels);
    distinct_texts(std::move(formats), column.format, column.observed_formats);
    (column.is_core ? core : optional).push_back(std::move(column));
  }

  schema.core_column_count = core.size();
  schema.optional_column_count = optional.size();
  schema.total_unique_columns = core.size() + optional.size();
  schema.type_conflict_count = schema.type_conflicts.size();
  schema.columns = std::move(core);
  schema.columns.insert(schema.columns.end(), std::make_move_iterator(optional.begin()),
                        std::make_move_iterator(optional.end()));

  // One parseable file is Single whatever its columns; several files with no optional columns and
  // no conflicts are Stable without any look at years.
  if (parseable.size() == 1) {
    schema.schema_stability = SchemaStability::Single;
  } else if (schema.optional_column_count == 0 && schema.type_conflicts.empty()) {
    schema.schema_stability = SchemaStability::Stable;
  } else {
    schema.schema_stability = dated_trend(parseable);
  }
  return schema;
}

}  // namespace quarry::tools::atlas
