#include "delimited.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cell_text.h"
#include "csv/csv_writer.h"
#include "text/number_text.h"
#include "quarry/file.h"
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

// Records that wait for one look at the input's stamp before they are written: the look costs a
// system call, so it is taken once for a run of records, not for each one.
inline constexpr std::size_t kCheckedRunBytes = std::size_t{128} << 10;

// The per-row state of one conversion; every buffer is reused from row to row.
class DelimitedRows {
 public:
  DelimitedRows(const BatchPlan& plan, const DataSource& source, tools::BufferedFileWriter& writer,
                std::vector<std::string> header_names, const DelimitedSinkOptions& options)
      : plan_(plan),
        source_(source),
        map_(source.mapped()),
        writer_(writer),
        header_names_(std::move(header_names)),
        options_(options),
        // Numbers, dates, times and bytes are written with these characters only; unless the
        // delimiter is one of them, only text cells can need quotes.
        typed_texts_plain_(std::string_view("0123456789.-+: Nainfxabcdef").find(static_cast<char>(options.delimiter)) ==
                           std::string_view::npos) {
    kinds_.reserve(plan.columns.size());
    for (const PlanColumn& column : plan.columns) kinds_.push_back(cell_kind_of(column.kernel));
    pending_.reserve(kCheckedRunBytes + kCheckedRunBytes / 8);
  }

  // write_delimited_row: decode the row's cells in plan order, each straight into the
  // record's text, write the header before the first record, then the record. Nothing
  // reaches the file before every cell of the row has decoded, nor before a row read from a
  // memory map is known to be the file's: a cut that lands while it is read leaves zeros in
  // its place, and a failed conversion's partial output holds only rows the file held. Nor
  // before the input's stamp, looked at after the rows were read, shows that it is the file
  // as it was opened: bytes of a file rewritten in place or cut and filled again read as any
  // others (see release()).
  VisitResult write_delimited_row(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < plan_.min_row_length) return fail(Error::unsupported("column slice exceeds row bounds"));
    owned_.clear();
    record_.clear();
    const char delimiter = static_cast<char>(options_.delimiter);
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (i != 0) record_.push_back(delimiter);
      QUARRY_ASSIGN_OR_RETURN(const Value value, rows::decode_row(plan_, bytes, i, owned_));
      QUARRY_TRY(append_value_text(value, kinds_[i]));
    }
    if (map_ != nullptr && map_->holds(bytes) && !map_->part_whole(bytes)) QUARRY_TRY(map_->check_part(bytes));
    QUARRY_TRY(write_header_once());
    QUARRY_TRY(emit_record(record_));
    return VisitFlow::Continue;
  }

  // Writes out the records read since the last look at the input's stamp, once a new look
  // shows the input unchanged: every record written was decoded from bytes read before that
  // look, so none of them holds bytes of the input after a change.
  // The records go to the writer one by one, as they were made, so that its writes are the
  // same as if each had gone to it at once.
  Status release() {
    QUARRY_TRY(source_.check_unchanged());
    return write_pending();
  }

  // The end of a scan that failed with `failure`: the records read before it are written out
  // as the partial output, unless the input changed meanwhile (then they may hold its new
  // bytes, and only what was checked before stays written).
  void settle_failed_scan() {
    if (pending_.empty() || !source_.check_unchanged()) return;
    (void)write_pending();
  }

  // The header record, unless it is off or already written. Called before the first record
  // and once more after the scan, so that a file without rows still names its columns.
  Status write_header_once() {
    if (!options_.header || header_written_) return {};
    std::string header;
    for (std::size_t i = 0; i < header_names_.size(); ++i) {
      if (i != 0) header.push_back(static_cast<char>(options_.delimiter));
      tools::append_delimited_field(header, header_names_[i], static_cast<char>(options_.delimiter));
    }
    QUARRY_TRY(emit_record(header));
    header_written_ = true;
    return {};
  }

 private:
  // The text of one cell at the end of the record: texts quoted as they are appended; the
  // other cells are written with characters that need no quotes unless the delimiter is
  // one of them, and are only then checked and quoted afterwards.
  Status append_value_text(const Value& value, CellKind kind) {
    switch (value.code()) {
      case Value::Code::StrBorrowed:
        tools::append_delimited_field(record_, std::get<std::string_view>(value.value),
                                      static_cast<char>(options_.delimiter));
        return {};
      case Value::Code::StrOwned: {
        const std::size_t index = std::get<Value::StrOwned>(value.value).index;
        if (index >= owned_.size()) return fail(Error::unsupported("owned string index out of range"));
        tools::append_delimited_field(record_, owned_[index], static_cast<char>(options_.delimiter));
        return {};
      }
      case Value::Code::Null:
        return {};
      default:
        break;
    }
    const std::size_t start = record_.size();
    append_typed_text(value, kind);
    if (typed_texts_plain_) return {};
    const std::string_view text = std::string_view(record_).substr(start);
    if (tools::field_needs_quotes(text, static_cast<char>(options_.delimiter))) {
      cell_.assign(text);
      record_.resize(start);
      tools::append_quoted_field(record_, cell_);
    }
    return {};
  }

  void append_typed_text(const Value& value, CellKind kind) {
    switch (value.code()) {
      case Value::Code::Int32:
        append_decimal(std::get<std::int32_t>(value.value));
        return;
      case Value::Code::Int64:
        append_decimal(std::get<std::int64_t>(value.value));
        return;
      case Value::Code::Float64:
        if (kind == CellKind::Plain) {
          tools::append_plain_double(record_, std::get<double>(value.value));
        } else {
          append_cell_text(ValueRef{std::get<double>(value.value)}, kind, record_);
        }
        return;
      case Value::Code::Bytes:
        append_cell_text(ValueRef{std::get<std::span<const std::uint8_t>>(value.value)}, record_);
        return;
      case Value::Code::Date:
        append_sas_date(std::get<SasDate>(value.value).days_since_sas_epoch, record_);
        return;
      case Value::Code::DateTime:
        append_sas_datetime(std::get<SasDateTime>(value.value).seconds_since_sas_epoch, record_);
        return;
      case Value::Code::Time:
        append_sas_time(std::get<SasTime>(value.value).seconds_since_midnight, record_);
        return;
      default:
        return;
    }
  }

  template <class Int>
  void append_decimal(Int v) {
    std::array<char, 24> digits;
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), v);
    record_.append(digits.data(), end);
  }

  Status emit_record(std::string& record) {
    // An empty record would be an empty line, which readers take for no record at all.
    if (record.empty()) record.append("\"\"");
    record.push_back('\n');
    pending_.append(record);
    pending_ends_.push_back(pending_.size());
    if (pending_.size() >= kCheckedRunBytes) return release();
    return {};
  }

  Status write_pending() {
    const std::string_view pending(pending_);
    std::size_t start = 0;
    for (const std::size_t end : pending_ends_) {
      // The writer keeps its failure, which write_delimited reports with the output's name;
      // this error only ends the scan.
      if (auto failure = writer_.write(pending.substr(start, end - start))) return fail(Error::io(std::move(*failure)));
      start = end;
    }
    pending_.clear();
    pending_ends_.clear();
    return {};
  }

  const BatchPlan& plan_;
  const DataSource& source_;
  const MappedFile* map_;  // the data set's map, when its rows are read from one
  tools::BufferedFileWriter& writer_;
  std::vector<std::string> header_names_;
  const DelimitedSinkOptions& options_;
  bool typed_texts_plain_;
  bool header_written_ = false;
  std::vector<CellKind> kinds_;
  rows::OwnedTexts owned_;
  std::string cell_;
  std::string record_;
  std::string pending_;                   // records not yet written, read before no look at the stamp yet
  std::vector<std::size_t> pending_ends_;  // where each of them ends in pending_
};

