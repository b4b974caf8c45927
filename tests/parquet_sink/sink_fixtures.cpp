#include "sink_fixtures.h"

#include <gtest/gtest.h>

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
  auto scanned = visit_rows(request, [&](std::uint64_t, std::span<const ValueRef> values) -> VisitResult {
    EXPECT_EQ(values.size(), builders.size());
    for (std::size_t c = 0; c < values.size() && c < builders.size(); ++c) {
      std::visit(
          [&](auto& b) {
            using B = std::decay_t<decltype(b)>;
            std::visit(
                [&](const auto& v) {
                  using V = std::decay_t<decltype(v)>;
                  if constexpr (std::is_same_v<V, ValueRef::Null>) {
                    b.append_null();
                  } else if constexpr (std::is_same_v<B, arrow::BinaryBuilder>) {
                    if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::span<const std::uint8_t>>) {
                      EXPECT_TRUE(b.append(v).has_value());
                    } else {
                      ADD_FAILURE() << "column " << c << ": a number in a text column";
                    }
                  } else if constexpr (std::is_same_v<V, SasDate>) {
                    b.append(static_cast<std::int32_t>(std::int64_t{v.days_since_sas_epoch} - 3653));
                  } else if constexpr (std::is_same_v<V, SasDateTime>) {
                    // Wide enough for every test value; the sink's own shift is checked elsewhere.
                    b.append(static_cast<std::int64_t>(static_cast<__int128>(v.seconds_since_sas_epoch) - 315'619'200));
                  } else if constexpr (std::is_same_v<V, SasTime>) {
                    b.append(v.seconds_since_midnight);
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
    return VisitFlow::Continue;
  });
  EXPECT_TRUE(scanned.has_value()) << scanned.error().to_string();
  std::vector<arrow::ArrayPtr> arrays;
  for (auto& b : builders) {
    std::visit([&](auto& builder) { arrays.push_back(builder.finish().value()); }, b);
  }
  return arrays;
}

tools::RunStatus convert(const std::filesystem::path& input, const std::filesystem::path& output,
                         const exporter::ParquetSinkOptions& options) {
  const Dataset dataset = open_dataset_file(input);
  return exporter::write_parquet(dataset, output, options);
}

}  // namespace quarry::testing
