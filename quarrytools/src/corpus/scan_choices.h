// The choices of a timed scan shared by the survey's scan profile and the scan timer: how rows
// are decoded, which columns are decoded, how the file is read, and the record carrying them
// with the batch size and the row limit. Codes are stable; the texts are the command-line
// values and what every output writes, matched exactly (case-sensitive, no trimming).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fs/open_dataset.h"
#include "quarry/dataset.h"
#include "quarry/scan_types.h"

namespace quarry::tools {

enum class ScanMode : std::uint8_t {
  RawRows = 0,               // "raw_rows": visit_raw_rows
  TypedRows = 1,             // "typed_rows": visit_rows, Typed
  TypedLosslessRows = 2,     // "typed_lossless_rows": visit_rows, TypedLossless
  TypedBatches = 3,          // "typed_batches": visit_batches, Typed
  TypedLosslessBatches = 4,  // "typed_lossless_batches": visit_batches, TypedLossless
};

enum class ScanProjection : std::uint8_t {
  Full = 0,     // "full": every column, no projection
  Numeric = 1,  // "numeric": every numeric-like column
  Strings = 2,  // "strings": every string-like column
  Mixed = 3,    // "mixed": the first four numeric-like, then the first four string-like columns
};

enum class IoBackend : std::uint8_t {
  Auto = 0,               // "auto": memory map, buffered when the map cannot be made
  MmapPreferred = 1,      // "mmap-preferred": the same as auto
  BufferedPreferred = 2,  // "buffered-preferred": buffered reading
  BufferedOnly = 3,       // "buffered-only": buffered reading
};

inline constexpr std::array<std::string_view, 5> kScanModeTexts = {
    "raw_rows", "typed_rows", "typed_lossless_rows", "typed_batches", "typed_lossless_batches"};
inline constexpr std::array<std::string_view, 4> kScanProjectionTexts = {"full", "numeric", "strings", "mixed"};
inline constexpr std::array<std::string_view, 4> kIoBackendTexts = {"auto", "mmap-preferred", "buffered-preferred",
                                                                    "buffered-only"};

[[nodiscard]] constexpr std::uint8_t code_of(ScanMode m) noexcept { return static_cast<std::uint8_t>(m); }
[[nodiscard]] constexpr std::uint8_t code_of(ScanProjection p) noexcept { return static_cast<std::uint8_t>(p); }
[[nodiscard]] constexpr std::uint8_t code_of(IoBackend b) noexcept { return static_cast<std::uint8_t>(b); }

[[nodiscard]] constexpr std::string_view text_of(ScanMode m) noexcept { return kScanModeTexts[code_of(m)]; }
[[nodiscard]] constexpr std::string_view text_of(ScanProjection p) noexcept { return kScanProjectionTexts[code_of(p)]; }
[[nodiscard]] constexpr std::string_view text_of(IoBackend b) noexcept { return kIoBackendTexts[code_of(b)]; }

/// The value whose text is exactly `text`; none for any other text ("Raw_Rows", " full").
[[nodiscard]] std::optional<ScanMode> parse_scan_mode(std::string_view text) noexcept;
[[nodiscard]] std::optional<ScanProjection> parse_scan_projection(std::string_view text) noexcept;
[[nodiscard]] std::optional<IoBackend> parse_io_backend(std::string_view text) noexcept;

/// The decode mode a scan mode runs with: Typed, Typed, TypedLossless, Typed, TypedLossless by
/// code; the raw entry point runs Raw whatever this says.
[[nodiscard]] DecodeMode decode_mode_of(ScanMode mode) noexcept;
/// True for the two batch modes, the only ones that pass the batch size.
[[nodiscard]] constexpr bool uses_batches(ScanMode mode) noexcept {
  return mode == ScanMode::TypedBatches || mode == ScanMode::TypedLosslessBatches;
}
/// How a backend opens the file: auto and mmap-preferred map, the other two read buffered.
[[nodiscard]] constexpr OpenRoute open_route_of(IoBackend backend) noexcept {
  return backend == IoBackend::Auto || backend == IoBackend::MmapPreferred ? OpenRoute::Map : OpenRoute::Buffered;
}
/// The open settings of a timed scan: everything at its default but the backend code.
[[nodiscard]] constexpr OpenSettings open_settings_for(IoBackend backend) noexcept {
  OpenSettings settings;
  settings.io_backend = code_of(backend);
  return settings;
}

inline constexpr std::uint64_t kDefaultScanBatchRows = 256;

/// The settings of one timed scan, in the order the outputs list them.
struct ScanChoices {
  std::optional<std::uint64_t> limit;  // absent: every row (the option loops turn 0 into absent)
  std::uint64_t batch_rows = kDefaultScanBatchRows;
  ScanProjection projection = ScanProjection::Full;
  IoBackend io_backend = IoBackend::Auto;
  ScanMode mode = ScanMode::TypedRows;
  friend bool operator==(const ScanChoices&, const ScanChoices&) = default;
};

}  // namespace quarry::tools
