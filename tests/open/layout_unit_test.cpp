// Rules of the metadata that need no file: logical kinds, text references, completeness,
// timestamps and text fields.
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/header.h"
#include "internal/text_field.h"
#include "layout/metadata.h"

namespace quarry {
namespace {

using layout::MetadataBuilder;
using layout::MetadataLimits;
using layout::TextRef;

// One row of the kind table: the raw type code, the format text as stored, and the kind
// logical_kind_for_column must return. A missing format (nullopt) and an empty format are separate
// cases, and both are covered.
struct KindCase {
  std::uint8_t type_code;
  std::optional<std::string> format;
  LogicalKind expected;
};

class LogicalKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(LogicalKinds, FollowTypeCodeAndFormat) {
  const KindCase& c = GetParam();
  // Turns the owned optional string into the optional string_view the function takes. The view
  // points into the parameter that GetParam holds, which outlives the call.
  const std::optional<std::string_view> format = c.format ? std::optional<std::string_view>(*c.format) : std::nullopt;
  EXPECT_EQ(layout::logical_kind_for_column(c.type_code, format), c.expected)
      << "type " << int(c.type_code) << " format '" << c.format.value_or("<none>") << "'";
}

// Only type code 1 looks at the format. Code 2 gives String even with DATE9, and codes 0 and 3
// give Bytes. Matching ignores case, blanks and dots around the name, as " date9. " shows. Leading
// white space made of several bytes is also stripped before matching. DT inside a longer name such
// as MDYAMPMDT still makes a DateTime, while TOD, DOWNAME and BEST12 stay Float.
INSTANTIATE_TEST_SUITE_P(
    Layout, LogicalKinds,
    ::testing::Values(KindCase{1, " date9. ", LogicalKind::Date}, KindCase{1, "datetime20", LogicalKind::DateTime},
                      KindCase{1, "TOD", LogicalKind::Float}, KindCase{1, "HHMM", LogicalKind::Time},
                      KindCase{1, "HHMMSS", LogicalKind::Time}, KindCase{1, "E8601DA", LogicalKind::Date},
                      KindCase{1, "YYMMDD10", LogicalKind::Date}, KindCase{1, "DT", LogicalKind::DateTime},
                      KindCase{1, ".", LogicalKind::Float}, KindCase{1, "", LogicalKind::Float},
                      KindCase{1, std::nullopt, LogicalKind::Float}, KindCase{2, "DATE9", LogicalKind::String},
                      KindCase{2, std::nullopt, LogicalKind::String}, KindCase{0, "DATE9", LogicalKind::Bytes},
                      KindCase{3, std::nullopt, LogicalKind::Bytes},
                      // DATETIME is tested before TIME and DATE, the DT forms before TIME.
                      KindCase{1, "..datetime..", LogicalKind::DateTime}, KindCase{1, "DTDATE", LogicalKind::DateTime},
                      KindCase{1, "MDYAMPMDT", LogicalKind::DateTime}, KindCase{1, "E8601DT", LogicalKind::DateTime},
                      KindCase{1, "B8601DT19", LogicalKind::DateTime}, KindCase{1, "TIMEAMPM", LogicalKind::Time},
                      KindCase{1, "E8601TM", LogicalKind::Time},
                      KindCase{1, "WEEKDATE", LogicalKind::Date}, KindCase{1, "MONYY7", LogicalKind::Date},
                      KindCase{1, "YEAR4", LogicalKind::Date}, KindCase{1, "MINGUO", LogicalKind::Date},
                      KindCase{1, "JULDA", LogicalKind::Date}, KindCase{1, "B8601DA", LogicalKind::Date},
                      KindCase{1, "DDMMYYD10", LogicalKind::Date},
                      KindCase{1, "\xE3\x80\x80""Date9\xC2\xA0", LogicalKind::Date},
                      KindCase{1, "DOWNAME", LogicalKind::Float}, KindCase{1, "PERCENT8", LogicalKind::Float},
                      KindCase{1, "BEST12", LogicalKind::Float}));

// SAS's documented date, time and datetime format names, each with the kind its values have.
// A name the rules leave as Float (its number is still right) is listed as Float.
INSTANTIATE_TEST_SUITE_P(
    DocumentedFormats, LogicalKinds,
    ::testing::Values(
        // Datetimes whose names read like a date or a time: seconds, never days.
        KindCase{1, "DATEAMPM", LogicalKind::DateTime}, KindCase{1, "dateampm40.2", LogicalKind::DateTime},
        KindCase{1, "NLDATM", LogicalKind::DateTime}, KindCase{1, "NLDATMTM", LogicalKind::DateTime},
        KindCase{1, "NLDATMAP", LogicalKind::DateTime}, KindCase{1, "NLDATMDT", LogicalKind::DateTime},
        KindCase{1, "NLDATML", LogicalKind::DateTime}, KindCase{1, "NLDATMMD", LogicalKind::DateTime},
        KindCase{1, "NLDATMW", LogicalKind::DateTime}, KindCase{1, "NLDATMWN", LogicalKind::DateTime},
        KindCase{1, "NLDATMYM", LogicalKind::DateTime}, KindCase{1, "NLDATMYQ", LogicalKind::DateTime},
        KindCase{1, "NLDATMYR", LogicalKind::DateTime}, KindCase{1, "NLDATMZ", LogicalKind::DateTime},
        KindCase{1, "NLDATMTZ", LogicalKind::DateTime}, KindCase{1, " nldatm30. ", LogicalKind::DateTime},
        // Other datetimes.
        KindCase{1, "DATETIME", LogicalKind::DateTime}, KindCase{1, "DTDATE", LogicalKind::DateTime},
        KindCase{1, "DTMONYY", LogicalKind::DateTime}, KindCase{1, "DTWKDATX", LogicalKind::DateTime},
        KindCase{1, "DTYEAR", LogicalKind::DateTime}, KindCase{1, "DTYYQC", LogicalKind::DateTime},
        KindCase{1, "EURDFDT", LogicalKind::DateTime}, KindCase{1, "DEUDFDT", LogicalKind::DateTime},
        KindCase{1, "E8601DT", LogicalKind::DateTime}, KindCase{1, "B8601DT", LogicalKind::DateTime},
        KindCase{1, "IS8601DT", LogicalKind::DateTime},
        // National-language dates stay dates although they begin like the datetimes.
        KindCase{1, "NLDATE", LogicalKind::Date}, KindCase{1, "NLDATEW", LogicalKind::Date},
        KindCase{1, "NLDATEYM", LogicalKind::Date}, KindCase{1, "NLDATEMD", LogicalKind::Date},
        KindCase{1, "NLDATEYQ", LogicalKind::Date}, KindCase{1, "NLDATEWN", LogicalKind::Date},
        // Dates.
        KindCase{1, "DATE", LogicalKind::Date}, KindCase{1, "DDMMYYB", LogicalKind::Date},
        KindCase{1, "MMDDYYP", LogicalKind::Date}, KindCase{1, "MMYYS", LogicalKind::Date},
        KindCase{1, "MONNAME", LogicalKind::Date}, KindCase{1, "MONTH", LogicalKind::Date},
        KindCase{1, "WEEKDATX", LogicalKind::Date}, KindCase{1, "WEEKDAY", LogicalKind::Date},
        KindCase{1, "WEEKU", LogicalKind::Date}, KindCase{1, "WORDDATE", LogicalKind::Date},
        KindCase{1, "YYMON", LogicalKind::Date}, KindCase{1, "YYQ", LogicalKind::Date},
        KindCase{1, "YYWEEKV", LogicalKind::Date}, KindCase{1, "HEBDATE", LogicalKind::Date},
        KindCase{1, "IS8601DA", LogicalKind::Date},
        // Times.
        KindCase{1, "TIME", LogicalKind::Time}, KindCase{1, "TIMEAMPM", LogicalKind::Time},
        KindCase{1, "NLTIME", LogicalKind::Time}, KindCase{1, "B8601TM", LogicalKind::Time},
        KindCase{1, "IS8601TM", LogicalKind::Time},
        // Temporal formats no rule names: their numbers are written as they are.
        KindCase{1, "MDYAMPM", LogicalKind::Float}, KindCase{1, "TOD", LogicalKind::Float},
        KindCase{1, "E8601DN", LogicalKind::Float}, KindCase{1, "E8601DX", LogicalKind::Float},
        KindCase{1, "B8601DZ", LogicalKind::Float}, KindCase{1, "E8601LX", LogicalKind::Float},
        KindCase{1, "E8601TZ", LogicalKind::Float}, KindCase{1, "B8601LZ", LogicalKind::Float},
        KindCase{1, "NLTIMAP", LogicalKind::Float}, KindCase{1, "HOUR", LogicalKind::Float},
        KindCase{1, "MMSS", LogicalKind::Float}, KindCase{1, "DAY", LogicalKind::Float},
        KindCase{1, "JULDAY", LogicalKind::Float}, KindCase{1, "JULIAN", LogicalKind::Float},
        KindCase{1, "QTR", LogicalKind::Float}, KindCase{1, "EURDFDE", LogicalKind::Float},
        KindCase{1, "NENGO", LogicalKind::Float}, KindCase{1, "PDJULG", LogicalKind::Float}));

// A name counts only when it matches exactly after outer blanks are trimmed. Matching is
// case-sensitive, so lower case fails. A prefix one letter short gives None, and so does absent
// text.
TEST(CompressionText, OnlyTheExactNamesCount) {
  EXPECT_EQ(layout::compression_kind_for_text("SASYZCRL"), CompressionKind::Rle);
  EXPECT_EQ(layout::compression_kind_for_text(" SASYZCR2 "), CompressionKind::Rdc);
  EXPECT_EQ(layout::compression_kind_for_text("sasyzcrl"), CompressionKind::None);
  EXPECT_EQ(layout::compression_kind_for_text("SASYZCR"), CompressionKind::None);
  EXPECT_EQ(layout::compression_kind_for_text(std::nullopt), CompressionKind::None);
}

// A builder over the blocks "ABCDEFGH" and "xyz".
MetadataBuilder two_blocks(TextEncoding encoding = TextEncoding::utf8()) {
  // text holds every block back to back, and block_ends holds each block's end offset into it.
  // Block 0 covers bytes 0 to 8 and block 1 covers bytes 8 to 11, since a block starts where the
  // previous one ends.
  MetadataBuilder b(encoding, MetadataLimits{1000, 1 << 20});
  const std::string text = "ABCDEFGHxyz";
  b.text.assign(text.begin(), text.end());
  b.block_ends = {8, 11};
  return b;
}

// A reference is {block, offset within the block, length}. expected is nullopt when the reference
// does not resolve or when its bytes are blank.
struct RefCase {
  TextRef ref;
  std::optional<std::string> expected;
};

class TextRefs : public ::testing::TestWithParam<RefCase> {};

TEST_P(TextRefs, ResolveInsideTheirBlock) {
  const RefCase& c = GetParam();
  const MetadataBuilder b = two_blocks();
  EXPECT_EQ(layout::resolve_text_ref(b, c.ref), c.expected);
  // A reference fits exactly when it is empty or resolves to bytes (blank or not).
  EXPECT_EQ(layout::text_ref_fits(b, c.ref), c.ref.length == 0 || c.expected.has_value());
}

// Traces: {0,2,3} starts at 0+2 and takes 3 bytes, giving "CDE". {1,1,3} starts at 8+1 and would
// end at 12, past block 1's end of 11. {0,7,2} would end at 9, past block 0's end of 8. {0,0,0} is
// empty, so it resolves to nothing and still fits. {0,0xFFFF,10} starts far beyond any block.
INSTANTIATE_TEST_SUITE_P(Layout, TextRefs,
                         ::testing::Values(RefCase{{0, 0, 0}, std::nullopt}, RefCase{{0, 2, 3}, "CDE"},
                                           RefCase{{0, 0, 8}, "ABCDEFGH"}, RefCase{{1, 0, 3}, "xyz"},
                                           RefCase{{1, 1, 3}, std::nullopt},   // past the end of block 1
                                           RefCase{{0, 7, 2}, std::nullopt},   // into the next block
                                           RefCase{{2, 0, 1}, std::nullopt},   // no such block
                                           RefCase{{0, 0xFFFF, 10}, std::nullopt}));

TEST(TextRefs, EndSaturatesAtSixteenBits) {
  // offset + length = 65,630 saturates to 65,535, which a block of 65,535 bytes holds.
  MetadataBuilder b(TextEncoding::utf8(), MetadataLimits{10, 1 << 20});
  // One block of exactly 65,535 bytes, the most a 16-bit end can reach. The 'Z' marks where the
  // reference starts.
  b.text.assign(65535, 'a');
  b.text[65530] = 'Z';
  b.block_ends = {65535};
  const TextRef ref{0, 65530, 100};
  EXPECT_TRUE(layout::text_ref_fits(b, ref));
  // The saturated end leaves 65,535 - 65,530 = 5 bytes, so the result is "Z" and four 'a'.
  EXPECT_EQ(layout::resolve_text_ref(b, ref), "Zaaaa");
}

// The first four bytes are spaces: the reference lies in range, so it fits, but it resolves to
// nothing because its text is blank. The whole text loses the leading spaces and tab and the
// trailing multi-byte white space. The spaces between a and b stay.
TEST(TextRefs, BlankTextIsAbsentAndTextIsTrimmed) {
  MetadataBuilder b(TextEncoding::utf8(), MetadataLimits{10, 1 << 20});
  const std::string text = "    \t a b \xE3\x80\x80";
  b.text.assign(text.begin(), text.end());
  b.block_ends = {b.text.size()};
  EXPECT_EQ(layout::resolve_text_ref(b, TextRef{0, 0, 4}), std::nullopt);
  EXPECT_TRUE(layout::text_ref_fits(b, TextRef{0, 0, 4}));
  EXPECT_EQ(layout::resolve_text_ref(b, TextRef{0, 0, static_cast<std::uint16_t>(text.size())}), "a b");
}

TEST(TextRefs, BlockEndsBeyondTheTextDoNotResolve) {
  MetadataBuilder b = two_blocks();
  // Block 1 claims to end at 20, but text has only 11 bytes, so nothing in that block resolves or
  // fits.
  b.block_ends = {8, 20};
  EXPECT_EQ(layout::resolve_text_ref(b, TextRef{1, 0, 1}), std::nullopt);
  EXPECT_FALSE(layout::text_ref_fits(b, TextRef{1, 0, 1}));
  // Here block 1 would start at 8 and end at 4. Such a block resolves to nothing rather than to a
  // negative range.
  b.block_ends = {8, 4};  // a block that starts after its end
  EXPECT_EQ(layout::resolve_text_ref(b, TextRef{1, 0, 1}), std::nullopt);
}

// The stored byte 0xE9 is decoded with the data set's encoding. The result is UTF-8, so that one
// byte becomes two.
TEST(TextRefs, DecodeWithTheDataSetEncoding) {
  MetadataBuilder b(encoding_for_label("WINDOWS-1252"), MetadataLimits{10, 1 << 20});
  b.text = {'C', 'a', 'f', 0xE9};
  b.block_ends = {4};
  EXPECT_EQ(layout::resolve_text_ref(b, TextRef{0, 0, 4}), "Caf\xC3\xA9");
}

TEST(TextRefs, FallBackToUtf8WhenTheEncodingFails) {
  // The replacement encoding fails on any input; the bytes are then read as UTF-8.
  MetadataBuilder b(encoding_for_label("ISO-2022-KR"), MetadataLimits{10, 1 << 20});
  const std::string text = "Caf\xC3\xA9 \xFF";
  b.text.assign(text.begin(), text.end());
  b.block_ends = {b.text.size()};
  EXPECT_EQ(layout::resolve_text_ref(b, TextRef{0, 0, static_cast<std::uint16_t>(text.size())}),
            "Caf\xC3\xA9 \xEF\xBF\xBD");
}

// Each step adds one missing piece and checks that completeness turns true only when all are
// present. The pieces are every block a reference needs, row_size, column_count, and names,
// attributes and formats seen for each of the column_count columns.
TEST(MetadataComplete, NeedsEverySubheaderAndFittingReferences) {
  MetadataBuilder b = two_blocks();
  // Cuts the text back to block 0 alone, so any reference into block 1 cannot fit yet.
  b.text.resize(8);
  b.block_ends = {8};  // block 1 not met yet
  EXPECT_FALSE(layout::metadata_complete(b));
  // row_size is present but column_count is still unset.
  b.row_size = layout::RowSizeInfo{};
  EXPECT_FALSE(layout::metadata_complete(b)) << "no column size yet";
  // Two columns, with names and attributes counted for both. formats_seen is the only count still
  // short.
  b.column_count = 2;
  b.columns.resize(2);
  b.columns[1].index = 1;
  b.names_seen = 2;
  b.attributes_seen = 2;
  EXPECT_FALSE(layout::metadata_complete(b)) << "formats missing";
  b.formats_seen = 2;
  EXPECT_TRUE(layout::metadata_complete(b));

  // The label points into block 1, which does not exist yet. verified_columns is reset to zero so
  // the check examines column 1 again instead of counting it as already verified.
  b.columns[1].label = TextRef{1, 0, 3};
  b.verified_columns = 0;
  EXPECT_FALSE(layout::metadata_complete(b)) << "a label in a block not yet read";
  // Appending "xyz" as block 1, ending at 11, makes the label reference fit, so the builder is
  // complete again.
  b.text.insert(b.text.end(), {'x', 'y', 'z'});
  b.block_ends.push_back(11);
  EXPECT_TRUE(layout::metadata_complete(b));

  // The file label on row_size points to block 3, which is absent. A file label that does not fit
  // blocks completeness just as a column label does.
  b.row_size->label = TextRef{3, 0, 1};
  EXPECT_FALSE(layout::metadata_complete(b)) << "the file label reference must fit too";
}

// Timestamps: seconds since 1960 become points on the system clock.
double seconds_of(const std::optional<TimePoint>& p) {
  // Seconds as a double since the system clock's epoch, which C++20 fixes at the Unix epoch. The
  // timestamp must be present, since the optional is dereferenced without a check.
  return std::chrono::duration<double>(p->time_since_epoch()).count();
}
// 1960-01-01 is 3,653 days before the Unix epoch.
constexpr double kSasEpoch = 3653 * 86400.0;

// sas_timestamp(stored, correction) yields stored - correction - kSasEpoch seconds from the Unix
// epoch. For (0, 0) that is -3,653 * 86,400 = -315,619,200 s. For (kSasEpoch + 10, 10) it is
// exactly 0.
TEST(Timestamps, CountFromTheSasEpoch) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(seconds_of(internal::sas_timestamp(0, 0)), -kSasEpoch);
  EXPECT_EQ(seconds_of(internal::sas_timestamp(kSasEpoch + 10, 10)), 0.0);
  // The correction is subtracted from the stored time.
  EXPECT_EQ(seconds_of(internal::sas_timestamp(1'800'000'000, 3600)), 1'800'000'000 - 3600 - kSasEpoch);
  // Fractions survive down to nanoseconds: 1.5 s becomes 1,500,000,000 ns, not a whole second.
  const auto after = internal::sas_timestamp(kSasEpoch + 1.5, 0);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(after->time_since_epoch()).count(), 1'500'000'000);
  // Negative times count both parts backwards from the Unix epoch.
  const auto before = internal::sas_timestamp(kSasEpoch - 1.75, 0);
  EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(before->time_since_epoch()).count(), -1'750'000'000);
  // -0.25 s gives -250,000,000 ns. The fraction is not rounded toward zero or toward a whole
  // second.
  const auto just_before = internal::sas_timestamp(kSasEpoch - 0.25, 0);
  EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(just_before->time_since_epoch()).count(), -250'000'000);
}

// A non-finite value in either argument gives no timestamp, and so does a finite value far outside
// the clock's range, such as ±1e300.
TEST(Timestamps, AbsentWhenNotFiniteOrOutOfRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(internal::sas_timestamp(nan, 0).has_value());
  EXPECT_FALSE(internal::sas_timestamp(0, nan).has_value());
  EXPECT_FALSE(internal::sas_timestamp(inf, 0).has_value());
  EXPECT_FALSE(internal::sas_timestamp(-inf, 0).has_value());
  EXPECT_FALSE(internal::sas_timestamp(inf, inf).has_value());
  EXPECT_FALSE(internal::sas_timestamp(1e300, 0).has_value());
  EXPECT_FALSE(internal::sas_timestamp(-1e300, 0).has_value());

  // Exactly 2^63 seconds after the Unix epoch (and before it): no 64-bit integer holds it.
  const double two63 = std::ldexp(1.0, 63);
  // Near 2^63 a double steps by 2^11 = 2,048 s. This guards that adding and then removing
  // kSasEpoch lands back on exactly 2^63, so the checks below really probe that value.
  ASSERT_EQ(two63 + kSasEpoch - kSasEpoch, two63);
  EXPECT_FALSE(internal::sas_timestamp(two63 + kSasEpoch, 0).has_value());
  EXPECT_FALSE(internal::sas_timestamp(-two63 + kSasEpoch, 0).has_value());
  // A correction of -kSasEpoch cancels the epoch shift, so a stored 2^63 maps to 2^63 seconds as
  // well.
  EXPECT_FALSE(internal::sas_timestamp(two63, -kSasEpoch).has_value());

  // The edge of what the system clock can represent.
  using namespace std::chrono;
  // The largest whole number of seconds the clock's duration holds. Values 10 s inside that limit
  // convert, and values 10 s outside it give no timestamp, on both sides of the epoch.
  const double limit =
      static_cast<double>(duration_cast<seconds>(system_clock::duration::max()).count());
  EXPECT_TRUE(internal::sas_timestamp(limit - 10 + kSasEpoch, 0).has_value());
  EXPECT_FALSE(internal::sas_timestamp(limit + 10 + kSasEpoch, 0).has_value());
  EXPECT_TRUE(internal::sas_timestamp(-limit + 10 + kSasEpoch, 0).has_value());
  EXPECT_FALSE(internal::sas_timestamp(-limit - 10 + kSasEpoch, 0).has_value());
}

TEST(TextFields, TrimPaddingAndWhiteSpace) {
  // The string_view carries an explicit length so that embedded NULs reach the function. The
  // lambda reinterprets the same bytes as an unsigned span.
  const auto field = [](std::string_view s) {
    return internal::clean_text_field(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  // Trailing NULs and blanks mixed together are all padding. Leading blanks go too, and the blank
  // inside "AB C" stays.
  EXPECT_EQ(field(std::string_view("  AB C \0\0 \0", 11)), "AB C");
  // A field of only padding or only blanks is absent, not an empty string.
  EXPECT_EQ(field(std::string_view("\0\0\0", 3)), std::nullopt);
  EXPECT_EQ(field("   "), std::nullopt);
  EXPECT_EQ(field("\t9.4\n"), "9.4");
  // A NUL inside the text is kept; only the trailing padding goes.
  EXPECT_EQ(field(std::string_view("A\0B\0", 4)), std::string("A\0B", 3));
  // An invalid trailing byte is replaced with a three-byte UTF-8 sequence, so the result is always
  // valid UTF-8.
  EXPECT_EQ(field("X\xFF"), "X\xEF\xBF\xBD");
}

TEST(TextFields, TrimUnicodeWhiteSpaceOnly) {
  // Only the ends are trimmed, so the no-break space between x and y stays. Multi-byte white space
  // at either end is removed like an ASCII space.
  EXPECT_EQ(internal::trim_unicode_white_space("\xE3\x80\x80 x\xC2\xA0y \xE2\x80\xA8"), "x\xC2\xA0y");
  EXPECT_EQ(internal::trim_unicode_white_space("\xC2\x85\xE1\x9A\x80z"), "z");
  // Malformed bytes and other spaces (U+200B is no white space) stop the trim.
  EXPECT_EQ(internal::trim_unicode_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(internal::trim_unicode_white_space("\xE2\x80\x8Bz"), "\xE2\x80\x8Bz");
  // A multi-byte sequence cut short at the end is not white space. It stops the trim and is kept
  // as it is.
  EXPECT_EQ(internal::trim_unicode_white_space(" \xE3\x80"), "\xE3\x80");
  // Empty input returns an empty string; unlike clean_text_field, this function has no absent
  // result.
  EXPECT_EQ(internal::trim_unicode_white_space(""), "");
}

}  // namespace
}  // namespace quarry
