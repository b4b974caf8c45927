// The Arrow IPC schema message, built and read with the flatbuffer tables of
// ipc_message.fbs (generated into the build tree).
#include <cstring>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include "ipc_message_generated.h"
#include "platform/arrow.h"

namespace quarry::platform::arrow {

namespace fb = quarry::arrowfb;

namespace {

// This marker leads the 8-byte prefix of an encapsulated message. parse_schema_message also
// accepts a bare 4-byte length in its place.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

fb::TimeUnit to_fb(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return fb::TimeUnit_SECOND;
    case TimeUnit::Millisecond:
      return fb::TimeUnit_MILLISECOND;
    case TimeUnit::Microsecond:
      return fb::TimeUnit_MICROSECOND;
    case TimeUnit::Nanosecond:
      return fb::TimeUnit_NANOSECOND;
  }
  return fb::TimeUnit_SECOND;
}

// Returns the union tag and its table for a type; the table is built before the Field that refers
// to it, as a flatbuffer builder requires. Int is written signed with its width, Time with 32 or
// 64 bits, and an empty timezone is left absent.
std::pair<fb::Type, flatbuffers::Offset<void>> build_type(flatbuffers::FlatBufferBuilder& b, const DataType& type) {
  switch (type.id()) {
    case TypeId::Int32:
      return {fb::Type_Int, fb::CreateInt(b, 32, true).Union()};
    case TypeId::Int64:
      return {fb::Type_Int, fb::CreateInt(b, 64, true).Union()};
    case TypeId::Float64:
      return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_DOUBLE).Union()};
    case TypeId::Date32:
      return {fb::Type_Date, fb::CreateDate(b, fb::DateUnit_DAY).Union()};
    case TypeId::Timestamp: {
      flatbuffers::Offset<flatbuffers::String> tz;
      if (!type.timezone().empty()) tz = b.CreateString(type.timezone());
      return {fb::Type_Timestamp, fb::CreateTimestamp(b, to_fb(type.unit()), tz).Union()};
    }
    case TypeId::Time32:
      return {fb::Type_Time, fb::CreateTime(b, to_fb(type.unit()), 32).Union()};
    case TypeId::Time64:
      return {fb::Type_Time, fb::CreateTime(b, to_fb(type.unit()), 64).Union()};
    case TypeId::Utf8:
      return {fb::Type_Utf8, fb::CreateUtf8(b).Union()};
    case TypeId::Binary:
      return {fb::Type_Binary, fb::CreateBinary(b).Union()};
  }
  // Reached only for a TypeId outside the listed values; the NONE tag makes read_type fail on it.
  return {fb::Type_NONE, 0};
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> build_metadata(
    flatbuffers::FlatBufferBuilder& b, const KeyValueMetadata& metadata) {
  // Empty metadata is written as an absent vector (offset 0), and read_metadata turns an absent
  // vector back into empty metadata.
  if (metadata.empty()) return 0;
  std::vector<flatbuffers::Offset<fb::KeyValue>> entries;
  entries.reserve(metadata.size());
  for (const auto& kv : metadata) {
    // Key and value strings are created before the KeyValue table that points to them.
    const auto key = b.CreateString(kv.key);
    const auto value = b.CreateString(kv.value);
    entries.push_back(fb::CreateKeyValue(b, key, value));
  }
  return b.CreateVector(entries);
}

}  // namespace

std::string serialize_schema_message(const Schema& schema) {
  // 1024 is only the builder's starting size; the builder grows as needed.
  flatbuffers::FlatBufferBuilder b(1024);
  // Write every scalar even when it equals the table default: some readers look for the
  // Date unit, the Time bit width or a field's nullability explicitly.
  b.ForceDefaults(true);

  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(schema.fields.size());
  // Each field's strings, type, children and metadata are built first, then the Field table
  // itself. The Field offsets are then gathered into one vector.
  for (const auto& field : schema.fields) {
    const auto name = b.CreateString(field.name);
    const auto [type_tag, type_table] = build_type(b, field.type);
    // Readers reject a field without a children vector, so leaf fields get an empty one.
    const auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    const auto metadata = build_metadata(b, field.metadata);
    // The 0 leaves the dictionary encoding absent.
    fields.push_back(fb::CreateField(b, name, field.nullable, type_tag, type_table, 0, children, metadata));
  }
  const auto field_vector = b.CreateVector(fields);
  const auto schema_metadata = build_metadata(b, schema.metadata);
  const auto schema_table = fb::CreateSchema(b, fb::Endianness_Little, field_vector, schema_metadata);
  // A schema message has no body, so the body length is 0.
  const auto message = fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_Schema,
                                         schema_table.Union(), 0);
  b.Finish(message);

  // Encapsulation: marker, padded metadata length, metadata, padding to 8 bytes.
  const std::size_t body = b.GetSize();
  // The metadata is padded to 8 bytes. For a 203-byte flatbuffer the length written is 208 and the
  // output is 216 bytes, the last 5 of them zeros from the string's initial fill.
  const std::size_t padded = (body + 7) & ~std::size_t{7};
  std::string out(8 + padded, '\0');
  const auto length = static_cast<std::uint32_t>(padded);
  // Both prefix words are copied in host byte order.
  std::memcpy(out.data(), &kContinuation, 4);
  std::memcpy(out.data() + 4, &length, 4);
  std::memcpy(out.data() + 8, b.GetBufferPointer(), body);
  return out;
}

