// Hand-made data sets for the projection and plan tests: a layout and header filled directly,
// without a file behind them (the planner reads only metadata).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarry/dataset.h"

namespace quarry::testing_data {

struct Column {
  std::string name;
  std::uint32_t offset = 0;
  std::uint32_t width = 8;
  LogicalKind kind = LogicalKind::Float;
};

struct Shape {
  std::vector<Column> columns = {};
  std::optional<std::uint32_t> row_length = std::nullopt;  // default: the largest column end
  std::uint64_t row_count = 100;
  std::uint64_t rows_per_mix_page = 0;
  std::uint64_t page_count = 4;
  std::uint32_t page_size = 4096;
  std::uint64_t header_size = 1024;
  std::uint32_t pointer_size = 12;
  bool big_endian = false;
  CompressionKind compression = CompressionKind::None;
  std::optional<std::string> encoding = std::nullopt;  // SAS encoding name, as the header holds it
  /// A Bytes source of this many bytes; none gives a File source (nothing is read).
  std::optional<std::size_t> source_bytes = std::nullopt;
};

inline Dataset make_dataset(const Shape& shape) {
  auto layout = std::make_shared<DatasetLayout>();
  std::uint32_t max_end = 0;
  for (std::size_t i = 0; i < shape.columns.size(); ++i) {
    const Column& c = shape.columns[i];
    ColumnDescriptor d;
    d.name = c.name;
    d.index = i;
    d.offset = c.offset;
    d.width = c.width;
    d.kind = c.kind;
    layout->columns.push_back(d);
    const std::uint64_t end = std::uint64_t{c.offset} + c.width;
    if (end > max_end && end <= 0xFFFFFFFFu) max_end = static_cast<std::uint32_t>(end);
  }
  layout->page_count = shape.page_count;
  layout->page_size = shape.page_size;
  layout->header_size = shape.header_size;
  layout->pointer_size = shape.pointer_size;
  layout->big_endian = shape.big_endian;
  layout->row_count = shape.row_count;
  layout->rows_per_mix_page = shape.rows_per_mix_page;
  layout->row_length = shape.row_length.value_or(max_end);
  layout->compression = shape.compression;

  auto header = std::make_shared<DatasetHeader>();
  header->encoding = shape.encoding;
  header->page_count = layout->page_count;
  header->row_count = layout->row_count;
  header->page_size = layout->page_size;
  header->row_length = layout->row_length;
  header->big_endian = layout->big_endian;
  header->compression = layout->compression;

  auto source = std::make_shared<DataSource>();
  if (shape.source_bytes) {
    source->value = DataSource::Bytes{std::make_shared<const std::vector<std::uint8_t>>(*shape.source_bytes)};
  } else {
    source->value = DataSource::File{"unread.sas7bdat"};
  }
  return Dataset(std::move(source), OpenSettings{}, std::move(header), std::move(layout));
}

/// Columns named by the given names, 8 bytes wide, back to back.
inline std::vector<Column> packed_columns(std::initializer_list<const char*> names,
                                          LogicalKind kind = LogicalKind::Float) {
  std::vector<Column> out;
  std::uint32_t offset = 0;
  for (const char* name : names) {
    out.push_back({name, offset, 8, kind});
    offset += 8;
  }
  return out;
}

}  // namespace quarry::testing_data
