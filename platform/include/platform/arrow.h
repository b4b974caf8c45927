// In-memory columnar arrays in the Apache Arrow layout, with schemas, record batches and the
// Arrow IPC schema message. Only the types the converter needs: 32/64-bit integers, doubles,
// 32-bit dates, timestamps, times, and UTF-8 / binary strings with 32-bit offsets.
//
// Layout (Arrow columnar format): a validity bitmap, least significant bit first, where a set
// bit marks a valid slot (absent when the array has no nulls); a values buffer of fixed-width
// little-endian slots; for strings an offsets buffer of length + 1 signed 32-bit offsets into
// a data buffer. Arrays are immutable once built and shared by reference count.
//
// Errors are quarry::Error values of kind Arrow; their texts are the Arrow facility's own
// ("Invalid argument error: ..." for refused record batches).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/buffer.h"
#include "quarry/error.h"

namespace quarry::platform::arrow {

static_assert(std::endian::native == std::endian::little,
              "the Arrow buffers are built in the host's byte order, which must be little-endian");

enum class TypeId : std::uint8_t { Int32, Int64, Float64, Date32, Timestamp, Time32, Time64, Utf8, Binary };

enum class TimeUnit : std::uint8_t { Second, Millisecond, Microsecond, Nanosecond };
/// The units a 32-bit time can have; a 64-bit time has the others.
enum class Time32Unit : std::uint8_t { Second, Millisecond };
enum class Time64Unit : std::uint8_t { Microsecond, Nanosecond };

/// An Arrow data type. Values compare equal when id, unit and time zone are equal.
class DataType {
 public:
  [[nodiscard]] static DataType int32() { return DataType(TypeId::Int32); }
  [[nodiscard]] static DataType int64() { return DataType(TypeId::Int64); }
  [[nodiscard]] static DataType float64() { return DataType(TypeId::Float64); }
  /// Days since 1970-01-01.
  [[nodiscard]] static DataType date32() { return DataType(TypeId::Date32); }
  /// 64-bit count of `unit` since 1970-01-01 00:00:00; no time zone means wall-clock time.
  [[nodiscard]] static DataType timestamp(TimeUnit unit, std::string timezone = {});
  /// Time since midnight.
  [[nodiscard]] static DataType time32(Time32Unit unit);
  [[nodiscard]] static DataType time64(Time64Unit unit);
  [[nodiscard]] static DataType utf8() { return DataType(TypeId::Utf8); }
  [[nodiscard]] static DataType binary() { return DataType(TypeId::Binary); }

  [[nodiscard]] TypeId id() const noexcept { return id_; }
  /// The unit of a timestamp or time; Second for the other types.
  [[nodiscard]] TimeUnit unit() const noexcept { return unit_; }
  [[nodiscard]] const std::string& timezone() const noexcept { return timezone_; }
  /// Bytes per slot of a fixed-width type; 0 for Utf8 and Binary.
  [[nodiscard]] std::size_t byte_width() const noexcept;
  [[nodiscard]] bool is_binary_like() const noexcept { return id_ == TypeId::Utf8 || id_ == TypeId::Binary; }
  /// The Arrow display name: "int32", "double", "date32[day]", "timestamp[s]", "time32[s]",
  /// "string", "binary", ...
  [[nodiscard]] std::string to_string() const;

  bool operator==(const DataType&) const = default;

 private:
  explicit DataType(TypeId id, TimeUnit unit = TimeUnit::Second, std::string timezone = {})
      : id_(id), unit_(unit), timezone_(std::move(timezone)) {}
  TypeId id_;
  TimeUnit unit_;
  std::string timezone_;
};

/// One key/value pair of schema or field metadata; order is kept as inserted.
struct KeyValue {
  std::string key;
  std::string value;
  bool operator==(const KeyValue&) const = default;
};
using KeyValueMetadata = std::vector<KeyValue>;

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  KeyValueMetadata metadata;
  bool operator==(const Field&) const = default;
};

struct Schema {
  std::vector<Field> fields;
  KeyValueMetadata metadata;
  bool operator==(const Schema&) const = default;
};
using SchemaPtr = std::shared_ptr<const Schema>;

template <class T>
class PrimitiveBuilder;
class BinaryBuilder;

/// A finished, immutable array. Slots of null rows hold zero (fixed width) or an empty range,
/// except in a borrowed array.
class Array {
 public:
  /// A fixed-width array over memory it does not own: `values` holds `length` slots of the
  /// type's width; `validity` is an Arrow bitmap (least significant bit first) of at least
  /// ceil(length / 8) bytes, unread when `null_count` is 0. The array is usable only while
  /// that memory lives and is unchanged, and the slots of its null rows hold whatever the
  /// memory holds: for handing a decoded batch to a writer that consumes it at once.
  [[nodiscard]] static std::shared_ptr<const Array> borrow(DataType type, std::size_t length, std::size_t null_count,
                                                           std::span<const std::uint8_t> validity,
                                                           std::span<const std::uint8_t> values) {
    return std::shared_ptr<const Array>(new Array(std::move(type), length, null_count, validity, values));
  }

