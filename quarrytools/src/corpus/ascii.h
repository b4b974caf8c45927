// The ASCII test of the samplers: whether every byte of a cell is below 0x80. It runs once per
// text cell of every sampled or scanned row, so it tests eight bytes at a time, and whole
// 64-byte blocks at a time for long cells, and stops at the first block that holds a high byte.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quarry::tools::corpus {

/// True when no byte of `bytes` is 0x80 or above (true for no bytes).
[[nodiscard]] bool is_all_ascii(std::span<const std::uint8_t> bytes) noexcept;

[[nodiscard]] inline bool is_all_ascii(std::string_view text) noexcept {
  return is_all_ascii(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quarry::tools::corpus
