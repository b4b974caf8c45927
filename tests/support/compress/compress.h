// Small RLE and RDC encoders of the tests' own. They write only streams that the format
// allows, so whatever they produce must expand back to the row. With a seed of 0 they encode
// greedily (runs, then back-references, then literals); any other seed makes random but valid
// choices among the commands that fit, so that round trips reach every command, every length
// range and the group boundaries of RDC.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarry/dataset.h"

namespace quarry::testing {

struct EncodeOptions {
  std::uint64_t seed = 0;  // 0: greedy and deterministic
  // RLE only: append this many stray bytes after the row is complete (the expander ignores them).
  std::size_t trailing_garbage = 0;
};

[[nodiscard]] std::vector<std::uint8_t> rle_encode(std::span<const std::uint8_t> row, EncodeOptions options = {});
[[nodiscard]] std::vector<std::uint8_t> rdc_encode(std::span<const std::uint8_t> row, EncodeOptions options = {});

/// Encodes with the scheme of `kind`; kind None returns the row itself.
[[nodiscard]] inline std::vector<std::uint8_t> compress_row(CompressionKind kind, std::span<const std::uint8_t> row,
                                                            EncodeOptions options = {}) {
  switch (kind) {
    case CompressionKind::Rle: return rle_encode(row, options);
    case CompressionKind::Rdc: return rdc_encode(row, options);
    case CompressionKind::None: break;
  }
  return {row.begin(), row.end()};
}

}  // namespace quarry::testing
