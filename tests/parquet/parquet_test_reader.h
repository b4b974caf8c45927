// A small Parquet reader for the writer's own tests: it decodes exactly what the writer
// produces (V1 data pages, PLAIN values, RLE/bit-packed levels, no or zstd compression) and
// checks the file's structure on the way, failing on anything it does not expect.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "parquet/thrift_compact.h"
#include "platform/arrow.h"
#include "quarry/error.h"

namespace quarry::testing {

/// One decoded cell: INT32/INT64 as int64, DOUBLE as double, BYTE_ARRAY as bytes.
using ParquetCell = std::variant<std::int64_t, double, std::string>;
using Column = std::vector<std::optional<ParquetCell>>;

struct PageFacts {
  std::int64_t num_values = 0;
  std::int64_t uncompressed_size = 0;
  std::int64_t compressed_size = 0;
};

struct ChunkFacts {
  platform::thrift::Struct meta;  // ColumnMetaData
  std::vector<PageFacts> pages;
};

struct ParquetContents {
  platform::thrift::Struct footer;  // FileMetaData
  std::vector<platform::thrift::Struct> schema;
  std::int64_t num_rows = 0;
  std::vector<std::int64_t> row_group_rows;
  std::map<std::string, std::string> key_value;
  std::string created_by;
  std::vector<std::vector<ChunkFacts>> chunks;  // [row group][column]
  std::vector<Column> columns;                  // every row group's cells, in order
};

[[nodiscard]] Result<ParquetContents> read_parquet_contents(std::span<const std::uint8_t> file);

/// The cells of an Arrow array in the reader's form (dates and times as their integers).
[[nodiscard]] Column cells_of(const platform::arrow::Array& array);

/// Field `id` of a thrift struct as an integer (fails the test when absent or not one).
[[nodiscard]] std::int64_t int_field(const platform::thrift::Struct& s, std::int16_t id);

}  // namespace quarry::testing
