// The metadata subheaders and the column descriptors, over all three sources.
#include <fmt/format.h>

#include "alloc_meter.h"
#include "fixtures.h"

namespace quarry::testing {
namespace {

// One of the four integer-width and byte-order combinations the tests cover.
struct Layout {
  bool is_64bit;
  Endian order;
};
// Every combination of 32-/64-bit and little/big-endian.
const Layout kLayouts[] = {{false, Endian::Little}, {false, Endian::Big}, {true, Endian::Little}, {true, Endian::Big}};
// Names instances such as "32bit_le" and "64bit_be".
std::string layout_name(const Layout& l) {
  return fmt::format("{}bit_{}", l.is_64bit ? 64 : 32, l.order == Endian::Little ? "le" : "be");
}

// The columns table_spec() describes, as the reader must report them.
void expect_table_columns(const Dataset& d) {
  // Every value table_spec's columns must read back with.
  const auto& c = d.layout().columns;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(column_names(d), (std::vector<std::string>{"id", "name", "born", "stamp"}));
  EXPECT_EQ(c[0].format, "BEST12");
  EXPECT_EQ(c[0].label, "Identifier");
  EXPECT_EQ(c[1].format, "$CHAR12");
  EXPECT_EQ(c[1].label, "Full name");
  EXPECT_EQ(c[2].format, "DATE9");
  EXPECT_FALSE(c[2].label.has_value());
  EXPECT_EQ(c[3].label, "When");
  // Offsets accumulate the widths 8, 12, 8 and 8: 0, 8, 20 and 28. The last column ends at 28 + 8
  // = 36, the row length below.
  const std::uint32_t offsets[] = {0, 8, 20, 28};
  const std::uint32_t widths[] = {8, 12, 8, 8};
  // The kinds follow the formats: BEST12 gives Float, $CHAR12 gives String and DATE9 gives Date.
  const LogicalKind kinds[] = {LogicalKind::Float, LogicalKind::String, LogicalKind::Date, LogicalKind::DateTime};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c[i].index, i);
    EXPECT_EQ(c[i].offset, offsets[i]) << i;
    EXPECT_EQ(c[i].width, widths[i]) << i;
    EXPECT_EQ(c[i].kind, kinds[i]) << i;
  }
  EXPECT_EQ(d.layout().row_length, 36u);
  EXPECT_EQ(d.header().row_length, 36u);
  EXPECT_EQ(d.layout().row_count, 2u);
  EXPECT_EQ(d.header().row_count, 2u);
  EXPECT_EQ(d.header().file_label, "People");
  EXPECT_EQ(d.header().compression, CompressionKind::None);
}

class EveryLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(EveryLayout, ReadsTheColumns) {
  const Layout l = GetParam();
  // Run in all four layouts, the same table must read identically.
  run_open_case({"table", fixture({}, {}, [&] { return table_spec(l.is_64bit, l.order); }), "", expect_table_columns});
}

// Text blocks, names and attributes split over many subheaders and pages read the same.
TEST_P(EveryLayout, ReadsMetadataSpreadOverPages) {
  const Layout l = GetParam();
  run_open_case({"spread", fixture([](DatasetSpec& s) {
                   // Tiny limits force every text block, name and attribute list into its own
                   // small subheader, spread across many pages.
                   s.max_text_block = 12;
                   s.max_names_per_subheader = 1;
                   s.max_attrs_per_subheader = 1;
                   s.max_subheaders_per_meta_page = 2;
                   // 1024 is the smallest page size the header accepts, which spreads the metadata
                   // over the most pages.
                   s.header.page_size = 1024;
                 },
                                   {}, [&] { return table_spec(l.is_64bit, l.order); }),
                 "", [](const Dataset& d) {
                   // More than five pages shows the metadata really was spread.
                   EXPECT_GT(d.layout().page_count, 5u);
                   expect_table_columns(d);
                 }});
}