  /// A Utf8 or Binary array without nulls over cell bytes it does not own: cell i is
  /// data[offsets[i], offsets[i + 1]), `offsets` holding length + 1 int32 values in order,
  /// the first 0, the last at most data.size(). Usable only while `data` lives and is unchanged.
  [[nodiscard]] static std::shared_ptr<const Array> borrow_cells(DataType type, std::size_t length, Buffer offsets,
                                                                 std::span<const std::uint8_t> data) {
    auto* array = new Array(std::move(type), length, 0, std::span<const std::uint8_t>(), data);
    array->offsets_ = std::move(offsets);
    return std::shared_ptr<const Array>(array);
  }

  [[nodiscard]] const DataType& type() const noexcept { return type_; }
  [[nodiscard]] std::size_t length() const noexcept { return length_; }
  [[nodiscard]] std::size_t null_count() const noexcept { return null_count_; }
  /// The validity bitmap, ceil(length / 8) bytes, or nullptr when the array has no nulls.
  [[nodiscard]] const std::uint8_t* validity() const noexcept { return null_count_ == 0 ? nullptr : validity_bits_; }
  [[nodiscard]] bool is_valid(std::size_t i) const noexcept {
    return null_count_ == 0 || ((validity_bits_[i >> 3] >> (i & 7)) & 1) != 0;
  }
  [[nodiscard]] bool is_null(std::size_t i) const noexcept { return !is_valid(i); }

  /// The slots of a fixed-width array; T must have the type's byte width.
  template <class T>
  [[nodiscard]] std::span<const T> values() const noexcept {
    return {reinterpret_cast<const T*>(values_bytes_.data()), length_};
  }
  /// Utf8/Binary: length + 1 offsets into data() (empty for an empty array).
  [[nodiscard]] std::span<const std::int32_t> offsets() const noexcept {
    return {offsets_.as<std::int32_t>(), length_ == 0 ? 0 : length_ + 1};
  }
  [[nodiscard]] std::span<const std::uint8_t> data() const noexcept { return values_bytes_; }
  /// Utf8/Binary: the bytes of slot i.
  [[nodiscard]] std::string_view view(std::size_t i) const noexcept {
    const auto* offsets = offsets_.as<std::int32_t>();
    return {reinterpret_cast<const char*>(values_bytes_.data()) + offsets[i],
            static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }

 private:
  template <class T>
  friend class PrimitiveBuilder;
  friend class BinaryBuilder;
  Array(DataType type, std::size_t length, std::size_t null_count, Buffer validity, Buffer values, Buffer offsets)
      : type_(std::move(type)),
        length_(length),
        null_count_(null_count),
        validity_(std::move(validity)),
        values_(std::move(values)),
        offsets_(std::move(offsets)),
        validity_bits_(validity_.data()),
        values_bytes_(values_.bytes()) {}
  Array(DataType type, std::size_t length, std::size_t null_count, std::span<const std::uint8_t> validity,
        std::span<const std::uint8_t> values)
      : type_(std::move(type)),
        length_(length),
        null_count_(null_count),
        validity_bits_(validity.data()),
        values_bytes_(values) {}

  DataType type_;
  std::size_t length_;
  std::size_t null_count_;
  Buffer validity_;
  Buffer values_;
  Buffer offsets_;
  // What the accessors read: the buffers above, or borrowed memory.
  const std::uint8_t* validity_bits_ = nullptr;
  std::span<const std::uint8_t> values_bytes_;
};
using ArrayPtr = std::shared_ptr<const Array>;

/// A validity list given as 64-bit words: row i is valid when bit i % 64 (least significant
/// first) of word i / 64 is set; a row whose word lies past the end is null. `present` false
/// means every row is valid.
struct ValidityWords {
  bool present = false;
  std::span<const std::uint64_t> words;