// The records of the conversion, through `writer` (which the caller closes).
tools::RunStatus write_records(const Dataset& dataset, tools::BufferedFileWriter& writer,
                               const DelimitedSinkOptions& options) {
  std::vector<std::string> names;
  if (options.projection) {
    const auto projected = options.projection->names();
    names.assign(projected.begin(), projected.end());
  } else {
    for (const ColumnDescriptor& column : dataset.layout().columns) names.push_back(column.name);
  }

  const ScanRequest request = delimited_request(dataset, options);
  QUARRY_ASSIGN_OR_RETURN(const BatchPlan plan, compile_batch_plan(request));
  // The table of a file in memory before the first record, as far as the window needs it. A
  // file read by positioned reads is the exception: its scan counts the pages from the same
  // reads as its rows, so that the file is read once (a damaged page then fails the
  // conversion after the records before it).
  if (dataset.source().memory()) {
    const std::uint64_t rows_needed = plan.row_window.rows_needed(nullptr);
    const std::uint64_t passed_over = plan.row_window.kind == RowWindow::Kind::Range ? plan.row_window.start : 0;
    QUARRY_TRY(page_descriptor_table_for_rows(dataset, rows_needed, passed_over));
  }

  DelimitedRows rows(plan, dataset.source(), writer, std::move(names), options);
  const Result<ScanStats> scanned = visit_raw_rows(request, [&rows](std::uint64_t, std::span<const std::uint8_t> bytes) {
    return rows.write_delimited_row(bytes);
  });
  if (!scanned) {
    rows.settle_failed_scan();
    return std::unexpected(tools::RunError(scanned.error()));
  }
  QUARRY_TRY(rows.write_header_once());
  QUARRY_TRY(rows.release());
  return {};
}

}  // namespace

tools::RunStatus write_delimited(const Dataset& dataset, const std::filesystem::path& output,
                                 const DelimitedSinkOptions& options) {
  auto fd = tools::create_output_file(output, options.create);
  if (!fd) return std::unexpected(std::move(fd.error()));
  tools::BufferedFileWriter writer(std::move(*fd), kDelimitedBufferBytes);
  // A failed write names the output: the run puts the input in front, and the system's
  // message alone would read as the input's fault.
  const auto not_written = [&output](const std::string& reason) {
    return std::unexpected(tools::RunError(tools::output_not_written_message(output, reason)));
  };
  if (auto written = write_records(dataset, writer, options); !written) {
    if (writer.failure()) return not_written(*writer.failure());
    return written;
  }
  if (auto failure = writer.close()) return not_written(*failure);
  return {};
}

}  // namespace quarry::exporter
