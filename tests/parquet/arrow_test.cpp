// Arrow arrays, record batch checks, the IPC schema message and Base64.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow.h"
#include "platform/base64.h"

namespace {

namespace arrow = quarry::platform::arrow;
using arrow::DataType;
using quarry::ErrorKind;

// Builds an array from optional values, appending a null for each empty optional; the type
// parameter lets the same 32-bit builder make date32 columns, as the record batch test does.
arrow::ArrayPtr int32_array(std::vector<std::optional<std::int32_t>> values, DataType type = DataType::int32()) {
  arrow::Int32Builder b(std::move(type));
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish().value();
}

// BinaryBuilder::append returns a result, checked with EXPECT so a refused cell is reported
// without stopping the test; append_null returns nothing to check.
arrow::ArrayPtr utf8_array(std::vector<std::optional<std::string>> values) {
  arrow::BinaryBuilder b(DataType::utf8());
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b.append(*v).has_value());
    } else {
      b.append_null();
    }
  }
  return b.finish().value();
}

// Reads every row through is_valid, so tests can compare validity to a plain vector<bool> whether
// or not the array keeps a bitmap.
std::vector<bool> validity_of(const arrow::Array& a) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < a.length(); ++i) out.push_back(a.is_valid(i));
  return out;
}

TEST(ArrowArray, PrimitiveBuilderKeepsValuesAndNulls) {
  auto a = int32_array({1, std::nullopt, -3, std::nullopt, 5});
  EXPECT_EQ(a->length(), 5u);
  EXPECT_EQ(a->null_count(), 2u);
  EXPECT_EQ(validity_of(*a), (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(a->values<std::int32_t>()[2], -3);
  EXPECT_EQ(a->values<std::int32_t>()[1], 0);  // null slots hold zero
  ASSERT_NE(a->validity(), nullptr);
  // Bit i of the first validity byte is row i, least significant bit first: rows 0, 2 and 4 are
  // valid, giving 0b10101 (21).
  EXPECT_EQ(a->validity()[0], 0b10101);

  auto all_valid = int32_array({1, 2, 3});
  EXPECT_EQ(all_valid->null_count(), 0u);
  // With no nulls the array carries no bitmap at all, so readers must take a null validity pointer
  // as every row valid.
  EXPECT_EQ(all_valid->validity(), nullptr);
}

TEST(ArrowArray, ValidityWordsFollowTheirRules) {
  // 130 rows: word 0 has every other row valid, word 1 all valid, row 128.. beyond the list.
  std::vector<std::int64_t> values(130);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i) * 10;
  // Each 64-bit word covers 64 rows, bit k of word w for row 64w+k: 0x5555... sets the even bits,
  // so rows 0, 2, ..., 62 are valid, ~0 makes rows 64 to 127 valid, and rows 128 and 129 fall past
  // both words and come out null.
  const std::vector<std::uint64_t> words = {0x5555555555555555ull, ~0ull};
  struct Case {
    const char* name;
    std::size_t prefix;  // rows appended before, to test unaligned starts
  };
  // The prefix shifts where the appended bits land in the array's own bitmap: with 3 they start
  // mid-byte, with 9 past the first byte and after earlier nulls.
  for (const Case c : {Case{"aligned", 0}, Case{"unaligned", 3}, Case{"after nulls", 9}}) {
    arrow::Int64Builder b(DataType::timestamp(arrow::TimeUnit::Second));
    // Prefix rows alternate a valid -1 and a null, valid first, so a prefix of n holds n / 2
    // nulls: 1 for 3, 4 for 9.
    for (std::size_t i = 0; i < c.prefix; ++i) i % 2 == 0 ? b.append(-1) : b.append_null();
    // The lambda is applied to each value before it is stored, so row i holds i * 10 minus
    // 315'619'200.
    b.append_values(std::span<const std::int64_t>(values), arrow::ValidityWords::of(words),
                    [](std::int64_t v) { return v - 315'619'200; });
    auto a = b.finish().value();
    ASSERT_EQ(a->length(), c.prefix + 130) << c.name;
    std::size_t nulls = c.prefix / 2;
    for (std::size_t i = 0; i < 130; ++i) {
      // Expected validity mirrors the words, so the null count is prefix / 2 + 32 + 2, for example
      // 35 in the unaligned case.
      const bool expected = i < 64 ? i % 2 == 0 : i < 128;
      EXPECT_EQ(a->is_valid(c.prefix + i), expected) << c.name << " row " << i;
      if (expected) {
        EXPECT_EQ(a->values<std::int64_t>()[c.prefix + i], static_cast<std::int64_t>(i) * 10 - 315'619'200);
      } else {
        ++nulls;
      }
    }
    EXPECT_EQ(a->null_count(), nulls) << c.name;
  }

  // No list: every row valid, and no bitmap at all.
  arrow::Float64Builder f(DataType::float64());
  const std::vector<double> d = {1.5, -0.0, 3.0};
  f.append_values(std::span<const double>(d), arrow::ValidityWords::all_valid());
  auto fa = f.finish().value();
  EXPECT_EQ(fa->null_count(), 0u);
  EXPECT_EQ(fa->validity(), nullptr);
  // An empty list: every row null.
  arrow::Float64Builder g(DataType::float64());
  // Unlike all_valid above, an empty word list is read as no valid rows, not as no bitmap.
  g.append_values(std::span<const double>(d), arrow::ValidityWords::of({}));
  EXPECT_EQ(g.finish().value()->null_count(), 3u);
}

TEST(ArrowArray, BinaryBuilderKeepsEmptyCellsApartFromNulls) {
  // "héllo" is six bytes in UTF-8, since é takes two.
  auto a = utf8_array({"", std::nullopt, "héllo", ""});
  EXPECT_EQ(a->length(), 4u);
  EXPECT_EQ(a->null_count(), 1u);
  EXPECT_EQ(a->view(0), "");
  EXPECT_EQ(a->view(2), "héllo");
  EXPECT_TRUE(a->is_valid(3));
  // One offset per row plus a leading zero; the empty cells and the null add no bytes, so an empty
  // string differs from a null only in the validity, not in the offsets.
  EXPECT_EQ(std::vector<std::int32_t>(a->offsets().begin(), a->offsets().end()), (std::vector<std::int32_t>{0, 0, 0, 6, 6}));

  arrow::BinaryBuilder empty(DataType::binary());
  auto e = empty.finish().value();
  EXPECT_EQ(e->length(), 0u);
  // A builder with no rows finishes with no offsets at all rather than a lone zero.
  EXPECT_TRUE(e->offsets().empty());
}

TEST(ArrowArray, BuildersRefuseTypesTheyCannotHold) {
  // The mismatch is not refused at construction or on append; only finish reports it, as an Arrow
  // error.
  arrow::Int32Builder wrong(DataType::int64());
  wrong.append(1);
  auto r = wrong.finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Arrow);
  arrow::BinaryBuilder not_bytes(DataType::float64());
  EXPECT_FALSE(not_bytes.finish().has_value());
}

