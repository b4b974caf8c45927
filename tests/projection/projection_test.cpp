/*
 * Checks how build_projection turns ColumnSelector lists into a ColumnProjection over data sets
 * built from metadata alone by make_dataset. The cases pin down several things: output order by
 * first occurrence, the precedence of all and of exclusions, required_row_length as the largest
 * end among the chosen columns, the exact error messages, and the 32-bit limit on a column's end.
 * They also check that name lookup on a wide data set agrees with a narrow one and that copies
 * share storage. Finally, they check that next_projected_column ends a ProjectedColumnWalk at its
 * first bad position and keeps the error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projection/test_dataset.h"
#include "quarry/projection.h"

namespace quarry {
namespace {

using testing_data::Column;
using testing_data::make_dataset;
using testing_data::Shape;

using Sel = ColumnSelector;

// Copies the names view into a vector so whole lists compare with EXPECT_EQ.
std::vector<std::string> names_of(const ColumnProjection& p) { return {p.names().begin(), p.names().end()}; }

// Columns a, b, c of widths 8, 20, 4 back to back: ends 8, 28, 32.
Dataset abc() {
  return make_dataset(Shape{.columns = {{"a", 0, 8, LogicalKind::Float},
                                        {"b", 8, 20, LogicalKind::String},
                                        {"c", 28, 4, LogicalKind::Date}}});
}

TEST(BuildProjection, SelectorsGiveColumnsInOutputOrder) {
  struct Case {
    const char* what;
    std::vector<ColumnSelector> selectors;
    std::vector<std::string> names;
    std::uint32_t required_row_length;
  };
  // Worked first case: "b" puts index 1 first, index 0 follows, the second "b" is dropped, and the
  // row length is max(28, 8) = 28. Selectors are deduplicated by the column they resolve to. all
  // restores file order, exclusions remove columns wherever they stand, and an empty result has
  // row length 0.
  const std::vector<Case> cases = {
      {"first occurrence decides the place", {Sel::by_name("b"), Sel::by_index(0), Sel::by_name("b")}, {"b", "a"}, 28},
      {"index then name of the same column", {Sel::by_index(1), Sel::by_name("b"), Sel::by_index(1)}, {"b"}, 28},
      {"all wins over picked positions", {Sel::by_index(2), Sel::all()}, {"a", "b", "c"}, 32},
      {"all before picks wins too", {Sel::all(), Sel::by_index(2)}, {"a", "b", "c"}, 32},
      {"no selectors: every column", {}, {"a", "b", "c"}, 32},
      {"only exclusions: the rest", {Sel::exclude("a")}, {"b", "c"}, 32},
      {"unknown exclusion has no effect", {Sel::exclude("z")}, {"a", "b", "c"}, 32},
      {"exclusion beats a pick, wherever it stands", {Sel::exclude("c"), Sel::by_name("c"), Sel::by_name("a")}, {"a"}, 8},
      {"exclusion after all", {Sel::all(), Sel::exclude("b")}, {"a", "c"}, 32},
      {"excluding everything is empty, not an error",
       {Sel::exclude("a"), Sel::exclude("b"), Sel::exclude("c")}, {}, 0},
      {"exclusion matches names exactly", {Sel::exclude("A"), Sel::exclude("b ")}, {"a", "b", "c"}, 32},
      {"a single narrow column", {Sel::by_index(0)}, {"a"}, 8},
  };
  const Dataset ds = abc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ColumnProjection> p = build_projection(c.selectors, ds);
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(names_of(*p), c.names);
    EXPECT_EQ(p->required_row_length(), c.required_row_length);
    EXPECT_EQ(p->size(), c.names.size());
  }
}

TEST(BuildProjection, FailuresCarryTheirMessages) {
  struct Case {
    const char* what;
    Shape shape;
    std::vector<ColumnSelector> selectors;
    std::string message;
  };
  // Column's default width is 8, so these columns end at 8, 16 and 24.
  const Shape three{.columns = {{"a", 0}, {"b", 8}, {"c", 16}}};
  // Selectors are checked in order and the first failure is returned, so index 9 is reported and
  // "zz" is not; all does not skip that check. A data set with no columns fails even with no
  // selectors, unlike excluding every column. 0xFFFFFFF0 + 0x20 = 0x100000010 does not fit in 32
  // bits, so the every-column projection fails on "wide".
  const std::vector<Case> cases = {
      {"names are case sensitive", Shape{.columns = {{"a", 0}, {"b", 8}}}, {Sel::by_name("B")},
       "projection error: unknown column B"},
      {"names are not trimmed", three, {Sel::by_name("a ")}, "projection error: unknown column a "},
      {"index past the last column", three, {Sel::by_index(3)}, "projection error: column index 3 is out of range"},
      {"huge index", three, {Sel::by_index(SIZE_MAX)},
       "projection error: column index 18446744073709551615 is out of range"},
      {"first failing selector decides", three, {Sel::by_index(9), Sel::by_name("zz")},
       "projection error: column index 9 is out of range"},
      {"a failure even when all is set", three, {Sel::all(), Sel::by_name("zz")}, "projection error: unknown column zz"},
      {"no columns, no selectors", Shape{}, {}, "projection error: cannot build a projection without parsed columns"},
      {"no columns, with all", Shape{}, {Sel::all()},
       "projection error: cannot build a projection without parsed columns"},
      {"end past 32 bits", Shape{.columns = {{"ok", 0, 8}, {"wide", 0xFFFFFFF0u, 0x20}}}, {},
       "projection error: column wide end overflowed u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ColumnProjection> p = build_projection(c.selectors, make_dataset(c.shape));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), ErrorKind::Projection);
    EXPECT_EQ(p.error().to_string(), c.message);
  }
}

TEST(BuildProjection, EndAtExactly32BitsIsAccepted) {
  // 0xFFFFFFF0 + 0x0F = 0xFFFFFFFF, the largest u32, so an end equal to the limit passes and
  // becomes the row length.
  const Dataset ds = make_dataset(Shape{.columns = {{"edge", 0xFFFFFFF0u, 0x0F}}});
  Result<ColumnProjection> p = build_projection({}, ds);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->columns()[0].end, 0xFFFFFFFFu);
  EXPECT_EQ(p->required_row_length(), 0xFFFFFFFFu);
}

TEST(BuildProjection, ColumnsCarryTheirPlaceAndKind) {
  Result<ColumnProjection> p = build_projection({Sel::by_name("c"), Sel::by_name("a")}, abc());
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->columns().size(), 2u);
  // end is offset plus width (28 + 4 = 32), and index is the column's place in the file, not in
  // the projection.
  EXPECT_EQ(p->columns()[0], (ProjectedColumn{.index = 2, .offset = 28, .width = 4, .end = 32, .kind = LogicalKind::Date}));
  EXPECT_EQ(p->columns()[1], (ProjectedColumn{.index = 0, .offset = 0, .width = 8, .end = 8, .kind = LogicalKind::Float}));
  const std::vector<SelectedColumn> selection(p->selection().begin(), p->selection().end());
  // selection pairs each output column's name with its file index, in output order.
  EXPECT_EQ(selection, (std::vector<SelectedColumn>{{"c", 2}, {"a", 0}}));
}

// The row length is the largest end of any chosen column, so picking y (end 28) before or after x
// (end 8) gives 28 both times.
TEST(BuildProjection, RequiredRowLengthIgnoresSelectionOrder) {
  const Dataset ds = make_dataset(Shape{.columns = {{"x", 0, 8}, {"y", 8, 20}}});
  for (const auto& selectors : {std::vector<ColumnSelector>{Sel::by_index(0), Sel::by_index(1)},
                                std::vector<ColumnSelector>{Sel::by_index(1), Sel::by_index(0)}}) {
    Result<ColumnProjection> p = build_projection(selectors, ds);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->required_row_length(), 28u);
  }
}

TEST(BuildProjection, DuplicateColumnNames) {
  // Data sets may hold two columns of one name: a Name selector takes the first, an
  // exclusion drops both.
  const Dataset ds = make_dataset(Shape{.columns = {{"x", 0}, {"y", 8}, {"x", 16}}});
  Result<ColumnProjection> picked = build_projection({Sel::by_name("x")}, ds);
  ASSERT_TRUE(picked.has_value());
  ASSERT_EQ(picked->size(), 1u);
  EXPECT_EQ(picked->columns()[0].index, 0u);

  // Index 2 and the name "x" resolve to different columns (2 and 0), so both stay, in request
  // order, each carrying the shared name.
  Result<ColumnProjection> by_index = build_projection({Sel::by_index(2), Sel::by_name("x")}, ds);
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ(by_index->selection()[0], (SelectedColumn{"x", 2}));
  EXPECT_EQ(by_index->selection()[1], (SelectedColumn{"x", 0}));

  Result<ColumnProjection> excluded = build_projection({Sel::exclude("x")}, ds);
  ASSERT_TRUE(excluded.has_value());
  EXPECT_EQ(names_of(*excluded), std::vector<std::string>{"y"});
}

TEST(BuildProjection, WideDataSetsResolveNamesLikeNarrowOnes) {
  // Enough names and columns to take the lookup-table path: the answers must be the same
  // as the in-order scan, duplicates resolving to their first occurrence.
  std::vector<Column> columns;
  // i % 500 names the columns v0..v499, then v0..v99 again at indices 500..599, so each name's
  // first occurrence is at its own number.
  for (std::uint32_t i = 0; i < 600; ++i) columns.push_back({"v" + std::to_string(i % 500), i * 8, 8});
  const Dataset ds = make_dataset(Shape{.columns = columns});

  std::vector<ColumnSelector> selectors;
  for (int i = 499; i >= 0; --i) selectors.push_back(Sel::by_name("v" + std::to_string(i)));
  selectors.push_back(Sel::exclude("v7"));
  Result<ColumnProjection> p = build_projection(selectors, ds);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_EQ(p->size(), 499u);
  for (std::size_t k = 0; k < p->size(); ++k) {
    // Names v499 down to v0 give indices 499..0. With 7 excluded, k = 491 still gives 8 and k =
    // 492 gives 6, so the formula is 498 - k from there on.
    const std::uint64_t expected = k < 492 ? 499 - k : 498 - k;  // v7 dropped
    EXPECT_EQ(p->columns()[k].index, expected) << k;
  }

  // One unknown name fails the whole build, even among 500 valid ones and an exclusion.
  selectors.push_back(Sel::by_name("v500"));
  Result<ColumnProjection> missing = build_projection(selectors, ds);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "projection error: unknown column v500");
}

TEST(BuildProjection, CopiesShareTheirParts) {
  Result<ColumnProjection> p = build_projection({}, abc());
  ASSERT_TRUE(p.has_value());
  const ColumnProjection copy = *p;
  // Equal pointers show the copy shares the names and the columns array instead of holding its
  // own.
  EXPECT_EQ(copy.shared_names().get(), p->shared_names().get());
  EXPECT_EQ(copy.columns().data(), p->columns().data());
}

TEST(NextProjectedColumn, StopsAtTheFirstBadColumnAndKeepsTheError) {
  // "huge" ends at 0xFFFFFFFF + 1 = 2^32, past u32, so a walk that reaches position 1 fails there.
  const Dataset ds = make_dataset(Shape{.columns = {{"a", 0, 8}, {"huge", 0xFFFFFFFFu, 1}, {"c", 16, 8}}});
  const std::span<const ColumnDescriptor> columns = ds.layout().columns;

  // The walk yields 2 and 0, fails at 1 and never reaches the final 2.
  const std::vector<std::size_t> positions = {2, 0, 1, 2};
  ProjectedColumnWalk walk(positions, columns);
  std::vector<std::uint64_t> seen;
  while (std::optional<ProjectedColumn> c = next_projected_column(walk)) seen.push_back(c->index);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 0}));
  ASSERT_TRUE(walk.error().has_value());
  EXPECT_EQ(walk.error()->to_string(), "projection error: column huge end overflowed u32");
  // The walk stays ended.
  EXPECT_FALSE(next_projected_column(walk).has_value());

  const std::vector<std::size_t> past_end = {0, 3};
  // Position 0 is yielded. Position 3 is past the three columns, so the second call ends the walk
  // with the range error.
  ProjectedColumnWalk outside(past_end, columns);
  EXPECT_TRUE(next_projected_column(outside).has_value());
  EXPECT_FALSE(next_projected_column(outside).has_value());
  ASSERT_TRUE(outside.error().has_value());
  EXPECT_EQ(outside.error()->to_string(), "projection error: column index 3 is out of range");

  const std::vector<std::size_t> good = {0, 2};
  // A walk that yields every position ends with no error recorded.
  ProjectedColumnWalk clean(good, columns);
  std::size_t count = 0;
  while (next_projected_column(clean)) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(clean.error().has_value());
}

}  // namespace
}  // namespace quarry
