#include "arrow_arrays.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace quarry::exporter {
namespace arrow = platform::arrow;

namespace {

arrow::ValidityWords validity_words(const Validity& validity) noexcept {
  return validity.present ? arrow::ValidityWords::of(validity.words) : arrow::ValidityWords::all_valid();
}

// Checks `cell` as UTF-8 and describes the first fault the way the validator reports it:
// the length of the ill-formed sequence (its maximal valid prefix, at least one byte) and
// where it starts, or where an unfinished sequence at the end of the cell starts.
std::optional<std::string> utf8_fault(std::span<const std::uint8_t> cell) {
  const std::size_t n = cell.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b0 = cell[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Bytes after the lead that continue the sequence correctly.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = cell[i + k];
      const std::uint8_t low = k == 1 ? lo : std::uint8_t{0x80};
      const std::uint8_t high = k == 1 ? hi : std::uint8_t{0xBF};
      if (b < low || b > high) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

template <class Column>
Result<arrow::ArrayPtr> var_bytes_array(const Column& column, bool utf8) {
  const std::string_view what = utf8 ? "utf8" : "binary";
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
      return arrow::DataType::timestamp(arrow::TimeUnit::Second);
    case OutputKind::Time:
      return arrow::DataType::time32(arrow::Time32Unit::Second);
    case OutputKind::Utf8:
      return arrow::DataType::utf8();
    case OutputKind::Binary:
      return arrow::DataType::binary();
  }
  return arrow::DataType::binary();
}

Result<arrow::ArrayPtr> column_buffers_to_arrow_arrays(const DecodedColumn& column) {
  return std::visit(
      [](const auto& c) -> Result<arrow::ArrayPtr> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (C::kind == OutputKind::Utf8) {
          return var_bytes_array(c, true);
        } else if constexpr (C::kind == OutputKind::Binary) {
          return var_bytes_array(c, false);
        } else {
          using T = typename C::value_type;
          arrow::PrimitiveBuilder<T> builder(arrow_type_of(C::kind));
          const auto validity = validity_words(c.validity);
          if constexpr (C::kind == OutputKind::Date || C::kind == OutputKind::DateTime) {
            // The shift is checked per value so that a value millions of years before the SAS
            // epoch fails the column instead of overflowing.
            bool outside = false;
            T first_outside{};
            builder.append_values(c.values, validity, [&](T v) -> T {
              std::optional<T> shifted;
              if constexpr (C::kind == OutputKind::Date) {
                shifted = sas_days_to_unix_days(v);
              } else {
                shifted = sas_seconds_to_unix_seconds(v);
              }
              if (!shifted && !outside) {
                outside = true;
                first_outside = v;
              }
              return shifted.value_or(T{});
            });
            if (outside) {
              return fail(Error::arrow(fmt::format("{} value {} is out of range after the shift to the 1970 epoch",
                                                   C::kind == OutputKind::Date ? "date" : "datetime",
                                                   first_outside)));
            }
          } else {
            builder.append_values(c.values, validity);
          }
          return builder.finish();
        }
      },
      column);
}

}  // namespace quarry::exporter