TEST(ArrowType, DisplayNames) {
  EXPECT_EQ(DataType::int32().to_string(), "int32");
  EXPECT_EQ(DataType::float64().to_string(), "double");
  EXPECT_EQ(DataType::date32().to_string(), "date32[day]");
  EXPECT_EQ(DataType::timestamp(arrow::TimeUnit::Second).to_string(), "timestamp[s]");
  EXPECT_EQ(DataType::timestamp(arrow::TimeUnit::Microsecond, "UTC").to_string(), "timestamp[us, tz=UTC]");
  EXPECT_EQ(DataType::time32(arrow::Time32Unit::Second).to_string(), "time32[s]");
  EXPECT_EQ(DataType::time64(arrow::Time64Unit::Nanosecond).to_string(), "time64[ns]");
  EXPECT_EQ(DataType::utf8().to_string(), "string");
  EXPECT_EQ(DataType::binary().to_string(), "binary");
  // The time zone is part of type equality, so two timestamps of the same unit differ when only
  // one has a zone.
  EXPECT_NE(DataType::timestamp(arrow::TimeUnit::Second), DataType::timestamp(arrow::TimeUnit::Second, "UTC"));
}

TEST(RecordBatch, RefusesBatchesThatDoNotMatchTheirSchema) {
  auto schema = std::make_shared<arrow::Schema>();
  // The false on the third field makes it non-nullable, which the "nulls in non-nullable" case
  // relies on.
  schema->fields = {{"a", DataType::int32()}, {"b", DataType::utf8()}, {"c", DataType::date32(), false}};
  auto a = int32_array({1, 2});
  auto b = utf8_array({"x", std::nullopt});
  auto c = int32_array({3, 4}, DataType::date32());
  auto c_null = int32_array({3, std::nullopt}, DataType::date32());
  auto c_short = int32_array({3}, DataType::date32());
  // Built in a lambda called in place, which keeps the builder out of the test's scope.
  auto f = [] {
    arrow::Float64Builder fb(DataType::float64());
    fb.append(1.5);
    fb.append(2.0);
    return fb.finish().value();
  }();
  struct Case {
    const char* name;
    std::vector<arrow::ArrayPtr> columns;
    const char* message;
  };
  // Each case breaks one rule of RecordBatch::make and expects its exact message; the error's
  // to_string puts "arrow error: " in front.
  const std::vector<Case> cases = {
      {"no columns", {}, "Invalid argument error: must either specify a row count or at least one column"},
      {"too few", {a, b}, "Invalid argument error: number of columns(2) must match number of fields(3) in schema"},
      {"float for date", {a, b, f},
       "Invalid argument error: column types must match schema types, expected date32[day] but found double at column index 2"},
      {"nulls in non-nullable", {a, b, c_null},
       "Invalid argument error: Column 'c' is declared as non-nullable but contains null values"},
      {"short column", {a, b, c_short}, "Invalid argument error: all columns in a record batch must have the same length"},
  };
  for (const auto& c : cases) {
    auto batch = arrow::RecordBatch::make(schema, c.columns);
    ASSERT_FALSE(batch.has_value()) << c.name;
    EXPECT_EQ(batch.error().kind(), ErrorKind::Arrow) << c.name;
    EXPECT_EQ(batch.error().to_string(), std::string("arrow error: ") + c.message) << c.name;
  }
  auto good = arrow::RecordBatch::make(schema, {a, b, c});
  // With two rows and no null in the date column, the same schema accepts the batch.
  ASSERT_TRUE(good.has_value()) << good.error().to_string();
  EXPECT_EQ(good->num_rows(), 2u);
  EXPECT_EQ(good->num_columns(), 3u);
}

