// The test-side writer checked against hand-computed byte positions. Its real proof is the
// library suites that open what it writes; these tests pin the layout those suites rely on.
#include "support/sas_writer/sas_writer.h"
#include "support/corpus/corpus_files.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quarry::testing {
namespace {

// Assembles `width` bytes starting at `at` into an integer: in little-endian byte i is shifted by
// 8·i, in big-endian the first byte is the most significant. For example, bytes 00 01 00 00 read
// big-endian give 65536 and read little-endian give 256. `b.at` throws on a read past the end, so
// a short buffer fails the test instead of reading beyond it.
std::uint64_t read_uint(const Bytes& b, std::size_t at, std::size_t width, Endian e) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint64_t byte = b.at(at + i);
    v |= byte << (8 * (e == Endian::Little ? i : width - 1 - i));
  }
  return v;
}

// Returns a copy of `n` bytes starting at `at`; the caller keeps `at + n` within `b`.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Page k starts after the header at `header_size + k * page_size`, so with a 1024-byte header and
// 1024-byte pages, page 1 starts at 2048. The spec passed must be the one the file was built from.
Bytes page_of(const Bytes& file, const HeaderSpec& h, std::size_t k) {
  return slice(file, h.header_size + k * h.page_size, h.page_size);
}

// Expected offsets for one layout: `ts` holds the created time, and the modified correction sits
// 24 bytes later. In these cases an unset `aligned` gives the same offsets as `aligned ==
// is_64bit`. Alignment moves every later field by 4 (164 against 168), and a 64-bit file widens
// the page count to 8 bytes, moving the release string 4 further.
struct HeaderCase {
  bool is_64bit;
  Endian order;
  std::optional<bool> aligned;
  std::size_t ts, header_size_at, page_size_at, page_count_at, page_count_width, release_at;
};

// Covers all four combinations of width and byte order, with alignment forced against the width in
// the big-endian cases.
TEST(SasWriterHeader, FieldsLandAtTheirOffsets) {
  const HeaderCase cases[] = {
      {false, Endian::Little, std::nullopt, 164, 196, 200, 204, 4, 216},
      {false, Endian::Big, true, 168, 200, 204, 208, 4, 220},
      {true, Endian::Little, std::nullopt, 168, 200, 204, 208, 8, 224},
      {true, Endian::Big, false, 164, 196, 200, 204, 8, 220},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "64-bit " << c.is_64bit << " big " << (c.order == Endian::Big));
    FileSpec f;
    f.header.is_64bit = c.is_64bit;
    f.header.byte_order = c.order;
    f.header.aligned = c.aligned;
    f.header.encoding_code = 62;
    f.header.created = 12.5;
    f.header.modified_correction = -3.0;
    f.header.page_size = 1024;
    f.pages.resize(3);
    const Bytes b = build(f);
    const Endian e = c.order;
    // Default-constructed pages still take a full page each: 1024 of header plus 3 × 1024.
    ASSERT_EQ(b.size(), 1024u + 3 * 1024u);
    EXPECT_EQ(b[12], 0xC2);
    EXPECT_EQ(b[15], 0x60);
    EXPECT_EQ(b[31], 0x11);
    EXPECT_EQ(b[32], c.is_64bit ? 0x33 : 0x22);
    // A timestamp offset of 168 stands for an aligned layout here, since only alignment moves it.
    EXPECT_EQ(b[35], c.ts == 168 ? 0x33 : 0x32);
    EXPECT_EQ(b[37], e == Endian::Little ? 1 : 0);
    EXPECT_EQ(b[70], 62);
    EXPECT_EQ(slice(b, 92, 8), (Bytes{'F', 'I', 'X', 'T', 'U', 'R', 'E', ' '}));
    // Comparing the raw bit pattern in file order checks the double exactly, with no rounding.
    EXPECT_EQ(read_uint(b, c.ts, 8, e), std::bit_cast<std::uint64_t>(12.5));
    EXPECT_EQ(read_uint(b, c.ts + 24, 8, e), std::bit_cast<std::uint64_t>(-3.0));
    EXPECT_EQ(read_uint(b, c.header_size_at, 4, e), 1024u);
    EXPECT_EQ(read_uint(b, c.page_size_at, 4, e), 1024u);
    EXPECT_EQ(read_uint(b, c.page_count_at, c.page_count_width, e), 3u);
    EXPECT_EQ(slice(b, c.release_at, 8), (Bytes{'9', '.', '0', '4', '0', '1', 'M', '0'}));
    // The spec's own offset helper must agree with where `build` put the string, since other
    // suites rely on it.
    EXPECT_EQ(f.header.release_offset(), c.release_at);
  }
}