  [[nodiscard]] static ValidityWords all_valid() noexcept { return {}; }
  [[nodiscard]] static ValidityWords of(std::span<const std::uint64_t> w) noexcept { return {true, w}; }
  [[nodiscard]] bool is_valid(std::size_t i) const noexcept {
    if (!present) return true;
    const std::size_t word = i >> 6;
    return word < words.size() && ((words[word] >> (i & 63)) & 1) != 0;
  }
  /// The validity bits of rows `base` .. `base + n - 1` (base a multiple of 64, n <= 64), and
  /// the mask of all n of them; a word missing from the list reads as all null.
  [[nodiscard]] std::uint64_t group(std::size_t base, std::size_t n, std::uint64_t& all) const noexcept {
    all = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    const std::size_t word = base >> 6;
    return (word < words.size() ? words[word] : 0) & all;
  }
};

namespace detail {
/// The validity bitmap under construction, materialised at the first null.
class ValidityBuilder {
 public:
  void reserve(std::size_t rows) {
    if (materialized_) bits_.reserve((rows + 7) / 8);
  }
  void append_valid(std::size_t length_before) {
    if (materialized_) set(length_before, true);
  }
  void append_null(std::size_t length_before) {
    if (!materialized_) materialize(length_before);
    set(length_before, false);
    ++null_count_;
  }
  /// Appends `count` rows whose validity comes from `validity` (rows 0..count-1 of it).
  void append_words(std::size_t length_before, ValidityWords validity, std::size_t count);
  [[nodiscard]] std::size_t null_count() const noexcept { return null_count_; }
  Buffer finish(std::size_t length);

 private:
  void materialize(std::size_t length_before);
  void set(std::size_t i, bool valid) {
    const std::size_t byte = i >> 3;
    if (byte >= bits_.size()) bits_.resize(byte + 1 + bits_.size() / 2);
    const auto mask = static_cast<std::uint8_t>(1u << (i & 7));
    if (valid) {
      bits_.data()[byte] = static_cast<std::uint8_t>(bits_.data()[byte] | mask);
    } else {
      bits_.data()[byte] = static_cast<std::uint8_t>(bits_.data()[byte] & ~mask);
    }
  }

  Buffer bits_;
  bool materialized_ = false;
  std::size_t null_count_ = 0;
};
}  // namespace detail

/// Builds an array of a fixed-width type whose slots are T (int32_t for Int32, Date32 and
/// Time32; int64_t for Int64, Timestamp and Time64; double for Float64).
template <class T>
class PrimitiveBuilder {
  static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>,
                "Arrow slots here are int32_t, int64_t or double");

 public:
  explicit PrimitiveBuilder(DataType type) : type_(std::move(type)) {}

  void reserve(std::size_t rows) {
    values_.reserve((length_ + rows) * sizeof(T));
    validity_.reserve(length_ + rows);
  }
  void append(T value) {
    validity_.append_valid(length_);
    values_.append_value(value);
    ++length_;
  }
  void append_null() {
    validity_.append_null(length_);
    values_.append_value(T{});
    ++length_;
  }
  /// Appends every value as valid.
  void append_values(std::span<const T> values) {
    validity_.append_words(length_, ValidityWords::all_valid(), values.size());
    values_.append(values.data(), values.size_bytes());
    length_ += values.size();
  }
  /// Appends values.size() rows: row i is `map(values[i])` when `validity` says it is valid,
  /// else null (its value is not read). One pass, no per-row allocation.
  template <class Src, class Map>
  void append_values(std::span<const Src> values, ValidityWords validity, Map&& map) {
    const std::size_t count = values.size();
    validity_.append_words(length_, validity, count);
    const std::size_t start = values_.size();
    values_.resize_uninitialized(start + count * sizeof(T));
    T* out = reinterpret_cast<T*>(values_.data() + start);
    if (!validity.present) {
      for (std::size_t i = 0; i < count; ++i) out[i] = map(values[i]);
    } else {
      // A validity word at a time: whole words of valid or of null rows skip the per-row test.
      for (std::size_t base = 0; base < count; base += 64) {
        const std::size_t n = count - base < 64 ? count - base : 64;
        std::uint64_t all = 0;
        const std::uint64_t bits = validity.group(base, n, all);
        if (bits == all) {
          for (std::size_t k = 0; k < n; ++k) out[base + k] = map(values[base + k]);
        } else if (bits == 0) {
          for (std::size_t k = 0; k < n; ++k) out[base + k] = T{};
        } else {
          for (std::size_t k = 0; k < n; ++k) out[base + k] = ((bits >> k) & 1) != 0 ? map(values[base + k]) : T{};
        }
      }
    }
    length_ += count;
  }
  template <class Src>
  void append_values(std::span<const Src> values, ValidityWords validity) {
    if constexpr (std::is_same_v<Src, T>) {
      // Same slot type: one copy, then the slots of null rows are zeroed.
      const std::size_t count = values.size();
      validity_.append_words(length_, validity, count);
      const std::size_t start = values_.size();
      values_.append(values.data(), values.size_bytes());
      if (validity.present) {
        T* out = reinterpret_cast<T*>(values_.data() + start);
        for (std::size_t base = 0; base < count; base += 64) {
          const std::size_t n = count - base < 64 ? count - base : 64;
          std::uint64_t all = 0;
          const std::uint64_t bits = validity.group(base, n, all);
          if (bits == all) continue;
          for (std::size_t k = 0; k < n; ++k) {
            if (((bits >> k) & 1) == 0) out[base + k] = T{};
          }
        }
      }
      length_ += count;
    } else {
      append_values(values, validity, [](const Src& v) { return static_cast<T>(v); });
    }
  }

