#include "corpus/scan_choices.h"

#include <cstddef>

namespace quarry::tools {
namespace {

template <class Enum, std::size_t N>
std::optional<Enum> find_text(const std::array<std::string_view, N>& texts, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ScanMode> parse_scan_mode(std::string_view text) noexcept { return find_text<ScanMode>(kScanModeTexts, text); }

std::optional<ScanProjection> parse_scan_projection(std::string_view text) noexcept {
  return find_text<ScanProjection>(kScanProjectionTexts, text);
}

std::optional<IoBackend> parse_io_backend(std::string_view text) noexcept { return find_text<IoBackend>(kIoBackendTexts, text); }

DecodeMode decode_mode_of(ScanMode mode) noexcept {
  static constexpr std::array<DecodeMode, 5> kModes = {DecodeMode::Typed, DecodeMode::Typed, DecodeMode::TypedLossless,
                                                       DecodeMode::Typed, DecodeMode::TypedLossless};
  return kModes[code_of(mode)];
}

}  // namespace quarry::tools
