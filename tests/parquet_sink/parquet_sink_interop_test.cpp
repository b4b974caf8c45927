// Whole conversions by write_parquet, read back by the independent readers: every reader
// must give the values of the row scan of the same file, the Arrow types of the output kinds,
// the row groups of the row-group size and the value labels of the catalog.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <limits>
#include <string>
#include <vector>

#include "export_fixtures.h"
#include "interop_readers.h"
#include "parquet_sink.h"
#include "quarry/file.h"
#include "quarry/scan.h"
#include "sink_fixtures.h"
#include "support/corpus/corpus_files.h"

namespace {

namespace fs = std::filesystem;
namespace arrow = quarry::platform::arrow;
namespace tools = quarry::tools;
using nlohmann::json;
using quarry::exporter::ParquetSinkOptions;
using quarry::testing::DatasetSpec;
using quarry::testing::TempDir;

/// A converted file and what its readers must see: the row scan's values as Arrow arrays.
struct Conversion {
  fs::path input;
  fs::path output;
  arrow::SchemaPtr schema;
  std::vector<arrow::DataType> types;
  std::vector<arrow::ArrayPtr> expected;
  std::size_t rows = 0;
};

/// Converts `input` to `output` and scans it for the values the readers must give.
void convert(const fs::path& input, const fs::path& output, const ParquetSinkOptions& options, Conversion& out) {
  const quarry::Dataset dataset = quarry::testing::open_dataset_file(input);
  const auto written = quarry::exporter::write_parquet(dataset, output, options);
  ASSERT_TRUE(written.has_value()) << written.error().message();

  const auto request = quarry::exporter::parquet_scan_request(dataset, options);
  auto schema = quarry::exporter::build_arrow_schema(request);
  ASSERT_TRUE(schema.has_value());
  out.input = input;
  out.output = output;
  out.schema = *schema;
  out.types.clear();
  for (const auto& f : out.schema->fields) out.types.push_back(f.type);
  out.expected = quarry::testing::rows_as_arrays(request, out.types);
  out.rows = out.expected.empty() ? 0 : out.expected[0]->length();
}

/// Compares what every reader saw of a conversion (`report`) with its row scan.
/// `labels[i]`: the "sas.value_labels" text field i must carry (empty: no metadata).
void check_report(const Conversion& conversion, const json& report, const std::vector<std::size_t>& row_groups,
                  const std::vector<std::string>& labels = {}, bool row_groups_known = true) {
  const auto& schema = conversion.schema;
  const auto& types = conversion.types;
  const auto& expected = conversion.expected;
  const std::size_t rows = conversion.rows;
  const fs::path& input = conversion.input;
  ASSERT_TRUE(report.is_object());
  for (const char* reader : {"duckdb", "hyparquet", "parquet_wasm"}) {
    SCOPED_TRACE(reader);
    const auto& r = report[reader];
    ASSERT_FALSE(r.contains("error")) << r["error"].dump();
    const auto& columns = r["columns"];
    ASSERT_EQ(columns.size(), types.size());
    for (std::size_t c = 0; c < types.size(); ++c) {
      const auto& field = schema->fields[c];
      SCOPED_TRACE(field.name);
      EXPECT_EQ(columns[c]["name"], field.name);
      const std::string type = columns[c]["type"];
      const std::string name(reader);
      const std::string want = name == "duckdb"      ? quarry::testing::duckdb_type_name(field.type)
                               : name == "hyparquet" ? quarry::testing::hyparquet_type_name(field)
                                                     : quarry::testing::apache_arrow_type_name(field.type);
      EXPECT_EQ(type, want);
      ASSERT_EQ(columns[c]["values"].size(), rows);
      const auto difference = quarry::testing::compare_values(*expected[c], 0, columns[c]["values"], 0, rows,
                                                              std::string(reader) == "duckdb" ? type : std::string());
      EXPECT_FALSE(difference.has_value()) << *difference;
    }
  }
  std::vector<std::string> groups;
  for (auto g : row_groups) groups.push_back(std::to_string(g));
  if (report["duckdb"].contains("metadata_error")) {
    // DuckDB reads times below zero but cannot show their statistics as text.
    std::printf("%s: DuckDB's parquet_metadata failed: %s\n", input.filename().c_str(),
                report["duckdb"]["metadata_error"].get<std::string>().c_str());
    row_groups_known = false;
  }
  if (row_groups_known) {
    EXPECT_EQ(report["duckdb"]["row_groups"].get<std::vector<std::string>>(), groups);
    EXPECT_EQ(report["hyparquet"]["row_groups"].get<std::vector<std::string>>(), groups);
  }
  EXPECT_EQ(report["hyparquet"]["key_value"].size(), 1u);

  const auto& arrow_schema = report["arrow_schema"];
  ASSERT_FALSE(arrow_schema.contains("error")) << arrow_schema["error"].dump();
  EXPECT_TRUE(arrow_schema["metadata"].empty());
  ASSERT_EQ(arrow_schema["fields"].size(), types.size());
  for (std::size_t c = 0; c < types.size(); ++c) {
    const auto& got = arrow_schema["fields"][c];
    EXPECT_EQ(got["type"], quarry::testing::apache_arrow_type_name(types[c]));
    EXPECT_EQ(got["nullable"], true);
    json metadata = json::object();
    if (c < labels.size() && !labels[c].empty()) metadata["sas.value_labels"] = labels[c];
    EXPECT_EQ(got["metadata"], metadata) << "field " << c;
  }
}

/// Converts `input`, reads the result with every reader and compares it with the row scan.
void check_conversion(const fs::path& input, const fs::path& output, const ParquetSinkOptions& options,
                      const std::vector<std::size_t>& row_groups, const std::vector<std::string>& labels = {}) {
  Conversion conversion;
  convert(input, output, options, conversion);
  if (::testing::Test::HasFatalFailure()) return;
  check_report(conversion, quarry::testing::read_with_independent_readers(output), row_groups, labels);
}

tools::ValueLabel label(tools::ValueLabelKey::Variant key, std::string text) {
  return {tools::ValueLabelKey{std::move(key)}, std::move(text)};
}

DatasetSpec every_kind_spec(std::size_t rows) {
  using quarry::testing::character_column;
  using quarry::testing::numeric_column;
  DatasetSpec spec;
  spec.columns = {numeric_column("amount", 8, "SEXFMT."), numeric_column("visit_date", 8, "DATE9."),
                  numeric_column("visit_dt", 8, "DATETIME20."), numeric_column("visit_time", 8, "TIME8."),
                  character_column("name", 12, "$SEX"), numeric_column("code", 8, "GRADE.")};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string names[] = {"", "Alfred", "héllo", "tab\there", "日本"};
  for (std::size_t r = 0; r < rows; ++r) {
    const double x = static_cast<double>(r);
    spec.rows.push_back({r % 5 == 2 ? nan : x * 1.25 - 3,                      // doubles and missing
                         r % 7 == 3 ? nan : x * 1000 - 20'000,                  // dates before and after 1960/1970
                         r % 6 == 1 ? nan : x * 7'777'777 - 400'000'000,        // datetimes in seconds
                         r % 4 == 0 ? nan : std::fmod(x * 3'671, 90'000) - 1,   // times beyond one day
                         names[r % std::size(names)],
                         std::fmod(x, 3)});
  }
  return spec;
}

TEST(ParquetSinkInterop, EveryKindWithNullsLabelsAndRowGroupsOfFour) {
  TempDir dir;
  quarry::testing::write_dataset(dir / "in.sas7bdat", every_kind_spec(10));

  tools::ValueLabelCatalog catalog;
  tools::ValueLabelSet sexfmt;
  sexfmt.name = "sexfmt";
  sexfmt.labels = {label(tools::ValueLabelKey::Integer{1}, "Male"), label(tools::ValueLabelKey::Numeric{2.5}, "a \"q\"\n")};
  catalog.insert(sexfmt);
  tools::ValueLabelSet sex;  // numeric "SEX": not used for the "$SEX" column
  sex.name = "SEX";
  sex.labels = {label(tools::ValueLabelKey::Integer{1}, "one")};
  catalog.insert(sex);
  tools::ValueLabelSet grade;  // found for "GRADE." through the "$" retry
  grade.name = "$GRADE";
  grade.value_type = tools::ValueLabelType::String;
  grade.labels = {label(tools::ValueLabelKey::String{"A"}, "top")};
  catalog.insert(grade);

  ParquetSinkOptions options;
  options.row_group_rows = 4;
  options.batch_rows = 4;
  options.catalog = &catalog;
  const std::vector<std::string> labels = {quarry::exporter::value_label_json(sexfmt), "", "", "", "",
                                           quarry::exporter::value_label_json(grade)};
  check_conversion(dir / "in.sas7bdat", dir / "out.parquet", options, {4, 4, 2}, labels);

  // Row groups of one row for a size of 0, and a projection B-then-A carrying each its own labels.
  const quarry::Dataset dataset = quarry::testing::open_dataset_file(dir / "in.sas7bdat");
  auto projection = quarry::build_projection(
      {quarry::ColumnSelector::by_name("code"), quarry::ColumnSelector::by_name("amount")}, dataset);
  ASSERT_TRUE(projection.has_value());
  options.projection = *projection;
  options.row_group_rows = 0;
  options.batch_rows = 0;
  options.row_window = quarry::RowWindow::range(7, 10);
  check_conversion(dir / "in.sas7bdat", dir / "projected.parquet", options, {1, 1, 1},
                   {labels[5], labels[0]});
}

TEST(ParquetSinkInterop, EmptyWindowGivesACompleteFileWithoutRowGroups) {
  TempDir dir;
  quarry::testing::write_dataset(dir / "in.sas7bdat", every_kind_spec(5));
  ParquetSinkOptions options;
  options.row_window = quarry::RowWindow::range(5, 10);
  check_conversion(dir / "in.sas7bdat", dir / "out.parquet", options, {});
}

TEST(ParquetSinkInterop, DefaultRowGroupsOf65536Rows) {
  TempDir dir;
  DatasetSpec spec;
  spec.columns = {quarry::testing::numeric_column("n"), quarry::testing::numeric_column("d", 8, "YYMMDD10.")};
  for (std::size_t r = 0; r < 200'000; ++r) spec.rows.push_back({static_cast<double>(r) * 0.5, static_cast<double>(r % 50'000)});
  quarry::testing::write_dataset(dir / "in.sas7bdat", spec);
  check_conversion(dir / "in.sas7bdat", dir / "out.parquet", {}, {65'536, 65'536, 65'536, 3'392});
}

