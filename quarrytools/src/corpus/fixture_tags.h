// The tags of a profiled file: short texts that sort it into classes a test or benchmark suite
// can choose from. One pure function of the file's facts, plus the rule of each group on its
// own for the CSV outputs that turn the same rules into class columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/fixture_report.h"
#include "quarry/dataset.h"

namespace quarry::tools::corpus {

/// Everything the tags are computed from.
struct TagInputs {
  CompressionKind compression = CompressionKind::None;
  std::optional<std::string_view> encoding;  // the SAS encoding name
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;
  std::uint64_t column_count = 0;
  std::uint32_t row_len = 0;
  std::uint64_t row_count = 0;
  LogicalTypeCounts types;
  std::uint64_t sampled_string_cells = 0;     // SampleStats::string_cells
  std::uint64_t sampled_trimmed_len = 0;      // SampleStats::total_trimmed_string_len
};

/// The tags in their fixed order: compression, encoding, size, width, content, then
/// "categorical-heavy" when its rule holds, rows, benchmark class (seven or eight texts).
[[nodiscard]] std::vector<std::string> fixture_tags(const TagInputs& in);

/// The inputs of a profiled file's facts.
[[nodiscard]] TagInputs tag_inputs(const FixtureFacts& facts, CompressionKind compression);

// The groups one by one.
[[nodiscard]] std::string_view encoding_tag(std::optional<std::string_view> encoding) noexcept;
/// From the page area page_size x page_count; an area beyond 2^64 - 1 is "huge".
/// The CSV encoding class: "utf8", "legacy", or "unknown" when no encoding is known.
[[nodiscard]] std::string_view encoding_class(const std::optional<std::string>& encoding) noexcept;
[[nodiscard]] std::string_view size_tag(std::uint32_t page_size, std::uint64_t page_count) noexcept;
[[nodiscard]] std::string_view width_tag(std::uint64_t column_count, std::uint32_t row_len) noexcept;
[[nodiscard]] std::string_view content_tag(std::uint64_t column_count, const LogicalTypeCounts& types) noexcept;
[[nodiscard]] bool is_categorical_heavy(const LogicalTypeCounts& types, std::uint64_t sampled_string_cells,
                                        std::uint64_t sampled_trimmed_len) noexcept;
[[nodiscard]] std::string_view rows_tag(std::uint64_t row_count) noexcept;
[[nodiscard]] std::string_view benchmark_tag(std::uint64_t page_count, std::uint64_t column_count,
                                             std::uint64_t row_count) noexcept;

}  // namespace quarry::tools::corpus
