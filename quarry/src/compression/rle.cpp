// SAS's RLE row scheme ("SASYZCRL"). A stream of commands: the high nibble of a control byte
// picks the command, the low nibble n feeds its length; some commands take one or two extra
// bytes, and copies are followed by the bytes they copy.
#include <algorithm>
#include <array>
#include <cstring>

#include "compression/expand_common.h"
#include "quarry/compression.h"

namespace quarry {

namespace {

// Extra bytes after the control byte, by command.
constexpr std::array<std::uint8_t, 16> kExtraBytes = {1, 1, 0, 0, 2, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0};

[[nodiscard]] std::unexpected<Error> rle_error(const char* text) { return fail(Error::compression(text)); }

}  // namespace

Result<std::span<const std::uint8_t>> decompress_rle(std::span<const std::uint8_t> input, std::uint32_t row_length,
                                                     RowBuffer& buffer) {
  if (row_length == 0) return std::span<const std::uint8_t>{};
  if (input.empty()) return rle_error("RLE output length mismatch");

  // The row is written completely or not returned at all, so the buffer needs no zero fill; it
  // never needs more than the input can expand to, however long the row claims to be.
  using compression_detail::kWideMove;
  const std::size_t out_len = row_length;
  QUARRY_TRY(buffer.reserve(compression_detail::buffer_bytes_for(row_length, CompressionKind::Rle, input.size())));
  std::uint8_t* const out = buffer.data();
  const std::size_t capacity = buffer.capacity();

  const std::uint8_t* const in = input.data();
  const std::size_t in_len = input.size();
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < in_len && o < out_len) {
    const unsigned control = in[i];
    const unsigned command = control >> 4;
    const std::size_t nibble = control & 0x0F;
    const std::size_t extra = kExtraBytes[command];
    if (in_len - i < 1 + extra) return rle_error("RLE command exceeds input length");
    const std::size_t b1 = extra >= 1 ? in[i + 1] : 0;
    const std::uint8_t b2 = extra >= 2 ? in[i + 2] : 0;
    i += 1 + extra;

    std::size_t length = 0;
    int fill = -1;  // -1: copy from the input; otherwise the byte to repeat
    switch (command) {
      case 0: length = nibble * 256 + b1 + 64; break;
      case 1: length = nibble * 256 + b1 + 4160; break;
      case 2: length = nibble + 96; break;
      case 3: continue;  // a no-op: only the control byte is consumed
      case 4: length = nibble * 256 + b1 + 18; fill = b2; break;
      case 5: length = nibble * 256 + b1 + 17; fill = 0x40; break;
      case 6: length = nibble * 256 + b1 + 17; fill = 0x20; break;
      case 7: length = nibble * 256 + b1 + 17; fill = 0x00; break;
      case 8: length = nibble + 1; break;
      case 9: length = nibble + 17; break;
      case 10: length = nibble + 33; break;
      case 11: length = nibble + 49; break;
      case 12: length = nibble + 3; fill = static_cast<int>(b1); break;
      case 13: length = nibble + 2; fill = 0x40; break;
      case 14: length = nibble + 2; fill = 0x20; break;
      default: length = nibble + 2; fill = 0x00; break;  // 15
    }

    if (fill < 0) {
      if (in_len - i < length) return rle_error("RLE copy exceeds input length");
      if (out_len - o < length) return rle_error("RLE copy exceeds output length");
      if (length <= kWideMove && in_len - i >= kWideMove && capacity - o >= kWideMove) {
        std::memcpy(out + o, in + i, kWideMove);
      } else {
        std::memcpy(out + o, in + i, length);
      }
      i += length;
    } else {
      if (out_len - o < length) return rle_error("RLE insert exceeds output length");
      if (length <= kWideMove && capacity - o >= kWideMove) {
        std::memset(out + o, fill, kWideMove);
      } else {
        std::memset(out + o, fill, length);
      }
    }
    o += length;
  }
  // Input left after the row is full is ignored.
  if (o != out_len) return rle_error("RLE output length mismatch");
  return std::span<const std::uint8_t>(out, out_len);
}

}  // namespace quarry