// Every raw override is written as given, even where it contradicts the spec: the layout byte says
// 32-bit while the offsets below stay 64-bit aligned, and the endian byte is 2 while the numbers
// stay little-endian.
TEST(SasWriterHeader, RawOverridesAndNumberForms) {
  FileSpec f;
  f.header.is_64bit = true;
  f.header.aligned = true;
  f.header.variant_magic = true;
  f.header.layout_byte = 0x22;  // 32-bit byte, 64-bit layout: set independently
  f.header.endian_byte = 2;
  // Forty characters are given, so the field limit below shows.
  f.header.table_name = std::string(40, 'T');
  // The header size is stored byte-swapped, and it also sets the real header length checked at the
  // end.
  f.header.header_size = 65536;
  f.header.header_size_form = NumberForm::Swapped;
  // Only the stored page size is overridden, so the pages themselves keep the spec's page size.
  f.header.stored_page_size = 1023;
  f.header.stored_page_count = 5;
  // The JunkHigh form puts `junk_high` in the upper four bytes of the 8-byte count, which gives
  // 0x0000000100000005.
  f.header.page_count_form = NumberForm::JunkHigh;
  f.header.junk_high = 1;
  const Bytes b = build(f);
  EXPECT_EQ(b[15], 0x63);
  EXPECT_EQ(b[32], 0x22);
  EXPECT_EQ(b[35], 0x33);
  EXPECT_EQ(b[37], 2);
  EXPECT_EQ(b[123], 'T');
  // The name field begins where `FIXTURE ` sits in the default header, at 92, so 92 + 32 = 124 is
  // the first byte past the cut.
  EXPECT_EQ(b[124], 0);  // the table name is cut at 32 bytes
  EXPECT_EQ(slice(b, 200, 4), (Bytes{0x00, 0x01, 0x00, 0x00}));  // 65536 big-endian in a little-endian file
  EXPECT_EQ(read_uint(b, 204, 4, Endian::Little), 1023u);
  EXPECT_EQ(read_uint(b, 208, 8, Endian::Little), 0x0000000100000005ull);
  // With no pages, the file is the header padded out to its declared 65536 bytes.
  EXPECT_EQ(b.size(), 65536u);  // no pages written: the layout header size still holds

  // On the 8-byte page count, the Swapped form reverses all eight bytes, so a big-endian read
  // yields 5.
  f.header.page_count_form = NumberForm::Swapped;
  const Bytes swapped = build(f);
  EXPECT_EQ(read_uint(swapped, 208, 8, Endian::Big), 5u);
}

// Patches use absolute file offsets (1500 lies in page 0, which spans 1024 to 2047). Trailing
// bytes follow the last page, and `truncate_at` cuts the final output after everything else is
// applied.
TEST(SasWriterFile, TruncationTrailingBytesAndPatches) {
  FileSpec f;
  f.header.page_size = 1024;
  f.pages.resize(2);
  f.trailing = {0xAB, 0xCD};
  f.patches.push_back({1500, {0x77}});
  Bytes b = build(f);
  // 1024 of header, two 1024-byte pages and the 2 trailing bytes.
  ASSERT_EQ(b.size(), 1024u + 2048u + 2u);
  EXPECT_EQ(b[1500], 0x77);
  EXPECT_EQ(b.back(), 0xCD);
  f.truncate_at = 163;
  EXPECT_EQ(build(f).size(), 163u);
}

