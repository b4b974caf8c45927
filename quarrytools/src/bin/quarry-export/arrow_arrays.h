// Decoded batch columns as Arrow arrays: the Arrow type of each output kind, and the copy of
// one decoded column into a fresh array (dates and datetimes moved from the SAS epoch,
// 1960-01-01, to the Unix epoch, datetimes and times in microseconds; every other value
// unchanged).
#pragma once

#include "platform/arrow.h"
#include "quarry/columnar.h"
#include "quarry/error.h"
#include "quarry/plan.h"

namespace quarry::exporter {

/// The Arrow type of a column of this output kind: Int32, Int64, Float64, Date32, Timestamp
/// (microseconds, no time zone), Time64 (microseconds), Utf8, Binary.
[[nodiscard]] platform::arrow::DataType arrow_type_of(OutputKind kind);

/// Copies one decoded column into a new Arrow array of its variant's type (the array never
/// points into the column): datetimes and times become microseconds, dates and datetimes
/// move to the 1970 epoch. Errors, all of kind Arrow: damaged offsets ("utf8 offset exceeds
/// platform usize", "utf8 slice exceeds buffer bounds" and their "binary" forms), text that
/// is not UTF-8 ("invalid utf-8 sequence of {} bytes from index {}", "incomplete utf-8 byte
/// sequence from index {}"), more cell data than 32-bit offsets address, and a date or
/// datetime that the shift would carry out of its integer range.
[[nodiscard]] Result<platform::arrow::ArrayPtr> column_buffers_to_arrow_arrays(const DecodedColumn& column);

/// The same for a column whose schema type is that of `target`, the plan's output kind: a
/// Float64 batch of a date, datetime or time column (values with fractions, which the
/// library leaves as doubles) becomes the target's type, dates as the day the value lies in,
/// datetimes and times rounded to the nearest microsecond. When a valid value has no place
/// in the target (an infinity, or outside its range) the batch stays Float64, which the
/// record batch then refuses against the schema.
[[nodiscard]] Result<platform::arrow::ArrayPtr> column_buffers_to_arrow_arrays(const DecodedColumn& column,
                                                                               OutputKind target);

/// The same, except that an Int32, Int64 or Float64 column whose slots are already the
/// array's (no conversion, every validity word present) is not copied: the array borrows
/// the column's values and validity, and is usable only while the batch is. A text or byte
/// column without nulls borrows its cell bytes the same way and owns only its 32-bit
/// offsets. For a writer that consumes each batch before the next is decoded.
[[nodiscard]] Result<platform::arrow::ArrayPtr> borrowed_arrow_array(const DecodedColumn& column, OutputKind target);

}  // namespace quarry::exporter
