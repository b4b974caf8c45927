// The parsed command line of quarry-export: what the entry moves into the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::exporter {

/// The kind of output file. Codes are the declaration order.
enum class SinkKind : std::uint8_t { Parquet = 0, Csv = 1, Tsv = 2 };
/// Whether a progress bar is drawn.
enum class ProgressMode : std::uint8_t { Auto = 0, Always = 1, Never = 2 };
/// How directory inputs are walked.
enum class DirTraversal : std::uint8_t { Recursive = 0, Never = 1 };

/// The command-line texts of each enumeration, in code order.
inline constexpr std::array<std::string_view, 3> kSinkKindTexts = {"parquet", "csv", "tsv"};
inline constexpr std::array<std::string_view, 3> kProgressModeTexts = {"auto", "always", "never"};
inline constexpr std::array<std::string_view, 2> kDirTraversalTexts = {"recursive", "never"};

struct OutputOptions {
  std::optional<std::filesystem::path> out_dir;
  std::optional<std::filesystem::path> out;
  SinkKind sink = SinkKind::Parquet;
  /// One ASCII character other than the double quote, CR and LF (the command line refuses
  /// anything else: such a separator would make the output unreadable).
  std::optional<char32_t> delimiter;
  bool headers = true;  // always true; only no_headers decides
  bool no_headers = false;
  bool flatten = false;
  bool overwrite = false;
  std::optional<std::size_t> parquet_row_group_size;
  std::optional<std::size_t> parquet_target_bytes;
};

struct ExecutionOptions {
  std::optional<std::size_t> jobs;
  std::optional<std::size_t> parse_threads;
  bool fail_fast = false;
};

struct ValidationOptions {
  bool strict_dates = false;
};

struct UiOptions {
  bool quiet = false;
  ProgressMode progress = ProgressMode::Auto;
};

struct ConvertArgs {
  std::vector<std::filesystem::path> inputs;  // at least one, in command-line order
  DirTraversal recursive = DirTraversal::Recursive;
  OutputOptions output;
  ExecutionOptions execution;
  ValidationOptions validation;
  UiOptions ui;
  std::optional<std::uint64_t> skip;
  std::optional<std::uint64_t> max_rows;
  std::vector<std::string> columns;            // names, in command-line order
  std::vector<std::size_t> column_indices;     // zero-based, in command-line order
  std::optional<std::filesystem::path> catalog;

  /// A header row is written unless --no-headers is in force.
  [[nodiscard]] bool write_header() const noexcept { return output.headers && !output.no_headers; }
};

}  // namespace quarry::exporter
