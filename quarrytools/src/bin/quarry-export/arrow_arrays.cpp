#include "arrow_arrays.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "quarry/encoding.h"
#include "quarry/utf8.h"

namespace quarry::exporter {
namespace arrow = platform::arrow;

namespace {

arrow::ValidityWords validity_words(const Validity& validity) noexcept {
  return validity.present ? arrow::ValidityWords::of(validity.words) : arrow::ValidityWords::all_valid();
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Checks `cell` as UTF-8 and describes the first fault the way the validator reports it:
// the length of the ill-formed sequence (its maximal valid prefix, at least one byte) and
// where it starts, or where an unfinished sequence at the end of the cell starts.
std::optional<std::string> utf8_fault(std::span<const std::uint8_t> cell) {
  const std::size_t n = cell.size();
  const std::string_view text(reinterpret_cast<const char*>(cell.data()), n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b0 = cell[i];
    if (b0 < 0x80) {
      ++i;
      // ASCII runs a word at a time.
      while (i + 8 <= n && (load_word(cell.data() + i) & kHighBits) == 0) i += 8;
      continue;
    }
    // The library's one UTF-8 rule; its maximal subpart is the valid prefix reported here.
    const Utf8Step step = decode_utf8_step(text, i);
    if (!step.valid) {
      // A sequence that is well-formed as far as it goes and meets the end of the cell.
      if (i + step.length == n && b0 >= 0xC2 && b0 <= 0xF4) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i);
    }
    i += step.length;
  }
  return std::nullopt;
}

// Whether every row of the column is valid, its offsets are in order and within the data,
// and the cells fit one array: then the cells are one contiguous range, and only UTF-8 can
// still fail.
template <class Column>
bool plain_cells(const Column& column) noexcept {
  const std::size_t rows = column.size();
  if (rows == 0) return false;
  if (column.validity.present) {
    const auto words = column.validity.words;
    if (words.size() < (rows + 63) / 64) return false;
    for (std::size_t w = 0; w < rows / 64; ++w) {
      if (words[w] != ~std::uint64_t{0}) return false;
    }
    if (const std::size_t tail = rows % 64; tail != 0) {
      const std::uint64_t mask = (std::uint64_t{1} << tail) - 1;
      if ((words[rows / 64] & mask) != mask) return false;
    }
  }
  const auto offsets = column.offsets;
  bool ordered = offsets[0] >= 0;
  for (std::size_t i = 0; i < rows; ++i) ordered &= offsets[i] <= offsets[i + 1];
  return ordered && static_cast<std::uint64_t>(offsets[rows]) <= column.data.size() &&
         static_cast<std::uint64_t>(offsets[rows] - offsets[0]) <= arrow::BinaryBuilder::kMaxDataBytes;
}

// Whether every cell of a plain column (plain_cells) is UTF-8: the whole range checked at
// once, and no cell starting inside a sequence, since in valid UTF-8 the places where a
// sequence starts are exactly those that do not hold a continuation byte. Each cell then
// holds whole sequences only.
template <class Column>
bool cells_valid_utf8(const Column& column) noexcept {
  const std::size_t rows = column.size();
  const auto offsets = column.offsets;
  const auto first = static_cast<std::size_t>(offsets[0]);
  const auto end = static_cast<std::size_t>(offsets[rows]);
  // The validator has its own ASCII fast path, quicker than a separate pass for ASCII first.
  if (!is_valid_utf8(column.data.subspan(first, end - first))) return false;
  bool starts = true;
  for (std::size_t row = 1; row < rows; ++row) {
    const auto at = static_cast<std::size_t>(offsets[row]);
    starts &= at == end || (column.data[at] & 0xC0U) != 0x80U;
  }
  return starts;
}

// The first cell fault of a plain column, in row order.
template <class Column>
Status first_utf8_fault(const Column& column) {
  for (std::size_t row = 0; row < column.size(); ++row) {
    const auto begin = static_cast<std::size_t>(column.offsets[row]);
    const auto cell = column.data.subspan(begin, static_cast<std::size_t>(column.offsets[row + 1]) - begin);
    if (auto fault = utf8_fault(cell)) return fail(Error::arrow(std::move(*fault)));
  }
  return {};
}

// A plain column's offsets from 0, as the array's 32-bit offsets (plain_cells keeps them
// within 32 bits).
template <class Column>
platform::Buffer rebased_offsets(const Column& column) {
  const std::size_t rows = column.size();
  platform::Buffer out;
  out.resize_uninitialized((rows + 1) * sizeof(std::int32_t));
  auto* slots = out.as<std::int32_t>();
  const std::int64_t first = column.offsets[0];
  for (std::size_t i = 0; i <= rows; ++i) slots[i] = static_cast<std::int32_t>(column.offsets[i] - first);
  return out;
}

template <class Column>
Result<arrow::ArrayPtr> var_bytes_array(const Column& column, bool utf8, bool borrow = false) {
  const std::string_view what = utf8 ? "utf8" : "binary";
  if (plain_cells(column)) {
    // The common case, in bulk: one check of the whole range (cell by cell only to name a
    // fault), then one copy of the bytes, or none for a borrowing caller.
    if (utf8 && !cells_valid_utf8(column)) {
      QUARRY_TRY(first_utf8_fault(column));
    }
    const auto type = utf8 ? arrow::DataType::utf8() : arrow::DataType::binary();
    if (borrow) {
      const auto first = static_cast<std::size_t>(column.offsets[0]);
      const auto bytes = static_cast<std::size_t>(column.offsets[column.size()] - column.offsets[0]);
      return arrow::Array::borrow_cells(type, column.size(), rebased_offsets(column), column.data.subspan(first, bytes));
    }
    arrow::BinaryBuilder builder(type);
    QUARRY_TRY(builder.append_cells(column.offsets, column.data));
    return builder.finish();
  }
  arrow::BinaryBuilder builder(utf8 ? arrow::DataType::utf8() : arrow::DataType::binary());
  const std::size_t rows = column.size();
  builder.reserve(rows, std::min<std::size_t>(column.data.size(), arrow::BinaryBuilder::kMaxDataBytes));
  for (std::size_t row = 0; row < rows; ++row) {
    if (!column.validity.is_valid(row)) {
      builder.append_null();
      continue;
    }
    const std::int64_t start = column.offsets[row];
    const std::int64_t end = column.offsets[row + 1];
    if (start < 0 || end < 0) return fail(Error::arrow(fmt::format("{} offset exceeds platform usize", what)));
    const auto begin = static_cast<std::uint64_t>(start);
    const auto stop = static_cast<std::uint64_t>(end);
    if (stop < begin || stop > column.data.size()) {
      return fail(Error::arrow(fmt::format("{} slice exceeds buffer bounds", what)));
    }
    const auto cell = column.data.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(stop - begin));
    if (utf8) {
      if (auto fault = utf8_fault(cell)) return fail(Error::arrow(std::move(*fault)));
    }
    QUARRY_TRY(builder.append(cell));
  }
  return builder.finish();
}

}  // namespace

