// The Parquet sink in-process: the value-label JSON and its lookup by display format, the
// schema of the plan, temporal batches with fractions, and conversions that must fail while
// leaving their partial file.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "export_fixtures.h"
#include "parquet_test_reader.h"
#include "parquet_sink.h"
#include "sink_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace tools = quarry::tools;
using quarry::exporter::ParquetSinkOptions;
using quarry::testing::DatasetSpec;
using quarry::testing::TempDir;
using tools::ValueLabel;
using tools::ValueLabelKey;
using tools::ValueLabelSet;

// Wraps any key alternative in a ValueLabelKey and pairs it with its text, so each label below is
// one call.
ValueLabel label(ValueLabelKey::Variant key, std::string text) { return {ValueLabelKey{std::move(key)}, std::move(text)}; }

// Labels keep the order they were given, and each key is named by its variant alternative. Numbers
// use a fixed style: 1e20 prints as 1e+20 and 0.000001 as 1e-6, while 0.00001 stays in plain
// digits, a whole 1e6 prints as 1000000.0 and NaN as null. Quotes, newlines and control bytes such
// as 0x01 are escaped.
TEST(ParquetSink, ValueLabelJsonIsCompactWithKeysInOrder) {
  ValueLabelSet set;
  set.name = "sexfmt";
  set.labels = {label(ValueLabelKey::Integer{1}, "Male"),
                label(ValueLabelKey::Integer{-3}, "minus"),
                label(ValueLabelKey::Numeric{2.5}, "half"),
                label(ValueLabelKey::Numeric{1e20}, "big"),
                label(ValueLabelKey::Numeric{0.000001}, "tiny"),
                label(ValueLabelKey::Numeric{0.00001}, "small"),
                label(ValueLabelKey::Numeric{std::numeric_limits<double>::quiet_NaN()}, "nan"),
                label(ValueLabelKey::Tagged{'_'}, "tag"),
                label(ValueLabelKey::Numeric{1e6}, "a \"quoted\"\nlabel\x01")};
  // value_type is left at its default here, and the JSON shows it as "Numeric"; the second set
  // sets String explicitly.
  EXPECT_EQ(quarry::exporter::value_label_json(set),
            R"({"name":"sexfmt","value_type":"Numeric","labels":[)"
            R"({"key":{"Integer":1},"label":"Male"},{"key":{"Integer":-3},"label":"minus"},)"
            R"({"key":{"Numeric":2.5},"label":"half"},{"key":{"Numeric":1e+20},"label":"big"},)"
            R"({"key":{"Numeric":1e-6},"label":"tiny"},{"key":{"Numeric":0.00001},"label":"small"},)"
            R"({"key":{"Numeric":null},"label":"nan"},{"key":{"Tagged":"_"},"label":"tag"},)"
            R"({"key":{"Numeric":1000000.0},"label":"a \"quoted\"\nlabel\u0001"}]})");
  ValueLabelSet text;
  text.name = "$SEX";
  text.value_type = tools::ValueLabelType::String;
  text.labels = {label(ValueLabelKey::String{"M"}, "Male")};
  EXPECT_EQ(quarry::exporter::value_label_json(text),
            R"({"name":"$SEX","value_type":"String","labels":[{"key":{"String":"M"},"label":"Male"}]})");
}

