// Pieces shared by the RLE and RDC expanders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarry/compression.h"

namespace quarry::compression_detail {

// Short copies and fills are done as one fixed-width move when the buffer has room past the
// bytes actually needed: a constant-size memcpy compiles to a couple of vector moves instead of
// a library call. The extra bytes land beyond the current end of the output and are
// overwritten by whatever comes next, or belong to a row that fails its final length check.
inline constexpr std::size_t kWideMove = 32;

// Bytes to ask of the row buffer: the bytes kept, plus room for one wide move past them.
[[nodiscard]] inline std::size_t buffer_bytes_for(std::uint32_t row_length, CompressionKind kind,
                                                  std::size_t input_bytes) {
  const auto reachable = max_expanded_length(kind, input_bytes);
  return static_cast<std::size_t>(std::min<std::uint64_t>(row_length, reachable)) + kWideMove;
}

}  // namespace quarry::compression_detail
