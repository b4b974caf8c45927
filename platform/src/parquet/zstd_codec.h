// Zstandard page compression: one compression context per writer, reused for every page.
#pragma once

#include <cstddef>
#include <span>

#include "platform/buffer.h"
#include "quarry/error.h"

namespace quarry::platform::parquet {

class ZstdCompressor {
 public:
  explicit ZstdCompressor(int level);
  ZstdCompressor(const ZstdCompressor&) = delete;
  ZstdCompressor& operator=(const ZstdCompressor&) = delete;
  ~ZstdCompressor();

  /// Replaces `out` with one Zstandard frame of `input`.
  [[nodiscard]] Status compress(std::span<const std::uint8_t> input, Buffer& out);

 private:
  void* context_;  // ZSTD_CCtx
  int level_;
};

/// Decompresses one frame of `input` that must expand to exactly `expected_size` bytes.
[[nodiscard]] Status zstd_decompress(std::span<const std::uint8_t> input, std::size_t expected_size, Buffer& out);

}  // namespace quarry::platform::parquet
