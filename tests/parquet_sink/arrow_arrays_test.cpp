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
      {K::Date, "date32[day]"},   {K::DateTime, "timestamp[us]"}, {K::Time, "time64[us]"},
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

  // Datetimes in microseconds: the last two seconds are the first and last whose microsecond
  // count after the shift fits 64 bits.
  const std::int64_t first_s = i64min / 1'000'000 + 315'619'200;  // -9223056417655
  const std::int64_t last_s = std::numeric_limits<std::int64_t>::max() / 1'000'000 + 315'619'200;
  const std::vector<std::int64_t> secs = {0, 315'619'200, 1, first_s, last_s};
  auto stamps = column_buffers_to_arrow_arrays(DecodedColumn(quarry::DateTimeColumn{secs, {}}));
  ASSERT_TRUE(stamps.has_value()) << stamps.error().to_string();
  EXPECT_EQ((*stamps)->type(), arrow::DataType::timestamp(arrow::TimeUnit::Microsecond));
  const std::vector<std::int64_t> want_micros = {-315'619'200'000'000, 0, -315'619'199'000'000,
                                                 (first_s - 315'619'200) * 1'000'000,
                                                 (last_s - 315'619'200) * 1'000'000};
  EXPECT_EQ(std::vector<std::int64_t>((*stamps)->values<std::int64_t>().begin(), (*stamps)->values<std::int64_t>().end()),
            want_micros);
  for (const std::int64_t beyond : {first_s - 1, last_s + 1}) {
    const std::vector<std::int64_t> one = {beyond};
    auto failed = column_buffers_to_arrow_arrays(DecodedColumn(quarry::DateTimeColumn{one, {}}));
    ASSERT_FALSE(failed.has_value()) << beyond;
    EXPECT_EQ(failed.error().to_string(),
              "arrow error: datetime value " + std::to_string(beyond) + " is out of range after the shift to the 1970 epoch");
  }

  // One step further would leave the integer range: the column fails instead of wrapping.
  const std::vector<std::int32_t> too_early = {5, i32min + 3652};
  auto bad_date = column_buffers_to_arrow_arrays(DecodedColumn(quarry::DateColumn{too_early, {}}));
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_EQ(bad_date.error().kind(), quarry::ErrorKind::Arrow);
  const std::vector<std::int64_t> too_early_s = {i64min + 315'619'200};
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

  // Times in microseconds, not checked against one day.
  const std::vector<std::int32_t> times = {-1, 90'000, 0, std::numeric_limits<std::int32_t>::min()};
  auto t = column_buffers_to_arrow_arrays(DecodedColumn(quarry::TimeColumn{times, {}}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->type(), arrow::DataType::time64(arrow::Time64Unit::Microsecond));
  EXPECT_EQ((*t)->null_count(), 0u);
  EXPECT_EQ((*t)->values<std::int64_t>()[0], -1'000'000);
  EXPECT_EQ((*t)->values<std::int64_t>()[1], 90'000'000'000);
  EXPECT_EQ((*t)->values<std::int64_t>()[3], std::int64_t{std::numeric_limits<std::int32_t>::min()} * 1'000'000);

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

// A batch of doubles for a temporal column (fractions the library did not narrow) becomes
// the column's own type: the day a date lies in, datetimes and times rounded to the nearest
// microsecond (carries included), nulls kept; a value with no place in the type leaves the
// batch as doubles.
TEST(ArrowArrays, NumbersBorrowTheBatchWhenTheirSlotsAreTheArrays) {
  using K = quarry::OutputKind;
  std::vector<double> doubles(70);
  for (std::size_t i = 0; i < doubles.size(); ++i) doubles[i] = static_cast<double>(i) + 0.25;
  // Row 2 null; of the second word only row 64 valid (its bits past row 69 are ignored).
  const std::vector<std::uint64_t> w = {~std::uint64_t{0} ^ 0b100, 0b1 | (std::uint64_t{1} << 63)};
  auto a = quarry::exporter::borrowed_arrow_array(DecodedColumn(quarry::Float64Column{doubles, words(w)}), K::Float64);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->values<double>().data(), doubles.data()) << "borrowed, not copied";
  EXPECT_EQ((*a)->type(), arrow::DataType::float64());
  ASSERT_EQ((*a)->length(), 70u);
  EXPECT_EQ((*a)->null_count(), 6u);
  for (std::size_t i = 0; i < 70; ++i) {
    const bool valid = i != 2 && i <= 64;
    EXPECT_EQ((*a)->is_valid(i), valid) << i;
    if (valid) {
      EXPECT_EQ((*a)->values<double>()[i], doubles[i]);
    }
  }
  const std::vector<std::int64_t> longs = {7, -8, 9};
  auto all_valid = quarry::exporter::borrowed_arrow_array(DecodedColumn(quarry::Int64Column{longs, {}}), K::Int64);
  ASSERT_TRUE(all_valid.has_value());
  EXPECT_EQ((*all_valid)->values<std::int64_t>().data(), longs.data());
  EXPECT_EQ((*all_valid)->validity(), nullptr);

  // Copied as before: a validity list shorter than the rows (the rows past it are null), and
  // doubles of a temporal column.
  const std::vector<std::uint64_t> short_list = {0b11};
  auto cut = quarry::exporter::borrowed_arrow_array(DecodedColumn(quarry::Float64Column{doubles, words(short_list)}),
                                                    K::Float64);
  ASSERT_TRUE(cut.has_value());
  EXPECT_NE((*cut)->values<double>().data(), doubles.data());
  EXPECT_EQ((*cut)->null_count(), 68u);
  const std::vector<double> seconds = {1.5};
  auto stamp = quarry::exporter::borrowed_arrow_array(DecodedColumn(quarry::Float64Column{seconds, {}}), K::DateTime);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ((*stamp)->type(), arrow_type_of(K::DateTime));
  EXPECT_EQ((*stamp)->values<std::int64_t>()[0], 1'500'000 - std::int64_t{315'619'200} * 1'000'000);
}

TEST(ArrowArrays, DoublesOfTemporalColumnsBecomeTheirTypes) {
  using K = quarry::OutputKind;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::uint64_t> w = {0b1110111};  // row 3 null
  const std::vector<double> days = {21915.75, -0.25, 5e-324, 123.0, -1e-20, 0.0, 2147483647.5};
  auto d = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Float64Column{days, words(w)}), K::Date);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ((*d)->type(), arrow::DataType::date32());
  EXPECT_TRUE((*d)->is_null(3));
  const std::vector<std::int32_t> want_days = {21915 - 3653, -1 - 3653, -3653, 0, -1 - 3653, -3653,
                                               2147483647 - 3653};
  EXPECT_EQ(std::vector<std::int32_t>((*d)->values<std::int32_t>().begin(), (*d)->values<std::int32_t>().end()),
            want_days);

  const std::vector<double> secs = {2032013416.616, -0.5, 1e-20, 7.0, 86399.9999996, -1e-7, 0.0000015};
  auto dt = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Float64Column{secs, words(w)}), K::DateTime);
  ASSERT_TRUE(dt.has_value()) << dt.error().to_string();
  EXPECT_EQ((*dt)->type(), arrow::DataType::timestamp(arrow::TimeUnit::Microsecond));
  const std::int64_t shift = 315'619'200'000'000;
  const std::vector<std::int64_t> want_micros = {2032013416616000 - shift, -500000 - shift, -shift, 0,
                                                 86400000000 - shift, -shift, 2 - shift};
  EXPECT_EQ(std::vector<std::int64_t>((*dt)->values<std::int64_t>().begin(), (*dt)->values<std::int64_t>().end()),
            want_micros);

  const std::vector<double> clock = {71581.321, 0.001, -5400.25, 1e300, 3e9 + 0.5, 86399.9999996, 5e-324};
  auto t = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Float64Column{clock, words(w)}), K::Time);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ((*t)->type(), arrow::DataType::time64(arrow::Time64Unit::Microsecond));
  const std::vector<std::int64_t> want_clock = {71581321000, 1000, -5400250000, 0, 3000000000500000, 86400000000, 0};
  EXPECT_EQ(std::vector<std::int64_t>((*t)->values<std::int64_t>().begin(), (*t)->values<std::int64_t>().end()),
            want_clock);

  // No place in the target: an infinity, a day beyond 32 bits, seconds beyond 64-bit
  // microseconds (1e300 is fine above only because its row is null).
  const std::pair<std::vector<double>, K> outside[] = {
      {{1.5, inf}, K::DateTime}, {{3e9}, K::Date}, {{-inf}, K::Date}, {{1e13}, K::Time}, {{-9.3e12}, K::DateTime}};
  for (const auto& [values, target] : outside) {
    auto kept = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Float64Column{values, {}}), target);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)->type(), arrow::DataType::float64());
    EXPECT_EQ((*kept)->values<double>()[values.size() - 1], values.back());
  }
  // Doubles of a Float64 column stay doubles; the target of an integer kind changes nothing.
  auto plain = column_buffers_to_arrow_arrays(DecodedColumn(quarry::Float64Column{secs, {}}), K::Float64);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->type(), arrow::DataType::float64());
  EXPECT_EQ((*plain)->values<double>()[2], 1e-20);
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