arrow::DataType arrow_type_of(OutputKind kind) {
  switch (kind) {
    case OutputKind::Int32:
      return arrow::DataType::int32();
    case OutputKind::Int64:
      return arrow::DataType::int64();
    case OutputKind::Float64:
      return arrow::DataType::float64();
    case OutputKind::Date:
      return arrow::DataType::date32();
    case OutputKind::DateTime:
      return arrow::DataType::timestamp(arrow::TimeUnit::Microsecond);
    case OutputKind::Time:
      return arrow::DataType::time64(arrow::Time64Unit::Microsecond);
    case OutputKind::Utf8:
      return arrow::DataType::utf8();
    case OutputKind::Binary:
      return arrow::DataType::binary();
  }
  return arrow::DataType::binary();
}

namespace {

// Copies `values` through `shift` into an array of `type`; a valid value that `shift` cannot
// take (none) fails the column with the first such value.
template <class T, class Src, class Shift>
Result<arrow::ArrayPtr> shifted_array(arrow::DataType type, std::span<const Src> values, const Validity& validity,
                                      Shift&& shift, std::string_view what) {
  arrow::PrimitiveBuilder<T> builder(std::move(type));
  bool outside = false;
  Src first_outside{};
  builder.append_values(values, validity_words(validity), [&](Src v) -> T {
    const std::optional<T> shifted = shift(v);
    if (!shifted && !outside) {
      outside = true;
      first_outside = v;
    }
    return shifted.value_or(T{});
  });
  if (outside) {
    return fail(Error::arrow(fmt::format("{} value {} is out of range after the shift to the 1970 epoch", what,
                                         first_outside)));
  }
  return builder.finish();
}

// A batch of doubles for a date, datetime or time column (a value with a fraction, or one the
// library could not narrow) as the column's own Arrow type: dates as the day they lie in,
// datetimes and times rounded to the microsecond. None when some valid value has no place
// in that type (an infinity, or beyond its range): the batch is then handed on as doubles,
// and the record batch refuses it against the schema.
std::optional<arrow::ArrayPtr> temporal_from_doubles(const Float64Column& column, OutputKind target) {
  bool outside = false;
  const auto note = [&outside](auto converted) {
    if (!converted) outside = true;
    return converted.value_or(0);
  };
  const auto validity = validity_words(column.validity);
  Result<arrow::ArrayPtr> array = fail(Error::arrow("unreachable"));
  if (target == OutputKind::Date) {
    arrow::PrimitiveBuilder<std::int32_t> builder(arrow_type_of(target));
    builder.append_values(column.values, validity, [&](double v) -> std::int32_t {
      const auto day = sas_day_of(v);
      return note(day ? sas_days_to_unix_days(*day) : std::nullopt);
    });
    array = builder.finish();
  } else if (target == OutputKind::DateTime) {
    arrow::PrimitiveBuilder<std::int64_t> builder(arrow_type_of(target));
    builder.append_values(column.values, validity, [&](double v) -> std::int64_t {
      return note(sas_seconds_to_unix_micros(v));
    });
    array = builder.finish();
  } else {
    arrow::PrimitiveBuilder<std::int64_t> builder(arrow_type_of(target));
    builder.append_values(column.values, validity, [&](double v) -> std::int64_t { return note(seconds_to_micros(v)); });
    array = builder.finish();
  }
  if (outside || !array) return std::nullopt;
  return std::move(*array);
}

}  // namespace