// The signature may be stored in every form writers use; in a big-endian 64-bit file SAS
// writes FF FF FF FF FF FF FB FE for a format and label subheader.
TEST_P(EveryLayout, ReadsEverySignatureForm) {
  const Layout l = GetParam();
  // Both signature encodings, SAS's own and zero-padded, are tried in each layout.
  for (SignatureForm form : {SignatureForm::Sas, SignatureForm::ZeroPadded}) {
    SCOPED_TRACE(static_cast<int>(form));
    auto make = [&] {
      const DatasetSpec spec = table_spec(l.is_64bit, l.order);
      const Geometry g = spec.header.geometry();
      TextLayout text;
      // to_file_spec also reports where each name, format and label sits in the text blocks. The
      // replacement subheaders below reuse those references.
      FileSpec file = to_file_spec(spec, &text);
      // Every column's format and label subheader is rewritten in the chosen form.
      for (std::size_t j = 0; j < spec.columns.size(); ++j) {
        subheader(file, SubheaderKind::FormatLabel, j).bytes =
            format_label_subheader(g, text.formats[j], text.labels[j], 0, form);
      }
      // A big-endian 64-bit file must sign-extend FF FF FF FF: zero-padded, the names
      // signature would read as the extended form of signature 0.
      if (!(l.is_64bit && l.order == Endian::Big)) {
        subheader(file, SubheaderKind::ColumnNames).bytes = column_names_subheader(g, text.names, form);
      }
      // In big-endian 64-bit, SAS's form must begin with the eight bytes quoted in the comment
      // above the test.
      if (l.is_64bit && l.order == Endian::Big && form == SignatureForm::Sas) {
        const Bytes& b = subheader(file, SubheaderKind::FormatLabel).bytes;
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xFE}));
      }
      return build(file);
    };
    run_open_case({"forms", make, "", expect_table_columns});
  }
}

INSTANTIATE_TEST_SUITE_P(Open, EveryLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return layout_name(info.param); });

// Removes the nth subheader of `kind` (its pointer and its bytes).
void erase_nth(FileSpec& file, SubheaderKind kind, std::size_t nth) {
  std::size_t page = 0;
  // find_subheader returns a pointer into the page's list and reports the page through `page`.
  SubheaderSpec* found = find_subheader(file, kind, nth, &page);
  // A fixture without that subheader would make the test meaningless, so it stops with an
  // exception.
  if (found == nullptr) throw std::logic_error("fixture lacks the subheader a test removes");
  auto& list = file.pages[page].subheaders;
  // The index is recovered from the pointer's distance to the start of the list.
  list.erase(list.begin() + (found - list.data()));
}

// Adds `copies` more pointers to the bytes of the first subheader of `kind`, as a hostile
// file may: the writer packs subheaders down from the page end in pointer order, which
// gives the offset of the original.
void repeat_pointer(FileSpec& file, SubheaderKind kind, std::size_t copies) {
  std::size_t page = 0;
  SubheaderSpec* found = find_subheader(file, kind, 0, &page);
  if (found == nullptr) throw std::logic_error("fixture lacks the subheader a test repeats");
  auto& list = file.pages[page].subheaders;
  // Packing starts at the page end.
  std::uint64_t offset = file.header.page_size;
  // Each subheader without an explicit offset takes its bytes from below the previous one, and the
  // loop counts through the original. For example, 4096 − 100 − 50 = 3946 when the original is the
  // second subheader, of 50 bytes, after one of 100.
  for (const SubheaderSpec& s : list) {
    if (!s.offset) offset -= s.bytes.size();
    if (&s == found) break;
  }
  // Each copy is typed Unknown and carries an explicit offset and length with no bytes of its own.
  // It points at the original's bytes.
  SubheaderSpec copy;
  copy.kind = SubheaderKind::Unknown;
  copy.offset = offset;
  copy.length = found->bytes.size();
  copy.write_bytes = false;
  // The copies go at the end of the page's pointer list.
  list.insert(list.end(), copies, copy);
}

