/*
 * Checks a schema and its columns before it builds a RecordBatch. Each check returns the first
 * failure as an Arrow invalid-argument error. The checks run in a fixed order: at least one
 * column, then a column count equal to the field count, then non-null columns with matching types,
 * then nullability, then equal lengths.
 */
#include <fmt/format.h>

#include "platform/arrow.h"

namespace quarry::platform::arrow {

namespace {
Error invalid_argument(std::string message) {
  return Error::arrow("Invalid argument error: " + message);
}
}  // namespace

Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<ArrayPtr> columns) {
  // An empty column list fails even for a schema with no fields, because the row count is taken
  // from the first column below.
  if (columns.empty()) return fail(invalid_argument("must either specify a row count or at least one column"));
  const auto& fields = schema->fields;
  if (columns.size() != fields.size()) {
    return fail(invalid_argument(fmt::format("number of columns({}) must match number of fields({}) in schema",
                                             columns.size(), fields.size())));
  }
  // Null pointers and type mismatches are rejected for all columns before any column is
  // dereferenced for null_count or length.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == nullptr) return fail(invalid_argument(fmt::format("column {} is null", i)));
    if (columns[i]->type() != fields[i].type) {
      return fail(invalid_argument(fmt::format("column types must match schema types, expected {} but found {} at column index {}",
                                               fields[i].type.to_string(), columns[i]->type().to_string(), i)));
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!fields[i].nullable && columns[i]->null_count() != 0) {
      return fail(invalid_argument(
          fmt::format("Column '{}' is declared as non-nullable but contains null values", fields[i].name)));
    }
  }
  // Every other column must match the first column's length. For example, lengths 3, 3, 4 fail at
  // the third column.
  const std::size_t rows = columns.front()->length();
  for (const auto& column : columns) {
    if (column->length() != rows) {
      return fail(invalid_argument("all columns in a record batch must have the same length"));
    }
  }
  return RecordBatch(std::move(schema), std::move(columns), rows);
}

}  // namespace quarry::platform::arrow
