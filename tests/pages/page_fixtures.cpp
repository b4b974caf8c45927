/*
 * Opens one fixture's bytes through a memory map, a file reader or a shared byte buffer, and
 * builds page tables from the data sets that result. FixtureFile holds the bytes together with a
 * temporary file containing them, and its open records either the data set or the display text of
 * the error. table_over_all_sources opens every kind in turn, builds each table through
 * build_table, and checks the later outcomes against the mapped one. numeric_table and page_bytes
 * supply specs and raw page slices to the tests.
 */
#include "page_fixtures.h"

#include <gtest/gtest.h>

#include "quarry/file.h"

namespace quarry::testing {

const char* source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Mapped: return "mapped";
    case SourceKind::File: return "file";
    case SourceKind::Bytes: return "bytes";
  }
  return "?";
}

FixtureFile::FixtureFile(const Bytes& bytes) : bytes_(bytes), file_(bytes) {}

OpenedFixture FixtureFile::open(SourceKind kind) const {
  OpenedFixture out{kind, std::nullopt, {}};
  // Starts as an error so that opened always holds a value; each case of the switch replaces it.
  Result<Dataset> opened = std::unexpected(Error::unsupported("not opened"));
  switch (kind) {
    case SourceKind::Mapped: {
      auto map = MappedFile::open(path());
      if (!map) {
        out.open_error = map.error().to_string();
        return out;
      }
      opened = open_in_memory(std::move(*map));
      break;
    }
    case SourceKind::File: {
      auto file = ReadFile::open(path());
      if (!file) {
        out.open_error = file.error().to_string();
        return out;
      }
      opened = open_buffered(path(), std::move(*file));
      break;
    }
    case SourceKind::Bytes:
      opened = open_in_memory(std::make_shared<const std::vector<std::uint8_t>>(bytes_));
      break;
  }
  if (opened) out.dataset = std::move(*opened);
  else out.open_error = opened.error().to_string();
  return out;
}

TableOutcome build_table(const Dataset& dataset) {
  auto table = dataset.page_descriptor_table();
  if (!table) return {std::nullopt, table.error().to_string()};
  // Copies the table out of the shared pointer, so the outcome holds its own value.
  return {**table, {}};
}

TableOutcome table_over_all_sources(const Bytes& bytes) {
  const FixtureFile file(bytes);
  std::vector<TableOutcome> outcomes;
  for (const auto kind : {SourceKind::Mapped, SourceKind::File, SourceKind::Bytes}) {
    const OpenedFixture opened = file.open(kind);
    if (!opened.dataset) {
      ADD_FAILURE() << source_name(kind) << ": open failed: " << opened.open_error;
      // The first failed open stops the loop; nothing is compared and no table is returned.
      return {std::nullopt, "open failed: " + opened.open_error};
    }
    outcomes.push_back(build_table(*opened.dataset));
  }
  for (std::size_t k = 1; k < outcomes.size(); ++k) {
    // Relies on outcomes being pushed in enum order: k = 1 is File and k = 2 is Bytes.
    const char* name = source_name(static_cast<SourceKind>(k));
    EXPECT_EQ(outcomes[k].error, outcomes[0].error) << name << " differs from mapped";
    EXPECT_EQ(outcomes[k].table.has_value(), outcomes[0].table.has_value()) << name;
    if (outcomes[k].table && outcomes[0].table) {
      EXPECT_EQ(outcomes[k].table->descriptors, outcomes[0].table->descriptors) << name;
      EXPECT_EQ(outcomes[k].table->spans, outcomes[0].table->spans) << name;
      EXPECT_EQ(outcomes[k].table->located_rows, outcomes[0].table->located_rows) << name;
      EXPECT_EQ(outcomes[k].table->deleted_rows, outcomes[0].table->deleted_rows) << name;
    }
  }
  return outcomes[0];
}

std::span<const std::uint8_t> page_bytes(const Bytes& file, const Dataset& dataset, std::uint64_t index) {
  const auto& layout = dataset.layout();
  const std::size_t at = layout.header_size + index * layout.page_size;
  // A page reaching past the end of the file gives an empty span, never a partial one.
  if (at + layout.page_size > file.size()) return {};
  return std::span<const std::uint8_t>(file).subspan(at, layout.page_size);
}

DatasetSpec numeric_table(std::size_t rows, std::size_t columns) {
  DatasetSpec spec;
  for (std::size_t j = 0; j < columns; ++j) spec.columns.push_back(ColumnSpec{.name = "x" + std::to_string(j + 1)});
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<Cell> row;
    // Column j is zero-based here, so row 3 of column x2 holds 31.
    for (std::size_t j = 0; j < columns; ++j) row.emplace_back(static_cast<double>(i * 10 + j));
    spec.rows.push_back(std::move(row));
  }
  return spec;
}

}  // namespace quarry::testing
