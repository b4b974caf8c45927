// The Thrift compact encoder against hand-encoded bytes from the protocol's rules, round
// trips through the decoder, and the decoder's refusal of damaged input.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "parquet/thrift_compact.h"

namespace {

using quarry::platform::Buffer;
using quarry::platform::thrift::CompactType;
using quarry::platform::thrift::CompactWriter;
namespace thrift = quarry::platform::thrift;

// Copies the buffer's bytes into a vector so gtest can compare them with an expected list and
// print both when they differ.
std::vector<std::uint8_t> bytes_of(const Buffer& b) { return {b.data(), b.data() + b.size()}; }

TEST(ThriftCompact, EncodesFieldsAsTheProtocolSpecifies) {
  struct Case {
    const char* name;
    // Each case's captureless lambda converts to this pointer; it writes its fields into a struct
    // the loop below has already opened.
    void (*write)(CompactWriter&);
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      // Short form: delta 1, type i32 (5); zigzag(1) = 2.
      {"i32 small", [](CompactWriter& w) { w.field_i32(1, 1); }, {0x15, 0x02}},
      // zigzag(-1) = 1, zigzag(-64) = 127, zigzag(64) = 128 = 0x80 0x01.
      {"i32 negative", [](CompactWriter& w) { w.field_i32(1, -1); }, {0x15, 0x01}},
      {"i64 varint", [](CompactWriter& w) { w.field_i64(2, 64); }, {0x26, 0x80, 0x01}},
      {"i32 min", [](CompactWriter& w) { w.field_i32(1, std::numeric_limits<std::int32_t>::min()); },
       {0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      // Delta above 15: type byte, then the zigzag id (16 -> 32).
      {"long id jump", [](CompactWriter& w) { w.field_i32(16, 0); }, {0x05, 0x20, 0x00}},
      // A smaller id than the last one also takes the long form.
      {"decreasing id", [](CompactWriter& w) { w.field_i32(3, 0); w.field_i32(2, 0); },
       {0x35, 0x00, 0x05, 0x04, 0x00}},
      {"bools", [](CompactWriter& w) { w.field_bool(1, true); w.field_bool(2, false); }, {0x11, 0x12}},
      {"binary", [](CompactWriter& w) { w.field_binary(4, "ab"); }, {0x48, 0x02, 'a', 'b'}},
      {"byte", [](CompactWriter& w) { w.field_byte(1, -2); }, {0x13, 0xFE}},
      {"short list", [](CompactWriter& w) { w.begin_field_list(1, CompactType::I32, 2); w.element_i32(0); w.element_i32(3); },
       {0x19, 0x25, 0x00, 0x06}},
      // Nested struct: its own field ids start again from 0, then the stop byte.
      {"nested struct", [](CompactWriter& w) { w.field_i32(5, 0); w.begin_field_struct(6); w.field_i32(1, 1); w.end_struct(); w.field_i32(7, 1); },
       {0x55, 0x00, 0x1C, 0x15, 0x02, 0x00, 0x15, 0x02}},
  };
  // Each case runs in a fresh buffer and writer, so field ids start from 0 again and the deltas in
  // the expected bytes count from there.
  for (const auto& c : cases) {
    Buffer out;
    CompactWriter w(out);
    w.begin_struct();
    c.write(w);
    w.end_struct();
    // The closing end_struct writes the stop byte 0x00, so it is added to a copy of the expected
    // list, since the case itself is const.
    auto expected = c.expected;
    expected.push_back(0x00);
    EXPECT_EQ(bytes_of(out), expected) << c.name;
  }
}

TEST(ThriftCompact, LongListsCarryTheSizeAfterTheHeader) {
  Buffer out;
  CompactWriter w(out);
  w.begin_struct();
  // Header 0x19 is delta 1 with type list (9); the element byte 0xF8 puts the escape nibble 0xF
  // above the Binary type 8, and the size follows as a varint.
  w.begin_field_list(1, CompactType::Binary, 15);
  for (int i = 0; i < 15; ++i) w.element_binary("x");
  w.end_struct();
  // Guards the three indexed reads below against a short buffer.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.data()[0], 0x19);
  EXPECT_EQ(out.data()[1], 0xF8);  // size 15 does not fit the nibble
  EXPECT_EQ(out.data()[2], 15);
}

TEST(ThriftCompact, RoundTripsNestedStructuresThroughTheDecoder) {
  Buffer out;
  CompactWriter w(out);
  w.begin_struct();
  w.field_i16(1, -300);
  w.field_i64(2, std::numeric_limits<std::int64_t>::min());
  // Going from id 2 to 40 is a delta of 38, so this field takes the long header form; 41 to 44
  // then step by 1 in the short form.
  w.field_i64(40, std::numeric_limits<std::int64_t>::max());
  w.field_double(41, -2.5);
  w.field_binary(42, std::string(300, 'z'));
  w.begin_field_list(43, CompactType::Struct, 20);
  for (int i = 0; i < 20; ++i) {
    w.begin_struct();
    w.field_i32(1, i * 1000);
    w.field_bool(2, i % 2 == 0);
    w.end_struct();
  }
  // Field 44 holds a struct whose only field, 1, is an empty struct; the next two end_struct calls
  // close field 1 and then field 44, and the third closes the outer struct.
  w.begin_field_struct(44);
  w.begin_field_struct(1);
  w.end_struct();
  w.end_struct();
  w.end_struct();

  // consumed equal to the buffer size shows the decoder stopped exactly at the outer stop byte and
  // left no trailing bytes.
  std::size_t consumed = 0;
  auto decoded = thrift::read_struct(out.bytes(), &consumed);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(consumed, out.size());
  const auto& s = *decoded;
  EXPECT_EQ(thrift::find(s, 1)->as_int(), -300);
  EXPECT_EQ(thrift::find(s, 2)->as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(thrift::find(s, 40)->as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(thrift::find(s, 41)->as_double(), -2.5);
  EXPECT_EQ(thrift::find(s, 42)->as_binary(), std::string(300, 'z'));
  const auto& list = thrift::find(s, 43)->as_list();
  ASSERT_EQ(list.items.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(thrift::find(list.items[i].as_struct(), 1)->as_int(), i * 1000);
    EXPECT_EQ(thrift::find(list.items[i].as_struct(), 2)->as_bool(), i % 2 == 0);
  }
  // The decoded struct is a sequence of fields, so size 1 and element 0 check that field 44 holds
  // just the empty field 1.
  const auto& union_value = thrift::find(s, 44)->as_struct();
  ASSERT_EQ(union_value.size(), 1u);
  EXPECT_TRUE(union_value[0].value.as_struct().empty());
}

TEST(ThriftCompact, DecoderRefusesDamagedInput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> deep;
  // Each 0x1C is delta 1 with type struct, opened inside the struct the previous byte opened, so
  // the input nests 100 deep and ends with no stop byte.
  for (int i = 0; i < 100; ++i) deep.push_back(0x1C);  // field 1: struct, nested 100 times
  // Binary length 0x10 promises 16 bytes but only 1 follows; the list size varint asks for a huge
  // count with no elements; type 0x0B is a map; the endless varint runs past the ten bytes a
  // 64-bit value can need.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"no stop byte", {0x15, 0x02}},
      {"truncated varint", {0x15, 0x80}},
      {"binary longer than input", {0x18, 0x10, 'a'}},
      {"list longer than input", {0x19, 0xF5, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"map", {0x1B, 0x00}},
      {"endless varint", {0x16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"nesting bomb", deep},
  };
  for (const auto& c : cases) {
    // Called without the consumed pointer, so only success or failure is checked.
    auto decoded = thrift::read_struct(c.bytes);
    EXPECT_FALSE(decoded.has_value()) << c.name;
  }
}

}  // namespace