// Text and bytes without nulls: the borrowing form points into the batch's cell bytes (from
// the first cell's offset on) with offsets from 0; the copying form holds the same cells.
// The bulk UTF-8 check still sees a sequence cut between two cells, which is valid only as
// the whole range.
TEST(ArrowArrays, TextWithoutNullsIsBorrowedAndCheckedCellByCell) {
  const std::string data = "xxxh\xC3\xA9llo" "ab" "tail";
  const std::vector<std::int64_t> offsets = {3, 9, 9, 11};
  for (const bool borrow : {true, false}) {
    SCOPED_TRACE(borrow ? "borrowed" : "copied");
    auto a = borrow ? quarry::exporter::borrowed_arrow_array(DecodedColumn(utf8(offsets, data)), quarry::OutputKind::Utf8)
                    : column_buffers_to_arrow_arrays(DecodedColumn(utf8(offsets, data)));
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    EXPECT_EQ((*a)->type(), arrow::DataType::utf8());
    ASSERT_EQ((*a)->length(), 3u);
    EXPECT_EQ((*a)->null_count(), 0u);
    EXPECT_EQ((*a)->view(0), "h\xC3\xA9llo");
    EXPECT_EQ((*a)->view(1), "");
    EXPECT_EQ((*a)->view(2), "ab");
    EXPECT_EQ((*a)->offsets()[0], 0);
    EXPECT_EQ((*a)->data().data() == reinterpret_cast<const std::uint8_t*>(data.data()) + 3, borrow);

    auto b = borrow ? quarry::exporter::borrowed_arrow_array(DecodedColumn(binary(offsets, data)), quarry::OutputKind::Binary)
                    : column_buffers_to_arrow_arrays(DecodedColumn(binary(offsets, data)));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)->type(), arrow::DataType::binary());
    EXPECT_EQ((*b)->view(2), "ab");

    // "h\xC3" | "\xA9llo": each cell is ill-formed though their bytes together are not.
    const std::vector<std::int64_t> cut = {3, 5, 9};
    for (const auto& [offsets_of, message] :
         {std::pair{cut, "arrow error: incomplete utf-8 byte sequence from index 1"},
          std::pair{std::vector<std::int64_t>{3, 4, 5, 9}, "arrow error: incomplete utf-8 byte sequence from index 0"}}) {
      auto r = borrow ? quarry::exporter::borrowed_arrow_array(DecodedColumn(utf8(offsets_of, data)), quarry::OutputKind::Utf8)
                      : column_buffers_to_arrow_arrays(DecodedColumn(utf8(offsets_of, data)));
      ASSERT_FALSE(r.has_value()) << message;
      EXPECT_EQ(r.error().to_string(), message);
    }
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
