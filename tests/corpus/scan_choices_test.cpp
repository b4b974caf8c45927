// Scan choices: every text and code, exact matching, the decode mode table and open settings.
#include <gtest/gtest.h>

#include "corpus/scan_choices.h"

namespace quarry::tools {
namespace {

TEST(ScanChoices, TextsAndCodesRoundTrip) {
  const std::vector<std::tuple<std::string_view, ScanMode, DecodeMode, bool>> modes = {
      {"raw_rows", ScanMode::RawRows, DecodeMode::Typed, false},
      {"typed_rows", ScanMode::TypedRows, DecodeMode::Typed, false},
      {"typed_lossless_rows", ScanMode::TypedLosslessRows, DecodeMode::TypedLossless, false},
      {"typed_batches", ScanMode::TypedBatches, DecodeMode::Typed, true},
      {"typed_lossless_batches", ScanMode::TypedLosslessBatches, DecodeMode::TypedLossless, true},
  };
  std::uint8_t code = 0;
  for (const auto& [text, mode, decode, batches] : modes) {
    EXPECT_EQ(parse_scan_mode(text), mode);
    EXPECT_EQ(text_of(mode), text);
    EXPECT_EQ(code_of(mode), code++);
    EXPECT_EQ(decode_mode_of(mode), decode) << text;
    EXPECT_EQ(uses_batches(mode), batches) << text;
  }
  const std::vector<std::pair<std::string_view, ScanProjection>> projections = {
      {"full", ScanProjection::Full}, {"numeric", ScanProjection::Numeric},
      {"strings", ScanProjection::Strings}, {"mixed", ScanProjection::Mixed}};
  code = 0;
  for (const auto& [text, projection] : projections) {
    EXPECT_EQ(parse_scan_projection(text), projection);
    EXPECT_EQ(text_of(projection), text);
    EXPECT_EQ(code_of(projection), code++);
  }
  const std::vector<std::tuple<std::string_view, IoBackend, OpenRoute>> backends = {
      {"auto", IoBackend::Auto, OpenRoute::Map},
      {"mmap-preferred", IoBackend::MmapPreferred, OpenRoute::Map},
      {"buffered-preferred", IoBackend::BufferedPreferred, OpenRoute::Buffered},
      {"buffered-only", IoBackend::BufferedOnly, OpenRoute::Buffered}};
  code = 0;
  for (const auto& [text, backend, route] : backends) {
    EXPECT_EQ(parse_io_backend(text), backend);
    EXPECT_EQ(text_of(backend), text);
    EXPECT_EQ(code_of(backend), code);
    EXPECT_EQ(open_route_of(backend), route);
    const OpenSettings settings = open_settings_for(backend);
    EXPECT_EQ(settings.io_backend, code);
    EXPECT_FALSE(settings.thread_hint.has_value());
    EXPECT_EQ(settings.lenient_dates, 0u);
    EXPECT_EQ(settings.reserved, 0u);
    ++code;
  }
}

TEST(ScanChoices, OnlyExactTextsMatch) {
  for (const std::string_view text : {"Raw_Rows", "RAW_ROWS", " raw_rows", "raw_rows ", "raw-rows", ""}) {
    EXPECT_FALSE(parse_scan_mode(text).has_value()) << text;
  }
  for (const std::string_view text : {"FULL", "Full", "full ", "all"}) {
    EXPECT_FALSE(parse_scan_projection(text).has_value()) << text;
  }
  for (const std::string_view text : {"Auto", "mmap", "buffered", "buffered_only"}) {
    EXPECT_FALSE(parse_io_backend(text).has_value()) << text;
  }
  const ScanChoices defaults;
  EXPECT_FALSE(defaults.limit.has_value());
  EXPECT_EQ(defaults.batch_rows, 256u);
}

}  // namespace
}  // namespace quarry::tools