// One field for each type in the display test, plus a non-nullable field, a time zone, field
// metadata with an empty value, an empty field name and schema-level metadata, so a round trip
// compares all of them.
arrow::Schema every_type_schema() {
  arrow::Schema s;
  s.fields = {
      {"i32", DataType::int32()},
      {"i64", DataType::int64(), false},
      {"f64", DataType::float64()},
      {"date", DataType::date32()},
      {"ts", DataType::timestamp(arrow::TimeUnit::Second)},
      {"ts_utc", DataType::timestamp(arrow::TimeUnit::Nanosecond, "Europe/Paris")},
      {"t32", DataType::time32(arrow::Time32Unit::Second)},
      {"t32ms", DataType::time32(arrow::Time32Unit::Millisecond)},
      {"t64", DataType::time64(arrow::Time64Unit::Microsecond)},
      {"s", DataType::utf8(), true, {{"sas.value_labels", R"({"name":"SEXFMT","value_type":"Numeric"})"}, {"k2", ""}}},
      {"", DataType::binary()},
  };
  s.metadata = {{"schema key", "schema value"}};
  return s;
}

TEST(IpcSchema, MessageIsEncapsulatedAndReadsBack) {
  const arrow::Schema schema = every_type_schema();
  // Encapsulated form: four 0xFF bytes as the continuation marker, a 4-byte length (read here in
  // host order), then a body of that length, the whole padded to a multiple of 8 bytes.
  const std::string message = arrow::serialize_schema_message(schema);
  ASSERT_GE(message.size(), 16u);
  EXPECT_EQ(message.size() % 8, 0u);
  EXPECT_EQ(message.substr(0, 4), std::string(4, '\xFF'));
  std::uint32_t length = 0;
  std::memcpy(&length, message.data() + 4, 4);
  EXPECT_EQ(length, message.size() - 8);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  // Comparing with operator== checks that names, types, nullability and both levels of metadata
  // survive.
  auto parsed = arrow::parse_schema_message({bytes, message.size()});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(*parsed, schema);

  // Older writers left out the continuation marker.
  auto legacy = arrow::parse_schema_message({bytes + 4, message.size() - 4});
  // Parsing without the marker must give the same schema as the full message.
  ASSERT_TRUE(legacy.has_value()) << legacy.error().to_string();
  EXPECT_EQ(*legacy, schema);

  // A schema with no fields still gives a message that parses back to an empty field list.
  const std::string empty = arrow::serialize_schema_message(arrow::Schema{});
  auto parsed_empty = arrow::parse_schema_message({reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size()});
  ASSERT_TRUE(parsed_empty.has_value());
  EXPECT_TRUE(parsed_empty->fields.empty());
}

