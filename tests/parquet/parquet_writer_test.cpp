// The Parquet writer, read back by the test reader: values and nulls of every type, the file
// schema and footer, row-group and page cutting, statistics, compression, and failures.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "fs/output_file.h"
#include "parquet_test_reader.h"
#include "platform/arrow.h"
#include "platform/base64.h"
#include "platform/parquet.h"

namespace {

namespace arrow = quarry::platform::arrow;
namespace parquet = quarry::platform::parquet;
namespace thrift = quarry::platform::thrift;
using arrow::DataType;
using quarry::ErrorKind;
using Cell = quarry::testing::ParquetCell;
using quarry::testing::Column;
using quarry::testing::int_field;
using quarry::testing::ParquetContents;
using quarry::testing::read_parquet_contents;

/// Cells equal, doubles by their bits (NaN and the sign of zero count).
bool same_cells(const Column& a, const Column& b) {
  // Doubles compare by bit pattern, so a NaN matches a NaN with the same bits and -0.0 differs
  // from 0.0, unlike ==; any other pair, a double against another alternative included, falls to
  // the variant's ==.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (!a[i]) continue;
    if (std::holds_alternative<double>(*a[i]) && std::holds_alternative<double>(*b[i])) {
      if (std::bit_cast<std::uint64_t>(std::get<double>(*a[i])) != std::bit_cast<std::uint64_t>(std::get<double>(*b[i]))) return false;
    } else if (*a[i] != *b[i]) {
      return false;
    }
  }
  return true;
}

/// A sink that, like MemorySink, keeps the bytes, but can fail after a given amount.
class TestSink final : public quarry::platform::ByteSink {
 public:
  // bytes_ refers to the caller's vector, which must outlive the sink and keeps what was written
  // after the writer is gone; SIZE_MAX as fail_after means writes never fail.
  TestSink(std::vector<std::uint8_t>& bytes, std::size_t fail_after, bool fail_close = false)
      : bytes_(bytes), fail_after_(fail_after), fail_close_(fail_close) {}
  quarry::Status write(std::span<const std::uint8_t> b) override {
    // All or nothing: a write that would take the total past fail_after is refused whole and
    // appends nothing. With fail_after 10, the 4 magic bytes go in and a following 7-byte write
    // fails.
    if (bytes_.size() + b.size() > fail_after_) return quarry::fail(quarry::Error::io("No space left on device (os error 28)"));
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return {};
  }
  quarry::Status close() override {
    if (fail_close_) return quarry::fail(quarry::Error::io("Input/output error (os error 5)"));
    return {};
  }

 private:
  std::vector<std::uint8_t>& bytes_;
  std::size_t fail_after_;
  bool fail_close_;
};

struct Written {
  std::vector<std::uint8_t> bytes;
  ParquetContents contents;
};

/// Writes the batches with the properties and reads the file back.
Written write_and_read(const arrow::SchemaPtr& schema, const std::vector<arrow::RecordBatch>& batches,
                       parquet::WriterProperties props = {}) {
  // EXPECT, not ASSERT, because the function returns a value; after a failed open the empty
  // Written comes back and the caller's checks fail on its empty contents.
  Written w;
  auto writer = parquet::FileWriter::open(std::make_unique<TestSink>(w.bytes, SIZE_MAX), schema, props);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  if (!writer) return w;
  for (const auto& batch : batches) {
    auto status = (*writer)->write(batch);
    EXPECT_TRUE(status.has_value()) << status.error().to_string();
  }
  auto closed = (*writer)->close();
  EXPECT_TRUE(closed.has_value()) << closed.error().to_string();
  // The reader checks structure as it goes, so a malformed file shows up as a read failure here.
  auto contents = read_parquet_contents(w.bytes);
  EXPECT_TRUE(contents.has_value()) << contents.error().to_string();
  if (contents) w.contents = std::move(*contents);
  return w;
}

// ---- a batch with every column type ----

struct TypedColumn {
  arrow::Field field;
  arrow::ArrayPtr array;
};

