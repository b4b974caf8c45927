// The file header and the page loop of opening, over all three sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "fixtures.h"
#include "support/cut_file.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::testing {
namespace {

// The header magic that valid fixtures write. The error cases copy it and change single bytes. The
// expected error text quotes only bytes 12 to 15 of whatever magic the file holds.
const Bytes kMagic = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA, 0x81, 0x60,
                      0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92, 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};

// Returns a generator for the standard table, 32- or 64-bit, with `edit` applied to its header
// spec before the bytes are built. The lambdas capture by value, so the generator stays usable
// after this call returns and can be run once per case.
std::function<Bytes()> header_fixture(std::function<void(HeaderSpec&)> edit, bool is_64bit = false) {
  // As used throughout, fixture takes an edit of the DatasetSpec, an edit of the FileSpec (empty
  // here) and the maker of the base DatasetSpec.
  return fixture([=](DatasetSpec& s) { edit(s.header); }, {}, [=] { return table_spec(is_64bit); });
}

// Wraps a generator so the built file ends after `length` bytes. This stands in for files
// truncated at a chosen offset.
std::function<Bytes()> cut(std::function<Bytes()> make, std::size_t length) {
  return [=] {
    Bytes bytes = make();
    // std::min keeps resize from growing a file shorter than `length` with zero bytes. Such a file
    // stays whole.
    bytes.resize(std::min(bytes.size(), length));
    return bytes;
  };
}

// The unedited table, 32- or 64-bit. It is the base of most truncation cases.
std::function<Bytes()> valid(bool is_64bit = false) {
  return fixture({}, {}, [=] { return table_spec(is_64bit); });
}

// Copies the default magic and overwrites one byte. `index` must lie within its 32 bytes, since
// operator[] does no bounds check.
Bytes magic_with(std::size_t index, std::uint8_t value) {
  Bytes magic = kMagic;
  magic[index] = value;
  return magic;
}

// A table whose metadata fills two pages (the format-and-label subheaders on the second),
// followed by a data page.
DatasetSpec two_metadata_pages() {
  // Five subheaders per metadata page is small enough to push the rest of the table's metadata
  // onto a second page, as the comment above says. A cut inside that page is then a cut inside
  // needed metadata.
  DatasetSpec spec = table_spec();
  spec.max_subheaders_per_meta_page = 5;
  return spec;
}

// Many rows, so that data pages follow the metadata.
DatasetSpec many_rows() {
  DatasetSpec spec = table_spec();
  // 400 rows on top of the two in table_spec, hence the 402 expected later. Each row gives one
  // value per column: id, name, born, stamp.
  for (int i = 0; i < 400; ++i) spec.rows.push_back({double(i), std::string("row"), 0.0, 0.0});
  return spec;
}

// The same failed read gets a different prefix by phase. It is a metadata error while the fixed
// header is read, and a corruption error once a page read fails.
const std::string kShortHeader = "metadata error: failed to fill whole buffer";
const std::string kShortPage = "corruption error: failed to fill whole buffer";

