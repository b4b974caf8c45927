// Rows deleted in SAS: flag bits on data and mix pages, compression byte 5 for compressed rows.
#include <gtest/gtest.h>

#include "page_fixtures.h"

namespace quarry::testing {
namespace {

// The deleted state of every located row, from the table and the pages' bytes.
std::vector<bool> deleted_states(const PageDescriptorTable& table, const Bytes& file, const Dataset& dataset) {
  std::vector<bool> states;
  for (const PageDescriptor& d : table.descriptors) {
    if (d.storage == RowStorage::Contiguous) {
      const auto page = page_bytes(file, dataset, d.page_index);
      for (std::uint32_t i = 0; i < d.row_count; ++i) states.push_back(row_deleted(d, page, i));
    } else {
      for (std::uint32_t k = 0; k < d.span_count; ++k) states.push_back(table.spans[d.first_span + k].deleted != 0);
    }
  }
  return states;
}

struct Layout {
  const char* label;
  bool is_64bit;
  Endian order;
  RowPlacement placement;
};

TEST(DeletedRows, FlagBitsMarkTheDeletedRows) {
  const Layout layouts[] = {
      {"32-bit little-endian data pages", false, Endian::Little, RowPlacement::DataPages},
      {"64-bit big-endian data pages", true, Endian::Big, RowPlacement::DataPages},
      {"32-bit little-endian mix page", false, Endian::Little, RowPlacement::MixPage},
      {"64-bit big-endian mix page", true, Endian::Big, RowPlacement::MixPage},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    DatasetSpec spec = numeric_table(40, 3);
    spec.header.is_64bit = layout.is_64bit;
    spec.header.byte_order = layout.order;
    spec.placement = layout.placement;
    spec.max_rows_per_page = 10;
    if (layout.placement == RowPlacement::MixPage) spec.rows_per_mix_page = 10;
    // The first row, the rows on both sides of a flag byte boundary, a whole page, the last row.
    spec.deleted.assign(40, false);
    for (std::size_t r : {0, 7, 8}) spec.deleted[r] = true;
    for (std::size_t r = 20; r < 30; ++r) spec.deleted[r] = true;
    spec.deleted[39] = true;
    const Bytes bytes = build(spec);

    const TableOutcome outcome = table_over_all_sources(bytes);
    ASSERT_TRUE(outcome.table) << outcome.error;
    const PageDescriptorTable& table = *outcome.table;
    EXPECT_EQ(table.located_rows, 40u);
    EXPECT_EQ(table.deleted_rows, 14u);

    const FixtureFile file(bytes);
    const OpenedFixture opened = file.open(SourceKind::Mapped);
    ASSERT_TRUE(opened.dataset);
    EXPECT_EQ(deleted_states(table, bytes, *opened.dataset), spec.deleted);
    std::uint64_t per_page = 0;
    for (const PageDescriptor& d : table.descriptors) per_page += d.deleted_rows;
    EXPECT_EQ(per_page, 14u);
  }
}

// The flags are read only on pages whose type carries the deleted-rows bit: a page without it
// is read as the format always was, whatever bytes lie where flags would be.
TEST(DeletedRows, FlagsAreIgnoredWithoutThePageTypeBit) {
  DatasetSpec spec = numeric_table(12);
  spec.deleted.assign(12, false);
  spec.deleted[3] = true;
  spec.mark_deleted_pages = false;
  const TableOutcome outcome = table_over_all_sources(build(spec));
  ASSERT_TRUE(outcome.table) << outcome.error;
  EXPECT_EQ(outcome.table->located_rows, 12u);
  EXPECT_EQ(outcome.table->deleted_rows, 0u);
}

// A page flagged as holding deleted rows whose rows leave no room for the flags is damaged:
// guessing would either bring deleted rows back or drop live ones.
TEST(DeletedRows, FlagsThatWouldOverlapTheRowsAreAnError) {
  // 4,072 bytes after a 32-bit page header hold 509 rows of 8 bytes without flags, 501 with.
  DatasetSpec spec = numeric_table(0);
  spec.row_count = 509;
  FileSpec file = to_file_spec(spec);
  PageSpec data;
  data.type = page_type::data | page_type_deleted_bit;
  data.rows = Bytes(509 * 8, 0x3F);
  data.row_count = 509;
  file.pages.push_back(data);
  const TableOutcome outcome = table_over_all_sources(build(file));
  EXPECT_EQ(outcome.error, "corruption error: deleted-row flags of page 1 overlap its rows");
}

TEST(DeletedRows, DeletedCompressedRowsAcrossPages) {
  DatasetSpec spec = numeric_table(12, 4);
  spec.compression = Compression::Rdc;
  spec.placement = RowPlacement::Subheaders;
  spec.max_rows_per_page = 5;
  spec.compressor = [](std::span<const std::uint8_t> row) {
    return std::optional<Bytes>(Bytes(row.begin(), row.end()));  // any payload: only located here
  };
  spec.deleted.assign(12, false);
  for (std::size_t r : {0, 5, 6, 7, 8, 9, 11}) spec.deleted[r] = true;  // a whole page among them
  const Bytes bytes = build(spec);
  const TableOutcome outcome = table_over_all_sources(bytes);
  ASSERT_TRUE(outcome.table) << outcome.error;
  EXPECT_EQ(outcome.table->located_rows, 12u);
  EXPECT_EQ(outcome.table->deleted_rows, 7u);
  const FixtureFile file(bytes);
  const OpenedFixture opened = file.open(SourceKind::Bytes);
  ASSERT_TRUE(opened.dataset);
  EXPECT_EQ(deleted_states(*outcome.table, bytes, *opened.dataset), spec.deleted);
}

}  // namespace
}  // namespace quarry::testing
