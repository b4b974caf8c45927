/*
 * Builds the parameterised data types and gives each type its fixed value width and its display
 * name.
 */
#include <string>

#include "platform/arrow.h"

namespace quarry::platform::arrow {

DataType DataType::timestamp(TimeUnit unit, std::string timezone) {
  return DataType(TypeId::Timestamp, unit, std::move(timezone));
}

DataType DataType::time32(Time32Unit unit) {
  // Any unit other than Second becomes Millisecond.
  return DataType(TypeId::Time32, unit == Time32Unit::Second ? TimeUnit::Second : TimeUnit::Millisecond);
}

DataType DataType::time64(Time64Unit unit) {
  // Any unit other than Microsecond becomes Nanosecond.
  return DataType(TypeId::Time64,
                  unit == Time64Unit::Microsecond ? TimeUnit::Microsecond : TimeUnit::Nanosecond);
}

// A width of 0 stands for the variable-width string and binary types. PrimitiveBuilder::finish
// compares this width with its value size.
std::size_t DataType::byte_width() const noexcept {
  switch (id_) {
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32:
      return 4;
    case TypeId::Int64:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Time64:
      return 8;
    case TypeId::Utf8:
    case TypeId::Binary:
      return 0;
  }
  // Reached only for a TypeId outside the listed values.
  return 0;
}

namespace {
const char* unit_suffix(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Millisecond:
      return "ms";
    case TimeUnit::Microsecond:
      return "us";
    case TimeUnit::Nanosecond:
      return "ns";
  }
  return "?";
}
}  // namespace

std::string DataType::to_string() const {
  switch (id_) {
    case TypeId::Int32:
      return "int32";
    case TypeId::Int64:
      return "int64";
    case TypeId::Float64:
      return "double";
    case TypeId::Date32:
      return "date32[day]";
    // For example, a microsecond timestamp with timezone "UTC" reads "timestamp[us, tz=UTC]", and
    // one without a timezone reads "timestamp[us]".
    case TypeId::Timestamp: {
      std::string text = "timestamp[";
      text += unit_suffix(unit_);
      if (!timezone_.empty()) {
        text += ", tz=";
        text += timezone_;
      }
      text += ']';
      return text;
    }
    case TypeId::Time32:
      return std::string("time32[") + unit_suffix(unit_) + "]";
    case TypeId::Time64:
      return std::string("time64[") + unit_suffix(unit_) + "]";
    case TypeId::Utf8:
      return "string";
    case TypeId::Binary:
      return "binary";
  }
  return "unknown";
}

}  // namespace quarry::platform::arrow
