/*
 * Runs the independent Parquet readers and turns Arrow types and values into the texts those
 * readers print. read_with_independent_readers starts node once on read_parquet.mjs for every
 * given file, sends its standard output and error to files beside the first Parquet file, and
 * parses one JSON line per file in the order given. The three *_type_name functions predict the
 * type string each reader reports for an Arrow type. compare_values checks one reader's value
 * texts against a slice of an Arrow array, rescaling integer counts into DuckDB's temporal unit
 * when a DuckDB type is given.
 */
#include "interop_readers.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quarry::testing {

namespace arrow = platform::arrow;
using arrow::TimeUnit;
using arrow::TypeId;

namespace {

// Set when the tests are compiled; it holds read_parquet.mjs and its node_modules.
const std::filesystem::path kInteropDir = QUARRY_INTEROP_DIR;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wraps the path in single quotes for the shell and turns each quote inside it into '\'' (close,
// escaped quote, reopen). For example, a'b becomes 'a'\''b'.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The number of Arrow units in one second, used to scale into DuckDB's unit. The return after the
// switch covers values outside the four enumerators.
std::int64_t units_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return 1;
    case TimeUnit::Millisecond:
      return 1'000;
    case TimeUnit::Microsecond:
      return 1'000'000;
    case TimeUnit::Nanosecond:
      return 1'000'000'000;
  }
  return 1;
}

/// Units per second of DuckDB's own temporal types; 0 for the others.
std::int64_t duckdb_units_per_second(std::string_view type) {
  if (type == "TIMESTAMP_NS" || type == "TIME_NS") return 1'000'000'000;
  if (type == "TIMESTAMP_MS") return 1'000;
  if (type == "TIMESTAMP_S") return 1;
  // This catch-all must come after the _NS, _MS and _S checks. It maps plain TIMESTAMP and
  // TIMESTAMP WITH TIME ZONE to microseconds.
  if (type.starts_with("TIMESTAMP") || type == "TIME") return 1'000'000;
  return 0;
}

// Lowercase, two digits per byte, so byte 0x0a gives "0a". It is the text the readers are expected
// to print for Binary values.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// front() always exists here: the vector overload sizes its result to the input even when it
// fails, so a failure returns null.
nlohmann::json read_with_independent_readers(const std::filesystem::path& parquet) {
  return read_with_independent_readers(std::vector<std::filesystem::path>{parquet}).front();
}

std::vector<nlohmann::json> read_with_independent_readers(const std::vector<std::filesystem::path>& parquet) {
  // Every entry starts as null, so a file whose report never arrives stays null for the caller.
  std::vector<nlohmann::json> reports(parquet.size(), nullptr);
  if (parquet.empty()) return reports;
  // Checks for the installed package directory before starting node, so a missing setup gives one
  // clear failure.
  if (!std::filesystem::exists(kInteropDir / "node_modules" / "@duckdb" / "node-api")) {
    ADD_FAILURE() << "the interop readers are not installed: run scripts/setup.sh (npm ci in tests/interop)";
    return reports;
  }
  // Both capture files are named after the first Parquet path and left beside it. The error file
  // is shown in every failure message below.
  const auto out = std::filesystem::path(parquet.front()).concat(".readers.json");
  const auto err = std::filesystem::path(parquet.front()).concat(".readers.err");
  std::string files;
  for (const auto& path : parquet) files += " " + quoted(path);
  const std::string command = fmt::format("node {}{} > {} 2> {}", quoted(kInteropDir / "read_parquet.mjs"), files,
                                          quoted(out), quoted(err));
  // A non-zero status from std::system covers node missing, the script failing and the shell
  // failing. No output is parsed in those cases.
  const int status = std::system(command.c_str());
  if (status != 0) {
    ADD_FAILURE() << "read_parquet.mjs failed (status " << status << "): " << slurp(err);
    return reports;
  }
  // One line of JSON per file, in the order given.
  std::istringstream lines(slurp(out));
  std::string line;
  // A short output stops the loop and leaves the remaining reports null. A line that is not JSON
  // fails only that file's entry, and the loop goes on.
  for (std::size_t i = 0; i < parquet.size(); ++i) {
    if (!std::getline(lines, line)) {
      ADD_FAILURE() << "read_parquet.mjs printed " << i << " reports for " << parquet.size()
                    << " files; stderr: " << slurp(err);
      break;
    }
    try {
      reports[i] = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "read_parquet.mjs printed no JSON for " << parquet[i] << ": " << e.what()
                    << "; stderr: " << slurp(err);
    }
  }
  return reports;
}

