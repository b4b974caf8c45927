// The Thrift compact protocol, as the Parquet footer and page headers use it: an encoder
// that writes straight into a byte buffer, and a small decoder into a value tree for tests
// and checks.
//
// Compact protocol, in short: a field header is one byte (id delta << 4 | type) when the id
// grows by 1..15 over the previous field of the same struct, else the type byte followed by
// the zigzag varint id; integers are zigzag varints; binary is a varint length and the bytes;
// a list header is one byte (size << 4 | element type) for sizes below 15, else 0xF0 | type
// and a varint size; a boolean field carries its value in the type (1 true, 2 false); a
// struct ends with a zero byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/buffer.h"
#include "quarry/error.h"

namespace quarry::platform::thrift {

enum class CompactType : std::uint8_t {
  Stop = 0,
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

class CompactWriter {
 public:
  /// Deepest struct nesting the writer tracks; Parquet's footer needs six levels.
  static constexpr std::size_t kMaxDepth = 16;

  explicit CompactWriter(Buffer& out) : out_(out) {}

  /// Opens a struct (the outermost one, or an element of a list of structs).
  void begin_struct();
  /// Writes the stop byte and returns to the enclosing struct.
  void end_struct();

  void field_bool(std::int16_t id, bool value);
  void field_byte(std::int16_t id, std::int8_t value);
  void field_i16(std::int16_t id, std::int16_t value);
  void field_i32(std::int16_t id, std::int32_t value);
  void field_i64(std::int16_t id, std::int64_t value);
  void field_double(std::int16_t id, double value);
  void field_binary(std::int16_t id, std::string_view bytes);
  /// A struct-valued field; close it with end_struct().
  void begin_field_struct(std::int16_t id);
  /// A list-valued field of `size` elements, which follow as element_* calls or, for a list
  /// of structs, as begin_struct()/end_struct() pairs.
  void begin_field_list(std::int16_t id, CompactType element, std::size_t size);

  void element_i32(std::int32_t value) { varint(zigzag(value)); }
  void element_i64(std::int64_t value) { varint(zigzag(value)); }
  void element_binary(std::string_view bytes);

 private:
  void field_header(std::int16_t id, CompactType type);
  void varint(std::uint64_t value);
  static std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  }

  Buffer& out_;
  std::array<std::int16_t, kMaxDepth> last_id_{};
  std::size_t depth_ = 0;
};

// ---- decoding ----

struct Value;
struct FieldValue;
using Struct = std::vector<FieldValue>;
struct List {
  CompactType element = CompactType::Stop;
  std::vector<Value> items;
};

/// One decoded value: integers of every width widen to int64, binary is kept as bytes.
struct Value {
  std::variant<bool, std::int64_t, double, std::string, List, Struct> data;

  [[nodiscard]] bool is_struct() const noexcept { return std::holds_alternative<Struct>(data); }
  [[nodiscard]] const Struct& as_struct() const { return std::get<Struct>(data); }
  [[nodiscard]] const List& as_list() const { return std::get<List>(data); }
  [[nodiscard]] std::int64_t as_int() const { return std::get<std::int64_t>(data); }
  [[nodiscard]] bool as_bool() const { return std::get<bool>(data); }
  [[nodiscard]] double as_double() const { return std::get<double>(data); }
  [[nodiscard]] const std::string& as_binary() const { return std::get<std::string>(data); }
};

struct FieldValue {
  std::int16_t id;
  Value value;
};

/// The field with `id`, or nullptr.
[[nodiscard]] const Value* find(const Struct& s, std::int16_t id) noexcept;

/// Decodes one struct from the front of `bytes`; `consumed` receives its encoded length.
/// Bounded: nesting deeper than 64 levels, lengths past the input, unknown types and maps
/// are errors.
[[nodiscard]] Result<Struct> read_struct(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);

}  // namespace quarry::platform::thrift
