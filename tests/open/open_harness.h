// Opens one file through every source the library offers — a memory map, a file read with
// positioned reads, and a shared byte buffer — so each test can demand identical results.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/dataset.h"

namespace quarry::testing {

enum class SourceKind : std::uint8_t { Map, Buffered, Bytes };
inline constexpr std::array<SourceKind, 3> kAllSources = {SourceKind::Map, SourceKind::Buffered, SourceKind::Bytes};
std::string_view source_name(SourceKind kind);

/// Opens the file at `path` through `kind` (Bytes reads the whole file into a buffer).
Result<Dataset> open_path_as(SourceKind kind, const std::filesystem::path& path);

/// Opens `bytes` through `kind`; Map and Buffered go through a temporary file.
Result<Dataset> open_bytes_as(SourceKind kind, const std::vector<std::uint8_t>& bytes);

/// "ok" or the error's display text.
std::string outcome_text(const Result<Dataset>& result);

/// Every header and layout field and every column, as one text: two data sets with equal
/// fingerprints opened to the same thing.
std::string fingerprint(const Dataset& dataset);

/// The seconds (with fraction) since the Unix epoch of a time point.
double unix_seconds(TimePoint point);

}  // namespace quarry::testing