// Lookup ignores case, surrounding spaces and a trailing dot. A miss is retried with a leading
// "$", which is how "grade" finds "$GRADE". A format that already starts with "$" gets no second
// try, so "$SEX" misses although "SEX" is in the catalog.
TEST(ParquetSink, LabelsAreFoundByNormalisedFormatWithDollarRetry) {
  tools::ValueLabelCatalog catalog;
  ValueLabelSet sexfmt;
  sexfmt.name = "sexfmt";
  sexfmt.labels = {label(ValueLabelKey::Integer{1}, "Male")};
  catalog.insert(sexfmt);
  ValueLabelSet numeric_sex;
  numeric_sex.name = "SEX";
  numeric_sex.labels = {label(ValueLabelKey::Integer{2}, "x")};
  catalog.insert(numeric_sex);
  ValueLabelSet only_text;
  only_text.name = "$GRADE";
  only_text.value_type = tools::ValueLabelType::String;
  only_text.labels = {label(ValueLabelKey::String{"A"}, "top")};
  catalog.insert(only_text);

  using quarry::exporter::value_labels_for_format;
  // Pointers are compared, so the lookup must return the catalog's own entry, and the entry keeps
  // its stored lower-case name.
  EXPECT_EQ(value_labels_for_format(catalog, "SEXFMT."), catalog.find("SEXFMT"));
  ASSERT_NE(value_labels_for_format(catalog, " sexfmt. "), nullptr);
  EXPECT_EQ(value_labels_for_format(catalog, "SEXFMT.")->name, "sexfmt");
  EXPECT_EQ(value_labels_for_format(catalog, "$SEX"), nullptr);  // a "$" key is not retried
  EXPECT_EQ(value_labels_for_format(catalog, "grade"), catalog.find("$GRADE"));
  EXPECT_EQ(value_labels_for_format(catalog, ""), nullptr);
  EXPECT_EQ(value_labels_for_format(catalog, "OTHER"), nullptr);
}

// Reads the whole file in binary mode, so the Parquet bytes arrive untranslated.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Columns are picked by name and by index in an order unlike the file's. The schema follows the
// selection order, and the display format decides each Arrow type: DATE9. gives date32,
// DATETIME20. gives a microsecond timestamp, TIME8. gives a microsecond time64, an unformatted
// number gives double and text gives string.
TEST(ParquetSink, SchemaFollowsThePlanInProjectionOrder) {
  TempDir dir;
  DatasetSpec spec;
  spec.columns = {quarry::testing::numeric_column("x"), quarry::testing::numeric_column("d", 8, "DATE9."),
                  quarry::testing::numeric_column("dt", 8, "DATETIME20."),
                  quarry::testing::numeric_column("t", 8, "TIME8."), quarry::testing::character_column("s", 4)};
  spec.rows = {{1.0, 0.0, 0.0, 0.0, std::string("a")}};
  quarry::testing::write_dataset(dir / "in.sas7bdat", spec);
  const quarry::Dataset dataset = quarry::testing::open_dataset_file(dir / "in.sas7bdat");
  auto projection = quarry::build_projection(
      {quarry::ColumnSelector::by_name("s"), quarry::ColumnSelector::by_index(0), quarry::ColumnSelector::by_name("t"),
       quarry::ColumnSelector::by_name("dt"), quarry::ColumnSelector::by_name("d")},
      dataset);
  ASSERT_TRUE(projection.has_value());
  ParquetSinkOptions options;
  options.projection = *projection;
  // parquet_scan_request turns the sink options into the scan request, and the schema is built
  // from that request.
  auto schema = quarry::exporter::build_arrow_schema(quarry::exporter::parquet_scan_request(dataset, options));
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  std::vector<std::string> got;
  for (const auto& f : (*schema)->fields) {
    // Every field is nullable and carries no metadata, and neither does the schema itself.
    EXPECT_TRUE(f.nullable);
    EXPECT_TRUE(f.metadata.empty());
    got.push_back(f.name + ":" + f.type.to_string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"s:string", "x:double", "t:time64[us]", "dt:timestamp[us]", "d:date32[day]"}));
  EXPECT_TRUE((*schema)->metadata.empty());
}