// Every real data file of the corpus, whole, with the converter's defaults: each converts
// (temporal columns with fractions of a day or second included, among them the dates/
// date_format_* files and date_formats.sas7bdat) and every reader gives the row scan's
// values, timestamps and times to the microsecond.
TEST(ParquetSinkInterop, EveryRealFileMatchesTheRowScan) {
  QUARRY_NEED_CORPUS();
  const fs::path& corpus = quarry::testing::kCorpusRoot;
  const std::vector<std::string> files = quarry::testing::manifest_data_files(quarry::testing::DataFiles::Intact);
  ASSERT_GE(files.size(), 100u);
  TempDir dir;
  std::size_t converted = 0;
  std::size_t temporal_files = 0;
  // The readers run once for a group of files: starting node and its readers costs more than
  // reading most of these files, and a group keeps only a few files' values in memory.
  constexpr std::size_t kFilesPerRead = 24;
  struct Pending {
    std::string file;
    Conversion conversion;
    std::vector<std::pair<std::string, quarry::LogicalKind>> columns;
    bool temporal = false;
  };
  std::vector<Pending> pending;
  const auto check_temporal_types = [](const Pending& p, const json& report) {
    // DuckDB's DESCRIBE names the Parquet logical types: TIMESTAMP and TIME, not integers.
    ASSERT_TRUE(report.is_object());
    const auto& describe = report["duckdb"]["describe"];
    ASSERT_EQ(describe.size(), p.columns.size());
    for (std::size_t c = 0; c < p.columns.size(); ++c) {
      const auto& [name, kind] = p.columns[c];
      const char* want = kind == quarry::LogicalKind::DateTime ? "TIMESTAMP"
                         : kind == quarry::LogicalKind::Time   ? "TIME"
                         : kind == quarry::LogicalKind::Date   ? "DATE"
                                                               : nullptr;
      if (want != nullptr) {
        EXPECT_EQ(describe[c], want) << name;
      }
    }
  };
  const auto check_pending = [&] {
    std::vector<fs::path> outputs;
    for (const Pending& p : pending) outputs.push_back(p.conversion.output);
    const std::vector<json> reports = quarry::testing::read_with_independent_readers(outputs);
    for (std::size_t k = 0; k < pending.size(); ++k) {
      SCOPED_TRACE(pending[k].file);
      check_report(pending[k].conversion, reports[k], {}, {}, /*row_groups_known=*/false);
      if (pending[k].temporal) {
        check_temporal_types(pending[k], reports[k]);
        ++temporal_files;
      }
      fs::remove(pending[k].conversion.output);
      ++converted;
    }
    pending.clear();
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    auto map = quarry::MappedFile::open(corpus / files[i]);
    ASSERT_TRUE(map.has_value());
    auto dataset = quarry::open_in_memory(std::move(*map));
    if (!dataset) continue;  // files the reader refuses are the open suite's concern
    Pending p;
    p.file = files[i];
    for (const auto& column : dataset->layout().columns) {
      p.temporal |= column.kind == quarry::LogicalKind::DateTime || column.kind == quarry::LogicalKind::Time;
      p.columns.emplace_back(column.name, column.kind);
    }
    convert(corpus / files[i], dir / fmt::format("out{}.parquet", i), {}, p.conversion);
    ASSERT_FALSE(HasFatalFailure());
    pending.push_back(std::move(p));
    if (pending.size() == kFilesPerRead) check_pending();
  }
  check_pending();
  EXPECT_GE(converted, 140u);
  EXPECT_GE(temporal_files, 12u);
  std::printf("corpus: %zu converted and matched, %zu with datetime or time columns\n", converted, temporal_files);
}