// Subheaders are stacked from the page end downwards in list order: 16 bytes at 1008, then 10
// bytes at 998. A spec with an explicit offset and length only gets its pointer written, with its
// values as given.
TEST(SasWriterPage, PointersPlacedDownFromThePageEnd) {
  for (const bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    FileSpec f;
    f.header.is_64bit = is64;
    f.header.byte_order = Endian::Big;
    f.header.page_size = 1024;
    const Geometry g = f.header.geometry();
    PageSpec p;
    p.type = page_type::amd;
    p.subheaders.push_back(make_subheader(SubheaderKind::Unknown, Bytes(16, 0x11)));
    p.subheaders.push_back(make_subheader(SubheaderKind::Unknown, Bytes(10, 0x22)));
    SubheaderSpec manual;
    manual.bytes = Bytes(4, 0x33);
    manual.offset = 2000;  // past the page: only the pointer is written
    manual.length = 0xFFFFFFFF;
    manual.compression = 4;
    manual.type = 1;
    p.subheaders.push_back(manual);
    // The block count is set apart from the subheader count (3), so the two header fields can
    // disagree.
    p.block_count = 9;
    // Page patches are offsets within the page; this one lands inside the page header, just before
    // the pointer table.
    p.patches.push_back({g.page_header_size() - 2, {0xEE}});
    f.pages.push_back(p);
    const Bytes page = page_of(build(f), f.header, 0);
    const std::size_t w = g.int_width(), at = g.page_type_offset(), phs = g.page_header_size();
    // The type, block count and subheader count are three consecutive 2-byte fields from
    // `page_type_offset`.
    EXPECT_EQ(read_uint(page, at, 2, Endian::Big), 0x0400u);
    EXPECT_EQ(read_uint(page, at + 2, 2, Endian::Big), 9u);
    EXPECT_EQ(read_uint(page, at + 4, 2, Endian::Big), 3u);
    EXPECT_EQ(page[phs - 2], 0xEE);
    // Pointer i at phs + i * pointer size: offset, length, compression byte, type byte.
    const std::size_t p0 = phs, p1 = phs + g.pointer_size(), p2 = phs + 2 * g.pointer_size();
    EXPECT_EQ(read_uint(page, p0, w, Endian::Big), 1024u - 16u);
    EXPECT_EQ(read_uint(page, p0 + w, w, Endian::Big), 16u);
    EXPECT_EQ(read_uint(page, p1, w, Endian::Big), 1024u - 26u);
    EXPECT_EQ(read_uint(page, p1 + w, w, Endian::Big), 10u);
    EXPECT_EQ(read_uint(page, p2, w, Endian::Big), 2000u);
    EXPECT_EQ(read_uint(page, p2 + w, w, Endian::Big), 0xFFFFFFFFu);
    EXPECT_EQ(page[p2 + 2 * w], 4);
    EXPECT_EQ(page[p2 + 2 * w + 1], 1);
    EXPECT_EQ(page[1024 - 16], 0x11);
    EXPECT_EQ(page[1024 - 26], 0x22);
  }
}

// Rows start after the page header and the pointer table, rounded up to a multiple of 8 in these
// cases. With 32 bits and 3 pointers, 24 + 36 = 60 rounds to 64. Data pages and type 0x0180 take
// no table, so the count passed is ignored there.
TEST(SasWriterPage, DataStartAfterThePointerTableRoundedToEight) {
  EXPECT_EQ(data_start_for({false, Endian::Little}, page_type::mix, 3), 64u);  // 24 + 36 + 4
  EXPECT_EQ(data_start_for({true, Endian::Little}, page_type::mix, 3), 112u);  // 40 + 72
  EXPECT_EQ(data_start_for({false, Endian::Little}, page_type::mix, 2), 48u);
  EXPECT_EQ(data_start_for({true, Endian::Little}, page_type::data, 7), 40u);
  EXPECT_EQ(data_start_for({false, Endian::Little}, 0x0180, 0), 24u);
}

// The default form is checked for 64-bit format_label and column_text signatures, where four FF
// bytes extend the 4-byte signature in file order, and for row_size, where four zeros follow it.
// ZeroPadded puts the 4-byte signature then four zeros, and Prefixed puts four FF bytes before it.
// A 32-bit file keeps the 4 bytes alone.
TEST(SasWriterSubheaders, SignatureForms) {
  const Geometry le64{true, Endian::Little}, be64{true, Endian::Big}, le32{false, Endian::Little};
  EXPECT_EQ(signature_bytes(be64, signature::format_label), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xFE}));
  EXPECT_EQ(signature_bytes(le64, signature::column_text), (Bytes{0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(signature_bytes(be64, signature::row_size), (Bytes{0xF7, 0xF7, 0xF7, 0xF7, 0, 0, 0, 0}));
  EXPECT_EQ(signature_bytes(be64, signature::column_text, SignatureForm::ZeroPadded),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFD, 0, 0, 0, 0}));
  EXPECT_EQ(signature_bytes(le64, signature::column_size, SignatureForm::Prefixed),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xF6, 0xF6, 0xF6, 0xF6}));
  EXPECT_EQ(signature_bytes(le32, signature::column_attrs), (Bytes{0xFC, 0xFF, 0xFF, 0xFF}));
}

