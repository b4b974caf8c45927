/*
 * Resolves a list of column selectors against a data set's parsed columns into a projection. Names
 * and indices pick columns in first-seen order without duplicates; an All selector, or no picks at
 * all, takes every column in layout order, and Exclude names then drop matching columns. Each
 * surviving position goes through next_projected_column, which checks its range and that offset
 * plus width fits in 32 bits. The projection's required row length becomes the largest such end.
 */
#include "quarry/projection.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quarry {
namespace {

// Name lookups scan the columns in order; once the selectors would make that quadratic in a
// wide data set, one map of first occurrences answers them instead.
constexpr std::size_t kLinearLookupBudget = 4096;

// Both paths return the first column with a given name, so duplicate names resolve the same way
// either way; the map's keys view the columns' own strings, so the columns must outlive the
// lookup.
class NameLookup {
 public:
  NameLookup(std::span<const ColumnDescriptor> columns, std::size_t expected_lookups) : columns_(columns) {
    // For example, 10 name selectors over 500 columns make 5000 > 4096, so the map is built; a
    // single lookup never builds it, whatever the width.
    if (expected_lookups > 1 && expected_lookups * columns.size() > kLinearLookupBudget) {
      first_.reserve(columns.size());
      // try_emplace keeps the earliest index of a repeated name, matching what the linear scan
      // returns.
      for (std::size_t i = 0; i < columns.size(); ++i) first_.try_emplace(columns[i].name, i);
      mapped_ = true;
    }
  }

  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const {
    if (mapped_) {
      auto it = first_.find(name);
      if (it == first_.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].name == name) return i;
    }
    return std::nullopt;
  }

 private:
  std::span<const ColumnDescriptor> columns_;
  std::unordered_map<std::string_view, std::size_t> first_;
  bool mapped_ = false;
};

}  // namespace

std::optional<ProjectedColumn> next_projected_column(ProjectedColumnWalk& walk) {
  // Once an error is recorded the walk yields nothing more; the caller reads the error after its
  // loop ends.
  if (walk.error_ || walk.next_ >= walk.positions_.size()) return std::nullopt;
  const std::size_t position = walk.positions_[walk.next_];
  if (position >= walk.columns_.size()) {
    walk.error_ = Error::projection(fmt::format("column index {} is out of range", position));
    return std::nullopt;
  }
  const ColumnDescriptor& column = walk.columns_[position];
  // Widened first so that offset 4294967290 plus width 10 is caught as past u32 instead of
  // wrapping to a small end.
  const std::uint64_t end = std::uint64_t{column.offset} + column.width;
  if (end > std::numeric_limits<std::uint32_t>::max()) {
    walk.error_ = Error::projection(fmt::format("column {} end overflowed u32", column.name));
    return std::nullopt;
  }
  ++walk.next_;
  return ProjectedColumn{
      .index = position,
      .offset = column.offset,
      .width = column.width,
      .end = static_cast<std::uint32_t>(end),
      .kind = column.kind,
  };
}

Result<ColumnProjection> build_projection(std::vector<ColumnSelector> selectors, const Dataset& dataset) {
  const std::span<const ColumnDescriptor> columns = dataset.layout().columns;
  if (columns.empty()) return fail(Error::projection("cannot build a projection without parsed columns"));

  std::size_t name_selectors = 0;
  for (const ColumnSelector& s : selectors) name_selectors += s.kind == ColumnSelector::Kind::Name ? 1 : 0;
  const NameLookup lookup(columns, name_selectors);

  std::vector<std::size_t> picked;
  // Stays empty when only All or Exclude selectors appear, so no flag vector is allocated then.
  std::vector<bool> already_picked;  // sized on the first pick
  std::unordered_set<std::string_view> excluded;
  bool all_columns = false;

  auto pick = [&](std::size_t position) {
    if (already_picked.empty()) already_picked.resize(columns.size(), false);
    if (already_picked[position]) return;
    already_picked[position] = true;
    picked.push_back(position);
  };

  for (const ColumnSelector& selector : selectors) {
    switch (selector.kind) {
      case ColumnSelector::Kind::All:
        all_columns = true;
        break;
      case ColumnSelector::Kind::Name: {
        const std::optional<std::size_t> position = lookup.find(selector.name);
        if (!position) return fail(Error::projection(fmt::format("unknown column {}", selector.name)));
        pick(*position);
        break;
      }
      case ColumnSelector::Kind::Index:
        if (selector.index >= columns.size()) {
          return fail(Error::projection(fmt::format("column index {} is out of range", selector.index)));
        }
        pick(selector.index);
        break;
      case ColumnSelector::Kind::Exclude:
        // Exclusions are applied only after every pick, so their place in the selector list does
        // not matter; an unknown excluded name is not an error.
        excluded.insert(selector.name);
        break;
    }
  }

  // All overrides explicit picks and their order. With only [Exclude "b"], nothing is picked, so
  // every column is taken and "b" is then removed.
  if (all_columns || picked.empty()) {
    picked.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) picked[i] = i;
  }
  if (!excluded.empty()) {
    // erase_if keeps the relative order of the remaining positions.
    std::erase_if(picked, [&](std::size_t position) { return excluded.contains(columns[position].name); });
  }

  auto parts = std::make_shared<ColumnProjection::Parts>();
  auto names = std::make_shared<std::vector<std::string>>();
  parts->columns.reserve(picked.size());
  parts->selection.reserve(picked.size());
  names->reserve(picked.size());

  ProjectedColumnWalk walk(picked, columns);
  while (std::optional<ProjectedColumn> column = next_projected_column(walk)) {
    const std::string& name = columns[static_cast<std::size_t>(column->index)].name;
    // For columns ending at 8 and 24, the required row length becomes 24.
    parts->required_row_length = std::max(parts->required_row_length, column->end);
    parts->selection.push_back({name, column->index});
    names->push_back(name);
    parts->columns.push_back(*column);
  }
  if (walk.error()) return fail(*walk.error());

  parts->names = std::move(names);
  return ColumnProjection(std::move(parts));
}

}  // namespace quarry