// Each case names a generator and the outcome text every source must give. Only the first failure
// is reported, so several cases pin the order of the checks.
std::vector<OpenCase> header_error_cases() {
  // These header specs are used only for their field offsets. They let a cut land exactly at a
  // chosen field of the 32- or 64-bit layout.
  const HeaderSpec h32 = table_spec(false).header;
  const HeaderSpec h64 = table_spec(true).header;
  return {
      {"empty_file", [] { return Bytes{}; }, kShortHeader},
      {"file_of_163_bytes", cut(valid(), 163), kShortHeader},
      {"file_of_164_bytes_fails_at_the_timestamps", cut(valid(), 164), kShortHeader},
      {"wrong_magic_shows_bytes_12_to_15", header_fixture([](HeaderSpec& h) { h.magic = magic_with(15, 0x61); }),
       "header error: invalid magic: [C2, EA, 81, 61]"},
      {"wrong_magic_early_byte",
       header_fixture([](HeaderSpec& h) {
         // Byte 3 breaks the magic, and bytes 12 to 15 are then changed too. The expected text
         // lists those four bytes as edited, so the message quotes bytes 12 to 15 whichever byte
         // differs.
         Bytes magic = magic_with(3, 0x01);
         // The comma operator chains four assignments in one statement.
         magic[12] = 0x00, magic[13] = 0x01, magic[14] = 0x0A, magic[15] = 0xFF;
         h.magic = magic;
       }),
       "header error: invalid magic: [00, 01, 0A, FF]"},
      {"byte_order_byte_2", header_fixture([](HeaderSpec& h) { h.endian_byte = 2; }),
       "header error: unexpected endianness"},
      {"header_size_1023", header_fixture([](HeaderSpec& h) { h.stored_header_size = 1023; }),
       "header error: header size outside expected range"},
      // The header size is checked before the page size is read: a file that ends right
      // after a bad header size reports the size, not the short read.
      {"bad_header_size_checked_before_page_size_is_read",
       cut(header_fixture([](HeaderSpec& h) { h.stored_header_size = 0x7FFFFFFF; }), h32.header_size_offset() + 4),
       "header error: header size outside expected range"},
      {"page_size_1023", header_fixture([](HeaderSpec& h) { h.stored_page_size = 1023; }),
       "header error: page size outside expected range"},
      {"page_size_16777217", header_fixture([](HeaderSpec& h) { h.stored_page_size = 16'777'217; }),
       "header error: page size outside expected range"},
      {"page_count_out_of_range_both_ways", header_fixture([](HeaderSpec& h) { h.stored_page_count = 0x7FFFFFFF; }),
       "header error: page count outside expected range"},
      {"page_count_64bit_out_of_range",
       header_fixture([](HeaderSpec& h) { h.stored_page_count = 0xFFFF'FFFF'FFFF'FFFFull; }, true),
       "header error: page count outside expected range"},
      {"release_block_one_byte_short", cut(valid(), h32.release_offset() + 119), kShortHeader},
      {"release_block_one_byte_short_64bit", cut(valid(true), h64.release_offset() + 119), kShortHeader},
      {"blank_release", header_fixture([](HeaderSpec& h) { h.release = "        "; }),
       "header error: missing release string"},
      {"encoding_code_7", header_fixture([](HeaderSpec& h) { h.encoding_code = 7; }),
       "unsupported: character set code 7"},
      // The release is checked before the encoding code.
      {"blank_release_before_encoding",
       header_fixture([](HeaderSpec& h) {
         // An empty release together with a bad encoding code. Only the release error is expected,
         // which shows the release is checked first.
         h.release = "";
         h.encoding_code = 7;
       }),
       "header error: missing release string"},
      {"page_count_zero_reads_no_page", header_fixture([](HeaderSpec& h) { h.stored_page_count = 0; }),
       "metadata error: row size subheader missing from SAS metadata"},
      {"header_ends_before_first_page", cut(valid(), h32.release_offset() + 120), kShortPage},
      {"truncated_inside_the_only_metadata_page", cut(valid(), 1024 + 4000), kShortPage},
      {"truncated_inside_a_needed_second_metadata_page",
       cut(fixture({}, {}, two_metadata_pages), 1024 + 4096 + 100), kShortPage},
  };
}

// One value-parameterised suite. case_name derives each instance's name from the OpenCase.
class HeaderErrors : public ::testing::TestWithParam<OpenCase> {};
TEST_P(HeaderErrors, EverySourceFailsAlike) { run_open_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Open, HeaderErrors, ::testing::ValuesIn(header_error_cases()), case_name);

// An empty expected text means the open must succeed. The lambda then inspects the opened data set
// from each source.
std::vector<OpenCase> header_value_cases() {
  return {
      {"plain_32bit", valid(), "",
       [](const Dataset& d) {
         // Baseline 32-bit values. Integers are 4 bytes wide and a subheader pointer is 12 bytes,
         // three integer widths; the 64-bit case below has 8 and 24.
         const DatasetLayout& l = d.layout();
         EXPECT_FALSE(l.is_64bit);
         EXPECT_FALSE(l.big_endian);
         EXPECT_FALSE(l.variant_magic);
         EXPECT_EQ(l.int_width, 4u);
         EXPECT_EQ(l.page_header_size, 24u);
         EXPECT_EQ(l.pointer_size, 12u);
         EXPECT_EQ(l.header_size, 1024u);
         EXPECT_EQ(l.page_size, 4096u);
         // Two pages after the 1024-byte header. The fixture produces no others for table_spec.
         EXPECT_EQ(l.page_count, 2u);
         EXPECT_EQ(l.sas_release, "9.0401M0");
         EXPECT_EQ(l.sas_host, "");  // a host field of zeros
         EXPECT_EQ(d.header().table_name, "PEOPLE");
         EXPECT_EQ(d.header().encoding, "UTF-8");
         EXPECT_EQ(d.header().page_count, 2u);
         EXPECT_EQ(d.header().page_size, 4096u);
       }},
      {"plain_64bit", valid(true), "",
       [](const Dataset& d) {
         const DatasetLayout& l = d.layout();
         EXPECT_TRUE(l.is_64bit);
         EXPECT_EQ(l.int_width, 8u);
         EXPECT_EQ(l.page_header_size, 40u);
         EXPECT_EQ(l.pointer_size, 24u);
         EXPECT_EQ(l.page_count, 2u);
       }},
      {"variant_magic", header_fixture([](HeaderSpec& h) { h.variant_magic = true; }), "",
       [](const Dataset& d) {
         // The variant magic is recorded, and the rest of the file reads as with the standard one.
         EXPECT_TRUE(d.layout().variant_magic);
         EXPECT_EQ(column_names(d), (std::vector<std::string>{"id", "name", "born", "stamp"}));
       }},
      // 00 01 00 00 reads 256 little-endian (too small), 65536 big-endian: the size is taken
      // from the other byte order while every other field stays little-endian.
      {"header_size_in_the_other_byte_order",
       header_fixture([](HeaderSpec& h) {
         // The header size is 65536 stored with its bytes swapped. The check below on big_endian
         // shows the file's byte order is not switched by this field.
         h.header_size = 65536;
         h.header_size_form = NumberForm::Swapped;
       }),
       "",
       [](const Dataset& d) {
         EXPECT_EQ(d.layout().header_size, 65536u);
         EXPECT_FALSE(d.header().big_endian);
         EXPECT_EQ(d.layout().page_size, 4096u);
         EXPECT_EQ(d.layout().columns.size(), 4u);
       }},
      {"page_size_in_the_other_byte_order",
       // 5000 stored big-endian reads 0x88130000 little-endian, out of range.
       header_fixture([](HeaderSpec& h) {
         // Accepted page sizes run from 1024 to 16,777,216 inclusive, per the 1023 and 16,777,217
         // error cases and the two edge value cases. The little-endian reading is therefore
         // rejected and 5000 is taken from the other order.
         h.page_size = 5000;
         h.page_size_form = NumberForm::Swapped;
       }),
       "",
       [](const Dataset& d) {
         // The column count shows the metadata page was still found at the odd 5000-byte stride.
         EXPECT_EQ(d.layout().page_size, 5000u);
         EXPECT_EQ(d.layout().columns.size(), 4u);
       }},
      {"page_size_16777216", header_fixture([](HeaderSpec& h) { h.page_size = 16'777'216; }), "",
       [](const Dataset& d) { EXPECT_EQ(d.header().page_size, 16'777'216u); }},
      {"page_size_1024", header_fixture([](HeaderSpec& h) { h.page_size = 1024; }), "",
       [](const Dataset& d) { EXPECT_EQ(d.header().page_size, 1024u); }},
      {"page_count_64bit_junk_high_word",
       header_fixture([](HeaderSpec& h) { h.page_count_form = NumberForm::JunkHigh; }, true), "",
       [](const Dataset& d) { EXPECT_EQ(d.header().page_count, 2u); }},
      {"page_count_64bit_other_byte_order",
       header_fixture([](HeaderSpec& h) { h.page_count_form = NumberForm::Swapped; }, true), "",
       [](const Dataset& d) { EXPECT_EQ(d.header().page_count, 2u); }},
      {"page_count_32bit_other_byte_order",
       header_fixture([](HeaderSpec& h) { h.page_count_form = NumberForm::Swapped; }), "",
       [](const Dataset& d) { EXPECT_EQ(d.header().page_count, 2u); }},
      {"big_endian_header", fixture({}, {}, [] { return table_spec(false, Endian::Big); }), "",
       [](const Dataset& d) {
         // Both the header and the layout report big-endian, and the sizes decode to the same
         // values as in the little-endian file.
         EXPECT_TRUE(d.header().big_endian);
         EXPECT_TRUE(d.layout().big_endian);
         EXPECT_EQ(d.layout().page_size, 4096u);
         EXPECT_EQ(d.header().page_count, 2u);
       }},
      {"alignment_gap_in_the_32bit_layout", header_fixture([](HeaderSpec& h) { h.aligned = true; }), "",
       [](const Dataset& d) {
         // With the 32-bit alignment gap present, the release is still found at its shifted
         // offset.
         EXPECT_FALSE(d.layout().is_64bit);
         EXPECT_EQ(d.layout().sas_release, "9.0401M0");
       }},
      {"no_alignment_gap_in_the_64bit_layout", header_fixture([](HeaderSpec& h) { h.aligned = false; }, true), "",
       [](const Dataset& d) {
         // A 64-bit header without the gap still yields the normal page size.
         EXPECT_TRUE(d.layout().is_64bit);
         EXPECT_EQ(d.layout().page_size, 4096u);
       }},
      {"blank_table_name_is_absent", header_fixture([](HeaderSpec& h) { h.table_name = "    "; }), "",
       [](const Dataset& d) { EXPECT_FALSE(d.header().table_name.has_value()); }},
      {"table_name_trimmed_of_blanks_and_nul_padding",
       header_fixture([](HeaderSpec& h) { h.table_name = std::string("  ROSTER\0\0 \0", 12); }), "",
       [](const Dataset& d) { EXPECT_EQ(d.header().table_name, "ROSTER"); }},
      {"table_name_with_malformed_utf8", header_fixture([](HeaderSpec& h) { h.table_name = "AB\xFF"; }), "",
       [](const Dataset& d) { EXPECT_EQ(d.header().table_name, "AB\xEF\xBF\xBD"); }},
      {"release_trimmed", header_fixture([](HeaderSpec& h) { h.release = " 9.4 "; }), "",
       [](const Dataset& d) { EXPECT_EQ(d.layout().sas_release, "9.4"); }},
      {"host_trimmed_of_blanks_and_nul_padding",
       header_fixture([](HeaderSpec& h) { h.host = std::string("WIN\0\0\0 \0", 8); }), "",
       [](const Dataset& d) { EXPECT_EQ(d.layout().sas_host, "WIN"); }},
      {"host_after_the_release_in_the_64bit_layout", header_fixture([](HeaderSpec& h) { h.host = "X64_7PRO"; }, true),
       "",
       [](const Dataset& d) {
         // In the 64-bit layout the host follows the release. Both must come out intact, so
         // neither field may overlap the other.
         EXPECT_EQ(d.layout().sas_release, "9.0401M0");
         EXPECT_EQ(d.layout().sas_host, "X64_7PRO");
       }},
      {"sas_epoch_timestamp",
       header_fixture([](HeaderSpec& h) {
         // The correction is subtracted from the stored time: 100.5 − 0.5 = 100 seconds after the
         // epoch. A stored 0 is the epoch itself.
         h.created = 0;
         h.modified = 100.5;
         h.modified_correction = 0.5;
       }),
       "",
       [](const Dataset& d) {
         ASSERT_TRUE(d.header().created.has_value());
         ASSERT_TRUE(d.header().modified.has_value());
         using namespace std::chrono;
         // The expected epoch is 1960-01-01. A stored time of 0 must equal it exactly.
         const TimePoint sas_epoch = sys_days(year(1960) / January / 1);
         EXPECT_EQ(*d.header().created, sas_epoch);
         EXPECT_EQ(*d.header().modified, sas_epoch + seconds(100));
       }},
      {"nan_creation_time_is_absent",
       header_fixture([](HeaderSpec& h) { h.created = std::numeric_limits<double>::quiet_NaN(); }), "",
       [](const Dataset& d) {
         // NaN makes only the creation time absent. The fixture's default modification time still
         // converts.
         EXPECT_FALSE(d.header().created.has_value());
         ASSERT_TRUE(d.header().modified.has_value());
         // 1.8e9 seconds after 1960-01-01 is 2017-01-14T08:00:00Z.
         using namespace std::chrono;
         EXPECT_EQ(*d.header().modified, sys_days(year(2017) / January / 14) + hours(8));
       }},
      // 2^63 seconds after the Unix epoch: no 64-bit integer holds it, so it is absent
      // (and must be rejected before any conversion).
      {"timestamp_of_two_to_the_63_is_absent",
       header_fixture([](HeaderSpec& h) {
         // The corrections are −315,619,200 s, which is 3653 days times 86400, the span from 1960
         // to 1970. Subtracting them lifts both stored values by that span, so both land at ±2^63
         // Unix seconds.
         h.created = std::ldexp(1.0, 63);
         h.created_correction = -315'619'200.0;
         h.modified = -std::ldexp(1.0, 63);
         h.modified_correction = -315'619'200.0;
       }),
       "",
       [](const Dataset& d) {
         // Both the positive and the negative extreme are expected absent.
         EXPECT_FALSE(d.header().created.has_value());
         EXPECT_FALSE(d.header().modified.has_value());
       }},
      {"truncated_after_the_metadata_opens", cut(fixture({}, {}, many_rows), 1024 + 4096 + 2000), "",
       [](const Dataset& d) {
         // The file is cut inside the pages that follow the metadata. The open succeeds because it
         // stops once the metadata is complete, while the header still claims every page. The 402
         // rows are table_spec's two plus the 400 added.
         EXPECT_GT(d.header().page_count, 2u);
         EXPECT_EQ(d.header().row_count, 402u);
       }},
      {"trailing_bytes_after_the_pages", fixture([](DatasetSpec& s) { s.trailing = Bytes(77, 0xEE); }), "",
       [](const Dataset& d) { EXPECT_EQ(d.layout().columns.size(), 4u); }},
  };
}

// Same runner as the error suite, for cases that must open.
class HeaderValues : public ::testing::TestWithParam<OpenCase> {};
TEST_P(HeaderValues, EverySourceOpensAlike) { run_open_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Open, HeaderValues, ::testing::ValuesIn(header_value_cases()), case_name);

// Which page types are searched for metadata: the format-and-label subheaders sit on a
// second metadata page whose type is varied. Pages that are not parsed leave the columns
// without formats and labels (and the open reads on to the end, since the metadata never
// completes).
struct PageTypeCase {
  // The page type written into the second metadata page.
  std::uint16_t type;
  // Whether that page's format and label subheaders are expected to be read.
  bool parsed;
};

class MetadataPageTypes : public ::testing::TestWithParam<PageTypeCase> {};

// The file edit retypes page 1, the second page, which two_metadata_pages fills with the format
// and label subheaders. pages.at throws if the page does not exist.
TEST_P(MetadataPageTypes, OnlyMetadataClassesAreParsed) {
  const PageTypeCase c = GetParam();
  // Capturing `c` by reference is sound here, because run_open_case runs the lambdas before this
  // test body returns.
  OpenCase open{"page_type",
                fixture({}, [&](FileSpec& f) { f.pages.at(1).type = c.type; }, two_metadata_pages), "",
                [&](const Dataset& d) {
                  const auto& columns = d.layout().columns;
                  ASSERT_EQ(columns.size(), 4u);
                  EXPECT_EQ(columns[0].name, "id");
                  // Formats and labels appear exactly when the page is parsed. Column 0's name
                  // comes from the first page either way.
                  EXPECT_EQ(columns[0].format.has_value(), c.parsed);
                  EXPECT_EQ(columns[3].label.has_value(), c.parsed);
                  // The Date kind follows from column 2's DATE9 format. Without the format it
                  // reads as a plain Float.
                  EXPECT_EQ(columns[2].kind, c.parsed ? LogicalKind::Date : LogicalKind::Float);
                }};
  run_open_case(open);
}

// Each listed type is paired with its expected outcome. Instance names are "type_" plus the type
// in four hex digits.
INSTANTIATE_TEST_SUITE_P(Open, MetadataPageTypes,
                         ::testing::Values(PageTypeCase{0x0000, true}, PageTypeCase{0x0200, true},
                                           PageTypeCase{0x0400, true}, PageTypeCase{0x4000, true},
                                           PageTypeCase{0x1000, true}, PageTypeCase{0x7F00, true},
                                           PageTypeCase{0x0100, false}, PageTypeCase{0x0300, false},
                                           PageTypeCase{0x0500, false}, PageTypeCase{0x8000, false},
                                           PageTypeCase{0x9000, false}),
                         [](const auto& info) { return fmt::format("type_{:04X}", info.param.type); });

// Opening stops at the first page after which the metadata is complete: pages after it are
// never read, so a damaged tail does not matter — unless the metadata is incomplete.
TEST(OpenPageLoop, StopsOnceTheMetadataIsComplete) {
  // Builds the table with its header claiming one page more than the file holds.
  auto damaged_tail = [](bool with_column_size) {
    return fixture({}, [=](FileSpec& f) {
      // With no column size subheader, the metadata never counts as complete. The open must then
      // walk every claimed page and hits the missing one.
      if (!with_column_size) erase_subheaders(f, SubheaderKind::ColumnSize);
      f.header.stored_page_count = f.pages.size() + 1;  // a page that is not in the file
    });
  };
  // The metadata completes on the first page, so the absent page is never read and the open
  // succeeds.
  run_open_case({"complete", damaged_tail(true), ""});
  // Without a column size subheader the metadata never completes, so every page is read.
  run_open_case({"never_complete", damaged_tail(false), kShortPage});
}

// The data set keeps the file it was opened from open, for its reads, and closes it with its
// last copy.
TEST(OpenBuffered, KeepsTheFileAndThePath) {
  // A buffered open receives an already opened ReadFile and takes it over.
  TempFile file(build(table_spec()));
  auto read = ReadFile::open(file.path());
  ASSERT_TRUE(read.has_value());
  // The descriptor number is taken before the ReadFile is moved into the data set.
  const int fd = read->fd();
  {
    auto opened = open_buffered(file.path(), std::move(*read));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    ASSERT_NE(opened->source().path(), nullptr);
    EXPECT_EQ(*opened->source().path(), file.path());
    // A file source exposes no memory view, only its path and file.
    EXPECT_FALSE(opened->source().memory().has_value());
    // The source variant must hold the File alternative, and its file must be the one passed in,
    // with the same descriptor.
    const auto* source = std::get_if<DataSource::File>(&opened->source().value);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(source->file, nullptr);
    EXPECT_EQ(source->file->fd(), fd);
  }
  // F_GETFD returns −1 on a closed descriptor. It does so once the last copy of the data set,
  // inside the block, is gone.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the file must be closed with the data set";
}

// Checks that a memory-mapped open shares ownership of the map and keeps the settings it was
// given.
TEST(OpenInMemory, KeepsTheMapAndTheSettings) {
  TempFile file(build(table_spec()));
  auto map = MappedFile::open(file.path());
  ASSERT_TRUE(map.has_value());
  // A weak_ptr watches the map's lifetime without keeping it alive.
  const std::weak_ptr<const MappedFile> watch = *map;
  OpenSettings settings;
  // Distinct arbitrary values, so each setting can be seen to pass through unchanged.
  settings.thread_hint = 3;
  settings.lenient_dates = 1;
  settings.io_backend = 2;
  {
    auto opened = open_in_memory(std::move(*map), settings);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(opened->source().path(), nullptr);
    EXPECT_EQ(opened->settings().lenient_dates, 1u);
    EXPECT_EQ(opened->settings().io_backend, 2u);
    EXPECT_EQ(opened->settings().thread_hint, 3u);
    // The copy shares the map with `opened`.
    const Dataset copy = *opened;
    // Assigning a failure releases `opened`'s hold. Only `copy` keeps the map from then on.
    opened = fail(Error::io("dropped"));
    EXPECT_FALSE(watch.expired()) << "a copy keeps the map alive";
    ASSERT_TRUE(copy.source().memory().has_value());
    // The memory view spans the whole file.
    EXPECT_EQ(copy.source().memory()->size(), std::filesystem::file_size(file.path()));
  }
  // The moved-from `map` holds nothing, so destroying `copy` frees the map.
  EXPECT_TRUE(watch.expired()) << "the map is released with the last holder";
}

// A null shared pointer of either kind reads as a file of zero bytes, which fails with the short
// header read.
TEST(OpenInMemory, NullSourcesAreEmptyFiles) {
  EXPECT_EQ(outcome_text(open_in_memory(std::shared_ptr<const MappedFile>{})), kShortHeader);
  EXPECT_EQ(outcome_text(open_in_memory(std::shared_ptr<const std::vector<std::uint8_t>>{})), kShortHeader);
}

TEST(Files, MissingFileIsAnIoErrorWithThePath) {
  // The path is assumed not to exist under the temporary directory.
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "quarry-open-no-such-file.sas7bdat";
  const auto map = MappedFile::open(missing);
  ASSERT_FALSE(map.has_value());
  // The text carries the system's message and errno, and the IoError records the path that failed.
  EXPECT_EQ(map.error().to_string(), "io error: No such file or directory (os error 2)");
  ASSERT_NE(map.error().get_if<IoError>(), nullptr);
  EXPECT_EQ(map.error().get_if<IoError>()->path, missing);
  // ReadFile rejects the same missing path.
  EXPECT_FALSE(ReadFile::open(missing).has_value());
}

// Only regular files open by path, and the check does not wait: a FIFO without a writer would
// block an open for reading until one comes. Each kind says what it is.
TEST(Files, OnlyRegularFilesOpenAndNothingWaits) {
  // Each case opens a kind of non-regular file and expects the same error from ReadFile and
  // MappedFile, with the path attached.
  TempDir dir("quarry-open-kinds");
  const std::filesystem::path fifo = dir.path() / "p.sas7bdat";
  // The FIFO has no writer. Opening it plainly for reading would block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // A /proc/self/fd path names the pipe's read end, which has no name of its own in the file
  // system.
  const std::filesystem::path unnamed = fmt::format("/proc/self/fd/{}", pipe_ends[0]);
  const struct {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {fifo, "io error: not a regular file"},
      {"/dev/null", "io error: not a regular file"},
      {dir.path(), "io error: Is a directory (os error 21)"},
      {unnamed, "io error: Illegal seek (os error 29)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // ReadFile must fail with the expected text and an IoError naming the path.
    const auto read = ReadFile::open(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), c.error);
    ASSERT_NE(read.error().get_if<IoError>(), nullptr);
    EXPECT_EQ(read.error().get_if<IoError>()->path, c.path);
    // MappedFile must fail with the same text for each kind.
    const auto map = MappedFile::open(c.path);
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error().to_string(), c.error);
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  // A regular file opened this way reads as usual: blocking again, whole.
  TempFile file(Bytes{7, 8, 9});
  // A regular file opens on the same path.
  auto read = ReadFile::open(file.path());
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The open must not leave the descriptor in non-blocking mode.
  EXPECT_EQ(::fcntl(read->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(read->size().value(), 3u);
}

// A read that the system fails during the buffered open is an I/O error of the file, not a
// header error: here the opened descriptor is swapped for a directory's, whose reads fail.
TEST(OpenBuffered, AFailedReadIsAnIoErrorWithThePath) {
  // Checks how a read failure during the buffered open is reported.
  TempFile file(build(table_spec()));
  auto read = ReadFile::open(file.path());
  ASSERT_TRUE(read.has_value());
  const int directory = ::open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  // dup2 makes the ReadFile's descriptor number refer to a directory. Every read through it then
  // fails with EISDIR, error 21.
  ASSERT_EQ(::dup2(directory, read->fd()), read->fd());
  ::close(directory);
  const auto opened = open_buffered(file.path(), std::move(*read));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().to_string(), "io error: Is a directory (os error 21)");
  ASSERT_NE(opened.error().get_if<IoError>(), nullptr);
  // The error names the data file's path, not the directory.
  EXPECT_EQ(opened.error().get_if<IoError>()->path, file.path());
}

// A file cut while the buffered open reads it says that it shrank, wherever the cut lands: at the
// stamp before the first read (the header is then read short), after the header's read, or after
// the first metadata page's; not the short read the cut causes, which would read as a file
// damaged from the start. A file that short from the start keeps the short read's error.
TEST(OpenBuffered, AFileCutWhileItIsOpenedSaysItShrank) {
  // Each cut either happens while the buffered open runs (with a moment) or beforehand (without
  // one). Each moment case is paired with a static case of the same length, so the two errors can
  // be compared.
  const std::string shrank = "io error: the file shrank while it was being read";
  // A cut at the stamp, per the comment above, happens before the first read.
  const CutMoment at_the_stamp{.at_stamp = 1};
  // A cut after the read at offset 0, the header's read.
  const CutMoment after_the_header{.after_read_at = 0};
  // A cut after the read at offset 1024, where the first metadata page begins after the 1024-byte
  // header.
  const CutMoment after_the_first_page{.after_read_at = 1024};
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::uint64_t length;             // what the file keeps
    std::optional<CutMoment> moment;  // none: the file is that short from the start
    std::string error;
  };
  // Lengths 0 and 163 fall inside the header; 1024 + n falls inside the first page; 1024 + 4096 +
  // n falls inside the second.
  const Case cases[] = {
      {"cut to nothing at the stamp", valid(), 0, at_the_stamp, shrank},
      {"empty from the start", valid(), 0, {}, kShortHeader},
      {"cut inside the header at the stamp", valid(), 163, at_the_stamp, shrank},
      {"short of the header from the start", valid(), 163, {}, kShortHeader},
      {"cut inside the metadata page at the stamp", valid(), 1024 + 200, at_the_stamp, shrank},
      {"cut to the header after it was read", valid(), 1024, after_the_header, shrank},
      {"the header alone from the start", valid(), 1024, {}, kShortPage},
      {"cut inside the metadata page after the header", valid(), 1024 + 4000, after_the_header, shrank},
      {"short inside the metadata page from the start", valid(), 1024 + 4000, {}, kShortPage},
      {"cut inside the needed second metadata page", fixture({}, {}, two_metadata_pages), 1024 + 4096 + 100,
       after_the_first_page, shrank},
      {"short inside the needed second metadata page from the start", fixture({}, {}, two_metadata_pages),
       1024 + 4096 + 100, {}, kShortPage},
      // The open meets no missing byte, and still the file it read is not the file it opened.
      {"cut behind the metadata once it was read", fixture({}, {}, many_rows), 1024 + 4096, after_the_first_page,
       shrank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.make();
    // The built file must be longer than what it keeps, or the cut would not shorten it.
    ASSERT_GT(bytes.size(), c.length);
    // Static cases are truncated before the file is opened.
    if (!c.moment) bytes.resize(c.length);
    TempFile file(bytes);
    auto read = ReadFile::open(file.path());
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    std::optional<CutFile> cut_file;
    // Arms the cut to shrink the file to `length` at the chosen moment of the coming open.
    if (c.moment) cut_file.emplace(file.path(), c.length, *c.moment);
    const auto opened = open_buffered(file.path(), std::move(*read));
    EXPECT_EQ(outcome_text(opened), c.error);
    // done() must report that a requested cut happened. With no cut requested, both sides are
    // false.
    EXPECT_EQ(cut_file.has_value() && cut_file->done(), c.moment.has_value()) << "the cut never landed";
    // Either way the file ends up exactly `length` bytes long.
    EXPECT_EQ(std::filesystem::file_size(file.path()), c.length);
  }
}

// Mapping an empty file succeeds with no bytes. The Dataset open fails only later, at the short
// header read.
TEST(Files, EmptyFileMapsAsEmpty) {
  TempFile file(Bytes{});
  const auto map = MappedFile::open(file.path());
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  EXPECT_EQ((*map)->size(), 0u);
  EXPECT_TRUE((*map)->bytes().empty());
}

// Five bytes, 1 to 5. read_at returns how many bytes it got; read_exact_at fails unless the buffer
// fills.
TEST(Files, PositionedReadsStopAtTheEnd) {
  TempFile file(Bytes{1, 2, 3, 4, 5});
  auto read = ReadFile::open(file.path());
  ASSERT_TRUE(read.has_value());
  std::array<std::uint8_t, 4> out{};
  // From offset 3 only bytes 4 and 5 remain, so the count is 2.
  EXPECT_EQ(read->read_at(3, out).value(), 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
  // Past the end, read_at returns 0 rather than an error.
  EXPECT_EQ(read->read_at(99, out).value(), 0u);
  // Four bytes from offset 2 would need offsets 2 to 5 of a 5-byte file, one byte too many.
  const Status exact = read->read_exact_at(2, out);
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().to_string(), "io error: failed to fill whole buffer");
  // From offset 1, offsets 1 to 4 fit exactly.
  EXPECT_TRUE(read->read_exact_at(1, out).has_value());
  EXPECT_EQ(read->size().value(), 5u);
}

}  // namespace
}  // namespace quarry::testing