// Batches of whole values (narrowed by the library) and batches with fractions (left as
// doubles) of the same columns all reach the file in the schema's types: dates as the day
// the value lies in, datetimes and times in microseconds rounded to the nearest one, with
// Parquet's logical types; tiny doubles stay themselves.
TEST(ParquetSink, FractionalTemporalBatchesConvertToMicroseconds) {
  TempDir dir;
  DatasetSpec spec;
  spec.columns = {quarry::testing::numeric_column("d", 8, "DATE9."),
                  quarry::testing::numeric_column("dt", 8, "DATETIME22.3"),
                  quarry::testing::numeric_column("t", 8, "TIME12.3"), quarry::testing::numeric_column("x")};
  // NaN is the missing value here; in the date column and in x it is read back as null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the last row, dt of 86399.9999996 s is 86,399,999,999.6 µs and rounds up to a full day. t
  // of 90000.5 s exceeds 86,400 s, yet it is still written as 90,000,500,000 µs.
  spec.rows = {
      {0.0, 0.0, 0.0, 1e-20},                                  // batch 1: whole values
      {21915.0, 1893456000.0, 86399.0, 5e-324},
      {21915.75, 2032013416.616, 71581.321, -1e-300},          // batch 2: fractions
      {nan, -0.5, 0.001, 0x1p-53},
      {-0.25, 86399.9999996, 90000.5, nan},                    // batch 3: carries, beyond one day
  };
  quarry::testing::write_dataset(dir / "in.sas7bdat", spec);
  ParquetSinkOptions options;
  // Five rows in groups of two give row groups of 2, 2 and 1 rows.
  options.row_group_rows = 2;
  options.batch_rows = 2;
  auto status = quarry::testing::convert(dir / "in.sas7bdat", dir / "out.parquet", options);
  ASSERT_TRUE(status.has_value()) << status.error().message();

  const std::string bytes = read_all(dir / "out.parquet");
  auto contents = quarry::testing::read_parquet_contents(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(contents.has_value()) << contents.error().to_string();
  EXPECT_EQ(contents->row_group_rows, (std::vector<std::int64_t>{2, 2, 1}));
  using Cell = quarry::testing::ParquetCell;
  using Column = quarry::testing::Column;
  // The shift is 3653 days × 86,400 s = 315,619,200 s, expressed in microseconds.
  const std::int64_t shift = 315'619'200'000'000;
  const auto i = [](std::int64_t v) { return std::optional<Cell>(Cell{v}); };
  // Dates take the floor before the shift: 21915.75 stays day 21915, and -0.25 falls to day -1.
  EXPECT_EQ(contents->columns[0], (Column{i(-3653), i(21915 - 3653), i(21915 - 3653), std::nullopt, i(-1 - 3653)}));
  // -0.5 s becomes -500,000 µs, and 86399.9999996 s becomes 86,399,999,999.6 µs, which rounds to
  // 86,400,000,000.
  EXPECT_EQ(contents->columns[1], (Column{i(-shift), i(1'893'456'000'000'000 - shift), i(2'032'013'416'616'000 - shift),
                                          i(-500'000 - shift), i(86'400'000'000 - shift)}));
  // Times get no shift, so 0.001 s is simply 1,000 µs.
  EXPECT_EQ(contents->columns[2],
            (Column{i(0), i(86'399'000'000), i(71'581'321'000), i(1'000), i(90'000'500'000)}));
  // Tiny and subnormal doubles are compared bit for bit, so any flush to zero or sign change would
  // show.
  const double tiny[] = {1e-20, 5e-324, -1e-300, 0x1p-53};
  for (std::size_t r = 0; r < 4; ++r) {
    ASSERT_TRUE(contents->columns[3][r].has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(*contents->columns[3][r])),
              std::bit_cast<std::uint64_t>(tiny[r]));
  }
  EXPECT_FALSE(contents->columns[3][4].has_value());

  // Logical types TIMESTAMP and TIME (not adjusted to UTC, MICROS), with the legacy
  // TIMESTAMP_MICROS and TIME_MICROS annotations.
  namespace thrift = quarry::platform::thrift;
  // Parquet's flattened schema starts with its root element, so after it come d, dt, t and x, and
  // elements 2 and 3 are dt and t.
  const auto& schema = contents->schema;
  ASSERT_EQ(schema.size(), 5u);
  EXPECT_EQ(quarry::testing::int_field(schema[2], 1), 2);   // INT64
  EXPECT_EQ(quarry::testing::int_field(schema[2], 6), 10);  // TIMESTAMP_MICROS
  EXPECT_EQ(quarry::testing::int_field(schema[3], 1), 2);
  EXPECT_EQ(quarry::testing::int_field(schema[3], 6), 8);   // TIME_MICROS
  // Each pair is a schema element and the member of the logical-type union expected for it: 8 for
  // dt and 7 for t.
  for (const auto& [element, member] : {std::pair{2, 8}, std::pair{3, 7}}) {
    const auto& logical = thrift::find(schema[static_cast<std::size_t>(element)], 10)->as_struct();
    const auto& type = thrift::find(logical, static_cast<std::int16_t>(member))->as_struct();
    EXPECT_FALSE(thrift::find(type, 1)->as_bool());
    EXPECT_EQ(thrift::find(type, 2)->as_struct()[0].id, 2);  // MICROS
  }
}