// Each field's offset in a 64-bit file is twice its 32-bit one (40 against 20, 120 against 60),
// since those fields are integers of width `w`.
TEST(SasWriterSubheaders, FieldOffsets) {
  for (const bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    const Geometry g{is64, Endian::Little};
    const std::size_t w = g.int_width();
    RowSizeFields rs;
    rs.row_length = 100;
    rs.row_count = 7;
    rs.rows_per_mix_page = 5;
    rs.deleted_row_count = 2;
    rs.label = {1, 2, 3};
    rs.compression = {0, 4, 8};
    const Bytes r = row_size_subheader(g, rs);
    ASSERT_EQ(r.size(), is64 ? 808u : 480u);
    EXPECT_EQ(read_uint(r, is64 ? 40 : 20, w, g.order), 100u);
    EXPECT_EQ(read_uint(r, is64 ? 48 : 24, w, g.order), 7u);
    EXPECT_EQ(read_uint(r, is64 ? 56 : 28, w, g.order), 2u);
    EXPECT_EQ(read_uint(r, is64 ? 120 : 60, w, g.order), 5u);
    // Text references are three little-endian 2-byte values (block, offset, length), so {1, 2, 3}
    // is 01 00 02 00 03 00. The label and compression references sit 130 and 118 bytes from the
    // end.
    EXPECT_EQ(slice(r, r.size() - 130, 6), (Bytes{1, 0, 2, 0, 3, 0}));
    EXPECT_EQ(slice(r, r.size() - 118, 6), (Bytes{0, 0, 4, 0, 8, 0}));

    const Bytes cs = column_size_subheader(g, 9);
    EXPECT_EQ(cs.size(), 3 * w);
    EXPECT_EQ(read_uint(cs, w, w, g.order), 9u);

    // Each name entry takes 8 bytes after `w + 8` of leading fields: the 6 bytes of its reference
    // and 2 more. Two names add 16.
    const TextRef names[] = {{0, 8, 4}, {1, 0, 2}};
    const Bytes n = column_names_subheader(g, names);
    EXPECT_EQ(n.size(), 2 * w + 12 + 16);
    EXPECT_EQ(slice(n, w + 8, 6), (Bytes{0, 0, 8, 0, 4, 0}));
    EXPECT_EQ(slice(n, w + 16, 6), (Bytes{1, 0, 0, 0, 2, 0}));

    // Each attribute entry is `w + 8` bytes: the offset in `w` bytes, the width in 4, and at `w +
    // 6` the byte set from the third value.
    const ColumnAttr attrs[] = {{0, 8, 1}, {8, 20, 2}};
    const Bytes a = column_attrs_subheader(g, attrs);
    EXPECT_EQ(a.size(), 2 * w + 12 + 2 * (w + 8));
    const std::size_t e1 = w + 8 + (w + 8);
    EXPECT_EQ(read_uint(a, e1, w, g.order), 8u);
    EXPECT_EQ(read_uint(a, e1 + w, 4, g.order), 20u);
    EXPECT_EQ(a[e1 + w + 6], 2);
    EXPECT_EQ(a[w + 8 + w + 6], 1);

    // The format and label references sit 12 bytes further into the 64-bit subheader (46 against
    // 34, 52 against 40).
    const Bytes fl = format_label_subheader(g, {0, 12, 5}, {2, 0, 9});
    EXPECT_EQ(fl.size(), is64 ? 64u : 52u);
    EXPECT_EQ(slice(fl, is64 ? 46 : 34, 6), (Bytes{0, 0, 12, 0, 5, 0}));
    EXPECT_EQ(slice(fl, is64 ? 52 : 40, 6), (Bytes{2, 0, 0, 0, 9, 0}));

    const Bytes text = column_text_subheader(g, Bytes{'A', 'B'});
    EXPECT_EQ(text.size(), w + 2);
    EXPECT_EQ(text[w], 'A');
  }
}

// One 8-byte numeric and one 5-byte character column give a 13-byte row, which the later row
// arithmetic relies on.
DatasetSpec two_columns(bool is64, Endian order) {
  DatasetSpec s;
  s.header.is_64bit = is64;
  s.header.byte_order = order;
  s.header.page_size = 1024;
  s.columns = {numeric_column("X", 8, "DATE9", "when"), character_column("NAME", 5)};
  return s;
}

