#include "corpus/ascii.h"

#include <cstddef>
#include <cstring>

namespace quarry::tools::corpus {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

[[nodiscard]] inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

}  // namespace

bool is_all_ascii(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  // Long cells: OR eight words together and test once per 64 bytes.
  while (left >= 64) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < 64; i += 8) any |= load_word(p + i);
    if ((any & kHighBits) != 0) return false;
    p += 64;
    left -= 64;
  }
  while (left >= 8) {
    if ((load_word(p) & kHighBits) != 0) return false;
    p += 8;
    left -= 8;
  }
  // The tail of fewer than eight bytes, copied into a zeroed word.
  if (left > 0) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, left);
    if ((tail & kHighBits) != 0) return false;
  }
  return true;
}

}  // namespace quarry::tools::corpus
