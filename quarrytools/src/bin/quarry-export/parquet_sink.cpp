#include "parquet_sink.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arrow_arrays.h"
#include "json/json_writer.h"
#include "platform/byte_sink.h"
#include "platform/parquet.h"
#include "quarry/scan.h"

namespace quarry::exporter {
namespace arrow = platform::arrow;
namespace parquet = platform::parquet;

namespace {

constexpr std::size_t kParquetFileBufferBytes = std::size_t{1} << 20;
constexpr std::string_view kValueLabelsKey = "sas.value_labels";

// The display format of the i-th output column.
const std::optional<std::string>& format_of(const Dataset& dataset, const std::optional<ColumnProjection>& projection,
                                            std::size_t i) {
  const auto& columns = dataset.layout().columns;
  const std::size_t index = projection ? static_cast<std::size_t>(projection->columns()[i].index) : i;
  return columns[index].format;
}

}  // namespace

ScanRequest parquet_scan_request(const Dataset& dataset, const ParquetSinkOptions& options) {
  ScanRequest request(dataset);
  request.row_limit = std::nullopt;
  if (options.parse_threads) request.parse_threads = std::max<std::size_t>(*options.parse_threads, 1);
  request.batch_rows = options.batch_rows ? BatchRows::fixed_rows(std::max<std::size_t>(*options.batch_rows, 1))
                                          : BatchRows::automatic();
  request.row_window = options.row_window.value_or(RowWindow::all());
  request.projection = options.projection;
  request.repair_off = 0;
  request.trim_mode = 1;
  request.strict_text = 0;
  request.dictionary_mode = DictionaryMode::Auto;
  request.temporal_dates = true;
  request.temporal_datetimes = true;
  request.temporal_times = true;
  request.decode_mode = DecodeMode::Typed;
  return request;
}

Result<arrow::SchemaPtr> build_arrow_schema(const ScanRequest& request) {
  QUARRY_ASSIGN_OR_RETURN(const BatchPlan plan, compile_batch_plan(request));
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields.reserve(plan.output_kinds.size());
  for (std::size_t i = 0; i < plan.output_kinds.size(); ++i) {
    schema->fields.push_back(arrow::Field{(*plan.column_names)[i], arrow_type_of(plan.output_kinds[i]), true, {}});
  }
  return arrow::SchemaPtr(std::move(schema));
}

std::string value_label_json(const tools::ValueLabelSet& set) {
  std::string out;
  tools::JsonWriter json(out, tools::JsonLayout::Compact);
  json.begin_object();
  json.key("name");
  json.value(set.name);
  json.key("value_type");
  json.value(tools::value_label_type_name(set.value_type));
  json.key("labels");
  json.begin_array();
  for (const tools::ValueLabel& label : set.labels) {
    json.begin_object();
    json.key("key");
    json.begin_object();
    json.key(label.key.variant_name());
    std::visit(
        [&json](const auto& key) {
          using K = std::decay_t<decltype(key)>;
          if constexpr (std::is_same_v<K, tools::ValueLabelKey::Numeric>) {
            json.value(key.value);  // null when not finite
          } else if constexpr (std::is_same_v<K, tools::ValueLabelKey::Integer>) {
            json.value(key.value);
          } else if constexpr (std::is_same_v<K, tools::ValueLabelKey::Tagged>) {
            json.value(std::string_view(&key.tag, 1));
          } else {
            json.value(key.text);
          }
        },
        label.key.value);
    json.end_object();
    json.key("label");
    json.value(label.label);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return out;
}

const tools::ValueLabelSet* value_labels_for_format(const tools::ValueLabelCatalog& catalog, std::string_view format) {
  const std::string key = tools::normalize_format_name(format);
  if (const auto* set = catalog.find(key)) return set;
  if (key.empty() || key.front() == '$') return nullptr;
  return catalog.find("$" + key);
}

namespace {

// The conversion into `sink`, through a writer left in `writer`: dropped unclosed it still
// writes out what it holds, which the caller lets happen only after it has looked at the
// failures of the conversion's own writes.
tools::RunStatus write_parquet_to(const Dataset& dataset, std::unique_ptr<tools::OutputFileSink> sink,
                                  const ParquetSinkOptions& options, std::unique_ptr<parquet::FileWriter>& writer) {
  const ScanRequest request = parquet_scan_request(dataset, options);
  QUARRY_ASSIGN_OR_RETURN(arrow::SchemaPtr batch_schema, build_arrow_schema(request));

  arrow::SchemaPtr file_schema = batch_schema;
  if (options.catalog != nullptr) {
    auto labelled = std::make_shared<arrow::Schema>();
    labelled->fields = batch_schema->fields;
    for (std::size_t i = 0; i < labelled->fields.size(); ++i) {
      const auto& format = format_of(dataset, options.projection, i);
      if (!format) continue;
      if (const auto* set = value_labels_for_format(*options.catalog, *format)) {
        labelled->fields[i].metadata.push_back({std::string(kValueLabelsKey), value_label_json(*set)});
      }
    }
    file_schema = std::move(labelled);
  }

  parquet::WriterProperties properties;
  properties.max_row_group_rows = std::max<std::size_t>(options.row_group_rows.value_or(kDefaultRowGroupRows), 1);
  QUARRY_ASSIGN_OR_RETURN(writer, parquet::FileWriter::open(std::move(sink), file_schema, properties));

  // The output kind of every column, which the schema was built from: a batch that the
  // library left as doubles in a temporal column is converted to that column's type.
  QUARRY_ASSIGN_OR_RETURN(const BatchPlan plan, compile_batch_plan(request));
  const std::vector<OutputKind> targets = plan.output_kinds;

  // The batch visitor: each batch becomes Arrow arrays (numbers borrow the batch's own
  // buffers, the rest are copied), checked against the batch schema and appended to the
  // open row group before the next row is decoded, so no array outlives its batch. A batch
  // joins the row group only once a look at the input's stamp, after it was decoded, shows
  // the input as it was opened: a row group written out holds no row of a file rewritten in
  // place or cut and filled again meanwhile.
  std::vector<arrow::ArrayPtr> arrays;
  const BatchVisitor flush_parquet_batches = [&](const DecodedBatch& batch) -> VisitResult {
    arrays.clear();
    arrays.reserve(batch.columns.size());
    for (std::size_t c = 0; c < batch.columns.size(); ++c) {
      const DecodedColumn& column = batch.columns[c];
      QUARRY_ASSIGN_OR_RETURN(arrow::ArrayPtr array,
                              c < targets.size() ? borrowed_arrow_array(column, targets[c])
                                                 : column_buffers_to_arrow_arrays(column));
      arrays.push_back(std::move(array));
    }
    QUARRY_ASSIGN_OR_RETURN(const arrow::RecordBatch record_batch,
                            arrow::RecordBatch::make(batch_schema, std::move(arrays)));
    arrays = {};
    QUARRY_TRY(dataset.source().check_unchanged());
    QUARRY_TRY(writer->write(record_batch));
    return VisitFlow::Continue;
  };
  QUARRY_TRY(visit_batches(request, flush_parquet_batches));
  QUARRY_TRY(writer->close());
  return {};
}

}  // namespace

tools::RunStatus write_parquet(const Dataset& dataset, const std::filesystem::path& output,
                               const ParquetSinkOptions& options) {
  auto fd = create_output_file(output, options.create);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Created under the conversion's rules (exclusive, or replacing anything but the input). A
  // failed write of it names the output rather than passing on the writer's Arrow error.
  std::optional<std::string> write_failure;
  std::unique_ptr<parquet::FileWriter> writer;
  auto written = write_parquet_to(
      dataset, std::make_unique<tools::OutputFileSink>(std::move(*fd), kParquetFileBufferBytes, &write_failure),
      options, writer);
  if (!written && write_failure) {
    return std::unexpected(tools::RunError(tools::output_not_written_message(output, *write_failure)));
  }
  return written;
}

}  // namespace quarry::exporter
