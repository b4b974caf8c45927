#include "quarry/compression.h"

namespace quarry {

std::uint64_t max_expanded_length(CompressionKind kind, std::size_t input_bytes) noexcept {
  // The densest command of each scheme: RLE's two-byte fills (commands 5 to 7) write up to
  // 15 * 256 + 255 + 17 = 4,112 bytes, 2,056 per input byte; RDC's three-byte long run writes
  // up to 15 + 255 * 16 + 19 = 4,114 bytes, under 1,372 per input byte. Every other command
  // expands less. Saturates instead of wrapping.
  std::uint64_t per_byte = 1;
  switch (kind) {
    case CompressionKind::None: per_byte = 1; break;
    case CompressionKind::Rle: per_byte = 2056; break;
    case CompressionKind::Rdc: per_byte = 1372; break;
  }
  const auto n = static_cast<std::uint64_t>(input_bytes);
  if (n > UINT64_MAX / per_byte) return UINT64_MAX;
  return n * per_byte;
}

Result<std::span<const std::uint8_t>> decompress_row(CompressionKind kind, std::span<const std::uint8_t> input,
                                                     std::uint32_t row_length, RowBuffer& buffer) {
  switch (kind) {
    case CompressionKind::Rle: return decompress_rle(input, row_length, buffer);
    case CompressionKind::Rdc: return decompress_rdc(input, row_length, buffer);
    case CompressionKind::None: break;
  }
  return input;
}

}  // namespace quarry