// A numeric cell narrower than 8 keeps the double's high-order bytes, reversed in a little-endian
// file. Character cells are space-padded or cut to the width, and raw cells are zero-padded.
TEST(SasWriterTable, CellsAsSasStoresThem) {
  const ColumnSpec num3 = numeric_column("N", 3);
  const ColumnSpec chr = character_column("C", 4);
  // 1.5 is 3F F8 00 00 00 00 00 00: the three high-order bytes are 3F F8 00.
  EXPECT_EQ(encode_cell({false, Endian::Big}, num3, 1.5), (Bytes{0x3F, 0xF8, 0x00}));
  EXPECT_EQ(encode_cell({false, Endian::Little}, num3, 1.5), (Bytes{0x00, 0xF8, 0x3F}));
  EXPECT_EQ(encode_cell({false, Endian::Little}, chr, std::string("ab")), (Bytes{'a', 'b', ' ', ' '}));
  EXPECT_EQ(encode_cell({false, Endian::Little}, chr, std::string("abcdef")), (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(encode_cell({false, Endian::Little}, chr, RawCell{{1}}), (Bytes{1, 0, 0, 0}));
}

// A data page spends one flag bit per row on top of its 104 bits, hence the 105 in the divisor.
// With 32 bits, 8 × 4072 / 105 = 310 rows per page; with 64 bits, 8 × 4056 / 105 = 309. The 400
// rows therefore take two data pages after the metadata page.
TEST(SasWriterTable, RowsOnDataPages) {
  for (const bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    DatasetSpec s = two_columns(is64, Endian::Little);
    s.header.page_size = 4096;
    const Geometry g = s.header.geometry();
    const std::size_t w = g.int_width();
    for (int i = 0; i < 400; ++i) s.rows.push_back({double(i), std::string("r") + std::to_string(i)});
    TextLayout text;
    const FileSpec f = to_file_spec(s, &text);
    const Bytes b = build(f);
    // Row length 13; a data page keeps one flag bit per row: 8 × area / 105 rows.
    const std::size_t per_page = (8 * (4096 - g.page_header_size())) / 105;
    ASSERT_EQ(f.pages.size(), 3u);
    EXPECT_EQ(f.pages[2].row_count, 400 - per_page);
    EXPECT_EQ(b.size(), 1024u + 4096u * 3);

    // Page 0: the metadata, row size first, placed at the page end.
    const Bytes meta = page_of(b, s.header, 0);
    const std::size_t p0 = g.page_header_size();
    const std::size_t rs_len = is64 ? 808 : 480;
    // The first pointer is the row size subheader, placed last in the page so it ends at 4096.
    EXPECT_EQ(read_uint(meta, p0, w, g.order), 4096u - rs_len);
    const Bytes rs = slice(meta, 4096 - rs_len, rs_len);
    // The row length, row count and deleted count are the sixth, seventh and eighth integer
    // fields, at 5w, 6w and 7w.
    EXPECT_EQ(read_uint(rs, 5 * w, w, g.order), 13u);
    EXPECT_EQ(read_uint(rs, 6 * w, w, g.order), 400u);
    EXPECT_EQ(read_uint(rs, 7 * w, w, g.order), 0u);  // no deleted rows, no count

    // The names and formats resolve through the text layout.
    ASSERT_EQ(text.blocks.size(), 1u);
    const Bytes& block = text.blocks[0];
    EXPECT_EQ(std::string(block.begin() + text.names[1].offset,
                          block.begin() + text.names[1].offset + text.names[1].length), "NAME");
    EXPECT_EQ(std::string(block.begin() + text.formats[0].offset,
                          block.begin() + text.formats[0].offset + text.formats[0].length), "DATE9");
    // The character column has no format, so its reference has length 0.
    EXPECT_EQ(text.formats[1].length, 0);

    // Page 1: data page, rows packed from the page header, block count = rows.
    const Bytes data = page_of(b, s.header, 1);
    const std::size_t at = g.page_type_offset();
    // A data page carries no subheaders: its block count is its row count, and its subheader count
    // is 0.
    EXPECT_EQ(read_uint(data, at, 2, g.order), 0x0100u);
    EXPECT_EQ(read_uint(data, at + 2, 2, g.order), per_page);
    EXPECT_EQ(read_uint(data, at + 4, 2, g.order), 0u);
    // Row 5 lies 5 × 13 bytes past the page header, with the double first and then the padded
    // name.
    const std::size_t row5 = g.page_header_size() + 5 * 13;
    EXPECT_EQ(read_uint(data, row5, 8, g.order), std::bit_cast<std::uint64_t>(5.0));
    EXPECT_EQ(slice(data, row5 + 8, 5), (Bytes{'r', '5', ' ', ' ', ' '}));
    EXPECT_EQ(slice(data, g.page_header_size(), 13), encode_row(s, 0));
  }
}

// Rows first fill the mix page's gap between the rounded data start and the lowest subheader; the
// rest continue on data pages.
TEST(SasWriterTable, RowsOnTheMixPageAfterThePointerTable) {
  DatasetSpec s = two_columns(false, Endian::Big);
  s.placement = RowPlacement::MixPage;
  s.header.page_size = 2048;
  for (int i = 0; i < 200; ++i) s.rows.push_back({double(i), std::string("v")});
  const FileSpec f = to_file_spec(s);
  const Bytes b = build(f);
  const Geometry g = s.header.geometry();
  const PageSpec& mix = f.pages[0];
  // Row size, column size, text, names, attrs, two format subheaders: 7 pointers of 12 bytes,
  // 84 is not a multiple of 8, so the rows start at 24 + 84 + 4.
  ASSERT_EQ(mix.subheaders.size(), 7u);
  const std::size_t start = 112;
  EXPECT_EQ(data_start_for(g, page_type::mix, 7), start);
  std::size_t used = 0;
  for (const auto& sh : mix.subheaders) used += sh.bytes.size();
  // The capacity is computed from the bytes left after the subheaders and the data start.
  const std::size_t cap = sas_row_capacity(2048 - used - start, 13);
  const Bytes page = page_of(b, s.header, 0);
  // This is a 32-bit file, so the page type is at 16 and the block count at 18; the block count is
  // the 7 subheaders plus the rows.
  EXPECT_EQ(read_uint(page, 16, 2, Endian::Big), 0x0200u);
  EXPECT_EQ(read_uint(page, 18, 2, Endian::Big), 7 + cap);
  EXPECT_EQ(slice(page, start + 3 * 13, 13), encode_row(s, 3));
  const Bytes rs = slice(page, 2048 - 480, 480);
  // Rows per mix page, at 60 in the 32-bit row size subheader, must match the rows actually
  // placed.
  EXPECT_EQ(read_uint(rs, 60, 4, Endian::Big), cap);  // rows per mix page
  // The rest follows on data pages.
  const Bytes data = page_of(b, s.header, 1);
  // The first data page resumes at row `cap`, right after its 24-byte header.
  EXPECT_EQ(slice(data, 24, 13), encode_row(s, cap));
}

// Small limits split everything: text blocks of at most 8 bytes, two subheaders per metadata page,
// and one name per names subheader.
TEST(SasWriterTable, MetadataAndTextSpreadOverPages) {
  DatasetSpec s = two_columns(true, Endian::Big);
  s.max_text_block = 8;
  s.max_subheaders_per_meta_page = 2;
  s.max_names_per_subheader = 1;
  TextLayout text;
  FileSpec f = to_file_spec(s, &text);
  // Texts padded to 4: X (4) | DATE9 (8) | when (4), NAME (4).
  EXPECT_EQ(text.blocks.size(), 3u);
  // DATE9 is padded to 8 and fills block 1 alone; NAME follows `when` (4 bytes) in block 2.
  EXPECT_EQ(text.formats[0], (TextRef{1, 0, 5}));
  EXPECT_EQ(text.names[1], (TextRef{2, 4, 4}));
  std::size_t meta_pages = 0;
  for (const auto& p : f.pages) meta_pages += p.type == page_type::meta;
  // 2 sizes + 3 texts + 2 names + 1 attrs + 2 formats = 10 subheaders, 2 per page.
  EXPECT_EQ(meta_pages, 5u);
  std::size_t page = 0;
  // Index 1 asks for the second names subheader; with two subheaders per page it falls on page 3.
  ASSERT_NE(find_subheader(f, SubheaderKind::ColumnNames, 1, &page), nullptr);
  EXPECT_EQ(page, 3u);
  // `erase_subheaders` returns how many it removed: one format label per column.
  EXPECT_EQ(erase_subheaders(f, SubheaderKind::FormatLabel), 2u);
  EXPECT_EQ(find_subheader(f, SubheaderKind::FormatLabel), nullptr);
}

// Rows as subheaders with RLE: the compressor's result is used unless it returns nothing, and an
// explicit `compressed_rows` entry wins over the compressor.
TEST(SasWriterTable, CompressedAndStoredRowSubheaders) {
  DatasetSpec s = two_columns(false, Endian::Little);
  s.placement = RowPlacement::Subheaders;
  s.compression = Compression::Rle;
  for (int i = 0; i < 4; ++i) s.rows.push_back({double(i), std::string("z")});
  s.compressor = [](std::span<const std::uint8_t> row) -> std::optional<Bytes> {
    // 3.0 is 0x4008000000000000, so in a little-endian row bytes 7 and 6 are 40 and 08.
    if (row[7] == 0x40 && row[6] == 0x08) return std::nullopt;  // 3.0 stays stored as is
    return Bytes{0xC0, 0x00};
  };
  s.compressed_rows = {std::nullopt, Bytes{0x99}};
  s.deleted = {false, false, true};
  s.truncated_tail_pointer = true;
  const FileSpec f = to_file_spec(s);
  const Bytes b = build(f);
  ASSERT_EQ(f.pages.size(), 1u);
  const PageSpec& p = f.pages[0];
  EXPECT_EQ(p.type, page_type_deleted_bit);  // a meta page holding a deleted row
  // 7 metadata subheaders, 4 rows, the zero-length tail pointer.
  ASSERT_EQ(p.subheaders.size(), 12u);
  const Bytes page = page_of(b, s.header, 0);
  // A 32-bit pointer is 12 bytes after a 24-byte header: offset, length at +4, compression byte at
  // +8, type byte at +9.
  auto pointer = [&](std::size_t i) { return 24 + 12 * i; };
  EXPECT_EQ(page[pointer(0) + 9], 1);  // metadata pointers of a compressed data set: type 1
  EXPECT_EQ(page[pointer(7) + 8], 4);
  EXPECT_EQ(page[pointer(8) + 8], 4);
  EXPECT_EQ(read_uint(page, pointer(8) + 4, 4, Endian::Little), 1u);  // the explicit payload
  // Row 2 is deleted and compressed, so its compression byte is 5 rather than 4.
  EXPECT_EQ(page[pointer(9) + 8], 5);  // deleted compressed row
  EXPECT_EQ(page[pointer(10) + 8], 0);  // declined by the compressor: stored, type 1
  EXPECT_EQ(page[pointer(10) + 9], 1);
  EXPECT_EQ(read_uint(page, pointer(10) + 4, 4, Endian::Little), 13u);
  EXPECT_EQ(read_uint(page, pointer(11) + 4, 4, Endian::Little), 0u);
  EXPECT_EQ(page[pointer(11) + 8], 1);
  const std::size_t row_at = read_uint(page, pointer(10), 4, Endian::Little);
  EXPECT_EQ(slice(page, row_at, 13), encode_row(s, 3));
  const std::size_t rs_at = read_uint(page, pointer(0), 4, Endian::Little);
  // At +28 (7w in 32 bits) the row size holds the one deleted row.
  EXPECT_EQ(read_uint(page, rs_at + 28, 4, Endian::Little), 1u);  // deleted row count
  // The compression text resolves to SASYZCRL in block 0.
  const Bytes rs = slice(page, rs_at, 480);
  // The compression reference points at block 0, offset 0, length 8.
  EXPECT_EQ(slice(rs, 480 - 118, 6), (Bytes{0, 0, 0, 0, 8, 0}));
}

// The same placement without compression keeps every row stored whole, and the page type is amd.
TEST(SasWriterTable, UncompressedRowSubheadersGoOnAmdPages) {
  DatasetSpec s = two_columns(true, Endian::Big);
  s.header.page_size = 4096;
  s.placement = RowPlacement::Subheaders;
  s.signature_form = SignatureForm::ZeroPadded;
  s.rows = {{1.0, std::string("a")}, {2.0, std::string("b")}};
  const FileSpec f = to_file_spec(s);
  ASSERT_EQ(f.pages.size(), 1u);
  EXPECT_EQ(f.pages[0].type, page_type::amd);
  const Bytes page = page_of(build(f), s.header, 0);
  // A 64-bit pointer is 24 bytes after a 40-byte header: offset, length at +8, compression at +16,
  // type at +17.
  auto pointer = [](std::size_t i) { return 40 + 24 * i; };
  // Pointer 2 is the column text: its signature zero-padded instead of FF FF FF FF FF FF FF FD.
  const std::size_t text_at = read_uint(page, pointer(2), 8, Endian::Big);
  EXPECT_EQ(slice(page, text_at, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFD, 0, 0, 0, 0}));
  EXPECT_EQ(page[pointer(2) + 17], 0);  // metadata pointers of an uncompressed data set: type 0
  // Rows follow the seven metadata subheaders: stored as is, type 1, one row length long.
  for (std::size_t r = 0; r < 2; ++r) {
    const std::size_t p = pointer(7 + r);
    EXPECT_EQ(read_uint(page, p + 8, 8, Endian::Big), 13u);
    EXPECT_EQ(page[p + 16], 0);
    EXPECT_EQ(page[p + 17], 1);
    EXPECT_EQ(slice(page, read_uint(page, p, 8, Endian::Big), 13), encode_row(s, r));
  }
}

// Deleted flags take one bit per row, most significant bit first: row 0 would be 0x80, so row 1 is
// 0x40. Page 2 starts at row 192, so row 199 is bit 7 (0x01) and row 200 opens the next byte
// (0x80).
TEST(SasWriterDeleted, FlagsSizedForThePageCapacityAndEndingWithItsRowArea) {
  DatasetSpec s;
  s.header.page_size = 4096;
  s.columns = {character_column("A", 21)};
  for (int i = 0; i < 300; ++i) s.rows.push_back({std::string("row") + std::to_string(i)});
  s.deleted.assign(300, false);
  s.deleted[1] = true;     // page 1, first flag byte
  s.deleted[199] = true;   // page 2, row 7: last bit of the first byte
  s.deleted[200] = true;   // page 2, row 8: first bit of the next byte
  const FileSpec f = to_file_spec(s);
  const Bytes b = build(f);
  // (4096 - 24) × 8 / 169 = 192 rows per page; 24 flag bytes end at the page end.
  EXPECT_EQ(sas_row_capacity(4072, 21), 192u);
  // The flags take 192 / 8 = 24 bytes, ending at 4096.
  EXPECT_EQ(sas_deleted_flags_offset(4096, 192), 4072u);
  ASSERT_EQ(f.pages.size(), 3u);
  const Bytes p1 = page_of(b, s.header, 1), p2 = page_of(b, s.header, 2);
  EXPECT_EQ(read_uint(p1, 16, 2, Endian::Little), 0x0180u);
  EXPECT_EQ(read_uint(p1, 18, 2, Endian::Little), 192u);
  EXPECT_EQ(p1[4072], 0x40);
  EXPECT_EQ(read_uint(p2, 16, 2, Endian::Little), 0x0180u);
  EXPECT_EQ(p2[4072], 0x01);
  EXPECT_EQ(p2[4073], 0x80);
  const Bytes p0 = page_of(b, s.header, 0);
  // Pointer 0 locates the row size subheader, and its field at +28 counts all 3 deleted rows.
  EXPECT_EQ(read_uint(p0, read_uint(p0, 24, 4, Endian::Little) + 28, 4, Endian::Little), 3u);

  // Other positions: right after the packed rows, then shifted.
  s.deleted_flags_at = DatasetSpec::FlagsAt::AfterRows;
  // AfterRows puts the flags at 24 + 192 × 21 = 4056, and the shift moves them to 4059.
  s.deleted_flags_shift = 3;
  const Bytes moved = build(s);
  EXPECT_EQ(page_of(moved, s.header, 1)[24 + 192 * 21 + 3], 0x40);
}

// The default flag position reproduces the files written by SAS.
TEST(SasWriterDeleted, DefaultPositionMatchesRealFiles) {
  QUARRY_NEED_CORPUS();
  const std::filesystem::path dir = std::filesystem::path(QUARRY_SHARED_DATA) / "parso/src/test/resources/sas7bdat";
  auto read = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  // 32-bit little-endian, header 1024. Data page 1 holds 192 rows of 21 bytes; row 1 deleted.
  const Bytes data_page = read("data_page_with_deleted.sas7bdat");
  // 25600 is the 1024-byte header and six 4096-byte pages.
  ASSERT_EQ(data_page.size(), 25600u);
  const Bytes page1 = slice(data_page, 1024 + 4096, 4096);
  const std::size_t at = sas_deleted_flags_offset(4096, sas_row_capacity(4096 - 24, 21));
  EXPECT_EQ(slice(page1, at, 24), ([] { Bytes f(24, 0); f[0] = 0x40; return f; })());

  // One mix page of 8192 bytes: 37 rows of 64 bytes, rows per mix page 99, the lowest
  // subheader at 6576; rows 0, 9, 14, 23 and 30 deleted.
  const Bytes mixed = read("all_rand_normal_with_deleted2.sas7bdat");
  ASSERT_EQ(mixed.size(), 9216u);
  const Bytes page0 = slice(mixed, 1024, 8192);
  // The flags end at the lowest subheader: 99 rows need 13 bytes, and 6576 − 13 = 6563.
  const std::size_t mat = sas_deleted_flags_offset(6576, 99);
  EXPECT_EQ(mat, 6563u);
  // Rows 0, 9, 14, 23 and 30 set 0x80 in byte 0, 0x40 | 0x02 in byte 1, 0x01 in byte 2 and 0x02 in
  // byte 3.
  EXPECT_EQ(slice(page0, mat, 13), (Bytes{0x80, 0x42, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The writer puts the same flags at the same place for the same geometry.
  DatasetSpec s;
  s.header.page_size = 4096;
  s.columns = {character_column("A", 21)};
  s.rows.assign(400, {std::string("x")});
  s.deleted.assign(400, false);
  // The 400 rows fill pages 1 and 2 with 192 each and leave 16 for page 3, so page 1 is full, as
  // in the real file.
  s.deleted[1] = true;  // rows start on page 1: page 0 holds only the metadata
  const Bytes ours = build(s);
  EXPECT_EQ(slice(page_of(ours, s.header, 1), at, 24), slice(page1, at, 24));
}

// A TempFile writes its bytes under a `.sas7bdat` name and removes the file when it goes out of
// scope.
TEST(SasWriterTempFile, WritesAndRemoves) {
  std::filesystem::path kept;
  {
    const Bytes bytes{1, 2, 3};
    TempFile file(bytes, "writer-test");
    kept = file.path();
    EXPECT_EQ(kept.extension(), ".sas7bdat");
    EXPECT_EQ(std::filesystem::file_size(kept), 3u);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace quarry::testing