/// `rows` rows; row i is null when null_at(i). Values include the extremes of each type.
std::vector<TypedColumn> every_type_columns(std::size_t rows, const std::function<bool(std::size_t, std::size_t)>& null_at) {
  std::vector<TypedColumn> out;
  // T is value_of's return type and picks the builder; a row is null only when the field is
  // nullable and null_at says so, so required_i64 never holds a null.
  auto fixed = [&](std::size_t c, arrow::Field field, auto value_of) {
    using T = decltype(value_of(std::size_t{0}));
    arrow::PrimitiveBuilder<T> b(field.type);
    for (std::size_t i = 0; i < rows; ++i) field.nullable && null_at(c, i) ? b.append_null() : b.append(value_of(i));
    out.push_back({std::move(field), b.finish().value()});
  };
  const double doubles[] = {0.0, -0.0, 1.5, -2.25e300, std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(), 1e-310, 123456789.125};
  fixed(0, {"i32", DataType::int32()}, [](std::size_t i) {
    // INT32_MIN every fifth row; other rows are i * 7919 mod 100003 less 50000, between -50000 and
    // 50002.
    return i % 5 == 0 ? std::numeric_limits<std::int32_t>::min() : static_cast<std::int32_t>(i * 7919 % 100003) - 50000;
  });
  fixed(1, {"i64", DataType::int64()}, [](std::size_t i) {
    // INT64_MAX where i % 6 == 1, elsewhere i times a large negative number, zero at row 0.
    return i % 6 == 1 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(i) * std::int64_t{-1'000'000'007};
  });
  // The sign flips unless i % 3 == 0, so each of the ten doubles appears with both signs, and a
  // NaN with its sign bit set must come back with the same bits.
  fixed(2, {"f64", DataType::float64()}, [&](std::size_t i) { return doubles[i % std::size(doubles)] * (i % 3 == 0 ? 1.0 : -1.0); });
  fixed(3, {"date", DataType::date32()}, [](std::size_t i) { return static_cast<std::int32_t>(i) - 3653; });
  fixed(4, {"datetime", DataType::timestamp(arrow::TimeUnit::Second)},
        [](std::size_t i) { return static_cast<std::int64_t>(i) * 86'401 - 315'619'200; });
  fixed(5, {"time", DataType::time32(arrow::Time32Unit::Second)}, [](std::size_t i) { return static_cast<std::int32_t>(i % 90'001) - 1; });
  fixed(6, {"required_i64", DataType::int64(), false}, [](std::size_t i) { return static_cast<std::int64_t>(i); });
  fixed(7, {"ts_ms", DataType::timestamp(arrow::TimeUnit::Millisecond)}, [](std::size_t i) { return static_cast<std::int64_t>(i) * 1001; });
  fixed(8, {"ts_us_utc", DataType::timestamp(arrow::TimeUnit::Microsecond, "UTC")}, [](std::size_t i) { return static_cast<std::int64_t>(i) * 3; });
  fixed(9, {"t_ms", DataType::time32(arrow::Time32Unit::Millisecond)}, [](std::size_t i) { return static_cast<std::int32_t>(i) * 999; });
  fixed(10, {"t_ns", DataType::time64(arrow::Time64Unit::Nanosecond)}, [](std::size_t i) { return static_cast<std::int64_t>(i) * std::int64_t{1'000'000'007}; });
  // Unlike fixed, this applies null_at whatever the field's nullability; both byte columns are
  // nullable.
  auto bytes = [&](std::size_t c, arrow::Field field, auto text_of) {
    arrow::BinaryBuilder b(field.type);
    for (std::size_t i = 0; i < rows; ++i) {
      if (null_at(c, i)) {
        b.append_null();
      } else {
        EXPECT_TRUE(b.append(text_of(i)).has_value());
      }
    }
    out.push_back({std::move(field), b.finish().value()});
  };
  bytes(11, {"utf8", DataType::utf8(), true, {{"sas.value_labels", R"({"name":"F"})"}}}, [](std::size_t i) {
    // Empty, one-byte, multi-byte UTF-8, a 300-byte string, and quote and newline characters,
    // repeating every six rows.
    static const std::string samples[] = {"", "a", "héllo wörld", "日本語", std::string(300, 'x'), "quote\"and\nline"};
    return samples[i % std::size(samples)];
  });
  // The explicit length keeps the embedded zero byte; i % 4 picks a prefix of 0 to 3 bytes.
  bytes(12, {"binary", DataType::binary()}, [](std::size_t i) { return std::string("\xFF\x00\xFE", 3).substr(0, i % 4); });
  // The converter's temporal types: wall-clock microseconds, and times beyond one day.
  fixed(13, {"ts_us", DataType::timestamp(arrow::TimeUnit::Microsecond)},
        [](std::size_t i) { return static_cast<std::int64_t>(i) * 86'400'000'001 - 315'619'200'000'000; });
  fixed(14, {"t_us", DataType::time64(arrow::Time64Unit::Microsecond)},
        [](std::size_t i) { return static_cast<std::int64_t>(i) * 3'600'000'001 - 1; });
  return out;
}

arrow::SchemaPtr schema_of(const std::vector<TypedColumn>& columns) {
  auto schema = std::make_shared<arrow::Schema>();
  for (const auto& c : columns) schema->fields.push_back(c.field);
  return schema;
}

arrow::RecordBatch batch_of(const arrow::SchemaPtr& schema, const std::vector<TypedColumn>& columns) {
  std::vector<arrow::ArrayPtr> arrays;
  for (const auto& c : columns) arrays.push_back(c.array);
  return arrow::RecordBatch::make(schema, arrays).value();
}

// About one row in eleven per column, at positions shifted by the column index, with column 0 null
// at rows 0, 11, 22 and so on; column 12 also nulls the first three rows of every 64, giving runs
// of nulls.
bool sparse_nulls(std::size_t c, std::size_t i) { return (i * 31 + c * 17) % 11 == 0 || (c == 12 && i % 64 < 3); }

TEST(ParquetWriter, EveryTypeRoundTripsWithNulls) {
  struct Case {
    const char* name;
    parquet::Compression compression;
    std::size_t page_bytes;
    std::size_t rows;
  };
  for (const Case c : {Case{"plain", parquet::Compression::Uncompressed, 1 << 20, 1000},
                       Case{"tiny pages", parquet::Compression::Uncompressed, 100, 1000},
                       Case{"zstd", parquet::Compression::Zstd, 1 << 20, 1000},
                       Case{"zstd tiny pages", parquet::Compression::Zstd, 64, 300}}) {
    const auto columns = every_type_columns(c.rows, sparse_nulls);
    const auto schema = schema_of(columns);
    parquet::WriterProperties props;
    props.compression = c.compression;
    props.data_page_bytes = c.page_bytes;
    const auto w = write_and_read(schema, {batch_of(schema, columns)}, props);
    ASSERT_EQ(w.contents.columns.size(), columns.size()) << c.name;
    EXPECT_EQ(w.contents.num_rows, static_cast<std::int64_t>(c.rows));
    for (std::size_t i = 0; i < columns.size(); ++i) {
      EXPECT_TRUE(same_cells(w.contents.columns[i], quarry::testing::cells_of(*columns[i].array)))
          << c.name << ": column " << columns[i].field.name;
      const auto& chunk = w.contents.chunks[0][i];
      // ColumnMetaData field 4 is the codec: 6 for zstd, 0 for none.
      EXPECT_EQ(int_field(chunk.meta, 4), c.compression == parquet::Compression::Zstd ? 6 : 0) << c.name;
      // Pages of 100 or 64 bytes are far smaller than any column here, so each column must be
      // split into several pages.
      if (c.page_bytes < 1000) {
        EXPECT_GT(chunk.pages.size(), 3u) << c.name << ": " << columns[i].field.name;
      }
    }
  }
}

TEST(ParquetWriter, FileSchemaAndFooterDescribeTheArrowSchema) {
  const auto columns = every_type_columns(3, [](std::size_t, std::size_t) { return false; });
  const auto schema = schema_of(columns);
  const auto w = write_and_read(schema, {batch_of(schema, columns)});
  const auto& s = w.contents.schema;
  ASSERT_EQ(s.size(), columns.size() + 1);
  // Schema element field 4 is the name and field 5 the number of children.
  EXPECT_EQ(thrift::find(s[0], 4)->as_binary(), "arrow_schema");
  EXPECT_EQ(int_field(s[0], 5), static_cast<std::int64_t>(columns.size()));
  EXPECT_EQ(thrift::find(s[0], 1), nullptr);  // the root has no type
  EXPECT_EQ(thrift::find(s[0], 3), nullptr);  // nor a repetition

  struct Expect {
    std::int64_t physical;
    std::optional<std::int64_t> converted;
    std::optional<std::int16_t> logical_member;  // LogicalType union member id
  };
  // Physical types are 1 INT32, 2 INT64, 5 DOUBLE and 6 BYTE_ARRAY; the converted type is element
  // field 6 and the logical type field 10, a union with one member set.
  const std::vector<Expect> expected = {
      {1, {}, {}},        // i32
      {2, {}, {}},        // i64
      {5, {}, {}},        // f64
      {1, 6, 6},          // date: DATE
      {2, {}, {}},        // timestamp[s]: no annotation
      {1, {}, {}},        // time32[s]: no annotation
      {2, {}, {}},        // required i64
      {2, 9, 8},          // timestamp[ms], wall clock: TIMESTAMP + TIMESTAMP_MILLIS
      {2, 10, 8},         // timestamp[us, UTC]: TIMESTAMP + TIMESTAMP_MICROS
      {1, 7, 7},          // time32[ms]: TIME + TIME_MILLIS
      {2, {}, 7},         // time64[ns]: TIME, no legacy annotation exists
      {6, 0, 1},          // utf8: STRING + UTF8
      {6, {}, {}},        // binary
      {2, 10, 8},         // timestamp[us], wall clock: TIMESTAMP + TIMESTAMP_MICROS
      {2, 8, 7},          // time64[us]: TIME + TIME_MICROS
  };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& e = s[i + 1];
    SCOPED_TRACE(columns[i].field.name);
    EXPECT_EQ(thrift::find(e, 4)->as_binary(), columns[i].field.name);
    EXPECT_EQ(int_field(e, 1), expected[i].physical);
    // Repetition 1 (OPTIONAL) for nullable fields, 0 (REQUIRED) otherwise.
    EXPECT_EQ(int_field(e, 3), columns[i].field.nullable ? 1 : 0);
    const auto* converted = thrift::find(e, 6);
    EXPECT_EQ(converted ? std::optional<std::int64_t>(converted->as_int()) : std::nullopt, expected[i].converted);
    const auto* logical = thrift::find(e, 10);
    ASSERT_EQ(logical != nullptr, expected[i].logical_member.has_value());
    if (logical) {
      // The union holds exactly one field, whose id names the logical type.
      ASSERT_EQ(logical->as_struct().size(), 1u);
      EXPECT_EQ(logical->as_struct()[0].id, *expected[i].logical_member);
    }
    // Encodings: PLAIN, and RLE for the levels of nullable columns.
    const auto& encodings = thrift::find(w.contents.chunks[0][i].meta, 2)->as_list().items;
    EXPECT_EQ(encodings.size(), columns[i].field.nullable ? 2u : 1u);
  }
  // TIMESTAMP(us, UTC): adjusted to UTC, unit MICROS (member 2).
  const auto& ts = thrift::find(thrift::find(s[9], 10)->as_struct(), 8)->as_struct();
  // s[9] is column 8, ts_us_utc, because element 0 is the root; in the TIMESTAMP struct field 1 is
  // the UTC adjustment and field 2 the unit union.
  EXPECT_TRUE(thrift::find(ts, 1)->as_bool());
  EXPECT_EQ(thrift::find(ts, 2)->as_struct()[0].id, 2);
  // s[11] is t_ns: a TIME not adjusted to UTC, with unit member 3, nanoseconds.
  const auto& time_ns = thrift::find(thrift::find(s[11], 10)->as_struct(), 7)->as_struct();
  EXPECT_FALSE(thrift::find(time_ns, 1)->as_bool());
  EXPECT_EQ(thrift::find(time_ns, 2)->as_struct()[0].id, 3);
  // TIMESTAMP(us) without a time zone and TIME(us): not adjusted to UTC, unit MICROS.
  const auto& ts_local = thrift::find(thrift::find(s[14], 10)->as_struct(), 8)->as_struct();
  // s[14] and s[15] are columns 13 and 14, ts_us and t_us.
  EXPECT_FALSE(thrift::find(ts_local, 1)->as_bool());
  EXPECT_EQ(thrift::find(ts_local, 2)->as_struct()[0].id, 2);
  const auto& time_us = thrift::find(thrift::find(s[15], 10)->as_struct(), 7)->as_struct();
  EXPECT_FALSE(thrift::find(time_us, 1)->as_bool());
  EXPECT_EQ(thrift::find(time_us, 2)->as_struct()[0].id, 2);

  // Exactly one key/value entry: the Arrow schema, field metadata included.
  ASSERT_EQ(w.contents.key_value.size(), 1u);
  // The Arrow schema is stored as the Base64 of its IPC schema message, so decoding and parsing
  // must give back the writer's schema with field metadata.
  const auto decoded = quarry::platform::base64_decode(w.contents.key_value.at("ARROW:schema"));
  ASSERT_TRUE(decoded.has_value());
  auto arrow_schema = arrow::parse_schema_message(*decoded);
  ASSERT_TRUE(arrow_schema.has_value()) << arrow_schema.error().to_string();
  EXPECT_EQ(*arrow_schema, *schema);
  EXPECT_EQ(w.contents.created_by, std::string(parquet::created_by()));
  EXPECT_TRUE(w.contents.created_by.starts_with("quarry version "));
  // One column order per leaf, each the type-defined order.
  const auto& orders = thrift::find(w.contents.footer, 7)->as_list().items;
  ASSERT_EQ(orders.size(), columns.size());
  // Member 1 of the column order union is the type-defined order.
  for (const auto& order : orders) EXPECT_EQ(order.as_struct()[0].id, 1);
}

// One int64 column numbered first to first + rows - 1, so consecutive batches continue one count
// and each row can be checked against its index; the schema must hold a single int64 field.
arrow::RecordBatch counting_batch(const arrow::SchemaPtr& schema, std::size_t first, std::size_t rows) {
  arrow::Int64Builder b(DataType::int64());
  for (std::size_t i = 0; i < rows; ++i) b.append(static_cast<std::int64_t>(first + i));
  return arrow::RecordBatch::make(schema, {b.finish().value()}).value();
}

TEST(ParquetWriter, RowGroupsAreCutOnRowCountAndBatchesSplitAtTheBoundary) {
  struct Case {
    const char* name;
    std::size_t row_group_rows;
    std::vector<std::size_t> batches;
    std::vector<std::int64_t> groups;
  };
  // Batches of 3, 3, 3 and 1 make 10 rows, cut at 4 into 4, 4 and 2, with a batch split where a
  // boundary falls. A limit of 0 gives one row per group, and empty batches add no groups. In the
  // default case 49 × 4096 = 200,704 rows fill three groups of 65,536 and leave 4,096.
  const std::vector<Case> cases = {
      {"whole batches", 4, {4, 4, 2}, {4, 4, 2}},
      {"batches crossing boundaries", 4, {3, 3, 3, 1}, {4, 4, 2}},
      {"one big batch", 4, {10}, {4, 4, 2}},
      {"zero means one", 0, {3}, {1, 1, 1}},
      {"empty batches", 5, {0, 2, 0, 3, 0}, {5}},
      {"default size gathers batches", 65'536, std::vector<std::size_t>(49, 4096), {65'536, 65'536, 65'536, 4096 * 49 - 3 * 65'536}},
  };
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = {{"n", DataType::int64()}};
  for (const auto& c : cases) {
    std::vector<arrow::RecordBatch> batches;
    std::size_t total = 0;
    for (auto rows : c.batches) {
      batches.push_back(counting_batch(schema, total, rows));
      total += rows;
    }
    parquet::WriterProperties props;
    props.max_row_group_rows = c.row_group_rows;
    const auto w = write_and_read(schema, batches, props);
    EXPECT_EQ(w.contents.row_group_rows, c.groups) << c.name;
    ASSERT_EQ(w.contents.columns.size(), 1u);
    ASSERT_EQ(w.contents.columns[0].size(), total) << c.name;
    bool in_order = true;
    // Row i must hold i, which checks the order across batches and groups.
    for (std::size_t i = 0; i < total; ++i) in_order &= w.contents.columns[0][i] == Cell{static_cast<std::int64_t>(i)};
    EXPECT_TRUE(in_order) << c.name;
  }
}

TEST(ParquetWriter, PagesAreCutNearTheConfiguredSize) {
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = {{"n", DataType::int64()}, {"s", DataType::utf8()}};
  arrow::Int64Builder n(DataType::int64());
  arrow::BinaryBuilder s(DataType::utf8());
  const std::size_t rows = 100'000;
  for (std::size_t i = 0; i < rows; ++i) {
    n.append(static_cast<std::int64_t>(i));
    // One cell far larger than a page: it gets a page of its own.
    ASSERT_TRUE(s.append(i == 500 ? std::string(200'000, 'q') : std::string(i % 13, 'a')).has_value());
  }
  parquet::WriterProperties props;
  props.data_page_bytes = 64 << 10;
  const auto w = write_and_read(schema, {arrow::RecordBatch::make(schema, {n.finish().value(), s.finish().value()}).value()}, props);
  // Column 0 holds the int64 values; 800,000 / 65,536 is 12.2, so there are twelve full pages and
  // a last one of 13,568 value bytes.
  const auto& int_pages = w.contents.chunks[0][0].pages;
  // 800,000 value bytes in 64 KiB pages.
  EXPECT_EQ(int_pages.size(), 13u);
  for (std::size_t p = 0; p + 1 < int_pages.size(); ++p) {
    // Pages are cut once they reach the limit, so each page but the last is at least 64 KiB and
    // overshoots it only slightly.
    EXPECT_GE(int_pages[p].uncompressed_size, 64 << 10);
    EXPECT_LE(int_pages[p].uncompressed_size, (64 << 10) + 64);  // values plus a few level bytes
  }
  bool big_page_alone = false;
  for (const auto& page : w.contents.chunks[0][1].pages) {
    // No string page exceeds a full page plus the big cell; the flag finds a page holding the
    // 200,000-byte cell with less than a page of other bytes.
    EXPECT_LE(page.uncompressed_size, (64 << 10) + 200'000 + 64);
    big_page_alone |= page.uncompressed_size > 200'000 && page.uncompressed_size < 200'000 + (64 << 10);
  }
  EXPECT_TRUE(big_page_alone);
  // Row 500's cell comes back at its full length.
  EXPECT_EQ(std::get<std::string>(*w.contents.columns[1][500]).size(), 200'000u);
}

// Optional so that a statistic left out can be told apart from one written as zero.
struct Stats {
  std::optional<std::int64_t> null_count;
  std::optional<std::string> min;
  std::optional<std::string> max;
  std::optional<std::int64_t> nan_count;
};

// Reads ColumnMetaData field 12 and maps its fields 3, 5, 6 and 9 to the null count, max, min and
// NaN count, leaving absent ones empty.
Stats stats_of(const thrift::Struct& meta) {
  Stats out;
  const auto* s = thrift::find(meta, 12);
  if (s == nullptr) return out;
  const auto& st = s->as_struct();
  if (const auto* v = thrift::find(st, 3)) out.null_count = v->as_int();
  if (const auto* v = thrift::find(st, 5)) out.max = v->as_binary();
  if (const auto* v = thrift::find(st, 6)) out.min = v->as_binary();
  if (const auto* v = thrift::find(st, 9)) out.nan_count = v->as_int();
  return out;
}

// The in-memory bytes of v, for comparison with bounds stored as plain values.
template <class T>
std::string plain(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(T));
}

TEST(ParquetWriter, StatisticsHoldNullCountsAndNumericBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::optional<double>> values;
    Stats expected;
  };
  // NaN stays out of the bounds and is counted apart; with no non-NaN value there are no bounds,
  // and the NaN count is written as 0 even when there is none.
  const std::vector<Case> cases = {
      {"plain", {1.5, std::nullopt, -3.0, 2.0}, {1, plain(-3.0), plain(2.0), 0}},
      {"NaN left out and counted", {nan, 4.0, nan, -1.0}, {0, plain(-1.0), plain(4.0), 2}},
      {"all NaN: no bounds", {nan, std::nullopt, nan}, {1, {}, {}, 2}},
      {"all null: no bounds", {std::nullopt, std::nullopt}, {2, {}, {}, 0}},
      // Zeros of either sign widen to -0.0 .. +0.0.
      {"zero bounds", {0.0, -0.0, 0.0}, {0, plain(-0.0), plain(0.0), 0}},
      {"positive zero minimum", {0.0, 5.0}, {0, plain(-0.0), plain(5.0), 0}},
  };
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = {{"x", DataType::float64()}};
  for (const auto& c : cases) {
    arrow::Float64Builder b(DataType::float64());
    for (const auto& v : c.values) v ? b.append(*v) : b.append_null();
    const auto w = write_and_read(schema, {arrow::RecordBatch::make(schema, {b.finish().value()}).value()});
    const Stats got = stats_of(w.contents.chunks[0][0].meta);
    EXPECT_EQ(got.null_count, c.expected.null_count) << c.name;
    EXPECT_EQ(got.min, c.expected.min) << c.name;
    EXPECT_EQ(got.max, c.expected.max) << c.name;
    EXPECT_EQ(got.nan_count, c.expected.nan_count) << c.name;
  }

  // Integers per row group; strings carry only their null count.
  auto schema2 = std::make_shared<arrow::Schema>();
  schema2->fields = {{"d", DataType::date32()}, {"s", DataType::utf8()}};
  arrow::Int32Builder d(DataType::date32());
  arrow::BinaryBuilder s(DataType::utf8());
  for (int i = 0; i < 10; ++i) {
    // Even rows hold -i * 100, odd rows hold i, and row 3 is null. With 5-row groups, rows 0-4 are
    // 0, 1, -200, null, -400 and rows 5-9 are 5, -600, 7, -800, 9, giving the bounds checked
    // below.
    i == 3 ? d.append_null() : d.append(i % 2 == 0 ? -i * 100 : i);
    ASSERT_TRUE(s.append("z").has_value());
  }
  parquet::WriterProperties props;
  props.max_row_group_rows = 5;
  const auto w = write_and_read(schema2, {arrow::RecordBatch::make(schema2, {d.finish().value(), s.finish().value()}).value()}, props);
  ASSERT_EQ(w.contents.chunks.size(), 2u);
  const Stats first = stats_of(w.contents.chunks[0][0].meta);
  EXPECT_EQ(first.null_count, 1);
  EXPECT_EQ(first.min, plain<std::int32_t>(-400));
  EXPECT_EQ(first.max, plain<std::int32_t>(1));
  // Integer columns carry no NaN count.
  EXPECT_EQ(first.nan_count, std::nullopt);
  const Stats second = stats_of(w.contents.chunks[1][0].meta);
  EXPECT_EQ(second.null_count, 0);
  EXPECT_EQ(second.min, plain<std::int32_t>(-800));
  EXPECT_EQ(second.max, plain<std::int32_t>(9));
  const Stats strings = stats_of(w.contents.chunks[0][1].meta);
  EXPECT_EQ(strings.null_count, 0);
  EXPECT_EQ(strings.min, std::nullopt);
}

TEST(ParquetWriter, AFileWithoutRowsIsComplete) {
  const auto columns = every_type_columns(0, sparse_nulls);
  const auto schema = schema_of(columns);
  // No batches at all: schema, Arrow schema and footer are still written, with no row group.
  const auto w = write_and_read(schema, {});
  EXPECT_EQ(w.contents.num_rows, 0);
  EXPECT_TRUE(w.contents.row_group_rows.empty());
  EXPECT_EQ(w.contents.schema.size(), columns.size() + 1);
  EXPECT_EQ(w.contents.key_value.count("ARROW:schema"), 1u);
  // A schema without columns is still a well-formed file.
  const auto none = write_and_read(std::make_shared<arrow::Schema>(), {});
  // With no columns, the schema is only the root with zero children.
  EXPECT_EQ(none.contents.schema.size(), 1u);
  EXPECT_EQ(int_field(none.contents.schema[0], 5), 0);
}

TEST(ParquetWriter, RefusedBatchesChangeNothing) {
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = {{"n", DataType::int64(), false}};
  std::vector<std::uint8_t> bytes;
  auto writer = parquet::FileWriter::open(std::make_unique<TestSink>(bytes, SIZE_MAX), schema).value();

  auto other = std::make_shared<arrow::Schema>();
  other->fields = {{"n", DataType::float64()}};
  arrow::Float64Builder f(DataType::float64());
  f.append(1.0);
  // The batch's schema has a double where the writer's has int64; columns are matched by position,
  // and the message names the index and the name.
  auto wrong_type = writer->write(arrow::RecordBatch::make(other, {f.finish().value()}).value());
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().kind(), ErrorKind::Arrow);
  EXPECT_EQ(wrong_type.error().to_string(), "arrow error: column 0 ('n') is double but the parquet schema says int64");

  auto nullable = std::make_shared<arrow::Schema>();
  nullable->fields = {{"n", DataType::int64()}};
  arrow::Int64Builder with_null(DataType::int64());
  with_null.append_null();
  // Same type as the writer's field, but that field is required and the batch holds a null.
  auto nulls = writer->write(arrow::RecordBatch::make(nullable, {with_null.finish().value()}).value());
  ASSERT_FALSE(nulls.has_value());
  EXPECT_EQ(nulls.error().to_string(), "arrow error: column 0 ('n') is required in the parquet schema but has 1 nulls");

  // A batch whose own schema says nullable is accepted when it holds no nulls; the refused batches
  // left nothing, so the file ends with one row group of 3 rows.
  ASSERT_TRUE(writer->write(counting_batch(nullable, 0, 3)).has_value());
  ASSERT_TRUE(writer->close().has_value());
  // A second close is refused, and the file from the first close stays readable.
  auto again = writer->close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "arrow error: parquet writer is closed");
  auto contents = read_parquet_contents(bytes);
  ASSERT_TRUE(contents.has_value()) << contents.error().to_string();
  EXPECT_EQ(contents->row_group_rows, (std::vector<std::int64_t>{3}));
}

TEST(ParquetWriter, OutputFailuresAreArrowErrorsAndStopTheWriter) {
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = {{"n", DataType::int64()}};
  struct Case {
    const char* name;
    std::size_t fail_after;
    bool fail_close;
    std::size_t batches;  // of 4 rows, row groups of 4
    const char* message;
  };
  // Opening writes the 4-byte magic, so a limit of 2 fails the open; a limit of 10 takes the magic
  // but not a row group of four int64 values; the last case writes everything and fails only on
  // close.
  const std::vector<Case> cases = {
      {"magic", 2, false, 0, "arrow error: parquet write failed: No space left on device (os error 28)"},
      {"row group", 10, false, 2, "arrow error: parquet write failed: No space left on device (os error 28)"},
      {"close", SIZE_MAX, true, 1, "arrow error: parquet write failed: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    parquet::WriterProperties props;
    props.max_row_group_rows = 4;
    auto writer = parquet::FileWriter::open(std::make_unique<TestSink>(bytes, c.fail_after, c.fail_close), schema, props);
    if (c.fail_after < 4) {
      ASSERT_FALSE(writer.has_value()) << c.name;
      EXPECT_EQ(writer.error().to_string(), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(writer.has_value()) << c.name;
    // A default Status counts as success, so batches are written until one fails or they run out,
    // and close is tried only when none failed.
    quarry::Status status;
    for (std::size_t b = 0; b < c.batches && status; ++b) status = (*writer)->write(counting_batch(schema, b * 4, 4));
    if (status) status = (*writer)->close();
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().kind(), ErrorKind::Arrow) << c.name;
    EXPECT_EQ(status.error().to_string(), c.message) << c.name;
    // After a failure the writer refuses further batches.
    auto after = (*writer)->write(counting_batch(schema, 0, 1));
    EXPECT_FALSE(after.has_value()) << c.name;
    // What was written stays: the magic and any complete row groups, but no footer.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PAR1");
    // A failed close may leave every byte in place, so unreadability is checked only for the write
    // failures.
    if (!c.fail_close) {
      EXPECT_FALSE(read_parquet_contents(bytes).has_value()) << c.name;
    }
  }
}

// The programs' output file as the writer's sink: created under the output rules, written
// through its buffer, and every failure of the operating system reported.
TEST(OutputFileSink, WritesCreatesAndReportsTheOperatingSystemsError) {
  using quarry::tools::create_output_file;
  using quarry::tools::OutputCreation;
  using quarry::tools::OutputFileSink;
  constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  // A directory named after the process id keeps parallel runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("quarry-sink-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto open_sink = [&](const std::filesystem::path& path) {
    auto fd = create_output_file(path, OutputCreation{.overwrite = true});
    if (!fd) ADD_FAILURE() << path << ": " << fd.error().message();
    return std::make_unique<OutputFileSink>(std::move(fd).value(), kBufferBytes);
  };
  const auto path = dir / "out.parquet";
  {
    // Longer leftover contents; the full read below succeeds only if opening with overwrite
    // truncated them.
    std::ofstream(path) << "old contents that must be truncated away";
  }
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = {{"n", DataType::int64()}};
  {
    // 40 batches of 10,000 int64 rows give 3,200,000 value bytes, about three times the sink's
    // buffer.
    auto writer = parquet::FileWriter::open(open_sink(path), schema).value();
    // More than the sink's buffer, so both buffered and direct writes happen.
    for (std::size_t b = 0; b < 40; ++b) ASSERT_TRUE(writer->write(counting_batch(schema, b * 10'000, 10'000)).has_value());
    ASSERT_TRUE(writer->close().has_value());
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto contents = read_parquet_contents(bytes);
  ASSERT_TRUE(contents.has_value()) << contents.error().to_string();
  EXPECT_EQ(contents->num_rows, 400'000);
  EXPECT_EQ(contents->columns[0].back(), Cell{std::int64_t{399'999}});

  // Dropped without close: the file holds what was written, without a footer.
  const auto partial = dir / "partial.parquet";
  {
    auto writer = parquet::FileWriter::open(open_sink(partial), schema).value();
    ASSERT_TRUE(writer->write(counting_batch(schema, 0, 10)).has_value());
  }
  // Only the four magic bytes reach the file; the ten rows written without a close are lost with
  // the writer.
  EXPECT_EQ(std::filesystem::file_size(partial), 4u);

  // A device that takes no bytes: the buffered bytes fail when they go out, at the latest on
  // close, with the system's message; after that the sink takes nothing.
  if (std::filesystem::exists("/dev/full")) {
    auto writer = parquet::FileWriter::open(open_sink("/dev/full"), schema).value();
    const auto written = writer->write(counting_batch(schema, 0, 10));
    // If the write already failed, its error is the one checked, otherwise close's; the expected
    // text is the system's message with no "parquet write failed:" part.
    const auto closed = written ? writer->close() : written;
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().to_string(), "arrow error: No space left on device (os error 28)");
  }

  // A missing parent directory makes creation fail, and the message names the path and the OS
  // error.
  auto missing = create_output_file(dir / "no-such-dir" / "x.parquet", OutputCreation{.overwrite = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "cannot create output " + (dir / "no-such-dir" / "x.parquet").string() +
                                           ": No such file or directory (os error 2)");
  // Removes the temporary directory and everything in it.
  std::filesystem::remove_all(dir);
}

}  // namespace