std::string duckdb_type_name(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::Int32:
      return "INTEGER";
    case TypeId::Int64:
      return "BIGINT";
    case TypeId::Float64:
      return "DOUBLE";
    case TypeId::Date32:
      return "DATE";
    case TypeId::Timestamp:
      // Seconds have no Parquet annotation: DuckDB sees the plain integers.
      if (type.unit() == TimeUnit::Second) return "BIGINT";
      // Only nanosecond timestamps without a zone get DuckDB's _NS type. Milliseconds and
      // microseconds both map to TIMESTAMP, whose values compare_values then rescales to
      // microseconds.
      if (type.unit() == TimeUnit::Nanosecond) return type.timezone().empty() ? "TIMESTAMP_NS" : "TIMESTAMP WITH TIME ZONE";
      return type.timezone().empty() ? "TIMESTAMP" : "TIMESTAMP WITH TIME ZONE";
    case TypeId::Time32:
      // Seconds carry no TIME annotation, so DuckDB sees the plain INT32.
      return type.unit() == TimeUnit::Second ? "INTEGER" : "TIME";
    case TypeId::Time64:
      return type.unit() == TimeUnit::Nanosecond ? "TIME_NS" : "TIME";
    case TypeId::Utf8:
      return "VARCHAR";
    case TypeId::Binary:
      return "BLOB";
  }
  // Reached only for type ids not listed above.
  return "?";
}

std::string hyparquet_type_name(const arrow::Field& field) {
  const auto& type = field.type;
  std::string physical;
  std::string logical;
  switch (type.id()) {
    case TypeId::Int32:
      physical = "INT32";
      break;
    case TypeId::Int64:
      physical = "INT64";
      break;
    case TypeId::Float64:
      physical = "DOUBLE";
      break;
    case TypeId::Date32:
      physical = "INT32";
      logical = "DATE";
      break;
    case TypeId::Timestamp:
      physical = "INT64";
      if (type.unit() != TimeUnit::Second) logical = "TIMESTAMP";
      break;
    case TypeId::Time32:
      physical = "INT32";
      if (type.unit() != TimeUnit::Second) logical = "TIME";
      break;
    case TypeId::Time64:
      physical = "INT64";
      logical = "TIME";
      break;
    case TypeId::Utf8:
      physical = "BYTE_ARRAY";
      logical = "STRING";
      break;
    case TypeId::Binary:
      physical = "BYTE_ARRAY";
      break;
  }
  // Builds the name by joining with slashes. A nullable Utf8 field gives
  // "BYTE_ARRAY/STRING/OPTIONAL", and a required second-based timestamp gives "INT64/REQUIRED".
  return physical + (logical.empty() ? "" : "/" + logical) + (field.nullable ? "/OPTIONAL" : "/REQUIRED");
}

