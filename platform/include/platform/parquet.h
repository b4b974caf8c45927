// A Parquet file writer over Arrow record batches.
//
// What it writes (Apache Parquet format): the magic "PAR1"; row groups, each one column chunk
// per field made of V1 data pages of about `data_page_bytes`, values PLAIN-encoded and
// definition levels RLE/bit-packed hybrid (nullable fields only); then the FileMetaData footer
// in the Thrift compact protocol, its length and "PAR1" again. The Parquet schema is a root
// group "arrow_schema" with one leaf per field, OPTIONAL when the field is nullable. Column
// chunk statistics hold the null count and, for numeric columns, min/max (with the NaN count
// for doubles). The footer's key/value metadata holds one entry, "ARROW:schema": the Arrow
// schema as a base64 IPC schema message, which gives readers back the Arrow types that
// Parquet cannot name (timestamps and times in seconds).
//
// Type mapping (the LogicalType, and the legacy ConvertedType where the format has one,
// which it asks for on local timestamps and times as well):
//   Int32 -> INT32            Int64 -> INT64            Float64 -> DOUBLE
//   Date32 -> INT32 DATE      Utf8 -> BYTE_ARRAY STRING Binary -> BYTE_ARRAY
//   Timestamp(s) -> INT64, no annotation; Timestamp(ms/us/ns) -> INT64 TIMESTAMP(unit,
//     adjusted to UTC when the type has a time zone), with TIMESTAMP_MILLIS/_MICROS
//   Time32(s) -> INT32, no annotation; Time32(ms) -> INT32 TIME(ms) TIME_MILLIS;
//     Time64(us) -> INT64 TIME(us) TIME_MICROS; Time64(ns) -> INT64 TIME(ns); times are not
//     adjusted to UTC
//
// Memory: the open row group's encoded column chunks, in buffers that are reused from one
// row group to the next. Every failure is an Error of kind Arrow; after one, the writer
// refuses further writes, and the output stays as far as it was written (no footer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/arrow.h"
#include "platform/byte_sink.h"
#include "quarry/error.h"

namespace quarry::platform::parquet {

enum class Compression : std::uint8_t { Uncompressed, Zstd };

struct WriterProperties {
  /// Rows per row group (0 counts as 1); a row group is written out as soon as it holds
  /// this many rows.
  std::size_t max_row_group_rows = 1'048'576;
  /// A data page is closed once its encoded values reach this size.
  std::size_t data_page_bytes = std::size_t{1} << 20;
  Compression compression = Compression::Uncompressed;
  /// Zstandard level, used with Compression::Zstd.
  int zstd_level = 3;
  /// Null counts are always written; this adds min/max of numeric columns.
  bool write_min_max = true;
};

/// The creator text of the footer.
[[nodiscard]] std::string_view created_by() noexcept;

class FileWriter {
 public:
  /// Writes "PAR1" to the sink and returns the open writer; every Arrow type of this layer
  /// has a Parquet column type. The sink is owned from here on and closed by close() or by
  /// the destructor.
  [[nodiscard]] static Result<std::unique_ptr<FileWriter>> open(std::unique_ptr<ByteSink> sink,
                                                                arrow::SchemaPtr schema,
                                                                WriterProperties properties = {});

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  /// Without close(): closes the sink without a footer (the file is left unfinished).
  ~FileWriter();

  /// Appends the batch's rows to the open row group, writing out every row group that
  /// fills; a batch that crosses a row-group boundary is split there. The batch must have
  /// the writer schema's column count and types (field names and metadata are not
  /// compared), and no nulls in a non-nullable field.
  [[nodiscard]] Status write(const arrow::RecordBatch& batch);

  /// Writes the open row group (if it holds rows) and the footer, then closes the sink.
  [[nodiscard]] Status close();

  [[nodiscard]] std::uint64_t rows_written() const noexcept;
  [[nodiscard]] std::size_t row_groups_written() const noexcept;

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarry::platform::parquet
