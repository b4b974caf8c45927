// Files from our Parquet writer, read by independent readers (DuckDB, hyparquet,
// parquet-wasm) and the "ARROW:schema" entry decoded by apache-arrow: every reader must
// accept each file and give back the written values, types, row groups and field metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "fs/output_file.h"
#include "interop_readers.h"
#include "platform/arrow.h"
#include "platform/parquet.h"

namespace {

namespace arrow = quarry::platform::arrow;
namespace parquet = quarry::platform::parquet;
using arrow::DataType;
using nlohmann::json;

/// A fixture: the schema and the batches written, as the readers must give them back.
struct Fixture {
  // Used in the SCOPED_TRACE and in the name of the written file.
  std::string name;
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatch> batches;
  // Passed unchanged to the Parquet writer, so it decides compression, page size and row group
  // size.
  parquet::WriterProperties properties;
  // The row count of each row group, in order, that the readers must report. For Arrow readers it
  // is also used to find each group's first row.
  std::vector<std::size_t> expected_row_groups;
};

using NullAt = std::function<bool(std::size_t column, std::size_t row)>;

// The programs' Parquet output buffer.
constexpr std::size_t kSinkBufferBytes = std::size_t{1} << 20;

/// Builds one batch from per-column generators.
class BatchMaker {
 public:
  // first is an absolute row number passed to every generator and to null_at, so batches made with
  // consecutive ranges continue the same sequences.
  BatchMaker(std::size_t first, std::size_t rows, NullAt null_at) : first_(first), rows_(rows), null_at_(std::move(null_at)) {}

  // The column index given to null_at is the number of fields added so far, so it matches the
  // column's final position. Fields that are not nullable are never nulled.
  template <class T, class F>
  void fixed(arrow::Field field, F value_of) {
    arrow::PrimitiveBuilder<T> b(field.type);
    const std::size_t c = fields_.size();
    for (std::size_t r = first_; r < first_ + rows_; ++r) field.nullable && null_at_(c, r) ? b.append_null() : b.append(value_of(r));
    add(std::move(field), b.finish().value());
  }
  template <class F>
  void bytes(arrow::Field field, F text_of) {
    arrow::BinaryBuilder b(field.type);
    const std::size_t c = fields_.size();
    for (std::size_t r = first_; r < first_ + rows_; ++r) {
      if (field.nullable && null_at_(c, r)) {
        b.append_null();
      } else {
        // A failed append fails the test but the column is still built from the rows that were
        // appended.
        EXPECT_TRUE(b.append(text_of(r)).has_value());
      }
    }
    add(std::move(field), b.finish().value());
  }
  arrow::SchemaPtr schema() const {
    auto s = std::make_shared<arrow::Schema>();
    s->fields = fields_;
    return s;
  }
  // The arrays are the columns in the order they were added, so the schema must list the same
  // fields in that order.
  arrow::RecordBatch batch(const arrow::SchemaPtr& schema) const { return arrow::RecordBatch::make(schema, arrays_).value(); }

 private:
  void add(arrow::Field field, arrow::ArrayPtr array) {
    fields_.push_back(std::move(field));
    arrays_.push_back(std::move(array));
  }
  std::size_t first_;
  std::size_t rows_;
  NullAt null_at_;
  std::vector<arrow::Field> fields_;
  std::vector<arrow::ArrayPtr> arrays_;
};

// Field metadata for "amount", with an escaped quote and a newline inside a label. The check at
// the end of check_fixture expects it back unchanged in the Arrow schema.
const char* kLabels = R"({"name":"SEXFMT","value_type":"Numeric","labels":[{"key":{"Integer":1},"label":"Male"},{"key":{"Numeric":2.5},"label":"a \"quoted\"\nlabel"}]})";