std::string apache_arrow_type_name(const arrow::DataType& type) {
  auto unit = [](TimeUnit u) {
    switch (u) {
      case TimeUnit::Second:
        return "SECOND";
      case TimeUnit::Millisecond:
        return "MILLISECOND";
      case TimeUnit::Microsecond:
        return "MICROSECOND";
      case TimeUnit::Nanosecond:
        return "NANOSECOND";
    }
    return "?";
  };
  switch (type.id()) {
    case TypeId::Int32:
      return "Int32";
    case TypeId::Int64:
      return "Int64";
    case TypeId::Float64:
      return "Float64";
    case TypeId::Date32:
      return "Date32<DAY>";
    case TypeId::Timestamp:
      // The zone, when present, is the second parameter, as in "Timestamp<MICROSECOND, UTC>".
      return type.timezone().empty() ? fmt::format("Timestamp<{}>", unit(type.unit()))
                                     : fmt::format("Timestamp<{}, {}>", unit(type.unit()), type.timezone());
    case TypeId::Time32:
      return fmt::format("Time32<{}>", unit(type.unit()));
    case TypeId::Time64:
      return fmt::format("Time64<{}>", unit(type.unit()));
    case TypeId::Utf8:
      return "Utf8";
    case TypeId::Binary:
      return "Binary";
  }
  return "?";
}

std::optional<std::string> compare_values(const arrow::Array& array, std::size_t first, const nlohmann::json& values,
                                          std::size_t value_offset, std::size_t count, std::string_view duckdb_type) {
  // There must be enough texts for every compared row; a shorter list is reported before any row
  // is checked.
  if (!values.is_array() || values.size() < value_offset + count) {
    return fmt::format("expected at least {} values, the reader gave {}", value_offset + count, values.size());
  }
  const auto& type = array.type();
  const std::int64_t duck_units = duckdb_units_per_second(duckdb_type);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t row = first + k;
    const auto& got = values[value_offset + k];
    // A null in the array must be JSON null. Any non-null value must arrive as a string, because
    // the readers print canonical texts.
    if (array.is_null(row)) {
      if (!got.is_null()) return fmt::format("row {}: expected null, got {}", row, got.dump());
      continue;
    }
    if (!got.is_string()) return fmt::format("row {}: expected a value, got {}", row, got.dump());
    const std::string text = got.get<std::string>();
    std::string expected;
    switch (type.id()) {
      case TypeId::Float64: {
        const double want = array.values<double>()[row];
        const double have = std::strtod(text.c_str(), nullptr);
        // Compares bit patterns, so 0.0 and -0.0 differ and any NaN matches any NaN. This holds as
        // long as strtod turns the reader's text back into the same double.
        const bool same = std::isnan(want) ? std::isnan(have) : std::bit_cast<std::uint64_t>(want) == std::bit_cast<std::uint64_t>(have);
        if (!same) return fmt::format("row {}: expected {}, got {}", row, want, text);
        continue;
      }
      case TypeId::Utf8:
        expected = std::string(array.view(row));
        break;
      case TypeId::Binary:
        expected = hex(array.view(row));
        break;
      case TypeId::Int32:
      case TypeId::Date32:
      case TypeId::Time32:
      case TypeId::Int64:
      case TypeId::Timestamp:
      case TypeId::Time64: {
        // A byte width of 4 selects the int32 buffer, which Int32, Date32 and Time32 use. The
        // other types in this group read int64.
        std::int64_t value = type.byte_width() == 4 ? array.values<std::int32_t>()[row] : array.values<std::int64_t>()[row];
        const bool temporal = type.id() == TypeId::Timestamp || type.id() == TypeId::Time32 || type.id() == TypeId::Time64;
        if (temporal && duck_units != 0) {
          const std::int64_t arrow_units = units_per_second(type.unit());
          // Scales by whole ratios. A Time32 millisecond value of 1500 against DuckDB's TIME
          // (microseconds) becomes 1500 × 1000 = 1,500,000, and a nanosecond value against TIME is
          // divided by 1000. Date32 and non-DuckDB readers (duck_units 0) compare raw counts.
          value = duck_units >= arrow_units ? value * (duck_units / arrow_units) : value / (arrow_units / duck_units);
        }
        expected = std::to_string(value);
        break;
      }
    }
    // Utf8 is compared byte for byte with the reader's text, and Binary against its hex form.
    if (text != expected) return fmt::format("row {}: expected {}, got {}", row, expected, text);
  }
  return std::nullopt;
}

}  // namespace quarry::testing