Result<arrow::ArrayPtr> column_buffers_to_arrow_arrays(const DecodedColumn& column) {
  return column_buffers_to_arrow_arrays(column, output_kind_of(column));
}

Result<arrow::ArrayPtr> column_buffers_to_arrow_arrays(const DecodedColumn& column, OutputKind target) {
  return std::visit(
      [target](const auto& c) -> Result<arrow::ArrayPtr> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (C::kind == OutputKind::Utf8) {
          return var_bytes_array(c, true);
        } else if constexpr (C::kind == OutputKind::Binary) {
          return var_bytes_array(c, false);
        } else if constexpr (C::kind == OutputKind::Date) {
          // The shift is checked per value so that a value millions of years before the SAS
          // epoch fails the column instead of overflowing.
          return shifted_array<std::int32_t>(arrow_type_of(C::kind), c.values, c.validity,
                                             [](std::int32_t v) { return sas_days_to_unix_days(v); }, "date");
        } else if constexpr (C::kind == OutputKind::DateTime) {
          return shifted_array<std::int64_t>(arrow_type_of(C::kind), c.values, c.validity,
                                             [](std::int64_t v) { return sas_seconds_to_unix_micros(v); },
                                             "datetime");
        } else if constexpr (C::kind == OutputKind::Time) {
          // Seconds of 32 bits always fit in microseconds of 64; a time outside one day keeps
          // its value.
          arrow::PrimitiveBuilder<std::int64_t> builder(arrow_type_of(C::kind));
          builder.append_values(c.values, validity_words(c.validity),
                                [](std::int32_t v) { return std::int64_t{v} * kMicrosPerSecond; });
          return builder.finish();
        } else {
          if constexpr (C::kind == OutputKind::Float64) {
            if (target == OutputKind::Date || target == OutputKind::DateTime || target == OutputKind::Time) {
              if (auto converted = temporal_from_doubles(c, target)) return std::move(*converted);
            }
          }
          arrow::PrimitiveBuilder<typename C::value_type> builder(arrow_type_of(C::kind));
          builder.append_values(c.values, validity_words(c.validity));
          return builder.finish();
        }
      },
      column);
}

Result<arrow::ArrayPtr> borrowed_arrow_array(const DecodedColumn& column, OutputKind target) {
  const auto borrowed = std::visit(
      [target](const auto& c) -> arrow::ArrayPtr {
        using C = std::decay_t<decltype(c)>;
        constexpr bool same_slots =
            C::kind == OutputKind::Int32 || C::kind == OutputKind::Int64 || C::kind == OutputKind::Float64;
        if constexpr (same_slots && std::endian::native == std::endian::little) {
          const bool temporal = target == OutputKind::Date || target == OutputKind::DateTime || target == OutputKind::Time;
          const std::size_t rows = c.size();
          if ((C::kind == OutputKind::Float64 && temporal) || rows == 0) return nullptr;
          std::size_t nulls = 0;
          std::span<const std::uint8_t> bitmap;
          if (c.validity.present) {
            // The words, least significant bit first, are the Arrow bitmap on this byte
            // order; a word missing from the list would mean null rows the bitmap lacks.
            const auto words = c.validity.words;
            if (words.size() < (rows + 63) / 64) return nullptr;
            std::size_t valid = 0;
            for (std::size_t w = 0; w < rows / 64; ++w) valid += static_cast<std::size_t>(std::popcount(words[w]));
            if (const std::size_t tail = rows % 64; tail != 0) {
              valid += static_cast<std::size_t>(std::popcount(words[rows / 64] & ((std::uint64_t{1} << tail) - 1)));
            }
            nulls = rows - valid;
            bitmap = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), (rows + 7) / 8);
          }
          return arrow::Array::borrow(arrow_type_of(C::kind), rows, nulls, bitmap,
                                      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.values.data()),
                                                                    c.values.size_bytes()));
        } else {
          return nullptr;
        }
      },
      column);
  if (borrowed) return borrowed;
  // Text and bytes without nulls borrow the cells and own only their offsets.
  if (const auto* text = std::get_if<Utf8Column>(&column)) return var_bytes_array(*text, true, true);
  if (const auto* bytes = std::get_if<BinaryColumn>(&column)) return var_bytes_array(*bytes, false, true);
  return column_buffers_to_arrow_arrays(column, target);
}

}  // namespace quarry::exporter
