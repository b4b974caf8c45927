/*
 * Writes Thrift compact-protocol structs into a caller's Buffer and decodes one struct from a byte
 * span into a tree of Value nodes. CompactWriter keeps one last-field-id slot per nesting level,
 * so field headers are delta-encoded against the previous field of the same struct only. Callers
 * must pair every begin_struct or begin_field_struct with end_struct, and must follow
 * begin_field_list with exactly the announced number of elements. The file-local Reader walks its
 * span with a single cursor; each read checks the bytes left before it consumes any, and each
 * failure ends the whole decode.
 */
#include "parquet/thrift_compact.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quarry::platform::thrift {

// The outermost struct sits at depth 1, and slot 0 is never written to. Resetting the new level's
// slot to 0 makes the first field id count from zero, while the enclosing struct's last id stays
// in its own slot for later fields.
void CompactWriter::begin_struct() {
  // The nesting is fixed by the footer layout; going deeper is a bug in the writer itself.
  if (depth_ + 1 >= kMaxDepth) std::abort();
  last_id_[++depth_] = 0;
}

void CompactWriter::end_struct() {
  // The zero byte is the stop marker. Only depth goes back, because the outer struct's last id was
  // never overwritten.
  out_.push_back(0);
  --depth_;
}

void CompactWriter::field_header(std::int16_t id, CompactType type) {
  const std::int16_t last = last_id_[depth_];
  const auto type_bits = static_cast<std::uint8_t>(type);
  // Short form: last 1 and id 4 for an I32 give (3 << 4) | 5 = 0x35. A decreasing id, a repeated
  // id or a jump above 15 takes the long form, whose type byte has a zero high nibble so the
  // reader knows a varint id follows.
  if (id > last && id - last <= 15) {
    out_.push_back(static_cast<std::uint8_t>(((id - last) << 4) | type_bits));
  } else {
    out_.push_back(type_bits);
    varint(zigzag(id));
  }
  last_id_[depth_] = id;
}