TEST(IpcSchema, DamagedMessagesGiveErrorsNotCrashes) {
  const std::string message = arrow::serialize_schema_message(every_type_schema());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  // Every seventh prefix length from 0 up, zero included, must be refused.
  for (std::size_t cut = 0; cut < message.size(); cut += 7) {
    auto r = arrow::parse_schema_message({bytes, cut});
    EXPECT_FALSE(r.has_value()) << "truncated to " << cut;
  }
  // The fixed seed keeps the damaged messages the same on every run.
  std::mt19937 rng(11);
  std::size_t refused = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = message;
    // Offsets are drawn from 8 to the end, so the marker and length stay intact and the damage
    // lands in the flatbuffer body. A damaged message may still parse; the test only requires that
    // each refusal is an Arrow error and that some are refused.
    for (int k = 0; k < 3; ++k) damaged[8 + rng() % (damaged.size() - 8)] = static_cast<char>(rng());
    auto r = arrow::parse_schema_message({reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()});
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Arrow);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(Base64, MatchesTheStandardVectorsAndRoundTrips) {
  using quarry::platform::base64_decode;
  using quarry::platform::base64_encode;
  // Inputs 1, 2 and 0 bytes past a multiple of three cover both padding forms and none.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  std::string all;
  // All 256 byte values, so bytes above 127 and the zero byte round trip too.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto back = base64_decode(base64_encode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), all);
  // Refused inputs: a length not a multiple of four, too much padding, data after padding, a
  // character outside the alphabet, and padding at the start.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace

// Readers differ in what they tolerate: some refuse a field without a children vector, some
// read an absent Date unit as milliseconds. The message spells everything out.
#include "ipc_message_generated.h"

namespace {

/// Whether a flatbuffer table stores field `slot` (rather than leaving it to the default).
template <class T>
bool stored(const T* table, flatbuffers::voffset_t slot) {
  // CheckField is true when the table's vtable holds a nonzero offset for the slot, that is, when
  // the writer stored the field; a field left out reads as false even though its accessor returns
  // the default.
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(slot);
}

TEST(IpcSchema, EveryFieldCarriesChildrenAndExplicitUnits) {
  namespace fb = quarry::arrowfb;
  const std::string message = arrow::serialize_schema_message(every_type_schema());
  // The flatbuffer starts after the 8-byte marker and length.
  const auto* root = fb::GetMessage(message.data() + 8);
  EXPECT_EQ(root->version(), fb::MetadataVersion_V5);
  // The version has to be stored as a field, not just read as V5 by default.
  EXPECT_TRUE(stored(root, fb::Message::VT_VERSION));
  const auto* schema = root->header_as_Schema();
  ASSERT_NE(schema, nullptr);
  ASSERT_NE(schema->fields(), nullptr);
  for (const auto* field : *schema->fields()) {
    SCOPED_TRACE(field->name()->str());
    ASSERT_NE(field->children(), nullptr);
    // Every field carries a children vector, empty because none of these types has children.
    EXPECT_EQ(field->children()->size(), 0u);
    EXPECT_TRUE(stored(field, fb::Field::VT_NULLABLE));
    if (const auto* date = field->type_as_Date()) {
      EXPECT_TRUE(stored(date, fb::Date::VT_UNIT));
      EXPECT_EQ(date->unit(), fb::DateUnit_DAY);
    }
    if (const auto* time = field->type_as_Time()) {
      EXPECT_TRUE(stored(time, fb::Time::VT_UNIT));
      EXPECT_TRUE(stored(time, fb::Time::VT_BIT_WIDTH));
    }
    if (const auto* ts = field->type_as_Timestamp()) {
      EXPECT_TRUE(stored(ts, fb::Timestamp::VT_UNIT));
    }
  }
}

}  // namespace