// Writes `value` (w bytes, file order) at `at` inside the first subheader of `kind`.
std::function<void(FileSpec&)> patch_int(SubheaderKind kind, std::size_t at, std::uint64_t value) {
  return [=](FileSpec& f) {
    Bytes& bytes = subheader(f, kind).bytes;
    const Bytes v = encode_int(f.header.geometry(), value);
    std::copy(v.begin(), v.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  };
}

// Truncates the bytes of the first subheader of `kind` to `length`.
std::function<void(FileSpec&)> shorten(SubheaderKind kind, std::size_t length) {
  return [=](FileSpec& f) { subheader(f, kind).bytes.resize(length); };
}

// The standard table, 32- or 64-bit.
std::function<DatasetSpec()> base(bool is_64bit) {
  return [=] { return table_spec(is_64bit); };
}

// Adds a fifth column, a 4-byte character column "city" labelled "City".
DatasetSpec five_columns() {
  DatasetSpec spec = table_spec();
  spec.columns.push_back(character_column("city", 4, "", "City"));
  spec.rows.clear();  // these tests look at the metadata only
  return spec;
}

// Damaged but readable metadata: the open must succeed, with fallbacks where parts are missing.
std::vector<OpenCase> metadata_value_cases() {
  return {
      {"names_subheader_missing",
       fixture({}, [](FileSpec& f) { erase_subheaders(f, SubheaderKind::ColumnNames); }), "",
       [](const Dataset& d) {
         // Without names, each column is named COL plus its 1-based index. The kind still comes
         // from the format, so column 2 stays a Date.
         EXPECT_EQ(column_names(d), (std::vector<std::string>{"COL1", "COL2", "COL3", "COL4"}));
         EXPECT_EQ(d.layout().columns[2].kind, LogicalKind::Date);
       }},
      {"attributes_for_three_of_five_columns",
       fixture([](DatasetSpec& s) { s.max_attrs_per_subheader = 3; },
               [](FileSpec& f) { erase_nth(f, SubheaderKind::ColumnAttrs, 1); }, five_columns),
       "",
       [](const Dataset& d) {
         // Three attributes per subheader gives two of them: columns 0 to 2, then columns 3 and 4.
         // Removing the second leaves 3 and 4 with only names and labels.
         const auto& c = d.layout().columns;
         ASSERT_EQ(c.size(), 5u);
         EXPECT_EQ(c[4].name, "city");
         EXPECT_EQ(c[4].label, "City");
         EXPECT_EQ(c[2].kind, LogicalKind::Date);
         // Columns without attributes get offset 0, width 0 and the Bytes kind.
         for (std::size_t i : {3u, 4u}) {
           EXPECT_EQ(c[i].offset, 0u);
           EXPECT_EQ(c[i].width, 0u);
           EXPECT_EQ(c[i].kind, LogicalKind::Bytes);
         }
       }},
      {"column_count_below_the_described_columns", fixture([](DatasetSpec& s) { s.column_count = 3; }, {}, five_columns),
       "",
       [](const Dataset& d) {
         // A column count of 3 keeps only the first three of the five described columns.
         EXPECT_EQ(column_names(d), (std::vector<std::string>{"id", "name", "born"}));
       }},
      {"no_column_size_subheader",
       fixture({}, [](FileSpec& f) { erase_subheaders(f, SubheaderKind::ColumnSize); }, five_columns), "",
       [](const Dataset& d) {
         // Without the column size subheader, every described column is kept.
         EXPECT_EQ(column_names(d), (std::vector<std::string>{"id", "name", "born", "stamp", "city"}));
         EXPECT_EQ(d.layout().columns[4].kind, LogicalKind::String);
       }},
      {"blank_name_falls_back", fixture([](DatasetSpec& s) { s.columns[1].name = "    "; }), "",
       [](const Dataset& d) { EXPECT_EQ(column_names(d), (std::vector<std::string>{"id", "COL2", "born", "stamp"})); }},
      {"name_reference_past_its_block",
       fixture({}, [](FileSpec& f) {
         // Entry 1 of the names subheader: its length field, 4 bytes into the 8-byte entry.
         const Geometry g = f.header.geometry();
         // In the 32-bit layout the length field lies at 4 + 8 + 8 + 4 = 24 bytes in. A length of
         // 0x7FFF reaches beyond the text block, so column 2 falls back to COL2.
         Bytes& names = subheader(f, SubheaderKind::ColumnNames).bytes;
         const Bytes length = encode_u16(g.order, 0x7FFF);
         std::copy(length.begin(), length.end(), names.begin() + static_cast<std::ptrdiff_t>(g.int_width() + 8 + 8 + 4));
       }),
       "",
       [](const Dataset& d) { EXPECT_EQ(column_names(d), (std::vector<std::string>{"id", "COL2", "born", "stamp"})); }},
      {"name_reference_to_a_missing_block",
       fixture({}, [](FileSpec& f) {
         const Geometry g = f.header.geometry();
         Bytes& names = subheader(f, SubheaderKind::ColumnNames).bytes;
         // The first field of entry 0 is set to 9, a text block the file does not have, so column
         // 1 falls back to COL1.
         const Bytes block = encode_u16(g.order, 9);
         std::copy(block.begin(), block.end(), names.begin() + static_cast<std::ptrdiff_t>(g.int_width() + 8));
       }),
       "",
       [](const Dataset& d) { EXPECT_EQ(column_names(d).front(), "COL1"); }},
      {"compression_text_rle", fixture([](DatasetSpec& s) { s.compression_text = "SASYZCRL"; }), "",
       [](const Dataset& d) {
         // The exact text "SASYZCRL" selects Rle in the header and the layout alike. The cases
         // below show lower case and extra characters select None.
         EXPECT_EQ(d.header().compression, CompressionKind::Rle);
         EXPECT_EQ(d.layout().compression, CompressionKind::Rle);
       }},
      {"compression_text_rdc", fixture([](DatasetSpec& s) { s.compression_text = "SASYZCR2"; }), "",
       [](const Dataset& d) { EXPECT_EQ(d.layout().compression, CompressionKind::Rdc); }},
      {"compression_text_in_lower_case", fixture([](DatasetSpec& s) { s.compression_text = "sasyzcrl"; }), "",
       [](const Dataset& d) { EXPECT_EQ(d.layout().compression, CompressionKind::None); }},
      {"compression_text_with_more_after_it", fixture([](DatasetSpec& s) { s.compression_text = "SASYZCRLX"; }), "",
       [](const Dataset& d) { EXPECT_EQ(d.layout().compression, CompressionKind::None); }},
      {"no_file_label", fixture([](DatasetSpec& s) { s.file_label.reset(); }), "",
       [](const Dataset& d) { EXPECT_FALSE(d.header().file_label.has_value()); }},
      // Some writers pad texts with NULs as others do with blanks: the NULs at the end go, in
      // any mix with blanks; a text of nothing else is absent; a NUL inside a text stays.
      {"nul_padded_texts",
       fixture([](DatasetSpec& s) {
         s.file_label = std::string("Written by SAS\0\0", 16);
         s.columns[0].name = std::string("id\0\0\0", 5);
         // A trailing mix of blanks and NULs is trimmed.
         s.columns[0].label = std::string("Identifier \0 \0", 15);
         // The DATE9 format still yields the Date kind after its NUL is trimmed.
         s.columns[2].format = std::string("DATE9\0", 6);
         // Trailing NULs are removed before the compression text is compared, so this still
         // selects Rle.
         s.compression_text = std::string("SASYZCRL\0\0", 10);
       }),
       "",
       [](const Dataset& d) {
         EXPECT_EQ(d.header().file_label, "Written by SAS");
         const auto& c = d.layout().columns;
         EXPECT_EQ(c[0].name, "id");
         EXPECT_EQ(c[0].label, "Identifier");
         EXPECT_EQ(c[2].format, "DATE9");
         EXPECT_EQ(c[2].kind, LogicalKind::Date);
         EXPECT_EQ(d.layout().compression, CompressionKind::Rle);
       }},
      {"texts_of_nuls_alone_are_absent",
       fixture([](DatasetSpec& s) {
         s.file_label = std::string(2, '\0');
         s.columns[1].name = std::string(4, '\0');
         s.columns[3].label = std::string("\0 \0", 3);
         // A format of NUL alone is absent, so the stamp column reads as a Float instead of a
         // DateTime.
         s.columns[3].format = std::string(1, '\0');
       }),
       "",
       [](const Dataset& d) {
         EXPECT_FALSE(d.header().file_label.has_value());
         const auto& c = d.layout().columns;
         EXPECT_EQ(c[1].name, "COL2");
         EXPECT_FALSE(c[3].label.has_value());
         EXPECT_FALSE(c[3].format.has_value());
         EXPECT_EQ(c[3].kind, LogicalKind::Float);
       }},
      {"a_nul_inside_a_text_stays",
       fixture([](DatasetSpec& s) {
         // The trailing NUL goes and the inner one stays.
         s.file_label = std::string("Two\0Parts\0", 10);
         s.columns[0].label = std::string("a\0b", 3);
       }),
       "",
       [](const Dataset& d) {
         EXPECT_EQ(d.header().file_label, std::string("Two\0Parts", 9));
         EXPECT_EQ(d.layout().columns[0].label, std::string("a\0b", 3));
       }},
      {"names_pointer_marked_truncated",
       fixture({}, [](FileSpec& f) { subheader(f, SubheaderKind::ColumnNames).compression = 1; }), "",
       [](const Dataset& d) { EXPECT_EQ(column_names(d).front(), "COL1"); }},
      {"names_pointer_marked_compressed",
       fixture({}, [](FileSpec& f) { subheader(f, SubheaderKind::ColumnNames).compression = 4; }), "",
       [](const Dataset& d) { EXPECT_EQ(column_names(d).front(), "COL1"); }},
      {"names_pointer_of_length_zero",
       fixture({}, [](FileSpec& f) { subheader(f, SubheaderKind::ColumnNames).length = 0; }), "",
       [](const Dataset& d) { EXPECT_EQ(column_names(d).front(), "COL1"); }},
      {"names_pointer_past_the_page",
       fixture({}, [](FileSpec& f) {
         // The pointer starts 8 bytes before the page end but keeps the subheader's full length,
         // so it runs past the page. No bytes are written there.
         SubheaderSpec& s = subheader(f, SubheaderKind::ColumnNames);
         s.offset = f.header.page_size - 8;
         s.write_bytes = false;
       }),
       "", [](const Dataset& d) { EXPECT_EQ(column_names(d).front(), "COL1"); }},
      {"names_pointer_shorter_than_an_integer",
       fixture({}, [](FileSpec& f) { subheader(f, SubheaderKind::ColumnNames).length = 3; }), "",
       [](const Dataset& d) { EXPECT_EQ(column_names(d).front(), "COL1"); }},
      {"subheader_count_beyond_the_pointer_table",
       fixture({}, [](FileSpec& f) { f.pages[0].subheader_count = 0xFFFF; }), "", expect_table_columns},
      {"unknown_subheaders_are_ignored",
       fixture({}, [](FileSpec& f) {
         // A subheader with an unrecognised signature is inserted third in the first page's
         // pointer list. The table must still read in full.
         SubheaderSpec s;
         s.bytes = unknown_subheader(f.header.geometry(), 0x12345678, 64);
         f.pages[0].subheaders.insert(f.pages[0].subheaders.begin() + 2, s);
       }),
       "", expect_table_columns},
      {"last_row_size_subheader_wins",
       fixture({}, [](FileSpec& f) {
         // A copy of the row size pointer with new bytes claiming 99 rows, appended after the
         // original. The later subheader's count is the one reported.
         SubheaderSpec again = subheader(f, SubheaderKind::RowSize);
         RowSizeFields fields;
         // The row length of 36 matches the real columns, so only the row count differs.
         fields.row_length = 36;
         fields.row_count = 99;
         again.bytes = row_size_subheader(f.header.geometry(), fields);
         f.pages[0].subheaders.push_back(again);
       }),
       "", [](const Dataset& d) { EXPECT_EQ(d.header().row_count, 99u); }},
      // Column counts up to what the file can hold stay accepted: 2000 real columns.
      {"two_thousand_columns",
       fixture([](DatasetSpec& s) {
         // 2000 columns need a 64 KiB page for their metadata.
         s.header.page_size = 65536;
         s.columns.clear();
         s.rows.clear();
         for (int i = 0; i < 2000; ++i) s.columns.push_back(numeric_column(fmt::format("v{}", i), 8, "", "x"));
       }),
       "",
       [](const Dataset& d) {
         ASSERT_EQ(d.layout().columns.size(), 2000u);
         EXPECT_EQ(d.layout().columns[1999].name, "v1999");
         // The last column starts at 1999 × 8 = 15,992.
         EXPECT_EQ(d.layout().columns[1999].offset, 1999u * 8);
       }},
  };
}

class MetadataValues : public ::testing::TestWithParam<OpenCase> {};
TEST_P(MetadataValues, EverySourceOpensAlike) { run_open_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Open, MetadataValues, ::testing::ValuesIn(metadata_value_cases()), case_name);

// Prefixes the text with "metadata error: ", as the reader does.
std::string metadata(std::string_view text) { return fmt::format("metadata error: {}", text); }

std::vector<OpenCase> metadata_error_cases() {
  // Each shortened length stops the subheader before the field the expected text names.
  return {
      {"row_size_subheader_missing", fixture({}, [](FileSpec& f) { erase_subheaders(f, SubheaderKind::RowSize); }),
       metadata("row size subheader missing from SAS metadata")},
      {"row_size_pointer_marked_compressed",
       fixture({}, [](FileSpec& f) { subheader(f, SubheaderKind::RowSize).compression = 4; }),
       metadata("row size subheader missing from SAS metadata")},
      {"no_subheaders_counted", fixture({}, [](FileSpec& f) { f.pages[0].subheader_count = 0; }),
       metadata("row size subheader missing from SAS metadata")},
      {"row_size_too_short_for_row_length", fixture({}, shorten(SubheaderKind::RowSize, 22)),
       metadata("row length exceeds bounds")},
      {"row_size_too_short_for_total_rows", fixture({}, shorten(SubheaderKind::RowSize, 26)),
       metadata("total rows exceeds bounds")},
      {"row_size_too_short_for_rows_per_page", fixture({}, shorten(SubheaderKind::RowSize, 62)),
       metadata("rows per page exceeds bounds")},
      {"row_size_too_short_for_its_references", fixture({}, shorten(SubheaderKind::RowSize, 129)),
       metadata("row size subheader missing label ref")},
      {"row_size_too_short_for_its_references_64bit", fixture({}, shorten(SubheaderKind::RowSize, 129), base(true)),
       metadata("row size subheader missing label ref")},
      {"row_length_beyond_32_bits", fixture({}, patch_int(SubheaderKind::RowSize, 40, 1ull << 32), base(true)),
       metadata("row length exceeds u32")},
      {"column_count_beyond_32_bits", fixture({}, patch_int(SubheaderKind::ColumnSize, 8, 1ull << 32), base(true)),
       metadata("column count exceeds u32")},
      {"column_size_too_short_for_its_count", fixture({}, shorten(SubheaderKind::ColumnSize, 6)),
       metadata("column count exceeds bounds")},
      {"column_offset_beyond_32_bits", fixture({}, patch_int(SubheaderKind::ColumnAttrs, 16, 1ull << 32), base(true)),
       metadata("column offset exceeds u32")},
      {"format_subheader_too_short_for_the_format", fixture({}, shorten(SubheaderKind::FormatLabel, 38)),
       metadata("column format ref exceeds bounds")},
      {"format_subheader_too_short_for_the_label", fixture({}, shorten(SubheaderKind::FormatLabel, 44)),
       metadata("column label ref exceeds bounds")},
      {"format_subheader_too_short_for_the_label_64bit",
       fixture({}, shorten(SubheaderKind::FormatLabel, 56), base(true)), metadata("column label ref exceeds bounds")},
      {"pointer_offset_plus_length_overflows",
       fixture({},
               [](FileSpec& f) {
                 // The offset plus a length of 16 passes 2^64: 0xFFFF'FFFF'FFFF'FFF8 + 16 wraps to
                 // 8. The 64-bit layout is needed to store such an offset.
                 SubheaderSpec& s = subheader(f, SubheaderKind::ColumnNames);
                 s.offset = 0xFFFF'FFFF'FFFF'FFF8ull;
                 s.length = 16;
                 s.write_bytes = false;
               },
               base(true)),
       metadata("subheader pointer overflow")},
  };
}

class MetadataErrors : public ::testing::TestWithParam<OpenCase> {};
TEST_P(MetadataErrors, EverySourceFailsAlike) { run_open_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Open, MetadataErrors, ::testing::ValuesIn(metadata_error_cases()), case_name);

// Files that describe more than they can hold: each must fail at once, without allocating
// anything near what the file claims.
std::vector<OpenCase> hostile_cases() {
  // Each case claims more than its bytes hold. The expected text is a bounds error raised before
  // that much memory is allocated.
  return {
      {"column_count_of_two_to_the_32_minus_1",
       fixture({}, patch_int(SubheaderKind::ColumnSize, 4, 0xFFFF'FFFFull)), metadata("column count exceeds bounds")},
      {"column_count_of_two_to_the_32_minus_1_64bit",
       fixture({}, patch_int(SubheaderKind::ColumnSize, 8, 0xFFFF'FFFFull), base(true)),
       metadata("column count exceeds bounds")},
      // 5,000 columns cannot have their attributes in a file of 9 KiB.
      {"column_count_beyond_the_file", fixture({}, patch_int(SubheaderKind::ColumnSize, 4, 5000)),
       metadata("column count exceeds bounds")},
      // One large text subheader behind many pointers would be copied once per pointer.
      {"text_block_behind_many_pointers",
       fixture([](DatasetSpec& s) {
         // A 30,000-byte label on a 64 KiB page. Behind 1000 more pointers, copying it per pointer
         // would come to about 30 MB.
         s.header.page_size = 65536;
         s.file_label = std::string(30000, 'L');
       },
               [](FileSpec& f) { repeat_pointer(f, SubheaderKind::ColumnText, 1000); }),
       metadata("column text exceeds bounds")},
      // One names subheader behind many pointers would create entries without end.
      {"names_behind_many_pointers",
       fixture([](DatasetSpec& s) { s.header.page_size = 65536; },
               [](FileSpec& f) {
                 SubheaderSpec& names = subheader(f, SubheaderKind::ColumnNames);
                 // 1000 empty name entries behind 3000 more pointers would mean 3,001,000 entries.
                 // The reader instead rejects the column count.
                 names.bytes = column_names_subheader(f.header.geometry(), std::vector<TextRef>(1000));
                 repeat_pointer(f, SubheaderKind::ColumnNames, 3000);
               }),
       metadata("column count exceeds bounds")},
  };
}

class HostileMetadata : public ::testing::TestWithParam<OpenCase> {};
TEST_P(HostileMetadata, FailsWithBoundedMemory) {
  const OpenCase& c = GetParam();
  // The bytes are built once and opened through each source in turn.
  const Bytes bytes = c.make();
  for (SourceKind kind : kAllSources) {
    SCOPED_TRACE(std::string(source_name(kind)));
    std::size_t peak = 0;
    std::string outcome;
    {
      // The meter is scoped to the open, so building the bytes does not count toward the peak.
      AllocationPeak meter;
      outcome = outcome_text(open_bytes_as(kind, bytes));
      // The peak is read before the meter is destroyed at the end of the block.
      peak = meter.peak_bytes();
    }
    EXPECT_EQ(outcome, c.error);
    // The file, a page buffer and the text it really holds: a few times the file size.
    EXPECT_LT(peak, 4 * bytes.size() + (1u << 20)) << "bytes allocated at the peak";
  }
}
INSTANTIATE_TEST_SUITE_P(Open, HostileMetadata, ::testing::ValuesIn(hostile_cases()), case_name);

}  // namespace
}  // namespace quarry::testing