void CompactWriter::varint(std::uint64_t value) {
  // Seven bits per byte, lowest group first, with the high bit marking that more bytes follow. For
  // example, 300 is written as 0xAC 0x02.
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void CompactWriter::field_bool(std::int16_t id, bool value) {
  // A boolean field has no payload; its value is the type nibble itself.
  field_header(id, value ? CompactType::BoolTrue : CompactType::BoolFalse);
}

void CompactWriter::field_byte(std::int16_t id, std::int8_t value) {
  field_header(id, CompactType::Byte);
  // The value is written as one raw two's-complement byte, not as a varint.
  out_.push_back(static_cast<std::uint8_t>(value));
}

void CompactWriter::field_i16(std::int16_t id, std::int16_t value) {
  field_header(id, CompactType::I16);
  varint(zigzag(value));
}

void CompactWriter::field_i32(std::int16_t id, std::int32_t value) {
  field_header(id, CompactType::I32);
  varint(zigzag(value));
}

void CompactWriter::field_i64(std::int16_t id, std::int64_t value) {
  field_header(id, CompactType::I64);
  varint(zigzag(value));
}

void CompactWriter::field_double(std::int16_t id, double value) {
  field_header(id, CompactType::Double);
  out_.append_value(value);  // little-endian IEEE 754, as the protocol sends doubles
}

void CompactWriter::field_binary(std::int16_t id, std::string_view bytes) {
  field_header(id, CompactType::Binary);
  element_binary(bytes);
}

void CompactWriter::element_binary(std::string_view bytes) {
  // The length is an unsigned varint with no zigzag step, followed by the bytes with no
  // terminator.
  varint(bytes.size());
  out_.append(bytes);
}

void CompactWriter::begin_field_struct(std::int16_t id) {
  field_header(id, CompactType::Struct);
  begin_struct();
}

void CompactWriter::begin_field_list(std::int16_t id, CompactType element, std::size_t size) {
  field_header(id, CompactType::List);
  const auto type_bits = static_cast<std::uint8_t>(element);
  // The size nibble value 15 is reserved for the long form, so only sizes 0 to 14 fit in the
  // header byte. A size of 20 is written as 0xF0 | type followed by the varint 20.
  if (size < 15) {
    out_.push_back(static_cast<std::uint8_t>((size << 4) | type_bits));
  } else {
    out_.push_back(static_cast<std::uint8_t>(0xF0 | type_bits));
    varint(size);
  }
}

const Value* find(const Struct& s, std::int16_t id) noexcept {
  // Linear scan that returns the first match, so a struct with a repeated id yields its earlier
  // field.
  for (const auto& field : s) {
    if (field.id == id) return &field.value;
  }
  return nullptr;
}

namespace {

constexpr std::size_t kMaxReadDepth = 64;

Error thrift_error(std::string_view what) { return Error::arrow(fmt::format("thrift: {}", what)); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<Struct> read_struct(std::size_t depth) {
    // This bounds recursion on hostile input. A struct is read at depth, and its nested lists and
    // structs are read at depth + 1.
    if (depth > kMaxReadDepth) return fail(thrift_error("structs nested too deeply"));
    Struct out;
    std::int16_t last = 0;
    for (;;) {
      QUARRY_ASSIGN_OR_RETURN(const std::uint8_t header, byte());
      // A zero header byte is the stop marker that ends this struct.
      if (header == 0) return out;
      const auto type = static_cast<CompactType>(header & 0x0F);
      const unsigned delta = header >> 4;
      std::int16_t id = 0;
      if (delta != 0) {
        // The id is relative to the previous field of this struct, so last must be updated on both
        // branches.
        id = static_cast<std::int16_t>(last + static_cast<std::int16_t>(delta));
      } else {
        QUARRY_ASSIGN_OR_RETURN(const std::int64_t raw, zigzag_varint());
        if (raw < INT16_MIN || raw > INT16_MAX) return fail(thrift_error("field id out of range"));
        id = static_cast<std::int16_t>(raw);
      }
      last = id;
      Value value;
      if (type == CompactType::BoolTrue || type == CompactType::BoolFalse) {
        // Inside a struct the boolean sits in the type nibble and has no payload byte, so
        // read_value is skipped.
        value.data = type == CompactType::BoolTrue;
      } else {
        QUARRY_ASSIGN_OR_RETURN(value, read_value(type, depth));
      }
      out.push_back(FieldValue{id, std::move(value)});
    }
  }

  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

 private:
  Result<Value> read_value(CompactType type, std::size_t depth) {
    Value value;
    switch (type) {
      case CompactType::BoolTrue:
      case CompactType::BoolFalse: {
        // Inside a list a boolean is a whole byte: 1 is true.
        QUARRY_ASSIGN_OR_RETURN(const std::uint8_t b, byte());
        value.data = b == 1;
        return value;
      }
      case CompactType::Byte: {
        QUARRY_ASSIGN_OR_RETURN(const std::uint8_t b, byte());
        // The byte is sign-extended, so 0xFF decodes to -1.
        value.data = std::int64_t{static_cast<std::int8_t>(b)};
        return value;
      }
      case CompactType::I16:
      case CompactType::I32:
      case CompactType::I64: {
        // All three widths are zigzag varints, and each of them widens to int64.
        QUARRY_ASSIGN_OR_RETURN(const std::int64_t v, zigzag_varint());
        value.data = v;
        return value;
      }
      case CompactType::Double: {
        // The remaining length is checked before the 8 bytes are copied.
        if (bytes_.size() - pos_ < 8) return fail(thrift_error("double past the end"));
        double d = 0;
        std::memcpy(&d, bytes_.data() + pos_, 8);
        pos_ += 8;
        value.data = d;
        return value;
      }
      case CompactType::Binary: {
        QUARRY_ASSIGN_OR_RETURN(const std::uint64_t length, varint());
        // The comparison is done on the 64-bit length before the cast, so a huge length cannot be
        // truncated into an in-range one.
        if (length > bytes_.size() - pos_) return fail(thrift_error("binary length past the end"));
        value.data = std::string(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return value;
      }
      case CompactType::List:
      case CompactType::Set: {
        QUARRY_ASSIGN_OR_RETURN(const std::uint8_t header, byte());
        // A nibble value of 15 means the real size follows as a varint, matching the writer's long
        // form.
        std::uint64_t size = header >> 4;
        if (size == 15) {
          QUARRY_ASSIGN_OR_RETURN(size, varint());
        }
        // Every element takes at least one byte, so the input bounds the count.
        if (size > bytes_.size() - pos_) return fail(thrift_error("list size past the end"));
        List list;
        list.element = static_cast<CompactType>(header & 0x0F);
        // The bound check just above keeps this reserve proportional to the input, even when the
        // size in the header is forged.
        list.items.reserve(static_cast<std::size_t>(size));
        for (std::uint64_t i = 0; i < size; ++i) {
          // Booleans in a list reach the byte-valued case here, not the type-nibble path used for
          // struct fields.
          QUARRY_ASSIGN_OR_RETURN(Value item, read_value(list.element, depth + 1));
          list.items.push_back(std::move(item));
        }
        value.data = std::move(list);
        return value;
      }
      case CompactType::Struct: {
        QUARRY_ASSIGN_OR_RETURN(Struct s, read_struct(depth + 1));
        value.data = std::move(s);
        return value;
      }
      case CompactType::Stop:
      case CompactType::Map:
        break;
    }
    // Maps, Stop and the nibble values 13 to 15 that have no enumerator all fall through to this
    // error.
    return fail(thrift_error(fmt::format("unsupported compact type {}", static_cast<int>(type))));
  }

  Result<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return fail(thrift_error("unexpected end of input"));
    return bytes_[pos_++];
  }

  Result<std::uint64_t> varint() {
    std::uint64_t value = 0;
    // At most ten bytes are accepted, at shifts 0 to 63. A tenth byte that still has its
    // continuation bit set is an error.
    for (unsigned shift = 0; shift < 64; shift += 7) {
      QUARRY_ASSIGN_OR_RETURN(const std::uint8_t b, byte());
      value |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return value;
    }
    return fail(thrift_error("varint longer than ten bytes"));
  }

  Result<std::int64_t> zigzag_varint() {
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t raw, varint());
    // Undoes zigzag: raw 3 gives -2 and raw 4 gives 2.
    return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Struct> read_struct(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  Reader reader(bytes);
  QUARRY_ASSIGN_OR_RETURN(Struct s, reader.read_struct(0));
  // consumed is written only on success, and it excludes any bytes after the stop byte.
  if (consumed != nullptr) *consumed = reader.position();
  return s;
}

}  // namespace quarry::platform::thrift
