/*
 * Writes an Arrow schema and its record batches as a Parquet file. open emits the leading magic
 * and builds one column writer per field, write cuts each batch into row groups of at most
 * max_row_group_rows rows, and close flushes the open row group and appends the footer. Every byte
 * passes through Impl::emit, whose running position supplies the offsets recorded for row groups
 * and chunks. A finished row group goes straight to the sink as every column's pages in schema
 * order, and only its records stay in memory for the footer. After a failed write, or any close,
 * the writer refuses further calls.
 */
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "parquet/column_writer.h"
#include "parquet/format.h"
#include "parquet/thrift_compact.h"
#include "platform/base64.h"
#include "platform/parquet.h"

#ifndef QUARRY_PARQUET_VERSION
#define QUARRY_PARQUET_VERSION "0"
#endif

namespace quarry::platform::parquet {

namespace {

constexpr std::string_view kMagic = "PAR1";
constexpr std::string_view kRootName = "arrow_schema";
constexpr std::string_view kArrowSchemaKey = "ARROW:schema";
// The creator text, in the format's "<application> version <version>" form.
constexpr std::string_view kCreatedBy = "quarry version " QUARRY_PARQUET_VERSION;

// What the footer needs of one written chunk; file_offset is the sink position just before its
// first page, so the file's first chunk sits at 4, right after the magic.
struct ChunkRecord {
  ChunkSummary summary;
  std::int64_t file_offset = 0;  // of the chunk's first page
};

// file_offset is the position of the group's first chunk; the two totals sum its chunks' sizes,
// page headers included.
struct RowGroupRecord {
  std::int64_t num_rows = 0;
  std::int64_t file_offset = 0;
  std::int64_t total_uncompressed = 0;
  std::int64_t total_compressed = 0;
  std::vector<ChunkRecord> chunks;
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error writer_error(const Error& cause) {
  // A sink that already reports in the writer's own kind has said what failed; wrapping it
  // again would print "arrow error: " twice.
  if (cause.kind() == ErrorKind::Arrow) return cause;
  // An I/O error contributes only its message; any other error contributes its full text.
  const auto* io = cause.get_if<IoError>();
  return Error::arrow(fmt::format("parquet write failed: {}", io != nullptr ? io->message : cause.to_string()));
}

// Writes field `id` as a TimeUnit union holding one empty member: 1 for milliseconds, 2 for
// microseconds, 3 for nanoseconds. The two end_struct calls close the member and then the union.
void write_time_unit(thrift::CompactWriter& w, std::int16_t id, arrow::TimeUnit unit) {
  w.begin_field_struct(id);
  switch (unit) {
    case arrow::TimeUnit::Millisecond:
      w.begin_field_struct(1);
      break;
    case arrow::TimeUnit::Microsecond:
      w.begin_field_struct(2);
      break;
    case arrow::TimeUnit::Nanosecond:
    case arrow::TimeUnit::Second:  // never annotated; see column_spec_for
      w.begin_field_struct(3);
      break;
  }
  w.end_struct();
  w.end_struct();
}

// Emits one leaf SchemaElement: repetition is OPTIONAL exactly when the column is nullable, the
// legacy converted type appears only when column_spec_for set one, and the LogicalType union in
// field 10 holds a single member chosen by spec.logical.
void write_schema_element(thrift::CompactWriter& w, const ColumnSpec& spec) {
  w.begin_struct();
  w.field_i32(1, static_cast<std::int32_t>(spec.physical));
  w.field_i32(3, spec.nullable ? repetition::kOptional : repetition::kRequired);
  w.field_binary(4, spec.name);
  if (spec.converted_type) w.field_i32(6, *spec.converted_type);
  if (spec.logical != LogicalKind::None) {
    w.begin_field_struct(10);
    switch (spec.logical) {
      case LogicalKind::String:
        w.begin_field_struct(1);
        w.end_struct();
        break;
      case LogicalKind::Date:
        w.begin_field_struct(6);
        w.end_struct();
        break;
      case LogicalKind::Time:
        w.begin_field_struct(7);
        w.field_bool(1, spec.adjusted_to_utc);
        write_time_unit(w, 2, spec.unit);
        w.end_struct();
        break;
      case LogicalKind::Timestamp:
        w.begin_field_struct(8);
        w.field_bool(1, spec.adjusted_to_utc);
        write_time_unit(w, 2, spec.unit);
        w.end_struct();
        break;
      case LogicalKind::None:
        break;
    }
    w.end_struct();
  }
  w.end_struct();
}

// Emits one ColumnChunk with its metadata in field 3. The encodings list names PLAIN for the
// values, plus RLE for the definition levels of nullable columns. The path is just the column name
// because the schema is flat, and field 9 points at the chunk's first page.
void write_column_chunk(thrift::CompactWriter& w, const ColumnSpec& spec, const ChunkRecord& chunk,
                        Compression compression) {
  const ChunkSummary& s = chunk.summary;
  w.begin_struct();
  // file_offset is deprecated and should be 0 when no column metadata is written beside the
  // chunk, as here.
  w.field_i64(2, 0);
  w.begin_field_struct(3);
  w.field_i32(1, static_cast<std::int32_t>(spec.physical));
  w.begin_field_list(2, thrift::CompactType::I32, spec.nullable ? 2 : 1);
  w.element_i32(encoding::kPlain);
  if (spec.nullable) w.element_i32(encoding::kRle);
  w.begin_field_list(3, thrift::CompactType::Binary, 1);
  w.element_binary(spec.name);
  w.field_i32(4, compression == Compression::Zstd ? codec::kZstd : codec::kUncompressed);
  w.field_i64(5, s.num_values);
  w.field_i64(6, s.uncompressed_bytes);
  w.field_i64(7, s.compressed_bytes);
  w.field_i64(9, chunk.file_offset);
  // Statistics: the null count is always written; min, max and the NaN count only when the column
  // writer produced them.
  w.begin_field_struct(12);
  w.field_i64(3, s.null_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
  if (s.nan_count) w.field_i64(9, *s.nan_count);
  w.end_struct();
  w.end_struct();
  w.end_struct();
}

}  // namespace

std::string_view created_by() noexcept { return kCreatedBy; }

// Owns the sink and one writer per column; specs[i], columns[i] and schema->fields[i] describe the
// same column, and each row group record lists its chunks in that order.
struct FileWriter::Impl {
  std::unique_ptr<ByteSink> sink;
  arrow::SchemaPtr schema;
  WriterProperties properties;
  std::vector<ColumnSpec> specs;
  std::unique_ptr<ZstdCompressor> compressor;
  std::vector<std::unique_ptr<ColumnWriter>> columns;
  std::vector<RowGroupRecord> row_groups;
  std::int64_t position = 0;    // bytes written to the sink
  std::size_t open_rows = 0;    // rows in the open row group
  std::uint64_t total_rows = 0;
  bool failed = false;
  bool closed = false;

