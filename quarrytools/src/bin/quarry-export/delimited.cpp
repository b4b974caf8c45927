#include "delimited.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cell_text.h"
#include "csv/csv_writer.h"
#include "quarry/pages.h"
#include "quarry/plan.h"
#include "quarry/row_decode.h"
#include "quarry/scan.h"

namespace quarry::exporter {
namespace {

// The request of every delimited conversion: typed values, temporal columns as SAS dates,
// datetimes and times, lossy text (a malformed byte becomes U+FFFD rather than failing).
ScanRequest delimited_request(const Dataset& dataset, const DelimitedSinkOptions& options) {
  ScanRequest request(dataset);
  request.decode_mode = DecodeMode::Typed;
  request.temporal_dates = true;
  request.temporal_datetimes = true;
  request.temporal_times = true;
  request.strict_text = 0;
  request.dictionary_mode = DictionaryMode::Auto;
  request.batch_rows = BatchRows::automatic();
  request.row_limit = std::nullopt;
  request.row_window = options.row_window.value_or(RowWindow::all());
  request.projection = options.projection;
  if (options.parse_threads) request.parse_threads = std::max<std::size_t>(*options.parse_threads, 1);
  return request;
}

// The per-row state of one conversion; every buffer is reused from row to row.
class DelimitedRows {
 public:
  DelimitedRows(const BatchPlan& plan, tools::BufferedFileWriter& writer, std::vector<std::string> header_names,
                const DelimitedSinkOptions& options)
      : plan_(plan),
        writer_(writer),
        header_names_(std::move(header_names)),
        options_(options),
        // Numbers, dates, times and bytes are written with these characters only; unless the
        // delimiter is one of them, only text cells can need quotes.
        typed_texts_plain_(std::string_view("0123456789.-+: Nainfxabcdef").find(static_cast<char>(options.delimiter)) ==
                           std::string_view::npos) {}

  // write_delimited_row: decode the row's cells in plan order, write the header before the
  // first record, then the record.
  VisitResult write_delimited_row(std::span<const std::uint8_t> bytes) {
    QUARRY_TRY(rows::decode_row_columns(plan_, bytes, owned_, values_));
    QUARRY_TRY(rows::values_to_owned(values_, owned_, refs_));
    QUARRY_TRY(write_header_once());
    record_.clear();
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      if (i != 0) record_.push_back(static_cast<char>(options_.delimiter));
      // The text goes straight into the record; only a cell that needs quotes is moved
      // aside and written again quoted.
      const std::size_t start = record_.size();
      append_cell_text(refs_[i], cell_kind_of(plan_.columns[i].kernel), record_);
      const std::string_view text = std::string_view(record_).substr(start);
      if ((!typed_texts_plain_ || std::holds_alternative<std::string_view>(refs_[i].value)) &&
          tools::field_needs_quotes(text, static_cast<char>(options_.delimiter))) {
        cell_.assign(text);
        record_.resize(start);
        tools::append_quoted_field(record_, cell_);
      }
    }
    QUARRY_TRY(emit_record());
    return VisitFlow::Continue;
  }

  // The header record, unless it is off or already written. Called before the first record
  // and once more after the scan, so that a file without rows still names its columns.
  Status write_header_once() {
    if (!options_.header || header_written_) return {};
    record_.clear();
    for (std::size_t i = 0; i < header_names_.size(); ++i) {
      if (i != 0) record_.push_back(static_cast<char>(options_.delimiter));
      tools::append_delimited_field(record_, header_names_[i], static_cast<char>(options_.delimiter));
    }
    QUARRY_TRY(emit_record());
    header_written_ = true;
    return {};
  }

 private:
  Status emit_record() {
    // An empty record would be an empty line, which readers take for no record at all.
    if (record_.empty()) record_.append("\"\"");
    record_.push_back('\n');
    if (auto failure = writer_.write(record_)) return fail(Error::unsupported(fmt::format("csv write failed: {}", *failure)));
    return {};
  }

  const BatchPlan& plan_;
  tools::BufferedFileWriter& writer_;
  std::vector<std::string> header_names_;
  const DelimitedSinkOptions& options_;
  bool typed_texts_plain_;
  bool header_written_ = false;
  rows::OwnedTexts owned_;
  std::vector<Value> values_;
  std::vector<ValueRef> refs_;
  std::string cell_;
  std::string record_;
};

}  // namespace

tools::RunStatus write_delimited(const Dataset& dataset, const std::filesystem::path& output,
                                 const DelimitedSinkOptions& options) {
  auto fd = tools::create_output_file(output, options.create);
  if (!fd) return std::unexpected(std::move(fd.error()));
  tools::BufferedFileWriter writer(std::move(*fd), kDelimitedBufferBytes);

  std::vector<std::string> names;
  if (options.projection) {
    const auto projected = options.projection->names();
    names.assign(projected.begin(), projected.end());
  } else {
    for (const ColumnDescriptor& column : dataset.layout().columns) names.push_back(column.name);
  }

  const ScanRequest request = delimited_request(dataset, options);
  QUARRY_ASSIGN_OR_RETURN(const BatchPlan plan, compile_batch_plan(request));
  // The table before the first record, as far as the window needs it. A file read whole is
  // the exception: its scan builds the table from the same reads as its rows, so that the file
  // is read once (a damaged page then fails the conversion after the records before it).
  const std::uint64_t rows_needed = plan.row_window.rows_needed(nullptr);
  if (dataset.source().memory() || rows_needed < dataset.layout().row_count) {
    QUARRY_TRY(page_descriptor_table_for_rows(dataset, rows_needed));
  }

  DelimitedRows rows(plan, writer, std::move(names), options);
  QUARRY_TRY(visit_raw_rows(request, [&rows](std::uint64_t, std::span<const std::uint8_t> bytes) {
    return rows.write_delimited_row(bytes);
  }));
  QUARRY_TRY(rows.write_header_once());

  if (auto failure = writer.close()) return std::unexpected(tools::RunError(std::move(*failure)));
  return {};
}

}  // namespace quarry::exporter