// The real file's DATEAMPM column holds a datetime (2017-03-14 15:36:56.546): every reader
// sees a timestamp of that instant, the same as the DATETIME column beside it.
TEST(ParquetSinkInterop, DateampmColumnOfARealFileIsATimestamp) {
  const fs::path input = quarry::testing::kCorpusRoot / "parso/src/test/resources/sas7bdat/date_formats.sas7bdat";
  QUARRY_NEED_CORPUS();
  TempDir dir;
  Conversion conversion;
  convert(input, dir / "out.parquet", {}, conversion);
  ASSERT_FALSE(HasFatalFailure());
  const json report = quarry::testing::read_with_independent_readers(dir / "out.parquet");
  check_report(conversion, report, {}, {}, /*row_groups_known=*/false);
  ASSERT_TRUE(report.is_object());
  const quarry::Dataset dataset = quarry::testing::open_dataset_file(input);
  const auto& columns = dataset.layout().columns;
  std::size_t at = columns.size();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].name == "dateampm") at = c;
  }
  ASSERT_LT(at, columns.size());
  EXPECT_EQ(columns[at].kind, quarry::LogicalKind::DateTime);
  EXPECT_EQ(report["duckdb"]["describe"][at], "TIMESTAMP");
  // 2017-03-14T15:36:56.546Z, in each reader's unit: microseconds since 1970 for DuckDB, the
  // schema's unit for the others.
  constexpr std::int64_t kMicros = 1'489'505'816'546'000;
  EXPECT_EQ(report["duckdb"]["columns"][at]["values"][0], std::to_string(kMicros));
  const auto request = quarry::exporter::parquet_scan_request(dataset, {});
  auto schema = quarry::exporter::build_arrow_schema(request);
  ASSERT_TRUE(schema.has_value());
  const arrow::DataType& type = (*schema)->fields[at].type;
  ASSERT_EQ(type.id(), arrow::TypeId::Timestamp);
  // The instant is whole milliseconds, so it is exact in every unit from milliseconds down.
  const std::int64_t in_unit_count = type.unit() == arrow::TimeUnit::Millisecond   ? kMicros / 1'000
                                     : type.unit() == arrow::TimeUnit::Microsecond ? kMicros
                                     : type.unit() == arrow::TimeUnit::Nanosecond  ? kMicros * 1'000
                                                                                   : -1;  // seconds lose the fraction
  ASSERT_NE(in_unit_count, -1) << "a timestamp in seconds cannot hold .546";
  const std::string in_unit = std::to_string(in_unit_count);
  for (const char* reader : {"hyparquet", "parquet_wasm"}) {
    EXPECT_EQ(report[reader]["columns"][at]["values"][0], in_unit) << reader;
  }
}

}  // namespace
