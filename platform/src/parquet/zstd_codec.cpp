/*
 * Wraps Zstandard for page data. ZstdCompressor owns one compression context, created at
 * construction and freed at destruction, and uses it for every compress call at a fixed level.
 * Construction does not fail when the context cannot be created; compress reports that instead.
 * zstd_decompress needs no context, and it accepts only a frame that expands to exactly the size
 * the caller expects.
 */
#include "parquet/zstd_codec.h"

#include <zstd.h>

#include <fmt/format.h>

namespace quarry::platform::parquet {

ZstdCompressor::ZstdCompressor(int level) : context_(ZSTD_createCCtx()), level_(level) {}

ZstdCompressor::~ZstdCompressor() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(context_)); }

Status ZstdCompressor::compress(std::span<const std::uint8_t> input, Buffer& out) {
  // A null context from construction shows up here as an error, not at construction time.
  if (context_ == nullptr) return fail(Error::arrow("zstd: cannot create a compression context"));
  // Sizing the buffer to the worst-case bound lets the single compress call always fit.
  out.resize_uninitialized(ZSTD_compressBound(input.size()));
  const std::size_t written = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(context_), out.data(), out.size(),
                                                input.data(), input.size(), level_);
  if (ZSTD_isError(written) != 0) {
    // Clearing out means a failed call never leaves uninitialized bound-sized bytes looking like a
    // frame.
    out.clear();
    return fail(Error::arrow(fmt::format("zstd: {}", ZSTD_getErrorName(written))));
  }
  out.resize_uninitialized(written);
  return {};
}

Status zstd_decompress(std::span<const std::uint8_t> input, std::size_t expected_size, Buffer& out) {
  out.resize_uninitialized(expected_size);
  // The output capacity is exactly expected_size, so a frame that would expand to more bytes fails
  // inside the library. The check below catches a frame that expands to fewer.
  const std::size_t written = ZSTD_decompress(out.data(), expected_size, input.data(), input.size());
  if (ZSTD_isError(written) != 0) return fail(Error::arrow(fmt::format("zstd: {}", ZSTD_getErrorName(written))));
  if (written != expected_size) {
    return fail(Error::arrow(fmt::format("zstd: frame expanded to {} bytes, expected {}", written, expected_size)));
  }
  return {};
}

}  // namespace quarry::platform::parquet