namespace {

Error schema_error(std::string_view what) {
  return Error::arrow(fmt::format("invalid Arrow schema message: {}", what));
}

// Any value outside the four units fails rather than mapping to a default.
Result<TimeUnit> from_fb(fb::TimeUnit unit) {
  switch (unit) {
    case fb::TimeUnit_SECOND:
      return TimeUnit::Second;
    case fb::TimeUnit_MILLISECOND:
      return TimeUnit::Millisecond;
    case fb::TimeUnit_MICROSECOND:
      return TimeUnit::Microsecond;
    case fb::TimeUnit_NANOSECOND:
      return TimeUnit::Nanosecond;
  }
  return fail(schema_error("unknown time unit"));
}

// Maps a field's type table back to a DataType and fails with a message on anything else. It
// accepts only signed 32- and 64-bit integers, double precision, day dates, timestamps in the four
// units, and Time units that match their bit width.
Result<DataType> read_type(const fb::Field& field) {
  switch (field.type_type()) {
    case fb::Type_Int: {
      const auto* t = field.type_as_Int();
      if (t->is_signed() && t->bit_width() == 32) return DataType::int32();
      if (t->is_signed() && t->bit_width() == 64) return DataType::int64();
      return fail(schema_error(fmt::format("unsupported integer type of {} bits", t->bit_width())));
    }
    case fb::Type_FloatingPoint:
      if (field.type_as_FloatingPoint()->precision() == fb::Precision_DOUBLE) return DataType::float64();
      return fail(schema_error("unsupported floating-point precision"));
    case fb::Type_Date:
      if (field.type_as_Date()->unit() == fb::DateUnit_DAY) return DataType::date32();
      return fail(schema_error("unsupported date unit"));
    case fb::Type_Timestamp: {
      const auto* t = field.type_as_Timestamp();
      // An absent timezone becomes the empty string, which is what build_type leaves out.
      QUARRY_ASSIGN_OR_RETURN(const TimeUnit unit, from_fb(t->unit()));
      return DataType::timestamp(unit, t->timezone() != nullptr ? t->timezone()->str() : std::string());
    }
    case fb::Type_Time: {
      const auto* t = field.type_as_Time();
      QUARRY_ASSIGN_OR_RETURN(const TimeUnit unit, from_fb(t->unit()));
      if (t->bit_width() == 32 && unit == TimeUnit::Second) return DataType::time32(Time32Unit::Second);
      if (t->bit_width() == 32 && unit == TimeUnit::Millisecond) return DataType::time32(Time32Unit::Millisecond);
      if (t->bit_width() == 64 && unit == TimeUnit::Microsecond) return DataType::time64(Time64Unit::Microsecond);
      if (t->bit_width() == 64 && unit == TimeUnit::Nanosecond) return DataType::time64(Time64Unit::Nanosecond);
      return fail(schema_error("time unit does not match its bit width"));
    }
    case fb::Type_Utf8:
      return DataType::utf8();
    case fb::Type_Binary:
      return DataType::binary();
    default:
      return fail(schema_error(fmt::format("unsupported type tag {}", static_cast<int>(field.type_type()))));
  }
}

// Absent keys or values become empty strings.
KeyValueMetadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* entries) {
  KeyValueMetadata out;
  if (entries == nullptr) return out;
  for (const auto* kv : *entries) {
    out.push_back({kv->key() != nullptr ? kv->key()->str() : std::string(),
                   kv->value() != nullptr ? kv->value()->str() : std::string()});
  }
  return out;
}

}  // namespace

// Accepts either the 8-byte prefix (marker and length) or a bare 4-byte length. It then reads
// exactly `length` bytes as the flatbuffer and ignores any bytes after them.
Result<Schema> parse_schema_message(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> body = bytes;
  std::uint32_t first = 0;
  if (bytes.size() < 4) return fail(schema_error("shorter than its length prefix"));
  std::memcpy(&first, bytes.data(), 4);
  std::size_t prefix = 4;
  std::uint32_t length = first;
  if (first == kContinuation) {
    if (bytes.size() < 8) return fail(schema_error("shorter than its length prefix"));
    std::memcpy(&length, bytes.data() + 4, 4);
    prefix = 8;
  }
  // The subtraction cannot wrap, because bytes.size() was checked against the prefix above.
  if (length > bytes.size() - prefix) return fail(schema_error("length prefix exceeds the message"));
  body = bytes.subspan(prefix, length);

  // The flatbuffer is verified before any table is read from it.
  flatbuffers::Verifier verifier(body.data(), body.size());
  if (!fb::VerifyMessageBuffer(verifier)) return fail(schema_error("flatbuffer verification failed"));
  const auto* message = fb::GetMessage(body.data());
  // This is null when the message's header is not a schema.
  const auto* schema = message->header_as_Schema();
  if (schema == nullptr) return fail(schema_error("the message does not hold a schema"));
  if (schema->endianness() != fb::Endianness_Little) return fail(schema_error("big-endian schemas are not supported"));

  Schema out;
  if (schema->fields() != nullptr) {
    for (const auto* field : *schema->fields()) {
      if (field->dictionary() != nullptr) return fail(schema_error("dictionary-encoded fields are not supported"));
      // An empty children vector, which serialize_schema_message writes for every field, is
      // accepted; only a non-empty one counts as nesting.
      if (field->children() != nullptr && field->children()->size() != 0) {
        return fail(schema_error("nested fields are not supported"));
      }
      // read_type dereferences the typed table, so a missing type table is rejected first.
      if (field->type() == nullptr) return fail(schema_error("a field has no type table"));
      QUARRY_ASSIGN_OR_RETURN(DataType type, read_type(*field));
      // A field without a name gets an empty one.
      out.fields.push_back(Field{field->name() != nullptr ? field->name()->str() : std::string(), std::move(type),
                                 field->nullable(), read_metadata(field->custom_metadata())});
    }
  }
  out.metadata = read_metadata(schema->custom_metadata());
  return out;
}

}  // namespace quarry::platform::arrow