// A temporal value that has no place in the column's type (an infinity, a day beyond 32
// bits) leaves its batch as doubles, which the record batch refuses against the schema.
TEST(ParquetSink, TemporalValueOutsideItsTypeFailsAfterEarlierRowGroupsLeavingTheUnfinishedFile) {
  struct Case {
    const char* format;
    double value;
    const char* expected;
  };
  // Each case overflows its column's type. Infinity has no integer value. 1e300 s and -1e13 s both
  // give microsecond counts beyond int64, and -1e13 × 1e6 = -1e19. 3e9 days exceeds int32's
  // 2,147,483,647.
  const Case cases[] = {{"DATETIME20.", std::numeric_limits<double>::infinity(), "timestamp[us]"},
                        {"DATETIME20.", 1e300, "timestamp[us]"},
                        {"DATE9.", 3e9, "date32[day]"},
                        {"TIME8.", -1e13, "time64[us]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    DatasetSpec spec;
    spec.columns = {quarry::testing::numeric_column("v", 8, c.format)};
    // The first two rows make the first batch and row group and convert fine. The third row
    // arrives alone in the second batch, where the write fails.
    spec.rows = {{0.0}, {1.5}, {c.value}};
    quarry::testing::write_dataset(dir / "in.sas7bdat", spec);
    ParquetSinkOptions options;
    options.row_group_rows = 2;
    options.batch_rows = 2;
    auto status = quarry::testing::convert(dir / "in.sas7bdat", dir / "out.parquet", options);
    ASSERT_FALSE(status.has_value());
    // The message comes from Arrow's record batch check and names the expected schema type against
    // the double that was found.
    EXPECT_EQ(status.error().message(),
              std::string("arrow error: Invalid argument error: column types must match schema types, expected ") +
                  c.expected + " but found double at column index 0");
    // The partial output stays on disk. It begins with the "PAR1" magic but lacks the closing one
    // that a finished file has after its footer.
    const std::string bytes = read_all(dir / "out.parquet");
    ASSERT_GT(bytes.size(), 8u);  // "PAR1" and the first row group
    EXPECT_EQ(bytes.substr(0, 4), "PAR1");
    EXPECT_NE(bytes.substr(bytes.size() - 4), "PAR1");
  }
}

// Excluding both columns of the two-column fixture leaves an empty projection. The data set still
// has rows, so Arrow refuses a record batch without columns, and its message is passed through.
TEST(ParquetSink, NoColumnsWithRowsIsRefusedByTheRecordBatch) {
  TempDir dir;
  quarry::testing::write_dataset(dir / "in.sas7bdat", quarry::testing::two_column_spec());
  const quarry::Dataset dataset = quarry::testing::open_dataset_file(dir / "in.sas7bdat");
  auto projection = quarry::build_projection(
      {quarry::ColumnSelector::exclude("a"), quarry::ColumnSelector::exclude("b")}, dataset);
  ASSERT_TRUE(projection.has_value());
  ParquetSinkOptions options;
  options.projection = *projection;
  auto status = quarry::exporter::write_parquet(dataset, dir / "out.parquet", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "arrow error: Invalid argument error: must either specify a row count or at least one column");
}

TEST(ParquetSink, UnwritableDirectoryGivesTheFileSystemErrorAndNoFile) {
  TempDir dir;
  quarry::testing::write_dataset(dir / "in.sas7bdat", quarry::testing::two_column_spec());
  // The "missing" directory is never created, so opening the output fails before anything is
  // written.
  auto status = quarry::testing::convert(dir / "in.sas7bdat", dir / "missing" / "out.parquet", {});
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(status.error().message().empty());
  EXPECT_FALSE(fs::exists(dir / "missing" / "out.parquet"));
}

}  // namespace