  // Every sink write goes through here, so position always equals the bytes in the file; a sink
  // error is converted by writer_error, and position is left unchanged.
  Status emit(std::span<const std::uint8_t> bytes) {
    if (auto written = sink->write(bytes); !written) return fail(writer_error(written.error()));
    position += static_cast<std::int64_t>(bytes.size());
    return {};
  }

  // Finishes and emits each column's chunk before moving to the next, so chunks lie in schema
  // order and each ChunkRecord's offset is the position just before its pages. reset_chunk comes
  // only after emission because the pages live in the column writer until then. On an error it
  // returns at once, leaving the group unrecorded and open_rows unchanged.
  Status flush_row_group() {
    RowGroupRecord group;
    group.num_rows = static_cast<std::int64_t>(open_rows);
    group.file_offset = position;
    group.chunks.reserve(columns.size());
    for (auto& column : columns) {
      QUARRY_ASSIGN_OR_RETURN(ChunkSummary summary, column->finish_chunk());
      ChunkRecord record{std::move(summary), position};
      for (const ColumnWriter::StoredPage& page : column->chunk_pages()) {
        QUARRY_TRY(emit(page.head.bytes()));
        QUARRY_TRY(emit(page.body.bytes()));
      }
      column->reset_chunk();
      group.total_uncompressed += record.summary.uncompressed_bytes;
      group.total_compressed += record.summary.compressed_bytes;
      group.chunks.push_back(std::move(record));
    }
    row_groups.push_back(std::move(group));
    open_rows = 0;
    return {};
  }