  [[nodiscard]] std::size_t length() const noexcept { return length_; }
  /// Finishes the array and resets the builder. Fails when T does not fit the type.
  [[nodiscard]] Result<ArrayPtr> finish();

 private:
  DataType type_;
  Buffer values_;
  detail::ValidityBuilder validity_;
  std::size_t length_ = 0;
};

using Int32Builder = PrimitiveBuilder<std::int32_t>;
using Int64Builder = PrimitiveBuilder<std::int64_t>;
using Float64Builder = PrimitiveBuilder<double>;

/// Builds a Utf8 or Binary array. The builder does not validate UTF-8: that is the caller's
/// concern. Cell data beyond 2,147,483,647 bytes (the 32-bit offsets) fails the append.
class BinaryBuilder {
 public:
  /// Largest total of cell bytes one array can hold.
  static constexpr std::size_t kMaxDataBytes = 2'147'483'647;

  explicit BinaryBuilder(DataType type);

  void reserve(std::size_t rows, std::size_t data_bytes);
  [[nodiscard]] Status append(std::string_view bytes);
  [[nodiscard]] Status append(std::span<const std::uint8_t> bytes) {
    return append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void append_null();
  /// Appends offsets.size() - 1 valid cells (none when there are fewer than two offsets),
  /// cell i being data[offsets[i], offsets[i + 1]), with one copy of the bytes they span.
  /// Fails, appending nothing, when an offset is negative, the offsets decrease, the last
  /// lies past the data, or the array's cell data would pass kMaxDataBytes.
  [[nodiscard]] Status append_cells(std::span<const std::int64_t> offsets, std::span<const std::uint8_t> data);

  [[nodiscard]] std::size_t length() const noexcept { return length_; }
  /// Finishes the array and resets the builder. Fails when the type is not Utf8 or Binary.
  [[nodiscard]] Result<ArrayPtr> finish();

 private:
  DataType type_;
  Buffer data_;
  Buffer offsets_;
  detail::ValidityBuilder validity_;
  std::size_t length_ = 0;
};

/// Equal-length arrays matching a schema, as checked by make().
class RecordBatch {
 public:
  /// Checks, in this order, and refuses with "Invalid argument error: " and:
  ///   no columns           "must either specify a row count or at least one column"
  ///   count mismatch       "number of columns({}) must match number of fields({}) in schema"
  ///   type mismatch        "column types must match schema types, expected {} but found {}
  ///                         at column index {}"
  ///   nulls, not nullable  "Column '{}' is declared as non-nullable but contains null values"
  ///   unequal lengths      "all columns in a record batch must have the same length"
  [[nodiscard]] static Result<RecordBatch> make(SchemaPtr schema, std::vector<ArrayPtr> columns);

  [[nodiscard]] const Schema& schema() const noexcept { return *schema_; }
  [[nodiscard]] const SchemaPtr& schema_ptr() const noexcept { return schema_; }
  [[nodiscard]] std::size_t num_rows() const noexcept { return num_rows_; }
  [[nodiscard]] std::size_t num_columns() const noexcept { return columns_.size(); }
  [[nodiscard]] const Array& column(std::size_t i) const noexcept { return *columns_[i]; }
  [[nodiscard]] const std::vector<ArrayPtr>& columns() const noexcept { return columns_; }

 private:
  RecordBatch(SchemaPtr schema, std::vector<ArrayPtr> columns, std::size_t rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(rows) {}
  SchemaPtr schema_;
  std::vector<ArrayPtr> columns_;
  std::size_t num_rows_;
};

/// The schema as an encapsulated Arrow IPC message: the continuation marker FF FF FF FF, the
/// metadata length (little-endian int32, a multiple of 8), the flatbuffer Message holding the
/// Schema (metadata version V5), zero padding. No body follows. This is what Parquet files
/// carry, base64-encoded, under "ARROW:schema".
[[nodiscard]] std::string serialize_schema_message(const Schema& schema);

/// Reads a schema message as serialize_schema_message writes it (also without the
/// continuation marker, as older writers did). The flatbuffer is verified first, so hostile
/// bytes give an error. Types other than the ones above are refused.
[[nodiscard]] Result<Schema> parse_schema_message(std::span<const std::uint8_t> bytes);

}  // namespace quarry::platform::arrow
