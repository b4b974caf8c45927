/*
 * Opens a written data set the way the converter does (memory map, then an in-memory open) and
 * turns a scan request's rows into Arrow arrays that a sink's output can be compared against.
 * rows_as_arrays picks one builder per requested Arrow type, walks every row with visit_rows, and
 * dispatches twice with std::visit: first on the builder, then on the decoded value. Each
 * value-and-builder pairing is therefore chosen at compile time. Temporal values are moved to the
 * 1970 epoch and into microseconds as they are appended. convert simply chains open_dataset_file
 * and write_parquet.
 */
#include "sink_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <variant>

#include "quarry/file.h"
#include "quarry/scan.h"

namespace quarry::testing {
namespace arrow = platform::arrow;

Dataset open_dataset_file(const std::filesystem::path& path) {
  auto map = MappedFile::open(path);
  EXPECT_TRUE(map.has_value());
  auto dataset = open_in_memory(std::move(*map));
  EXPECT_TRUE(dataset.has_value()) << dataset.error().to_string();
  return std::move(*dataset);
}

std::vector<arrow::ArrayPtr> rows_as_arrays(const ScanRequest& request, const std::vector<arrow::DataType>& types) {
  using Builder = std::variant<arrow::Int32Builder, arrow::Int64Builder, arrow::Float64Builder, arrow::BinaryBuilder>;
  std::vector<Builder> builders;
  for (const auto& type : types) {
    // The builder follows the storage width. The 32-bit types share Int32Builder, text and binary
    // share BinaryBuilder, and every other type, timestamp and time64 included, gets an
    // Int64Builder. Each builder is given its type, so the finished array carries it.
    switch (type.id()) {
      case arrow::TypeId::Int32:
      case arrow::TypeId::Date32:
      case arrow::TypeId::Time32:
        builders.emplace_back(std::in_place_type<arrow::Int32Builder>, type);
        break;
      case arrow::TypeId::Float64:
        builders.emplace_back(std::in_place_type<arrow::Float64Builder>, type);
        break;
      case arrow::TypeId::Utf8:
      case arrow::TypeId::Binary:
        builders.emplace_back(std::in_place_type<arrow::BinaryBuilder>, type);
        break;
      default:
        builders.emplace_back(std::in_place_type<arrow::Int64Builder>, type);
    }
  }
  // The row number is ignored. Each value is appended to the builder at the same position, so the
  // decoded values must arrive in the order of `types`.
  auto scanned = visit_rows(request, [&](std::uint64_t, std::span<const ValueRef> values) -> VisitResult {
    // A count mismatch fails the test, but the loop still fills the columns that both sides have.
    EXPECT_EQ(values.size(), builders.size());
    for (std::size_t c = 0; c < values.size() && c < builders.size(); ++c) {
      std::visit(
          [&](auto& b) {
            using B = std::decay_t<decltype(b)>;
            std::visit(
                [&](const auto& v) {
                  using V = std::decay_t<decltype(v)>;
                  // A Null value becomes an Arrow null in whatever builder the column has.
                  if constexpr (std::is_same_v<V, ValueRef::Null>) {
                    b.append_null();
                  } else if constexpr (std::is_same_v<B, arrow::BinaryBuilder>) {
                    if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::span<const std::uint8_t>>) {
                      EXPECT_TRUE(b.append(v).has_value());
                    } else {
                      // A number reaching a text builder is a test failure, and nothing is
                      // appended for it.
                      ADD_FAILURE() << "column " << c << ": a number in a text column";
                    }
                  } else if constexpr (std::is_same_v<V, SasDate>) {
                    // A date moves by 3653 days, so day 21915 becomes 21915 - 3653 = 18262.
                    b.append(static_cast<std::int32_t>(std::int64_t{v.days_since_sas_epoch} - 3653));
                  } else if constexpr (std::is_same_v<V, SasDateTime>) {
                    // Microseconds since 1970; wide enough for every test value, the sink's own
                    // overflow check is tested elsewhere.
                    b.append(static_cast<std::int64_t>(
                        (static_cast<__int128>(v.seconds_since_sas_epoch) - 315'619'200) * 1'000'000));
                  } else if constexpr (std::is_same_v<V, SasTime>) {
                    // The cast to int64 comes before the multiply, so 86,399 s gives
                    // 86,399,000,000 µs without overflowing a narrower type.
                    b.append(static_cast<std::int64_t>(v.seconds_since_midnight) * 1'000'000);
                  } else if constexpr (std::is_same_v<V, double>) {
                    // A number of a temporal column, left a double for its fraction: the day
                    // it lies in, or the microsecond count, computed in extended precision.
                    const auto id = types[c].id();
                    if (id == arrow::TypeId::Date32) {
                      if constexpr (std::is_same_v<B, arrow::Int32Builder>) {
                        // Taking the floor before the shift puts a fractional value in the day
                        // that holds it: -0.25 gives -1 - 3653 = -3654.
                        b.append(static_cast<std::int32_t>(std::floor(v)) - 3653);
                      }
                    } else if (id == arrow::TypeId::Timestamp || id == arrow::TypeId::Time64) {
                      if constexpr (std::is_same_v<B, arrow::Int64Builder>) {
                        // The value is scaled and rounded to the nearest microsecond in long
                        // double. For example, 2032013416.616 s gives 2,032,013,416,616,000 before
                        // the timestamp shift, and -0.5 s gives -500,000.
                        const long double micros = std::roundl(static_cast<long double>(v) * 1'000'000.0L);
                        b.append(static_cast<std::int64_t>(micros) -
                                 (id == arrow::TypeId::Timestamp ? std::int64_t{315'619'200'000'000} : 0));
                      }
                    } else if constexpr (std::is_same_v<B, arrow::Float64Builder>) {
                      // A double in a non-temporal Float64 column is appended as it is, so tiny
                      // and subnormal values keep their bits.
                      b.append(v);
                    } else {
                      ADD_FAILURE() << "column " << c << ": a double in an integer column";
                    }
                  } else if constexpr (std::is_arithmetic_v<V>) {
                    using Slot = std::conditional_t<std::is_same_v<B, arrow::Float64Builder>, double,
                                                    std::conditional_t<std::is_same_v<B, arrow::Int32Builder>,
                                                                       std::int32_t, std::int64_t>>;
                    b.append(static_cast<Slot>(v));
                  } else {
                    ADD_FAILURE() << "column " << c << ": bytes in a numeric column";
                  }
                },
                values[c].value);
          },
          builders[c]);
    }
    // Continue is returned for every row, so the whole selection is visited.
    return VisitFlow::Continue;
  });
  EXPECT_TRUE(scanned.has_value()) << scanned.error().to_string();
  std::vector<arrow::ArrayPtr> arrays;
  // One array is finished per builder, in the order of `types`.
  for (auto& b : builders) {
    std::visit([&](auto& builder) { arrays.push_back(builder.finish().value()); }, b);
  }
  return arrays;
}

tools::RunStatus convert(const std::filesystem::path& input, const std::filesystem::path& output,
                         const exporter::ParquetSinkOptions& options) {
  // The data set lives only for this call, and write_parquet is done with it before returning.
  const Dataset dataset = open_dataset_file(input);
  return exporter::write_parquet(dataset, output, options);
}

}  // namespace quarry::testing
