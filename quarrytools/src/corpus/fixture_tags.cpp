/*
 * Derives a profiled file's tag texts from a TagInputs record. tag_inputs copies the needed facts,
 * and fixture_tags calls each group rule in a fixed order. It appends one text per group, plus
 * categorical-heavy when that rule holds. Each rule is a pure function of its arguments, so the
 * CSV outputs get the same classes by calling the rules one by one.
 */
#include "corpus/fixture_tags.h"

#include "quarry/scan.h"

namespace quarry::tools::corpus {

std::string_view encoding_tag(std::optional<std::string_view> encoding) noexcept {
  if (!encoding) return "encoding-unknown";
  // Compared exactly: the reader's code table spells it "UTF-8"; anything else is legacy.
  return *encoding == "UTF-8" ? "utf8" : "legacy-encoding";
}

// Unlike encoding_tag, a present but empty name is unknown here too.
std::string_view encoding_class(const std::optional<std::string>& encoding) noexcept {
  if (!encoding || encoding->empty()) return "unknown";
  return *encoding == "UTF-8" ? "utf8" : "legacy";
}

// The builtin flags a product beyond 2^64 - 1, which is huge, e.g. 65536-byte pages × 300 =
// 19,660,800 bytes, 18.75 MiB, so "medium".
std::string_view size_tag(std::uint32_t page_size, std::uint64_t page_count) noexcept {
  constexpr std::uint64_t kMiB = 1ULL << 20;
  std::uint64_t area = 0;
  if (__builtin_mul_overflow(std::uint64_t{page_size}, page_count, &area)) return "huge";
  if (area < kMiB) return "tiny";
  if (area < 16 * kMiB) return "small";
  if (area < 256 * kMiB) return "medium";
  if (area < 1024 * kMiB) return "large";
  return "huge";
}

std::string_view width_tag(std::uint64_t column_count, std::uint32_t row_len) noexcept {
  if (column_count >= 1025 || row_len >= 4097) return "ultra-wide";
  if (column_count <= 64 && row_len <= 256) return column_count <= 16 && row_len <= 64 ? "narrow" : "medium";
  return "wide";
}

// String-like includes Bytes and is tested first; zero columns return before dividing, e.g. 5
// strings and 5 integers give mixed.
std::string_view content_tag(std::uint64_t column_count, const LogicalTypeCounts& types) noexcept {
  if (column_count == 0) return "empty";
  const double columns = static_cast<double>(column_count);
  const double strings = static_cast<double>(saturating_add(types.string, types.bytes));
  if (strings / columns >= 0.7) return "string-heavy";
  if (static_cast<double>(types.numeric_like()) / columns >= 0.7) return "numeric-heavy";
  return "mixed";
}

// With no sampled string cell there is no length to weigh, so it holds; otherwise the mean trimmed
// length must be at most 4, e.g. 30 over 10 cells is 3.0.
bool is_categorical_heavy(const LogicalTypeCounts& types, std::uint64_t sampled_string_cells,
                          std::uint64_t sampled_trimmed_len) noexcept {
  // Only Integer and Float columns weigh against the text columns.
  if (types.string <= saturating_add(types.integer, types.float_)) return false;
  if (sampled_string_cells == 0) return true;
  return static_cast<double>(sampled_trimmed_len) / static_cast<double>(sampled_string_cells) <= 4.0;
}

std::string_view rows_tag(std::uint64_t row_count) noexcept { return row_count > 0 ? "correctness" : "empty"; }

// Checked in order, e.g. 10 pages, 500 rows and 8 columns give correctness-only, while the same
// file with 20 columns gives benchmark-standard.
std::string_view benchmark_tag(std::uint64_t page_count, std::uint64_t column_count, std::uint64_t row_count) noexcept {
  if (page_count > 4095 || column_count > 1023) return "benchmark-macro";
  if (page_count > 63) return "benchmark-standard";
  if (row_count < 10'000 && column_count < 16) return "correctness-only";
  return "benchmark-standard";
}

std::vector<std::string> fixture_tags(const TagInputs& in) {
  std::vector<std::string> tags;
  // Eight is the most tags one file can get, so this allocates once.
  tags.reserve(8);
  tags.emplace_back(compression_text(in.compression));
  tags.emplace_back(encoding_tag(in.encoding));
  tags.emplace_back(size_tag(in.page_size, in.page_count));
  tags.emplace_back(width_tag(in.column_count, in.row_len));
  tags.emplace_back(content_tag(in.column_count, in.types));
  if (is_categorical_heavy(in.types, in.sampled_string_cells, in.sampled_trimmed_len)) {
    tags.emplace_back("categorical-heavy");
  }
  tags.emplace_back(rows_tag(in.row_count));
  tags.emplace_back(benchmark_tag(in.page_count, in.column_count, in.row_count));
  return tags;
}

TagInputs tag_inputs(const FixtureFacts& facts, CompressionKind compression) {
  TagInputs in;
  in.compression = compression;
  // The view points into facts.encoding, so facts must outlive the returned inputs; an absent
  // encoding gives encoding-unknown.
  if (facts.encoding) in.encoding = std::string_view(*facts.encoding);
  in.page_size = facts.page_size;
  in.page_count = facts.page_count;
  in.column_count = facts.column_count;
  in.row_len = facts.row_len;
  in.row_count = facts.row_count;
  in.types = facts.logical_types;
  in.sampled_string_cells = facts.sample.string_cells;
  in.sampled_trimmed_len = facts.sample.total_trimmed_string_len;
  return in;
}

}  // namespace quarry::tools::corpus