  // Rejects a batch before any column sees it: the column count, each column's exact type, and no
  // nulls in a required field. A rejected batch leaves every column untouched.
  Status check_batch(const arrow::RecordBatch& batch) const {
    const auto& fields = schema->fields;
    if (batch.num_columns() != fields.size()) {
      return fail(Error::arrow(fmt::format("record batch has {} columns but the parquet schema has {}",
                                           batch.num_columns(), fields.size())));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& column = batch.column(i);
      if (column.type() != fields[i].type) {
        return fail(Error::arrow(fmt::format("column {} ('{}') is {} but the parquet schema says {}", i,
                                             fields[i].name, column.type().to_string(), fields[i].type.to_string())));
      }
      if (!fields[i].nullable && column.null_count() != 0) {
        return fail(Error::arrow(fmt::format("column {} ('{}') is required in the parquet schema but has {} nulls", i,
                                             fields[i].name, column.null_count())));
      }
    }
    return {};
  }

  // Hands every column the same slice so the columns stay row-aligned, and cuts at row group
  // boundaries. With max_row_group_rows 1000, open_rows 900 and a batch of 250, the first step is
  // 100 rows, which fills and flushes the group, and the second starts the next group with 150.
  // open_rows is below the maximum on entry because a full group is flushed at once.
  Status write(const arrow::RecordBatch& batch) {
    const std::size_t rows = batch.num_rows();
    std::size_t done = 0;
    while (done < rows) {
      const std::size_t step = std::min(rows - done, properties.max_row_group_rows - open_rows);
      for (std::size_t c = 0; c < columns.size(); ++c) {
        QUARRY_TRY(columns[c]->write(batch.column(c), done, step));
      }
      open_rows += step;
      total_rows += step;
      done += step;
      if (open_rows == properties.max_row_group_rows) QUARRY_TRY(flush_row_group());
    }
    return {};
  }

  // Serializes FileMetaData with the Thrift compact protocol. The schema list is a root element,
  // which carries a name and counts the leaves as its children, followed by one element per leaf.
  void serialize_footer(Buffer& out) const {
    thrift::CompactWriter w(out);
    w.begin_struct();
    // Version 1: the format advises it for the widest compatibility.
    w.field_i32(1, 1);
    w.begin_field_list(2, thrift::CompactType::Struct, specs.size() + 1);
    w.begin_struct();
    w.field_binary(4, kRootName);
    w.field_i32(5, static_cast<std::int32_t>(specs.size()));
    w.end_struct();
    for (const auto& spec : specs) write_schema_element(w, spec);
    w.field_i64(3, static_cast<std::int64_t>(total_rows));
    w.begin_field_list(4, thrift::CompactType::Struct, row_groups.size());
    for (std::size_t g = 0; g < row_groups.size(); ++g) {
      const auto& group = row_groups[g];
      w.begin_struct();
      w.begin_field_list(1, thrift::CompactType::Struct, group.chunks.size());
      for (std::size_t c = 0; c < group.chunks.size(); ++c) {
        write_column_chunk(w, specs[c], group.chunks[c], properties.compression);
      }
      w.field_i64(2, group.total_uncompressed);
      w.field_i64(3, group.num_rows);
      w.field_i64(5, group.file_offset);
      w.field_i64(6, group.total_compressed);
      // The ordinal is a 16-bit field; files with more row groups go without it.
      if (row_groups.size() <= static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()) + 1) {
        // With 32768 row groups the ordinals 0 to 32767 all fit; with 32769, no group gets one.
        w.field_i16(7, static_cast<std::int16_t>(g));
      }
      w.end_struct();
    }
    // The Arrow schema travels base64-encoded under ARROW:schema, so readers can recover types
    // that Parquet cannot express, such as second-unit timestamps.
    const std::string arrow_schema = base64_encode(arrow::serialize_schema_message(*schema));
    w.begin_field_list(5, thrift::CompactType::Struct, 1);
    w.begin_struct();
    w.field_binary(1, kArrowSchemaKey);
    w.field_binary(2, arrow_schema);
    w.end_struct();
    w.field_binary(6, kCreatedBy);
    // Min/max are only meaningful to readers with a column order: every column uses the
    // order of its type.
    w.begin_field_list(7, thrift::CompactType::Struct, specs.size());
    for (std::size_t c = 0; c < specs.size(); ++c) {
      w.begin_struct();
      // Field 1 of the ColumnOrder union is the type-defined order, an empty struct.
      w.begin_field_struct(1);
      w.end_struct();
      w.end_struct();
    }
    w.end_struct();
  }

