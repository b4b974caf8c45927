// Independent Parquet readers, run from the tests: read_parquet.mjs reads a file with DuckDB,
// hyparquet, parquet-wasm and apache-arrow (installed by scripts/setup.sh from the committed
// lock file) and reports what each saw; these helpers run it and compare its report with
// the Arrow arrays that were written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/arrow.h"

namespace quarry::testing {

/// The report of read_parquet.mjs for `parquet`: an object with "duckdb", "hyparquet",
/// "parquet_wasm" and "arrow_schema" members. Fails the calling test (and returns null)
/// when node or the packages are missing or the script cannot run.
[[nodiscard]] nlohmann::json read_with_independent_readers(const std::filesystem::path& parquet);
/// The reports for several files from one run of the script (starting node and its readers
/// costs far more than reading a small file), in the order given; a report that could not be
/// read is null, and the calling test has failed.
[[nodiscard]] std::vector<nlohmann::json> read_with_independent_readers(
    const std::vector<std::filesystem::path>& parquet);

/// The names the readers give an Arrow type: DuckDB's SQL type, hyparquet's
/// "PHYSICAL[/LOGICAL]/REPETITION", and apache-arrow's display name.
[[nodiscard]] std::string duckdb_type_name(const platform::arrow::DataType& type);
[[nodiscard]] std::string hyparquet_type_name(const platform::arrow::Field& field);
[[nodiscard]] std::string apache_arrow_type_name(const platform::arrow::DataType& type);

/// Compares one reader's column values (canonical texts, see read_parquet.mjs) with rows
/// [first, first + count) of `array`. Integer counts in DuckDB's own temporal units are
/// rescaled from the Arrow unit. Returns a description of the first difference, or nothing.
[[nodiscard]] std::optional<std::string> compare_values(const platform::arrow::Array& array, std::size_t first,
                                                        const nlohmann::json& values, std::size_t value_offset,
                                                        std::size_t count, std::string_view duckdb_type = {});

}  // namespace quarry::testing
