#include "parquet/format.h"

namespace quarry::platform::parquet {

ColumnSpec column_spec_for(const arrow::Field& field) {
  using arrow::TimeUnit;
  using arrow::TypeId;
  ColumnSpec spec;
  spec.name = field.name;
  spec.nullable = field.nullable;
  const auto& type = field.type;
  switch (type.id()) {
    case TypeId::Int32:
      spec.physical = PhysicalType::Int32;
      break;
    case TypeId::Int64:
      spec.physical = PhysicalType::Int64;
      break;
    case TypeId::Float64:
      spec.physical = PhysicalType::Double;
      break;
    case TypeId::Date32:
      spec.physical = PhysicalType::Int32;
      spec.logical = LogicalKind::Date;
      spec.converted_type = converted::kDate;
      break;
    case TypeId::Timestamp:
      spec.physical = PhysicalType::Int64;
      // Parquet's TIMESTAMP has no unit of seconds: such values are stored as they are and
      // the Arrow schema in the footer carries the unit.
      if (type.unit() != TimeUnit::Second) {
        spec.logical = LogicalKind::Timestamp;
        spec.unit = type.unit();
        spec.adjusted_to_utc = !type.timezone().empty();
        // The format asks for the legacy annotation on local timestamps too, for the readers
        // that know only it; nanoseconds have none.
        if (type.unit() == TimeUnit::Millisecond) spec.converted_type = converted::kTimestampMillis;
        if (type.unit() == TimeUnit::Microsecond) spec.converted_type = converted::kTimestampMicros;
      }
      break;
    case TypeId::Time32:
      spec.physical = PhysicalType::Int32;
      if (type.unit() == TimeUnit::Millisecond) {
        spec.logical = LogicalKind::Time;
        spec.unit = TimeUnit::Millisecond;
        spec.converted_type = converted::kTimeMillis;
      }
      break;
    case TypeId::Time64:
      spec.physical = PhysicalType::Int64;
      spec.logical = LogicalKind::Time;
      spec.unit = type.unit();
      if (type.unit() == TimeUnit::Microsecond) spec.converted_type = converted::kTimeMicros;
      break;
    case TypeId::Utf8:
      spec.physical = PhysicalType::ByteArray;
      spec.logical = LogicalKind::String;
      spec.converted_type = converted::kUtf8;
      break;
    case TypeId::Binary:
      spec.physical = PhysicalType::ByteArray;
      break;
  }
  return spec;
}

}  // namespace quarry::platform::parquet
