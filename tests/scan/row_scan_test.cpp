/*
 * Tests that row scans turn stored cells into the right kind of value. Datasets are built with the
 * test writer and opened from each source kind, and every row is rendered to strings so a whole
 * table compares in one EXPECT_EQ. Typed mode yields integers, dates, times and trimmed strings;
 * lossless mode keeps stored doubles and padded bytes; visit_rows refuses raw mode. Lower-level
 * tests call the numeric cell helpers and the row decoder directly, including a row one byte too
 * short.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarry/scan.h"
#include "scan/numeric/numeric_cell.h"
#include "scan/row_decode/row_decode.h"
#include "support/sas_writer/sas_writer.h"
#include "support/sources/sources.h"

namespace quarry {
namespace {

using testing::Bytes;
using testing::DatasetSpec;
using testing::OpenedFixture;
using testing::SourceKind;

// A rendering of ValueRef that tells kinds apart, for table comparisons.
std::string render(const ValueRef& v) {
  // The switch names every Code, so "?" is returned only if code() yields a value outside the
  // enum.
  switch (v.code()) {
    case ValueRef::Code::Null: return "null";
    case ValueRef::Code::Int32: return "i32:" + std::to_string(std::get<std::int32_t>(v.value));
    case ValueRef::Code::Int64: return "i64:" + std::to_string(std::get<std::int64_t>(v.value));
    case ValueRef::Code::Float64: {
      char buf[64];
      // %.17g prints enough digits to round-trip a double, which is why 1e-20 appears below as
      // 9.9999999999999995e-21.
      std::snprintf(buf, sizeof buf, "f64:%.17g", std::get<double>(v.value));
      return buf;
    }
    case ValueRef::Code::Str: return "str:" + std::string(std::get<std::string_view>(v.value));
    case ValueRef::Code::Bytes: {
      auto b = std::get<std::span<const std::uint8_t>>(v.value);
      // The bytes are copied as chars, so a padded character cell keeps its trailing blanks in the
      // rendering.
      return "bytes:" + std::string(b.begin(), b.end());
    }
    case ValueRef::Code::Date: return "date:" + std::to_string(std::get<SasDate>(v.value).days_since_sas_epoch);
    case ValueRef::Code::DateTime:
      return "datetime:" + std::to_string(std::get<SasDateTime>(v.value).seconds_since_sas_epoch);
    case ValueRef::Code::Time: return "time:" + std::to_string(std::get<SasTime>(v.value).seconds_since_midnight);
  }
  return "?";
}

// Runs visit_rows over every row, ignores the row index and collects the rendered rows. A failed
// scan is recorded as a test failure, but the rows already seen are still returned.
std::vector<std::vector<std::string>> decode_all(const Dataset& ds, DecodeMode mode, const RowObserver* observer = nullptr) {
  ScanRequest request(ds);
  request.decode_mode = mode;
  std::vector<std::vector<std::string>> rows;
  auto stats = visit_rows(
      request,
      [&](std::uint64_t, std::span<const ValueRef> values) -> VisitResult {
        std::vector<std::string> row;
        for (const auto& v : values) row.push_back(render(v));
        rows.push_back(std::move(row));
        return VisitFlow::Continue;
      },
      observer);
  // The streamed message is built only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(stats.has_value()) << stats.error().to_string();
  return rows;
}

// One column of each kind: 4-byte, 8-byte and 3-byte numerics, DATE9, DATETIME20 and TIME8
// formats, and a 10-byte character column. The NaN cells are stored as missing values.
DatasetSpec kinds_fixture(testing::Endian order, bool is_64bit) {
  DatasetSpec spec;
  spec.header.byte_order = order;
  spec.header.is_64bit = is_64bit;
  spec.columns = {
      testing::numeric_column("i4", 4),  testing::numeric_column("f8"),
      testing::numeric_column("d", 8, "DATE9"), testing::numeric_column("dt", 8, "DATETIME20"),
      testing::numeric_column("t", 8, "TIME8"), testing::character_column("s", 10),
      testing::numeric_column("n3", 3),
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  spec.rows = {
      {7.0, 42.0, 21915.0, 1893456000.0, 3600.0, "  ab  ", 100.0},
      {-3.0, 2.5, 0.5, 12.25, 3e9, "", 1.0},
      {nan, std::numeric_limits<double>::infinity(), nan, nan, nan, "x", nan},
      {4294967296.0, 3e9, 3e9, -9223372036854775808.0, -5.0, std::string(10, ' '), 0.0},
  };
  return spec;
}

class RowScan : public ::testing::TestWithParam<SourceKind> {};

TEST_P(RowScan, TypedDecodingOfEveryKind) {
  // In this table the 8-byte column gives i64 for integral values, while the 4- and 3-byte columns
  // give i32 unless the value needs more (2^32 becomes i64). Fractional values fall back to f64,
  // and so does 3e9 in the date and time columns. Infinity stays f64, and each missing value
  // becomes null. Strings lose trailing blanks but keep leading ones, so an all-blank cell becomes
  // an empty string.
  const std::vector<std::vector<std::string>> expected = {
      {"i32:7", "i64:42", "date:21915", "datetime:1893456000", "time:3600", "str:  ab", "i32:100"},
      {"i32:-3", "f64:2.5", "f64:0.5", "f64:12.25", "f64:3000000000", "str:", "i32:1"},
      {"null", "f64:inf", "null", "null", "null", "str:x", "null"},
      {"i64:4294967296", "i64:3000000000", "f64:3000000000", "datetime:-9223372036854775808", "time:-5", "str:",
       "i32:0"},
  };
  // Each byte order and word size must decode to the same table.
  for (auto order : {testing::Endian::Little, testing::Endian::Big}) {
    for (bool is_64bit : {false, true}) {
      SCOPED_TRACE(std::string(order == testing::Endian::Big ? "big" : "little") + (is_64bit ? " 64" : " 32"));
      OpenedFixture fixture(testing::build(kinds_fixture(order, is_64bit)), GetParam());
      ASSERT_TRUE(fixture.result().has_value()) << fixture.result().error().to_string();
      EXPECT_EQ(decode_all(fixture.dataset(), DecodeMode::Typed), expected);
    }
  }
}

TEST_P(RowScan, LosslessKeepsStoredBitsAndBytes) {
  OpenedFixture fixture(testing::build(kinds_fixture(testing::Endian::Little, false)), GetParam());
  ASSERT_TRUE(fixture.result().has_value());
  // In lossless mode integral and dated values stay f64, strings keep their stored padding, and a
  // missing value is a NaN f64 rather than null.
  auto rows = decode_all(fixture.dataset(), DecodeMode::TypedLossless);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "f64:7");
  EXPECT_EQ(rows[0][2], "f64:21915");
  EXPECT_EQ(rows[0][5], "bytes:  ab      ");
  EXPECT_EQ(rows[2][0], "f64:nan");
}

// The refusal must come before any visit, which the called flag checks.
TEST_P(RowScan, RawModeIsRefusedBeforeAnyPageIsRead) {
  OpenedFixture fixture(testing::build(kinds_fixture(testing::Endian::Little, false)), GetParam());
  ASSERT_TRUE(fixture.result().has_value());
  ScanRequest request(fixture.dataset());
  request.decode_mode = DecodeMode::Raw;
  bool called = false;
  auto stats = visit_rows(request, [&](std::uint64_t, std::span<const ValueRef>) -> VisitResult {
    called = true;
    return VisitFlow::Continue;
  });
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(),
            "unsupported: visit_rows does not support DecodeMode::Raw; use visit_raw_rows instead");
  EXPECT_FALSE(called);
}

// One observed byte span per visited row, each equal to the writer's encoding of that row in
// order.
TEST_P(RowScan, ObserverSeesEachRowsBytesFirst) {
  DatasetSpec spec = kinds_fixture(testing::Endian::Little, true);
  OpenedFixture fixture(testing::build(spec), GetParam());
  ASSERT_TRUE(fixture.result().has_value());
  std::vector<Bytes> observed;
  RowObserver observer = [&](std::uint64_t, std::span<const std::uint8_t> bytes) {
    observed.emplace_back(bytes.begin(), bytes.end());
  };
  auto rows = decode_all(fixture.dataset(), DecodeMode::Typed, &observer);
  ASSERT_EQ(observed.size(), rows.size());
  for (std::size_t i = 0; i < observed.size(); ++i) EXPECT_EQ(observed[i], testing::encode_row(spec, i));
}

TEST_P(RowScan, EncodedTextIsDecodedAndRepaired) {
  DatasetSpec spec;
  spec.header.encoding_code = 62;  // WINDOWS-1252
  spec.columns = {testing::character_column("s", 8)};
  // The first row is already valid UTF-8 and must pass through unchanged. The lone 0x80 byte in
  // the second row is not valid UTF-8 and must come out as a three-byte UTF-8 sequence.
  spec.rows = {{std::string("Caf\xC3\xA9")}, {std::string("\x80 5")}, {std::string("plain")}};
  OpenedFixture fixture(testing::build(spec), GetParam());
  ASSERT_TRUE(fixture.result().has_value());
  auto rows = decode_all(fixture.dataset(), DecodeMode::Typed);
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"str:Caf\xC3\xA9"}, {"str:\xE2\x82\xAC 5"}, {"str:plain"}}));
}

// Values of magnitude far below one are numbers, never the integer 0, in every numeric kind
// of column; only zero itself (either sign) is an integer.
TEST_P(RowScan, TinyNumbersStayDoubles) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("f8"), testing::numeric_column("d", 8, "DATE9"),
                  testing::numeric_column("dt", 8, "DATETIME20"), testing::numeric_column("t", 8, "TIME8")};
  // This covers the smallest subnormal, a large negative exponent, 2^-53 and negative zero. Only
  // -0.0 becomes an integer zero, in every column kind.
  const double tiny[] = {1e-20, 5e-324, -1e-300, 0x1p-53, -0.0};
  for (double x : tiny) spec.rows.push_back({x, x, x, x});
  OpenedFixture fixture(testing::build(spec), GetParam());
  ASSERT_TRUE(fixture.result().has_value());
  const std::vector<std::vector<std::string>> expected = {
      {"f64:9.9999999999999995e-21", "f64:9.9999999999999995e-21", "f64:9.9999999999999995e-21",
       "f64:9.9999999999999995e-21"},
      {"f64:4.9406564584124654e-324", "f64:4.9406564584124654e-324", "f64:4.9406564584124654e-324",
       "f64:4.9406564584124654e-324"},
      {"f64:-1e-300", "f64:-1e-300", "f64:-1e-300", "f64:-1e-300"},
      {"f64:1.1102230246251565e-16", "f64:1.1102230246251565e-16", "f64:1.1102230246251565e-16",
       "f64:1.1102230246251565e-16"},
      {"i64:0", "date:0", "datetime:0", "time:0"},
  };
  EXPECT_EQ(decode_all(fixture.dataset(), DecodeMode::Typed), expected);
}

// Each TEST_P runs once per source in kAllSources and is named by source_name.
INSTANTIATE_TEST_SUITE_P(Sources, RowScan, ::testing::ValuesIn(testing::kAllSources),
                         [](const auto& info) { return std::string(testing::source_name(info.param)); });

TEST(NumericCell, AssemblyFromTruncatedWidths) {
  struct Case {
    std::vector<std::uint8_t> cell;
    bool big_endian;
    std::uint64_t bits;
  };
  // A cell's bytes fill the high-order end of the 64-bit pattern and the rest is zero. Byte order
  // picks which end of the cell is most significant, so the same three bytes give
  // 0x4059000000000000 read little-endian and 0x0059400000000000 read big-endian.
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}, false, 0x3FF0000000000000},
      {{0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true, 0x3FF0000000000000},
      {{0x40, 0x59, 0x00}, true, 0x4059000000000000},
      {{0x00, 0x59, 0x40}, false, 0x4059000000000000},
      {{0x00, 0x59, 0x40}, true, 0x0059400000000000},
      {{0xFF, 0xFF, 0xD2, 0x00, 0x00, 0x00, 0x00, 0x00}, true, 0xFFFFD20000000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numeric::assemble_numeric_bits(c.cell.data(), c.cell.size(), c.big_endian), c.bits);
  }
  // Width 0 and missing values have no number; lossless keeps the NaN pattern.
  const std::vector<std::uint8_t> nan8 = {0xFF, 0xFF, 0xD2, 0, 0, 0, 0, 0};
  // decode_numeric_cell gives no number for the missing pattern, while decode_numeric_value
  // returns it as an f64 with its exact bits.
  EXPECT_FALSE(numeric::decode_numeric_cell(nan8, 8, true).has_value());
  Value lossless = numeric::decode_numeric_value(nan8, 8, true);
  ASSERT_EQ(lossless.code(), Value::Code::Float64);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(lossless.value)), 0xFFFFD20000000000u);
  // A 6-byte cell is recognised as missing too.
  const std::vector<std::uint8_t> nan6 = {0xFF, 0xFF, 0xFE, 0, 0, 0};
  EXPECT_FALSE(numeric::decode_numeric_cell(nan6, 6, true).has_value());
  EXPECT_EQ(numeric::decode_numeric_value({}, 0, false).code(), Value::Code::Null);
  // Only exact integers are integral: tiny values stay doubles, negative zero is 0; 2^63 is
  // not integral for the number rule.
  for (double tiny : {1e-20, 5e-324, -1e-300, 0x1p-53, 1.0 + 0x1p-52, -0x1p-1074}) {
    EXPECT_FALSE(numeric::integral_value(tiny).has_value()) << tiny;
  }
  EXPECT_EQ(numeric::integral_value(-0.0), 0);
  // 2^52 + 1 is still exactly representable, so it converts without rounding.
  EXPECT_EQ(numeric::integral_value(0x1p52 + 1), 4503599627370497);
  // 2^63 is one past the int64 maximum and is rejected, while -2^63 is exactly the int64 minimum.
  EXPECT_FALSE(numeric::integral_value(9223372036854775808.0).has_value());
  EXPECT_EQ(numeric::integral_value(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
}

TEST(DecodeRow, ShortRowsNeverReadPastTheirEnd) {
  DatasetSpec spec = kinds_fixture(testing::Endian::Little, false);
  // The Bytes source alone is enough here, since only the decoder is under test.
  OpenedFixture fixture(testing::build(spec), SourceKind::Bytes);
  ASSERT_TRUE(fixture.result().has_value());
  ScanRequest request(fixture.dataset());
  auto plan = compile_batch_plan(request);
  ASSERT_TRUE(plan.has_value());
  Bytes row = testing::encode_row(spec, 0);
  // Dropping the last byte leaves the final column's slice one byte past the row end.
  row.pop_back();
  rows::OwnedTexts owned;
  std::vector<Value> values;
  auto status = rows::decode_row_columns(*plan, row, owned, values);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "unsupported: column slice exceeds row bounds");
  // decode_row checks the cell on its own, too.
  auto last = rows::decode_row(*plan, row, plan->columns.size() - 1, owned);
  // Decoding that single column gives the same error as decoding the whole row, so the bound check
  // holds on either path.
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().to_string(), "unsupported: column slice exceeds row bounds");
}

}  // namespace
}  // namespace quarry
