// Decoded batch columns copied into Arrow arrays: types per output kind, the epoch shift of
// dates and datetimes, validity words, and the guards against damaged offsets and text.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "arrow_arrays.h"
#include "quarry/columnar.h"

namespace {

namespace arrow = quarry::platform::arrow;
using quarry::DecodedColumn;
using quarry::Validity;
using quarry::exporter::arrow_type_of;
using quarry::exporter::column_buffers_to_arrow_arrays;

Validity words(const std::vector<std::uint64_t>& w) { return Validity{w, true}; }

TEST(ArrowArrays, TypeOfEveryOutputKind) {
  using K = quarry::OutputKind;
  const std::pair<K, std::string> cases[] = {
      {K::Int32, "int32"},        {K::Int64, "int64"},       {K::Float64, "double"},
      {K::Date, "date32[day]"},   {K::DateTime, "timestamp[s]"}, {K::Time, "time32[s]"},
      {K::Utf8, "string"},        {K::Binary, "binary"}};
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(arrow_type_of(kind).to_string(), name);
    EXPECT_TRUE(arrow_type_of(kind).timezone().empty());
  }
}

TEST(ArrowArrays, DatesAndDatetimesMoveToTheUnixEpoch) {
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::int32_t> days = {0, 3653, -1, i32min + 3653, std::numeric_limits<std::int32_t>::max()};
  auto dates = column_buffers_to_arrow_arrays(DecodedColumn(quarry::DateColumn{days, {}}));
  ASSERT_TRUE(dates.has_value()) << dates.error().to_string();
  EXPECT_EQ((*dates)->type(), arrow::DataType::date32());
  const std::vector<std::int32_t> want_days = {-3653, 0, -3654, i32min, std::numeric_limits<std::int32_t>::max() - 3653};
  EXPECT_EQ(std::vector<std::int32_t>((*dates)->values<std::int32_t>().begin(), (*dates)->values<std::int32_t>().end()),
            want_days);

  const std::vector<std::int64_t> secs = {0, 315'619'200, 1, i64min + 315'619'200};
  auto stamps = column_buffers_to_arrow_arrays(DecodedColumn(quarry::DateTimeColumn{secs, {}}));
  ASSERT_TRUE(stamps.has_value()) << stamps.error().to_string();
  EXPECT_EQ((*stamps)->type(), arrow::DataType::timestamp(arrow::TimeUnit::Second));
  const std::vector<std::int64_t> want_secs = {-315'619'200, 0, -315'619'199, i64min};
  EXPECT_EQ(std::vector<std::int64_t>((*stamps)->values<std::int64_t>().begin(), (*stamps)->values<std::int64_t>().end()),
            want_secs);

  // One step further would leave the integer range: the column fails instead of wrapping.
  const std::vector<std::int32_t> too_early = {5, i32min + 3652};
  auto bad_date = column_buffers_to_arrow_arrays(DecodedColumn(quarry::DateColumn{too_early, {}}));
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_EQ(bad_date.error().kind(), quarry::ErrorKind::Arrow);
  const std::vector<std::int64_t> too_early_s = {i64min};
  EXPECT_FALSE(column_buffers_to_arrow_arrays(DecodedColumn(quarry::DateTimeColumn{too_early_s, {}})).has_value());
  // ... unless that row is null: its value is never read.
  const std::vector<std::uint64_t> only_first = {0b1};
  auto masked = column_buffers_to_arrow_arrays(DecodedColumn(quarry::DateColumn{too_early, words(only_first)}));
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ((*masked)->null_count(), 1u);
  EXPECT_EQ((*masked)->values<std::int32_t>()[0], 5 - 3653);
}