/// The column kinds of the converter's output: what the SAS columns become.
void converter_columns(BatchMaker& m) {
  // Twelve values repeating: signed zeros, the smallest denormal, both infinities, NaN and values
  // that do not round-trip in short decimal form.
  static const double doubles[] = {0.0, -0.0, 1.5, -2.25e300, std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN(), 0.1, 1e21, 123456789.125, -1e-7};
  m.fixed<double>({"amount", DataType::float64(), true, {{"sas.value_labels", kLabels}}},
                  [](std::size_t r) { return doubles[r % std::size(doubles)]; });
  // Dates around and before 1970 (SAS day 0 is -3653 here), datetimes in microseconds with
  // fractions of a second, before and after 1970, and times in microseconds beyond one day
  // (SAS times are durations too; negative ones have a fixture of their own).
  m.fixed<std::int32_t>({"visit_date", DataType::date32()}, [](std::size_t r) { return static_cast<std::int32_t>(r * 37 % 40'000) - 3653 - 10'000; });
  // Row 0 gives -315,619,200,000,000 µs and each row adds 7,777,777,123,457 µs. Values stay
  // negative up to row 40 and are positive from row 41.
  m.fixed<std::int64_t>({"visit_dt", DataType::timestamp(arrow::TimeUnit::Microsecond)},
                        [](std::size_t r) { return static_cast<std::int64_t>(r) * 7'777'777'123'457 - 315'619'200'000'000; });
  // Row 86,400 gives 86,400,086,400 µs, just over the 86,400,000,000 µs of one day. The largest
  // value, at row 90,001, is about 9.0e10 µs.
  m.fixed<std::int64_t>({"visit_time", DataType::time64(arrow::Time64Unit::Microsecond)},
                        [](std::size_t r) { return static_cast<std::int64_t>(r % 90'002) * 1'000'001; });
  m.bytes({"name", DataType::utf8()}, [](std::size_t r) {
    // Seven strings: empty, multi-byte UTF-8, four-byte UTF-8, control characters and one of 500
    // bytes.
    static const std::string samples[] = {"", "Alfred", "héllo wörld", "日本語テキスト", "tab\tand\nnewline", std::string(500, 'w'), "emoji 🦆"};
    return samples[r % std::size(samples)];
  });
  // The length-taking constructor keeps the embedded zero byte. Each row takes a prefix of 0 to 6
  // bytes, so empty binary values occur every seventh row.
  m.bytes({"raw", DataType::binary()}, [](std::size_t r) { return std::string("\xFF\xFE\x00\x80 z", 6).substr(0, r % 7); });
  // Every ninth row is INT32_MIN. Other rows fall in [-1,000,000,000, 1,000,000,000) through a
  // multiplicative spread modulo 2,000,000,000.
  m.fixed<std::int32_t>({"i32", DataType::int32()}, [](std::size_t r) {
    return r % 9 == 0 ? std::numeric_limits<std::int32_t>::min() : static_cast<std::int32_t>(r * 2'654'435'761u % 2'000'000'000u) - 1'000'000'000;
  });
  // Rows 3, 13, 23 and so on hold INT64_MAX. The others are r × -3,000,000,019, so row 1 gives
  // -3,000,000,019.
  m.fixed<std::int64_t>({"i64", DataType::int64()}, [](std::size_t r) {
    return r % 10 == 3 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(r) * std::int64_t{-3'000'000'019};
  });
}

// Row 0 of column 0 is null, and so is row 1 of column 1 (13 + 7 = 20). Column 4, "name", is also
// null in rows 0–39 of every hundred.
bool sparse_nulls(std::size_t c, std::size_t r) { return (r * 13 + c * 7) % 10 == 0 || (c == 4 && r % 100 < 40); }

// Ten columns in one batch of 1,000 rows, written as a single row group.
Fixture every_kind(std::string name, parquet::WriterProperties props = {}) {
  BatchMaker m(0, 1'000, sparse_nulls);
  converter_columns(m);
  m.fixed<std::int64_t>({"all_null", DataType::int64()}, [](std::size_t) { return std::int64_t{0}; });
  m.fixed<std::int64_t>({"required", DataType::int64(), false}, [](std::size_t r) { return static_cast<std::int64_t>(r); });
  // Make "all_null" null everywhere by rebuilding it.
  auto schema = m.schema();
  auto batch = m.batch(schema);
  arrow::Int64Builder nulls(DataType::int64());
  for (std::size_t r = 0; r < 1'000; ++r) nulls.append_null();
  std::vector<arrow::ArrayPtr> columns = batch.columns();
  // converter_columns adds eight columns (indices 0–7), so index 8 is "all_null". It is replaced
  // because the generic builder nulls only some rows.
  columns[8] = nulls.finish().value();
  return {std::move(name), schema, {arrow::RecordBatch::make(schema, columns).value()}, props, {1'000}};
}

Fixture other_units() {
  // Each column is null where (r + c) is a multiple of 7, so the null rows shift by one per
  // column.
  BatchMaker m(0, 300, [](std::size_t c, std::size_t r) { return (r + c) % 7 == 0; });
  // Starts at -5,000,000,000 ms and steps by one day plus 123 ms, so the values cross zero.
  m.fixed<std::int64_t>({"ts_ms", DataType::timestamp(arrow::TimeUnit::Millisecond)}, [](std::size_t r) { return static_cast<std::int64_t>(r) * 86'400'123 - 5'000'000'000; });
  m.fixed<std::int64_t>({"ts_us_utc", DataType::timestamp(arrow::TimeUnit::Microsecond, "UTC")}, [](std::size_t r) { return static_cast<std::int64_t>(r) * 1'000'003; });
  m.fixed<std::int64_t>({"ts_ns", DataType::timestamp(arrow::TimeUnit::Nanosecond)}, [](std::size_t r) { return static_cast<std::int64_t>(r) * 1'000'000'007; });
  // The values of t_ms, t_us and t_ns stay inside one day, since each one is taken modulo a day in
  // its own unit.
  m.fixed<std::int32_t>({"t_ms", DataType::time32(arrow::Time32Unit::Millisecond)}, [](std::size_t r) { return static_cast<std::int32_t>(r) * 287'001 % 86'400'000; });
  m.fixed<std::int64_t>({"t_us", DataType::time64(arrow::Time64Unit::Microsecond)}, [](std::size_t r) { return static_cast<std::int64_t>(r) * 287'000'003 % 86'400'000'000; });
  m.fixed<std::int64_t>({"t_ns", DataType::time64(arrow::Time64Unit::Nanosecond)}, [](std::size_t r) { return static_cast<std::int64_t>(r) * 287'000'000'009 % 86'400'000'000'000; });
  auto schema = m.schema();
  return {"other_units", schema, {m.batch(schema)}, {}, {300}};
}

/// Times below zero, as SAS durations can be, among ordinary ones.
Fixture negative_times() {
  // Rows 5, 16, 27, 38 and 49 are null.
  BatchMaker m(0, 50, [](std::size_t, std::size_t r) { return r % 11 == 5; });
  m.fixed<std::int64_t>({"t_us", DataType::time64(arrow::Time64Unit::Microsecond)},
                        [](std::size_t r) { return (static_cast<std::int64_t>(r) - 25) * 3'600'000'001; });
  auto schema = m.schema();
  return {"negative_times", schema, {m.batch(schema)}, {}, {50}};
}

// Zero rows and no batches, so no row groups are expected and every reader must return empty value
// lists.
Fixture empty_file() {
  BatchMaker m(0, 0, sparse_nulls);
  converter_columns(m);
  return {"empty", m.schema(), {}, {}, {}};
}

/// 200,000 rows in batches of 4,096 with the converter's row groups of 65,536 rows.
Fixture several_row_groups() {
  const std::size_t total = 200'000;
  const std::size_t batch_rows = 4'096;
  // 200,000 = 3 × 65,536 + 3,392, hence three full groups and a short last one.
  Fixture f{"row_groups", nullptr, {}, {}, {65'536, 65'536, 65'536, 3'392}};
  f.properties.max_row_group_rows = 65'536;
  // This loop makes 49 batches. The last holds 200,000 − 48 × 4,096 = 3,392 rows.
  for (std::size_t first = 0; first < total; first += batch_rows) {
    BatchMaker m(first, std::min(batch_rows, total - first), sparse_nulls);
    converter_columns(m);
    // Every batch has the same columns, so the first batch's schema is shared by all of them.
    if (!f.schema) f.schema = m.schema();
    f.batches.push_back(m.batch(f.schema));
  }
  return f;
}

std::size_t total_rows(const Fixture& f) {
  std::size_t rows = 0;
  for (const auto& b : f.batches) rows += b.num_rows();
  return rows;
}

/// Checks one reader's columns against every batch of the fixture.
void expect_columns(const Fixture& f, const json& report, const std::string& reader) {
  SCOPED_TRACE(reader);
  // A null report means the reader run failed, and that failure was already recorded. An "error"
  // member means the reader rejected the file.
  ASSERT_TRUE(report.is_object()) << "no report";
  ASSERT_FALSE(report.contains("error")) << report["error"].get<std::string>();
  const auto& columns = report["columns"];
  ASSERT_EQ(columns.size(), f.schema->fields.size());
  for (std::size_t c = 0; c < f.schema->fields.size(); ++c) {
    const auto& field = f.schema->fields[c];
    const auto& column = columns[c];
    SCOPED_TRACE(field.name);
    EXPECT_EQ(column["name"], field.name);
    const std::string type = column["type"];
    if (reader == "duckdb") {
      EXPECT_EQ(type, quarry::testing::duckdb_type_name(field.type));
    } else if (reader == "hyparquet") {
      EXPECT_EQ(type, quarry::testing::hyparquet_type_name(field));
    }
    // Only parquet_wasm's types are apache-arrow names, and only it reports nullability, which is
    // checked here.
    if (reader == "parquet_wasm") {
      EXPECT_EQ(type, quarry::testing::apache_arrow_type_name(field.type));
      EXPECT_EQ(column["nullable"], field.nullable);
    }
    ASSERT_EQ(column["values"].size(), total_rows(f));
    std::size_t offset = 0;
    for (const auto& batch : f.batches) {
      // Each batch is checked against its own slice of the reader's flat value list. The DuckDB
      // type is passed only for DuckDB, so the rescaling applies to it alone.
      const auto difference = quarry::testing::compare_values(batch.column(c), 0, column["values"], offset, batch.num_rows(),
                                                              reader == "duckdb" ? type : std::string());
      ASSERT_FALSE(difference.has_value()) << "batch at row " << offset << ": " << *difference;
      offset += batch.num_rows();
    }
  }
}

/// The nulls of column c in rows [first, first + count) of the fixture.
std::size_t nulls_in(const Fixture& f, std::size_t c, std::size_t first, std::size_t count) {
  // first and count are absolute row numbers across all batches, as row groups are; base tracks
  // where each batch starts.
  std::size_t nulls = 0;
  std::size_t base = 0;
  for (const auto& batch : f.batches) {
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      if (base + r >= first && base + r < first + count && batch.column(c).is_null(r)) ++nulls;
    }
    base += batch.num_rows();
  }
  return nulls;
}

/// What DuckDB must report as the bounds of column c over rows [first, first + count):
/// integers as decimal text; doubles as numbers, NaN left out. Nothing for other types or
/// when no value counts.
std::optional<std::pair<std::string, std::string>> integer_bounds(const Fixture& f, std::size_t c, std::size_t first,
                                                                  std::size_t count) {
  const auto id = f.schema->fields[c].type.id();
  // These are the types DuckDB shows as plain INTEGER or BIGINT, matching duckdb_type_name. Only
  // for them is DuckDB's min/max text decimal.
  const bool narrow = id == arrow::TypeId::Int32 || (id == arrow::TypeId::Time32 && f.schema->fields[c].type.unit() == arrow::TimeUnit::Second);
  const bool wide = id == arrow::TypeId::Int64 || (id == arrow::TypeId::Timestamp && f.schema->fields[c].type.unit() == arrow::TimeUnit::Second);
  if (!narrow && !wide) return std::nullopt;
  std::optional<std::int64_t> lo;
  std::optional<std::int64_t> hi;
  std::size_t base = 0;
  for (const auto& batch : f.batches) {
    const auto& a = batch.column(c);
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      if (base + r < first || base + r >= first + count || a.is_null(r)) continue;
      const std::int64_t v = narrow ? a.values<std::int32_t>()[r] : a.values<std::int64_t>()[r];
      lo = lo ? std::min(*lo, v) : v;
      hi = hi ? std::max(*hi, v) : v;
    }
    base += batch.num_rows();
  }
  // If no row in the range is counted, there are no bounds to compare.
  if (!lo) return std::nullopt;
  return std::pair{std::to_string(*lo), std::to_string(*hi)};
}

std::optional<std::pair<double, double>> double_bounds(const Fixture& f, std::size_t c, std::size_t first, std::size_t count) {
  if (f.schema->fields[c].type.id() != arrow::TypeId::Float64) return std::nullopt;
  std::optional<double> lo;
  std::optional<double> hi;
  std::size_t base = 0;
  for (const auto& batch : f.batches) {
    const auto& a = batch.column(c);
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      // NaN rows are skipped as well as nulls, so a group of only NaN and null has no bounds.
      if (base + r < first || base + r >= first + count || a.is_null(r) || std::isnan(a.values<double>()[r])) continue;
      const double v = a.values<double>()[r];
      lo = lo ? std::min(*lo, v) : v;
      hi = hi ? std::max(*hi, v) : v;
    }
    base += batch.num_rows();
  }
  if (!lo) return std::nullopt;
  return std::pair{*lo, *hi};
}

void check_fixture(const Fixture& f) {
  SCOPED_TRACE(f.name);
  // The process id keeps separate test processes from writing the same files. The directory is
  // removed at the end of a check that reaches it.
  const auto dir = std::filesystem::temp_directory_path() / ("quarry-interop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / (f.name + ".parquet");
  {
    // overwrite lets a fixture name be written again in the same directory.
    auto fd = quarry::tools::create_output_file(path, quarry::tools::OutputCreation{.overwrite = true});
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    // Uses the same 1 MiB sink buffer as the programs, so the file goes through the same write
    // path.
    auto writer = parquet::FileWriter::open(std::make_unique<quarry::tools::OutputFileSink>(std::move(*fd), kSinkBufferBytes),
                                            f.schema, f.properties);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    // Batches are written in order; the writer cuts row groups at properties.max_row_group_rows.
    for (const auto& batch : f.batches) ASSERT_TRUE((*writer)->write(batch).has_value());
    // Closing inside this scope completes the file before the readers open it.
    ASSERT_TRUE((*writer)->close().has_value());
  }
  const json report = quarry::testing::read_with_independent_readers(path);
  ASSERT_TRUE(report.is_object());

  // Each reader is checked in turn; an ASSERT inside expect_columns ends only that reader's check.
  for (const char* reader : {"duckdb", "hyparquet", "parquet_wasm"}) expect_columns(f, report[reader], reader);

  // DuckDB reads negative times, but its metadata function cannot show their statistics as
  // text; that is the only failure allowed, and only for such files.
  bool negative_time = false;
  // Looks for a valid negative Time64 value in any column, the one case where a DuckDB metadata
  // error is allowed.
  for (std::size_t c = 0; c < f.schema->fields.size(); ++c) {
    if (f.schema->fields[c].type.id() != arrow::TypeId::Time64) continue;
    for (const auto& batch : f.batches) {
      for (std::size_t r = 0; r < batch.num_rows(); ++r) {
        negative_time |= batch.column(c).is_valid(r) && batch.column(c).values<std::int64_t>()[r] < 0;
      }
    }
  }
  // A metadata error on a file with no negative time fails the EXPECT below. When metadata is
  // missing, DuckDB's row-group and chunk checks are skipped.
  const bool duckdb_metadata = !report["duckdb"].contains("metadata_error");
  if (!duckdb_metadata) {
    EXPECT_TRUE(negative_time) << report["duckdb"]["metadata_error"];
    std::printf("%s: DuckDB's parquet_metadata fails on negative TIME statistics: %s\n", f.name.c_str(),
                report["duckdb"]["metadata_error"].get<std::string>().c_str());
  }

  // Row groups as both Parquet readers see them.
  std::vector<std::string> groups;
  // The report gives row counts as strings, so the expected ones are turned into strings too.
  for (auto rows : f.expected_row_groups) groups.push_back(std::to_string(rows));
  if (duckdb_metadata) {
    EXPECT_EQ(report["duckdb"]["row_groups"].get<std::vector<std::string>>(), groups);
  }
  EXPECT_EQ(report["hyparquet"]["row_groups"].get<std::vector<std::string>>(), groups);
  EXPECT_EQ(report["hyparquet"]["num_rows"], std::to_string(total_rows(f)));
  EXPECT_EQ(report["hyparquet"]["created_by"], std::string(parquet::created_by()));
  EXPECT_EQ(report["hyparquet"]["key_value"].size(), 1u);

  // Column chunk statistics as DuckDB reads them: null counts, and integer bounds.
  std::size_t group_first = 0;
  std::size_t group = 0;
  // Chunks must come in row-group order. Each change of group moves group_first forward by the
  // size of the group just left, so for groups 65,536 rows long the second group starts at 65,536.
  for (const auto& chunk : duckdb_metadata ? report["duckdb"]["chunks"] : json::array()) {
    if (chunk["row_group"].get<std::size_t>() != group) {
      group_first += f.expected_row_groups[group];
      group = chunk["row_group"].get<std::size_t>();
    }
    const auto c = chunk["column"].get<std::size_t>();
    const std::size_t nulls = nulls_in(f, c, group_first, f.expected_row_groups[group]);
    EXPECT_EQ(chunk["null_count"], std::to_string(nulls)) << "row group " << group << " column " << c;
    // Bounds: wrong ones would make DuckDB skip row groups that hold matching rows.
    if (const auto bounds = integer_bounds(f, c, group_first, f.expected_row_groups[group])) {
      EXPECT_EQ(chunk["min"], bounds->first) << "row group " << group << " column " << c;
      EXPECT_EQ(chunk["max"], bounds->second) << "row group " << group << " column " << c;
    }
    const auto doubles = double_bounds(f, c, group_first, f.expected_row_groups[group]);
    // DuckDB drops double bounds that are not finite (the format allows them; only NaN is
    // kept out), so infinite ones are only compared when DuckDB shows them.
    const bool shown = chunk["min"].is_string() && chunk["max"].is_string();
    // Finite bounds must be shown by DuckDB. Infinite bounds are compared only when DuckDB shows
    // them.
    if (doubles && (shown || (std::isfinite(doubles->first) && std::isfinite(doubles->second)))) {
      const auto& bounds = doubles;
      ASSERT_TRUE(shown) << chunk.dump();
      EXPECT_EQ(std::strtod(chunk["min"].get<std::string>().c_str(), nullptr), bounds->first) << chunk.dump();
      EXPECT_EQ(std::strtod(chunk["max"].get<std::string>().c_str(), nullptr), bounds->second) << chunk.dump();
    }
  }

  // The Arrow schema of the footer, with its field metadata.
  const auto& arrow_schema = report["arrow_schema"];
  ASSERT_FALSE(arrow_schema.contains("error")) << arrow_schema["error"].get<std::string>();
  ASSERT_EQ(arrow_schema["fields"].size(), f.schema->fields.size());
  // The schema itself has no metadata; only fields do.
  EXPECT_TRUE(arrow_schema["metadata"].empty());
  for (std::size_t c = 0; c < f.schema->fields.size(); ++c) {
    const auto& field = f.schema->fields[c];
    const auto& got = arrow_schema["fields"][c];
    EXPECT_EQ(got["name"], field.name);
    EXPECT_EQ(got["type"], quarry::testing::apache_arrow_type_name(field.type));
    EXPECT_EQ(got["nullable"], field.nullable);
    json metadata = json::object();
    // Builds the expected metadata as a JSON object. Of the converter's columns, only "amount"
    // carries any, so most fields expect {}.
    for (const auto& kv : field.metadata) metadata[kv.key] = kv.value;
    EXPECT_EQ(got["metadata"], metadata) << field.name;
  }
  // Removes the written file only after every check has run.
  std::filesystem::remove_all(dir);
}

TEST(Interop, EveryColumnKindWithNulls) { check_fixture(every_kind("every_kind")); }

// Zstd with 512-byte data pages splits each column into many compressed pages.
TEST(Interop, ZstdPagesSplitSmall) {
  parquet::WriterProperties props;
  props.compression = parquet::Compression::Zstd;
  props.data_page_bytes = 512;
  check_fixture(every_kind("zstd_small_pages", props));
}

TEST(Interop, TimestampAndTimeUnitsBeyondSeconds) { check_fixture(other_units()); }

TEST(Interop, EmptyFile) { check_fixture(empty_file()); }

TEST(Interop, TimesBelowZeroKeepTheirValues) { check_fixture(negative_times()); }

TEST(Interop, SeveralRowGroups) { check_fixture(several_row_groups()); }

TEST(Interop, RowGroupsOfOneRow) {
  BatchMaker m(0, 10, sparse_nulls);
  converter_columns(m);
  // Ten rows with max_row_group_rows of 1 must give ten groups of one row each.
  Fixture f{"one_row_groups", m.schema(), {}, {}, std::vector<std::size_t>(10, 1)};
  f.batches = {m.batch(f.schema)};
  f.properties.max_row_group_rows = 1;
  check_fixture(f);
}

}  // namespace
