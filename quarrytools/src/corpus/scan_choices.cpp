/*
 * Parses command-line texts into scan choices by exact match against the shared text tables, and
 * maps each scan mode to the decode mode it runs with.
 */
#include "corpus/scan_choices.h"

#include <cstddef>

#include "cli/choice_text.h"

namespace quarry::tools {

std::optional<ScanMode> parse_scan_mode(std::string_view text) noexcept {
  return choice_of<ScanMode>(kScanModeTexts, text);
}

std::optional<ScanProjection> parse_scan_projection(std::string_view text) noexcept {
  return choice_of<ScanProjection>(kScanProjectionTexts, text);
}

std::optional<IoBackend> parse_io_backend(std::string_view text) noexcept {
  return choice_of<IoBackend>(kIoBackendTexts, text);
}

DecodeMode decode_mode_of(ScanMode mode) noexcept {
  // Indexed by the mode's code, so entries must stay in ScanMode's order; only codes 2 and 4 run
  // TypedLossless.
  static constexpr std::array<DecodeMode, 5> kModes = {DecodeMode::Typed, DecodeMode::Typed, DecodeMode::TypedLossless,
                                                       DecodeMode::Typed, DecodeMode::TypedLossless};
  return kModes[code_of(mode)];
}

}  // namespace quarry::tools
