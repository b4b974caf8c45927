// Hand-made file records for the in-process tests of the schema analysis and the map texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_record.h"

namespace quarry::tools::atlas::fixtures {

inline FileColumn col(std::string name, std::string type = "float", std::uint32_t width = 8,
                      std::optional<std::string> label = std::nullopt, std::optional<std::string> format = std::nullopt) {
  return FileColumn{std::move(name), std::move(type), width, std::move(label), std::move(format)};
}

/// A parseable record named `name` (path the same) with `columns`.
inline FileEntry parsed(std::string name, std::optional<std::uint16_t> year, std::vector<FileColumn> columns,
                        std::uint64_t rows = 10, std::uint64_t size = 4096) {
  FileEntry e;
  e.path = name;
  e.file_name = std::move(name);
  e.year = year;
  e.size_bytes = size;
  e.table_name = "T";
  e.encoding = "UTF-8";
  e.compression = "none";
  e.row_count = rows;
  e.column_count = columns.size();
  e.columns = std::move(columns);
  return e;
}

/// A failed record as extraction leaves it.
inline FileEntry failed(std::string name, std::optional<std::uint16_t> year, std::string error = "metadata error: x",
                        std::uint64_t size = 0) {
  FileEntry e;
  e.path = name;
  e.file_name = std::move(name);
  e.year = year;
  e.size_bytes = size;
  e.error = std::move(error);
  return e;
}

}  // namespace quarry::tools::atlas::fixtures
