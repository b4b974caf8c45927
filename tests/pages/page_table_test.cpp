// Page classification and row location, over memory-map, file and byte sources alike.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "page_fixtures.h"
#include "quarry/compression.h"
#include "support/compress/compress.h"

namespace quarry::testing {
namespace {

// Field order matches the brace lists passed to expect_descriptors: page index, first row, row
// count, data start, span count, storage. The descriptor's first_span is not listed; it is only
// bounds-checked.
struct Expected {
  std::uint64_t page_index;
  std::uint64_t first_row;
  std::uint32_t row_count;
  std::uint32_t data_start;
  std::uint32_t span_count;
  RowStorage storage;
};

// The size is asserted before the loop so that indexing `expected[k]` and `table.descriptors[k]`
// stays in range. Each descriptor's span range [first_span, first_span + span_count) must also lie
// inside `table.spans`.
void expect_descriptors(const PageDescriptorTable& table, const std::vector<Expected>& expected) {
  ASSERT_EQ(table.descriptors.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE("descriptor " + std::to_string(k));
    const PageDescriptor& d = table.descriptors[k];
    EXPECT_EQ(d.page_index, expected[k].page_index);
    EXPECT_EQ(d.first_row, expected[k].first_row);
    EXPECT_EQ(d.row_count, expected[k].row_count);
    EXPECT_EQ(d.data_start, expected[k].data_start);
    EXPECT_EQ(d.span_count, expected[k].span_count);
    EXPECT_EQ(d.storage, expected[k].storage);
    // The sum is widened to 64 bits so it cannot wrap before the comparison.
    EXPECT_LE(std::uint64_t{d.first_span} + d.span_count, table.spans.size());
  }
}

// The compressor always returns an engaged optional, so every row it is handed gets stored as its
// RLE encoding.
RowCompressor rle_compressor() {
  return [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(rle_encode(row)); };
}

// A single 100-byte character column in a 64-bit header. The block-count cases rely on this width:
// (4,096 − 40) / 100 leaves room for 40 rows per data page.
DatasetSpec wide_rows_64bit(std::size_t rows) {
  DatasetSpec spec;
  spec.header.is_64bit = true;
  spec.columns.push_back(ColumnSpec{.name = "s", .type = ColumnType::Character, .width = 100});
  for (std::size_t i = 0; i < rows; ++i) spec.rows.push_back({std::string("row ") + std::to_string(i)});
  return spec;
}

// If no page has the type, this records a non-fatal failure and returns 0, so the caller goes on
// editing page 0.
std::size_t first_page_of_type(const FileSpec& file, std::uint16_t type) {
  for (std::size_t k = 0; k < file.pages.size(); ++k)
    if (file.pages[k].type == type) return k;
  ADD_FAILURE() << "no page of type " << type;
  return 0;
}

// One table-driven case: `build` yields the file bytes and, when `check` is null, `error` is
// compared with the outcome's text.
struct Case {
  const char* label;
  std::function<Bytes()> build;
  std::function<void(const PageDescriptorTable&)> check;  // success expected
  std::string error;                                      // else: the error's display text
};

// Rebuilt on each call; TEST(PageTable, Cases) walks the list once and builds each case's bytes
// once.
std::vector<Case> cases() {
  return {
      {"row length 0 gives an empty table",
       [] {
         DatasetSpec spec = numeric_table(0);
         // Row length 0 must give an empty table even though the header declares 3 rows and an
         // extra page follows.
         spec.row_length = 0;
         spec.row_count = 3;
         spec.extra_pages = 1;
         return build(spec);
       },
       [](const PageDescriptorTable& t) {
         EXPECT_TRUE(t.descriptors.empty());
         EXPECT_TRUE(t.spans.empty());
         EXPECT_EQ(t.located_rows, 0u);
       }},
      {"a row count far beyond what the pages hold fails with both counts, not as a short table",
       [] {
         DatasetSpec spec = numeric_table(40);
         spec.header.is_64bit = true;
         // 1 << 40 = 1,099,511,627,776, the first count in the expected error; the pages hold only
         // the 40 rows written.
         spec.row_count = std::uint64_t{1} << 40;
         return build(spec);
       },
       nullptr, "corruption error: data set declares 1099511627776 rows but its pages hold 40"},
      {"no rows: only page 0 is examined",
       [] {
         DatasetSpec spec = numeric_table(0);
         // The two extra pages follow page 0, yet the expected table has only page 0's NoRows
         // descriptor.
         spec.extra_pages = 2;
         return build(spec);
       },
       [](const PageDescriptorTable& t) {
         expect_descriptors(t, {{0, 0, 0, 0, 0, RowStorage::NoRows}});
         EXPECT_EQ(t.located_rows, 0u);
       }},
      {"64-bit data page capped by its block count",
       [] {
         // The header declares the 17 rows the pages then hold: 7 on the capped page, 10 after.
         DatasetSpec spec = wide_rows_64bit(50);
         spec.row_count = 17;
         FileSpec file = to_file_spec(spec);
         // Only the first data page is capped. The remaining 10 of the 17 declared rows then start
         // at row 7 on page 2.
         file.pages[first_page_of_type(file, page_type::data)].block_count = 7;
         return build(file);
       },
       [](const PageDescriptorTable& t) {
         // (4,096 - 40) / 100 = 40 rows fit; the block count takes 7 of them.
         expect_descriptors(t, {{0, 0, 0, 0, 0, RowStorage::NoRows},
                                {1, 0, 7, 40, 0, RowStorage::Contiguous},
                                {2, 7, 10, 40, 0, RowStorage::Contiguous}});
         EXPECT_EQ(t.located_rows, 17u);
       }},
      {"64-bit data page with block count 0 takes all that fit",
       [] {
         // With 50 rows and 40 per page, clearing every block count leaves the 40-row fit as the
         // only limit: 40 rows, then 10.
         FileSpec file = to_file_spec(wide_rows_64bit(50));
         for (PageSpec& p : file.pages)
           if (p.type == page_type::data) p.block_count = 0;
         return build(file);
       },
       [](const PageDescriptorTable& t) {
         // Data start 40 is the 64-bit page header size, the same value MixPageDataStart uses for
         // its 64-bit layout.
         expect_descriptors(t, {{0, 0, 0, 0, 0, RowStorage::NoRows},
                                {1, 0, 40, 40, 0, RowStorage::Contiguous},
                                {2, 40, 10, 40, 0, RowStorage::Contiguous}});
       }},
      {"mix page limited by the rows per mix page",
       [] {
         DatasetSpec spec = numeric_table(30);
         // Placing rows on a mix page lets page 0 carry rows. Five fit there; the other 25 go to
         // later pages, and all 30 are located.
         spec.placement = RowPlacement::MixPage;
         spec.rows_per_mix_page = 5;
         return build(spec);
       },
       [](const PageDescriptorTable& t) {
         ASSERT_GE(t.descriptors.size(), 2u);
         const PageDescriptor& mix = t.descriptors[0];  // the metadata page, turned mix
         EXPECT_EQ(mix.storage, RowStorage::Contiguous);
         EXPECT_EQ(mix.row_count, 5u);
         // The mix page's data start is aligned to 8 bytes, as MixPageDataStart shows when 60 is
         // raised to 64.
         EXPECT_EQ(mix.data_start % 8, 0u);
         EXPECT_EQ(t.located_rows, 30u);
       }},
      {"rows stop at the total row count",
       [] {
         // The second data page has room for more rows than are left (block count 0), and
         // the page after it is an empty data page.
         DatasetSpec spec = numeric_table(30);
         spec.max_rows_per_page = 10;
         spec.row_count = 15;
         FileSpec file = to_file_spec(spec);
         // Page indices count page 0, so pages 1, 2 and 3 are the first, second and third data
         // pages of the 10-per-page layout.
         file.pages.at(2).block_count = 0;
         // Page 3 is emptied of its bytes and both counts, so it can contribute nothing.
         file.pages.at(3).rows.clear();
         file.pages.at(3).row_count = 0;
         file.pages.at(3).block_count = 0;
         return build(file);
       },
       [](const PageDescriptorTable& t) {
         // The second data page gives only the rows left; the empty page gets no descriptor.
         expect_descriptors(t, {{0, 0, 0, 0, 0, RowStorage::NoRows},
                                {1, 0, 10, 24, 0, RowStorage::Contiguous},
                                {2, 10, 5, 24, 0, RowStorage::Contiguous}});
       }},
      {"pages that count more rows than declared fail", [] {
         // Unlike the previous case, the pages keep their block counts, so they count 10 + 10 + 10
         // = 30 rows against the 15 declared.
         DatasetSpec spec = numeric_table(30);
         spec.max_rows_per_page = 10;
         spec.row_count = 15;
         return build(spec);
       },
       nullptr, "corruption error: data set declares 15 rows but its pages hold 30"},
      {"comp and unknown page types hold no rows",
       [] {
         FileSpec file = to_file_spec(numeric_table(4));
         PageSpec comp;
         comp.type = page_type::comp;
         PageSpec other;
         // Type 0x0300 classifies as Other (see PageClasses). It is given 64 bytes and a row count
         // of 8 that the table must not take as rows.
         other.type = 0x0300;
         other.rows = Bytes(64, 0x11);
         other.row_count = 8;
         // Both pages go in right after page 0, which moves the data page to index 3.
         file.pages.insert(file.pages.begin() + 1, {comp, other});
         return build(file);
       },
       [](const PageDescriptorTable& t) {
         expect_descriptors(t, {{0, 0, 0, 0, 0, RowStorage::NoRows},
                                {1, 0, 0, 0, 0, RowStorage::NoRows},
                                {2, 0, 0, 0, 0, RowStorage::NoRows},
                                {3, 0, 4, 24, 0, RowStorage::Contiguous}});
       }},
      {"compressed rows on a meta page; metadata pointers of type 1 are skipped by signature",
       [] {
         DatasetSpec spec = numeric_table(2, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         spec.compressor = rle_compressor();
         return build(spec);
       },
       [](const PageDescriptorTable& t) {
         ASSERT_EQ(t.descriptors.size(), 1u);
         // Both rows sit in compressed-row subheaders on page 0, so the single descriptor has
         // Compressed storage and two flagged spans.
         EXPECT_EQ(t.descriptors[0].storage, RowStorage::Compressed);
         EXPECT_EQ(t.descriptors[0].row_count, 2u);
         ASSERT_EQ(t.spans.size(), 2u);
         for (const RowSpan& s : t.spans) {
           EXPECT_EQ(s.compressed, 1);
           EXPECT_EQ(s.deleted, 0);
         }
       }},
      {"an uncompressed row subheader in a compressed data set is a borrowed span",
       [] {
         DatasetSpec spec = numeric_table(1, 4);
         spec.compression = Compression::Rle;
         // Without a compressor the row is written plain inside its subheader. The span therefore
         // covers 32 bytes, which is 4 eight-byte numeric columns, and is not marked compressed.
         spec.placement = RowPlacement::Subheaders;  // no compressor: the row is stored as is
         return build(spec);
       },
       [](const PageDescriptorTable& t) {
         ASSERT_EQ(t.descriptors.size(), 1u);
         EXPECT_EQ(t.descriptors[0].storage, RowStorage::Borrowed);
         ASSERT_EQ(t.spans.size(), 1u);
         EXPECT_EQ(t.spans[0].length, 32u);
         EXPECT_EQ(t.spans[0].compressed, 0);
       }},
      {"compression byte 1 is ignored",
       [] {
         DatasetSpec spec = numeric_table(3, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         spec.compressor = rle_compressor();
         // Three rows are written, but one pointer is ignored, so the header must declare the 2
         // that remain or the count check would fail.
         spec.row_count = 2;  // what the pages hold once the pointer is ignored
         FileSpec file = to_file_spec(spec);
         find_subheader(file, SubheaderKind::CompressedRow, 1)->compression = pointer_compression::truncated;
         return build(file);
       },
       [](const PageDescriptorTable& t) {
         EXPECT_EQ(t.spans.size(), 2u);
         EXPECT_EQ(t.located_rows, 2u);
       }},
      {"compression byte 2 fails the build",
       [] {
         DatasetSpec spec = numeric_table(3, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         spec.compressor = rle_compressor();
         FileSpec file = to_file_spec(spec);
         // Same layout as the previous case, but mode 2 is an error rather than a skip, and it
         // fails the whole build.
         find_subheader(file, SubheaderKind::CompressedRow, 1)->compression = 2;
         return build(file);
       },
       nullptr, "corruption error: unsupported subheader compression mode 2"},
      {"a type-1 subheader with a metadata signature holds no rows",
       [] {
         DatasetSpec spec = numeric_table(1, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         spec.compressor = rle_compressor();
         FileSpec file = to_file_spec(spec);
         SubheaderSpec fake;
         // A type-1 pointer whose bytes carry a column-list signature must be passed over, leaving
         // the one real row as the only span.
         fake.bytes = unknown_subheader(file.header.geometry(), signature::column_list, 64);
         fake.type = 1;
         file.pages[0].subheaders.push_back(fake);
         return build(file);
       },
       [](const PageDescriptorTable& t) {
         EXPECT_EQ(t.spans.size(), 1u);
         EXPECT_EQ(t.located_rows, 1u);
       }},
      {"compressed data set without row subheaders locates nothing",
       [] {
         DatasetSpec spec = numeric_table(0, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         // The header declares 5 rows, but no row subheaders exist. The build still succeeds with
         // nothing located; row_producers refuses this same shape in its own test.
         spec.row_count = 5;
         return build(spec);
       },
       [](const PageDescriptorTable& t) {
         EXPECT_EQ(t.located_rows, 0u);
         for (const PageDescriptor& d : t.descriptors) EXPECT_EQ(d.row_count, 0u);
       }},
      {"deleted compressed row (compression byte 5) is located and flagged",
       [] {
         DatasetSpec spec = numeric_table(4, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         spec.compressor = rle_compressor();
         // Only the third row is flagged. The flag must reach its span, the page descriptor's
         // deleted count and the table total.
         spec.deleted = {false, false, true, false};
         return build(spec);
       },
       [](const PageDescriptorTable& t) {
         ASSERT_EQ(t.spans.size(), 4u);
         EXPECT_EQ(t.located_rows, 4u);
         EXPECT_EQ(t.deleted_rows, 1u);
         EXPECT_EQ(t.descriptors[0].deleted_rows, 1u);
         for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(t.spans[k].deleted, k == 2 ? 1 : 0) << k;
       }},
      {"overlapping row subheaders cannot ask for more spans than the page holds",
       [] {
         // Block count 0 and 40 pointers at one 2,048-byte stretch of 8-byte rows: 10,240
         // spans asked of a page that holds at most 4,096 / 8 + 41.
         DatasetSpec spec = numeric_table(0);
         // The row count is set so high that the declared-count check cannot fail first; the span
         // limit must be the error that stops the build.
         spec.row_count = 1'000'000;
         FileSpec file = to_file_spec(spec);
         PageSpec mix;
         mix.type = page_type::mix;
         mix.block_count = 0;
         for (int k = 0; k < 40; ++k) {
           SubheaderSpec s;
           s.type = 1;
           s.offset = 2000;
           s.length = 2048;
           // Only the 40 pointer entries matter here, so the fixture writes no subheader bytes
           // behind them.
           s.write_bytes = false;
           mix.subheaders.push_back(s);
         }
         // Appended after page 0, which makes this page 1, the page named in the expected error.
         file.pages.push_back(mix);
         return build(file);
       },
       nullptr, "corruption error: page 1 holds more row spans than fit in it"},

      // Rules that look odd but are kept as they stand.
      {"odd rule kept: a mix page with row subheaders also gets padding spans at its data start",
       [] {
         DatasetSpec spec = numeric_table(1, 4);
         spec.placement = RowPlacement::Subheaders;
         // The row subheader goes on a mix page that also allows 3 rows at its data start. With 3
         // declared, the two rows after the subheader row are taken contiguously from the data
         // start.
         spec.row_subheader_page_type = page_type::mix;
         spec.rows_per_mix_page = 3;
         spec.row_count = 3;
         return build(spec);
       },
       [](const PageDescriptorTable& t) {
         ASSERT_EQ(t.descriptors.size(), 1u);
         const PageDescriptor& d = t.descriptors[0];
         EXPECT_EQ(d.storage, RowStorage::Borrowed);
         ASSERT_EQ(d.span_count, 3u);
         const RowSpan& padding0 = t.spans[d.first_span + 1];
         const RowSpan& padding1 = t.spans[d.first_span + 2];
         EXPECT_EQ(padding0.offset % 8, 0u);  // the data start after the pointer table
         // Successive spans at the data start are 32 bytes apart, one row length of 4 numeric
         // columns.
         EXPECT_EQ(padding1.offset, padding0.offset + 32);
         EXPECT_GT(t.spans[d.first_span].offset, padding1.offset);  // the subheader, near the page end
       }},
      {"odd rule kept: with block count 0 every pointer is still read after the quota",
       [] {
         DatasetSpec spec = numeric_table(3, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         spec.compressor = rle_compressor();
         spec.row_count = 2;
         FileSpec file = to_file_spec(spec);
         // The third row's pointer has mode 2. The declared 2 rows are filled by the first two
         // pointers, so only a scan that goes on past the quota meets this pointer.
         find_subheader(file, SubheaderKind::CompressedRow, 2)->compression = 2;
         // With block count 0 the scan keeps reading pointers after the quota, reaches mode 2 and
         // fails.
         file.pages[0].block_count = 0;
         return build(file);
       },
       nullptr, "corruption error: unsupported subheader compression mode 2"},
      {"odd rule kept: a block count that fills the quota ends the pointer scan first",
       [] {
         DatasetSpec spec = numeric_table(3, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         spec.compressor = rle_compressor();
         spec.row_count = 2;
         FileSpec file = to_file_spec(spec);
         find_subheader(file, SubheaderKind::CompressedRow, 2)->compression = 2;
         // The same file with block count 2: the scan ends once two rows are found, so the mode-2
         // pointer is never read.
         file.pages[0].block_count = 2;
         return build(file);
       },
       [](const PageDescriptorTable& t) { EXPECT_EQ(t.located_rows, 2u); }},
      {"odd rule kept: a non-data page without pointers in a compressed data set is Compressed and empty",
       [] {
         DatasetSpec spec = numeric_table(2, 4);
         spec.compression = Compression::Rle;
         spec.placement = RowPlacement::Subheaders;
         spec.compressor = rle_compressor();
         // The rows go on pages after the metadata page, leaving room to insert a pointer-less mix
         // page before them.
         spec.rows_on_metadata_page = false;
         FileSpec file = to_file_spec(spec);
         PageSpec empty_mix;
         empty_mix.type = page_type::mix;
         empty_mix.rows = Bytes(64, 0x22);
         empty_mix.row_count = 2;
         // The inserted page carries 64 bytes and a row count of 2 but no pointers. Its descriptor
         // must be empty, and the 2 rows must still come from the later pages.
         file.pages.insert(file.pages.begin() + 1, empty_mix);
         return build(file);
       },
       [](const PageDescriptorTable& t) {
         ASSERT_GE(t.descriptors.size(), 3u);
         EXPECT_EQ(t.descriptors[1].storage, RowStorage::Compressed);
         EXPECT_EQ(t.descriptors[1].row_count, 0u);
         EXPECT_EQ(t.descriptors[1].span_count, 0u);
         EXPECT_EQ(t.located_rows, 2u);
       }},
  };
}

TEST(PageTable, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    // Each case's bytes are built once and handed to table_over_all_sources, whose single outcome
    // is checked here.
    const TableOutcome outcome = table_over_all_sources(c.build());
    if (c.check) {
      // The error text is streamed so an unexpected refusal shows its cause.
      ASSERT_TRUE(outcome.table.has_value()) << outcome.error;
      c.check(*outcome.table);
    } else {
      EXPECT_FALSE(outcome.table.has_value());
      // Error texts are compared whole, including the "corruption error: " prefix.
      EXPECT_EQ(outcome.error, c.error);
    }
  }
}

// The compressed spans point at the rows' compressed bytes: each expands to the row written.
TEST(PageTable, CompressedSpansExpandToTheirRows) {
  for (const auto kind : {Compression::Rle, Compression::Rdc}) {
    // 40 rows of 6 numeric columns at 15 rows per page give a 48-byte row, the length passed to
    // decompress_row below.
    DatasetSpec spec = numeric_table(40, 6);
    spec.compression = kind;
    spec.placement = RowPlacement::Subheaders;
    spec.max_rows_per_page = 15;
    // Maps the fixture's compression enum onto the library's enum, which both compress_row and
    // decompress_row take.
    const auto quarry_kind = kind == Compression::Rle ? CompressionKind::Rle : CompressionKind::Rdc;
    spec.compressor = [quarry_kind](std::span<const std::uint8_t> row) {
      return std::optional<Bytes>(compress_row(quarry_kind, row));
    };
    const Bytes bytes = build(spec);
    const FixtureFile file(bytes);
    const OpenedFixture opened = file.open(SourceKind::Mapped);
    ASSERT_TRUE(opened.dataset) << opened.open_error;
    const TableOutcome outcome = build_table(*opened.dataset);
    ASSERT_TRUE(outcome.table) << outcome.error;
    ASSERT_EQ(outcome.table->located_rows, 40u);
    // One buffer is reused for every row; each decompressed result is compared before the next
    // call.
    RowBuffer buffer;
    for (const PageDescriptor& d : outcome.table->descriptors) {
      const auto page = page_bytes(bytes, *opened.dataset, d.page_index);
      for (std::uint32_t k = 0; k < d.span_count; ++k) {
        const RowSpan& s = outcome.table->spans[d.first_span + k];
        auto row = decompress_row(quarry_kind, page.subspan(s.offset, s.length), 48, buffer);
        ASSERT_TRUE(row) << row.error().to_string();
        // Span k of a descriptor must be row first_row + k, so spans must be laid out in row order
        // within each page.
        const Bytes expected = encode_row(spec, d.first_row + k);
        EXPECT_TRUE(std::equal(row->begin(), row->end(), expected.begin(), expected.end())) << d.first_row + k;
      }
    }
  }
}

// In a data set without compression a compressed span keeps its stored length: consumers get
// the bytes as stored and must slice against the length they are given.
TEST(PageTable, CompressedSpanInUncompressedDataSetKeepsItsStoredLength) {
  DatasetSpec spec = numeric_table(2, 4);
  spec.placement = RowPlacement::Subheaders;
  spec.row_subheader_page_type = page_type::mix;
  spec.rows_per_mix_page = 2;
  // The first row is stored as the 5 given bytes, marked compressed. The second, nullopt, has no
  // such bytes given.
  spec.compressed_rows = {Bytes{1, 2, 3, 4, 5}, std::nullopt};
  const Bytes bytes = build(spec);
  const TableOutcome outcome = table_over_all_sources(bytes);
  ASSERT_TRUE(outcome.table) << outcome.error;
  const auto& spans = outcome.table->spans;
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].compressed, 1);
  EXPECT_EQ(spans[0].length, 5u);
  EXPECT_EQ(outcome.table->descriptors[0].storage, RowStorage::Compressed);
  RowBuffer buffer;
  const std::vector<std::uint8_t> stored = {1, 2, 3, 4, 5};
  // Expanding with kind None returns the 5 stored bytes, not the 32-byte row length requested.
  // Callers must use the span length.
  auto row = decompress_row(CompressionKind::None, stored, 32, buffer);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size(), 5u);
}

TEST(PageTable, MixPageDataStart) {
  DatasetLayout l32;
  l32.page_header_size = 24;
  l32.pointer_size = 12;
  DatasetLayout l64;
  l64.page_header_size = 40;
  l64.pointer_size = 24;
  l64.is_64bit = true;
  // 24 + 3 × 12 = 60, rounded up to the next multiple of 8, gives 64.
  EXPECT_EQ(*mix_page_data_start(l32, 3), 64u);   // 24 + 36, raised by 4
  EXPECT_EQ(*mix_page_data_start(l64, 3), 112u);  // 40 + 72
  // With no pointers the data start is just the header size, already a multiple of 8.
  EXPECT_EQ(*mix_page_data_start(l32, 0), 24u);
  // 2^40 pointers push the start past the 32-bit range, so the call returns an error instead of a
  // truncated value.
  EXPECT_EQ(mix_page_data_start(l32, 1ull << 40).error().to_string(),
            "corruption error: page data start exceeds u32");
}

TEST(PageTable, PageClasses) {
  // Setting bit 0x0080 leaves both the Meta (0x0000) and Data (0x0100) classes unchanged. Types
  // 0x9000 and 0x1000 map to None, while 0x0300 and 0x0500 map to Other.
  EXPECT_EQ(page_class(0x9000), PageClass::None);
  EXPECT_EQ(page_class(0x1000), PageClass::None);
  EXPECT_EQ(page_class(0x4000), PageClass::Metc);
  EXPECT_EQ(page_class(0x0000), PageClass::Meta);
  EXPECT_EQ(page_class(0x0080), PageClass::Meta);
  EXPECT_EQ(page_class(0x0100), PageClass::Data);
  EXPECT_EQ(page_class(0x0180), PageClass::Data);
  EXPECT_EQ(page_class(0x0280), PageClass::Mix);
  EXPECT_EQ(page_class(0x0400), PageClass::Amd);
  EXPECT_EQ(page_class(0x0300), PageClass::Other);
  EXPECT_EQ(page_class(0x0500), PageClass::Other);
}

// A truncated file whose rows are not all on the pages it has: memory and file sources report
// the shortage each in its own words.
TEST(PageTable, MissingPagesFailPerSource) {
  DatasetSpec spec = numeric_table(1200);
  FileSpec file_spec = to_file_spec(spec);
  Bytes bytes = build(file_spec);
  // Cutting the last 100 bytes leaves the metadata whole, so each source still opens; only
  // building the table meets the shortage.
  bytes.resize(bytes.size() - 100);
  const FixtureFile file(bytes);
  const struct {
    SourceKind kind;
    const char* error;
  } expected[] = {
      {SourceKind::Mapped, "corruption error: page extends beyond backing buffer"},
      {SourceKind::Bytes, "corruption error: page extends beyond backing buffer"},
      {SourceKind::File, "corruption error: failed to fill whole buffer"},
  };
  for (const auto& e : expected) {
    const OpenedFixture opened = file.open(e.kind);
    ASSERT_TRUE(opened.dataset) << opened.open_error;
    // The mapped and byte sources report a page past the buffer end, while the file source reports
    // a short read.
    EXPECT_EQ(build_table(*opened.dataset).error, e.error) << source_name(e.kind);
  }
}

TEST(PageTable, RowProducersRefusesCompressedDataSetWithoutRows) {
  DatasetSpec spec = numeric_table(0, 4);
  spec.compression = Compression::Rdc;
  spec.placement = RowPlacement::Subheaders;
  // Five rows are declared with no row subheaders. build_table locates nothing without an error,
  // but row_producers must refuse.
  spec.row_count = 5;
  const FixtureFile file(build(spec));
  const OpenedFixture opened = file.open(SourceKind::Mapped);
  ASSERT_TRUE(opened.dataset) << opened.open_error;
  auto status = row_producers(*opened.dataset);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(),
            "unsupported: compressed dataset layout compiled no row producers; this compressed page layout is not "
            "implemented yet");

  // A plain file opened through the file source shows that the refusal is specific to the
  // compressed shape.
  const FixtureFile plain(build(numeric_table(3)));
  const OpenedFixture ok = plain.open(SourceKind::File);
  ASSERT_TRUE(ok.dataset) << ok.open_error;
  EXPECT_TRUE(row_producers(*ok.dataset));
}

}  // namespace
}  // namespace quarry::testing

namespace quarry::testing {
namespace {

// Random damage to the pages of valid fixtures: the table is built or refused, the same way
// over every source, and never reads outside the file (the sanitizer build checks that).
TEST(PageTable, DamagedPagesGiveTheSameOutcomeEverywhere) {
  std::vector<Bytes> seeds;
  {
    DatasetSpec spec = numeric_table(30, 4);
    spec.compression = Compression::Rle;
    spec.placement = RowPlacement::Subheaders;
    spec.compressor = rle_compressor();
    spec.deleted = {false, true};
    seeds.push_back(build(spec));
  }
  {
    DatasetSpec spec = numeric_table(60, 2);
    spec.placement = RowPlacement::MixPage;
    spec.deleted.assign(60, false);
    spec.deleted[3] = true;
    seeds.push_back(build(spec));
  }
  // A fixed seed makes all 300 trials the same on every run.
  std::mt19937_64 random(99);
  int built = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Trials alternate between the two seeds, and each damages a fresh copy.
    Bytes bytes = seeds[static_cast<std::size_t>(trial) % seeds.size()];
    const std::size_t first_page = 1024;
    // Between 1 and 6 bytes are overwritten per trial, cycling with the trial number.
    for (int k = 0; k < 1 + trial % 6; ++k) {
      // The offset lies in [1024, size), so the first 1,024 bytes are never changed.
      const std::size_t at = first_page + random() % (bytes.size() - first_page);
      bytes[at] = static_cast<std::uint8_t>(random());
    }
    const FixtureFile file(bytes);
    std::vector<TableOutcome> outcomes;
    for (const auto kind : {SourceKind::Mapped, SourceKind::File, SourceKind::Bytes}) {
      const OpenedFixture opened = file.open(kind);
      // If any source refuses to open, the loop stops early and the trial is skipped below, since
      // fewer than three outcomes exist.
      if (!opened.dataset) break;  // damage to the metadata: the open refuses it
      outcomes.push_back(build_table(*opened.dataset));
    }
    if (outcomes.size() != 3) continue;
    for (const TableOutcome& o : outcomes) {
      EXPECT_EQ(o.error, outcomes[0].error) << "trial " << trial;
      if (o.table && outcomes[0].table) {
        // Descriptors are compared only when both sides built a table; the error text comparison
        // above already covers refusals.
        EXPECT_EQ(o.table->descriptors, outcomes[0].table->descriptors) << "trial " << trial;
      }
      if (o.table) {
        for (const PageDescriptor& d : o.table->descriptors)
          ASSERT_LE(std::uint64_t{d.first_span} + d.span_count, o.table->spans.size());
      }
    }
    built += outcomes[0].table ? 1 : 0;
  }
  // At least 50 built tables keep the test from passing only because every damaged file was
  // refused.
  EXPECT_GT(built, 50);
}

}  // namespace
}  // namespace quarry::testing
