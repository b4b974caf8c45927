// Column projection: which columns a scan reads, in the caller's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarry/dataset.h"
#include "quarry/error.h"

namespace quarry {

/// One item of a projection request, applied in the caller's order.
struct ColumnSelector {
  enum class Kind : std::uint8_t {
    All = 0,      // every column
    Name = 1,     // the first column whose name equals `name` byte for byte
    Index = 2,    // the column at zero-based position `index`
    Exclude = 3,  // drop every column whose name equals `name` byte for byte
  };

  Kind kind = Kind::All;
  std::string name;       // Name, Exclude
  std::size_t index = 0;  // Index

  [[nodiscard]] static ColumnSelector all() { return {}; }
  [[nodiscard]] static ColumnSelector by_name(std::string name) { return {Kind::Name, std::move(name), 0}; }
  [[nodiscard]] static ColumnSelector by_index(std::size_t index) { return {Kind::Index, {}, index}; }
  [[nodiscard]] static ColumnSelector exclude(std::string name) { return {Kind::Exclude, std::move(name), 0}; }
};

/// One selected column and its place in the row.
struct ProjectedColumn {
  std::uint64_t index = 0;  // position of the column in the data set
  std::uint32_t offset = 0;
  std::uint32_t width = 0;
  std::uint32_t end = 0;  // offset + width
  LogicalKind kind = LogicalKind::Float;

  friend bool operator==(const ProjectedColumn&, const ProjectedColumn&) = default;
};

/// A selected column's name with its position in the data set.
struct SelectedColumn {
  std::string name;
  std::uint64_t index = 0;

  friend bool operator==(const SelectedColumn&, const SelectedColumn&) = default;
};

/// The selected columns in output order. Immutable; copies share their parts.
class ColumnProjection {
 public:
  [[nodiscard]] std::span<const ProjectedColumn> columns() const noexcept { return parts_->columns; }
  /// The largest `end` among the columns; 0 when there are none.
  [[nodiscard]] std::uint32_t required_row_length() const noexcept { return parts_->required_row_length; }
  [[nodiscard]] std::span<const SelectedColumn> selection() const noexcept { return parts_->selection; }
  [[nodiscard]] std::span<const std::string> names() const noexcept { return *parts_->names; }
  /// The names as one shared list, for holders (plans) that outlive this handle.
  [[nodiscard]] const std::shared_ptr<const std::vector<std::string>>& shared_names() const noexcept {
    return parts_->names;
  }
  [[nodiscard]] std::size_t size() const noexcept { return parts_->columns.size(); }
  [[nodiscard]] bool empty() const noexcept { return parts_->columns.empty(); }

 private:
  struct Parts {
    std::vector<ProjectedColumn> columns;
    std::uint32_t required_row_length = 0;
    std::vector<SelectedColumn> selection;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  explicit ColumnProjection(std::shared_ptr<const Parts> parts) noexcept : parts_(std::move(parts)) {}
  friend Result<ColumnProjection> build_projection(std::vector<ColumnSelector> selectors, const Dataset& dataset);

  std::shared_ptr<const Parts> parts_;
};

/// Builds the projection of `selectors` over the data set's columns:
///   * `All`, or no Name/Index selector at all, selects every column in data set order
///     (positions picked by Name and Index are then dropped);
///   * otherwise Name and Index selectors give the order, the first occurrence of a column
///     deciding its place;
///   * Exclude selectors then drop the columns they name (an unknown name has no effect).
/// Excluding every column gives an empty projection, not an error.
/// Errors (all Projection): "cannot build a projection without parsed columns",
/// "unknown column {}", "column index {} is out of range", "column {} end overflowed u32".
[[nodiscard]] Result<ColumnProjection> build_projection(std::vector<ColumnSelector> selectors, const Dataset& dataset);

/// A walk over column positions that yields each position's ProjectedColumn. The walk stops at
/// the first column whose end does not fit in 32 bits, or at a position that names no column,
/// and leaves the Projection error in its error slot: check `error()` after the walk.
class ProjectedColumnWalk {
 public:
  /// Both lists must outlive the walk.
  ProjectedColumnWalk(std::span<const std::size_t> positions, std::span<const ColumnDescriptor> columns) noexcept
      : positions_(positions), columns_(columns) {}

  /// The error that stopped the walk, if any.
  [[nodiscard]] const std::optional<Error>& error() const noexcept { return error_; }

 private:
  friend std::optional<ProjectedColumn> next_projected_column(ProjectedColumnWalk& walk);

  std::span<const std::size_t> positions_;
  std::span<const ColumnDescriptor> columns_;
  std::size_t next_ = 0;
  std::optional<Error> error_;
};

/// The next column of the walk, or none at its end (or after an error; see ProjectedColumnWalk).
[[nodiscard]] std::optional<ProjectedColumn> next_projected_column(ProjectedColumnWalk& walk);

}  // namespace quarry
