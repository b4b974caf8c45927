// Numeric codes of the Parquet format's Thrift enums and the leaf description the writer
// derives from an Arrow field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/arrow.h"
#include "quarry/error.h"

namespace quarry::platform::parquet {

enum class PhysicalType : std::int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

namespace converted {
inline constexpr std::int32_t kUtf8 = 0;
inline constexpr std::int32_t kDate = 6;
inline constexpr std::int32_t kTimeMillis = 7;
inline constexpr std::int32_t kTimeMicros = 8;
inline constexpr std::int32_t kTimestampMillis = 9;
inline constexpr std::int32_t kTimestampMicros = 10;
}  // namespace converted

namespace encoding {
inline constexpr std::int32_t kPlain = 0;
inline constexpr std::int32_t kRle = 3;
}  // namespace encoding

namespace codec {
inline constexpr std::int32_t kUncompressed = 0;
inline constexpr std::int32_t kZstd = 6;
}  // namespace codec

namespace page_type {
inline constexpr std::int32_t kDataPage = 0;
}  // namespace page_type

namespace repetition {
inline constexpr std::int32_t kRequired = 0;
inline constexpr std::int32_t kOptional = 1;
}  // namespace repetition

/// The LogicalType union member a leaf carries, if any.
enum class LogicalKind : std::uint8_t { None, String, Date, Time, Timestamp };

/// One leaf column of the file schema.
struct ColumnSpec {
  std::string name;
  PhysicalType physical = PhysicalType::Int32;
  bool nullable = true;
  LogicalKind logical = LogicalKind::None;
  arrow::TimeUnit unit = arrow::TimeUnit::Millisecond;  // Time / Timestamp
  bool adjusted_to_utc = false;                          // Time / Timestamp
  std::optional<std::int32_t> converted_type;
};

/// The leaf for an Arrow field.
[[nodiscard]] ColumnSpec column_spec_for(const arrow::Field& field);

}  // namespace quarry::platform::parquet