TEST(ArrowArrays, OtherPrimitivesAreCopiedUnchangedWithTheirValidity) {
  // 70 rows: a second validity word, then rows beyond the list, which are null.
  std::vector<double> doubles(70);
  for (std::size_t i = 0; i < doubles.size(); ++i) doubles[i] = static_cast<double>(i) + 0.5;
  const std::vector<std::uint64_t> w = {~std::uint64_t{0} ^ 0b100, 0b1};  // row 2 null; of word 1 only row 64 valid
  auto a = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Float64Column{doubles, words(w)}));
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ((*a)->length(), 70u);
  EXPECT_EQ((*a)->null_count(), 1u + 5u);
  for (std::size_t i = 0; i < 70; ++i) {
    const bool valid = i != 2 && i <= 64;
    EXPECT_EQ((*a)->is_valid(i), valid) << i;
    if (valid) {
      EXPECT_EQ((*a)->values<double>()[i], doubles[i]);
    }
  }
  const std::vector<std::uint64_t> short_list = {0b11};
  auto cut = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Float64Column{doubles, words(short_list)}));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ((*cut)->null_count(), 68u);

  // Times are not checked against one day.
  const std::vector<std::int32_t> times = {-1, 90'000, 0};
  auto t = column_buffers_to_arrow_arrays(DecodedColumn(quarry::TimeColumn{times, {}}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->type(), arrow::DataType::time32(arrow::Time32Unit::Second));
  EXPECT_EQ((*t)->null_count(), 0u);
  EXPECT_EQ((*t)->values<std::int32_t>()[0], -1);
  EXPECT_EQ((*t)->values<std::int32_t>()[1], 90'000);

  const std::vector<std::int64_t> i64 = {std::numeric_limits<std::int64_t>::min(), 7};
  auto i = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Int64Column{i64, {}}));
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ((*i)->type(), arrow::DataType::int64());
  EXPECT_EQ((*i)->values<std::int64_t>()[0], std::numeric_limits<std::int64_t>::min());
  const std::vector<std::int32_t> i32 = {-5};
  auto j = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Int32Column{i32, {}}));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)->type(), arrow::DataType::int32());
}

quarry::Utf8Column utf8(const std::vector<std::int64_t>& offsets, std::string_view data, Validity v = {}) {
  quarry::Utf8Column c;
  c.offsets = offsets;
  c.data = {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
  c.validity = v;
  return c;
}
quarry::BinaryColumn binary(const std::vector<std::int64_t>& offsets, std::string_view data, Validity v = {}) {
  quarry::BinaryColumn c;
  c.offsets = offsets;
  c.data = {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
  c.validity = v;
  return c;
}

TEST(ArrowArrays, TextCellsCopiedWithEmptyAndNullDistinct) {
  const std::string data = "héllo" "ab";
  const std::vector<std::int64_t> offsets = {0, 6, 6, 8, -50};
  const std::vector<std::uint64_t> w = {0b0111};  // the last row is null: its bad offset is not read
  auto a = column_buffers_to_arrow_arrays(DecodedColumn(utf8(offsets, data, words(w))));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ((*a)->type(), arrow::DataType::utf8());
  ASSERT_EQ((*a)->length(), 4u);
  EXPECT_EQ((*a)->view(0), "héllo");
  EXPECT_TRUE((*a)->is_valid(1));
  EXPECT_EQ((*a)->view(1), "");
  EXPECT_EQ((*a)->view(2), "ab");
  EXPECT_TRUE((*a)->is_null(3));

  for (const std::vector<std::int64_t>& none : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{0}}) {
    auto e = column_buffers_to_arrow_arrays(DecodedColumn(utf8(none, "")));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->length(), 0u);
  }
}

TEST(ArrowArrays, DamagedOffsetsAndBadTextFailWithArrowErrors) {
  const std::string bytes = "ab\xC3(\xE2\x82";  // an invalid pair at 2, an unfinished sequence at 4
  struct Case {
    std::vector<std::int64_t> offsets;
    bool text;
    std::string message;
  };
  const Case cases[] = {
      {{-1, 1}, true, "utf8 offset exceeds platform usize"},
      {{0, -1}, false, "binary offset exceeds platform usize"},
      {{2, 1}, true, "utf8 slice exceeds buffer bounds"},
      {{0, 7}, false, "binary slice exceeds buffer bounds"},
      {{0, 4}, true, "invalid utf-8 sequence of 1 bytes from index 2"},
      {{3, 6}, true, "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto r = c.text ? column_buffers_to_arrow_arrays(DecodedColumn(utf8(c.offsets, bytes)))
                    : column_buffers_to_arrow_arrays(DecodedColumn(binary(c.offsets, bytes)));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), quarry::ErrorKind::Arrow);
    EXPECT_EQ(r.error().to_string(), "arrow error: " + c.message);
  }
  // Over-long forms, surrogates and code points past U+10FFFF: the validator's lengths.
  const std::pair<std::string, std::string> bad[] = {
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x9F\xA6z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& [cell, message] : bad) {
    const std::vector<std::int64_t> offsets = {0, static_cast<std::int64_t>(cell.size())};
    auto r = column_buffers_to_arrow_arrays(DecodedColumn(utf8(offsets, cell)));
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().to_string(), "arrow error: " + message);
    // The same bytes as a byte column are copied unchanged.
    auto b = column_buffers_to_arrow_arrays(DecodedColumn(binary(offsets, cell)));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)->view(0), cell);
  }
}

}  // namespace
