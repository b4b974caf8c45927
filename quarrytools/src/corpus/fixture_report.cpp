/*
 * Implements the report helpers: the NameCount order, the saturating numeric-like sum, compression
 * names, the ProfileOutcome variant of owned facts or error text, and the sample warning. The
 * pointers returned by facts() and error_text() point into the outcome and live only as long as it
 * does.
 */
#include "corpus/fixture_report.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quarry/scan.h"

namespace quarry::tools::corpus {

// std::sort is not stable, but the name tiebreak fixes the order for unique names, e.g. b=2, a=2,
// c=5 sorts to c=5, a=2, b=2.
void sort_name_counts(std::vector<NameCount>& list) {
  std::sort(list.begin(), list.end(), [](const NameCount& a, const NameCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;  // std::string compares bytes as unsigned, i.e. in byte order
  });
}

// Each step saturates, so the sum stops at 2^64 - 1 instead of wrapping.
std::uint64_t LogicalTypeCounts::numeric_like() const noexcept {
  std::uint64_t sum = saturating_add(integer, float_);
  sum = saturating_add(sum, date);
  sum = saturating_add(sum, datetime);
  return saturating_add(sum, time);
}

std::string_view compression_text(CompressionKind kind) noexcept {
  switch (kind) {
    case CompressionKind::None: return "uncompressed";
    case CompressionKind::Rle: return "compressed";
    case CompressionKind::Rdc: return "compressed-binary";
  }
  return "uncompressed";
}

ProfileOutcome ProfileOutcome::profiled(FixtureFacts facts) {
  return ProfileOutcome(std::make_unique<const FixtureFacts>(std::move(facts)));
}

ProfileOutcome ProfileOutcome::error(std::string text) { return ProfileOutcome(std::move(text)); }

const FixtureFacts* ProfileOutcome::facts() const noexcept {
  const Facts* facts = std::get_if<Facts>(&value_);
  return facts != nullptr ? facts->get() : nullptr;
}

const std::string* ProfileOutcome::error_text() const noexcept { return std::get_if<std::string>(&value_); }

std::optional<std::string> sample_failure_warning(const FixtureReport& report) {
  if (!report.sample_error) return std::nullopt;
  return fmt::format("{}: row sample failed: {}", report.path, *report.sample_error);
}

}  // namespace quarry::tools::corpus