  // The file ends with the footer, then its length as four bytes, then the magic again; the sink
  // is closed only after all three are written.
  Status close() {
    if (open_rows != 0) QUARRY_TRY(flush_row_group());
    Buffer footer;
    serialize_footer(footer);
    // The length field has 32 bits, so a larger footer could not be described.
    if (footer.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(Error::arrow("parquet footer exceeds 4 GiB"));
    }
    QUARRY_TRY(emit(footer.bytes()));
    const auto length = static_cast<std::uint32_t>(footer.size());
    QUARRY_TRY(emit(std::span(reinterpret_cast<const std::uint8_t*>(&length), 4)));
    QUARRY_TRY(emit(as_bytes(kMagic)));
    if (auto closed_sink = sink->close(); !closed_sink) return fail(writer_error(closed_sink.error()));
    return {};
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWriter::~FileWriter() {
  // An unclosed writer leaves the file as far as it was written; the sink's own destructor
  // flushes and closes it.
}

// A zero row-group limit is raised to 1; otherwise Impl::write would compute a zero step and never
// advance. The compressor exists only for Zstd, so columns of an uncompressed file receive null.
// The leading magic is written before the writer is returned, so a sink that fails here yields no
// writer.
Result<std::unique_ptr<FileWriter>> FileWriter::open(std::unique_ptr<ByteSink> sink, arrow::SchemaPtr schema,
                                                     WriterProperties properties) {
  if (sink == nullptr) return fail(Error::arrow("parquet writer needs an output"));
  if (schema == nullptr) return fail(Error::arrow("parquet writer needs a schema"));
  if (properties.max_row_group_rows == 0) properties.max_row_group_rows = 1;
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->schema = std::move(schema);
  impl->properties = properties;
  if (properties.compression == Compression::Zstd) impl->compressor = std::make_unique<ZstdCompressor>(properties.zstd_level);
  for (const auto& field : impl->schema->fields) {
    impl->specs.push_back(column_spec_for(field));
    impl->columns.push_back(make_column_writer(impl->specs.back(), impl->properties, impl->compressor.get()));
  }
  QUARRY_TRY(impl->emit(as_bytes(kMagic)));
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(impl)));
}

Status FileWriter::write(const arrow::RecordBatch& batch) {
  if (impl_->closed) return fail(Error::arrow("parquet writer is closed"));
  if (impl_->failed) return fail(Error::arrow("parquet writer is unusable after an earlier failure"));
  // A refused batch changes nothing; a failure while writing leaves the columns of the open
  // row group out of step, so the writer takes no more.
  QUARRY_TRY(impl_->check_batch(batch));
  Status written = impl_->write(batch);
  if (!written) impl_->failed = true;
  return written;
}

Status FileWriter::close() {
  if (impl_->closed) return fail(Error::arrow("parquet writer is closed"));
  if (impl_->failed) return fail(Error::arrow("parquet writer is unusable after an earlier failure"));
  // Marked closed before the tail is written, so a failed close cannot be retried, and later
  // writes are refused as well.
  impl_->closed = true;
  return impl_->close();
}

// Counts rows already handed to the columns, including those in a row group not yet flushed.
std::uint64_t FileWriter::rows_written() const noexcept { return impl_->total_rows; }

std::size_t FileWriter::row_groups_written() const noexcept { return impl_->row_groups.size(); }

}  // namespace quarry::platform::parquet
