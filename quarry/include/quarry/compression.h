// Expansion of compressed rows. In a compressed data set every row is stored as its own
// subheader, compressed with SAS's RLE ("SASYZCRL") or RDC ("SASYZCR2") scheme; a scan expands
// each one into a row buffer that it owns and reuses for every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quarry/dataset.h"
#include "quarry/error.h"

namespace quarry {

/// A growable byte buffer that receives expanded rows. One buffer serves every row of a scan:
/// it grows to the largest row met and is never shrunk, so steady-state expansion allocates
/// nothing. Not thread-safe; each scan owns its own.
class RowBuffer {
 public:
  RowBuffer() noexcept = default;
  RowBuffer(RowBuffer&&) noexcept = default;
  RowBuffer& operator=(RowBuffer&&) noexcept = default;
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;

  /// Makes room for at least `bytes` bytes. Contents are not kept when the buffer grows.
  /// Errors: Compression "cannot allocate a row buffer of {} bytes" when memory runs out.
  [[nodiscard]] Status reserve(std::size_t bytes);

  [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

/// The most output bytes that `input_bytes` of a stream can expand to, whatever the row
/// length claims (a run command of two or three bytes writes at most 4,114 bytes). Used to
/// size buffers by what the input can really produce rather than by a length read from the file.
[[nodiscard]] std::uint64_t max_expanded_length(CompressionKind kind, std::size_t input_bytes) noexcept;

/// Expands one compressed row of `row_length` bytes into `buffer` and returns a view of it,
/// exactly `row_length` bytes long. The view is valid until the next expansion into the same
/// buffer (or its destruction).
///
/// Kind None returns `input` itself, at its stored length, unchecked: callers slice cells
/// against the length of the view they get, never against the row length.
///
/// Errors, all of kind Compression:
///   RLE: "RLE command exceeds input length", "RLE copy exceeds input length",
///        "RLE copy exceeds output length", "RLE insert exceeds output length",
///        "RLE output length mismatch".
///   RDC: "RDC marker exceeds input", "RDC insert length exceeds input",
///        "RDC copy length exceeds input", "copy-backref invalid", "RDC output length mismatch".
///   Either: "cannot allocate a row buffer of {} bytes".
/// The buffer holds at most min(row_length, what the input can expand to) bytes, so a row
/// length read from a hostile file never sizes an allocation by itself.
[[nodiscard]] Result<std::span<const std::uint8_t>> decompress_row(CompressionKind kind,
                                                                  std::span<const std::uint8_t> input,
                                                                  std::uint32_t row_length, RowBuffer& buffer);
// A temporary buffer would leave the returned view dangling.
Result<std::span<const std::uint8_t>> decompress_row(CompressionKind, std::span<const std::uint8_t>, std::uint32_t,
                                                     RowBuffer&&) = delete;

/// The RLE and RDC expanders on their own (kind already decided); same contract as above.
[[nodiscard]] Result<std::span<const std::uint8_t>> decompress_rle(std::span<const std::uint8_t> input,
                                                                  std::uint32_t row_length, RowBuffer& buffer);
[[nodiscard]] Result<std::span<const std::uint8_t>> decompress_rdc(std::span<const std::uint8_t> input,
                                                                  std::uint32_t row_length, RowBuffer& buffer);
Result<std::span<const std::uint8_t>> decompress_rle(std::span<const std::uint8_t>, std::uint32_t,
                                                     RowBuffer&&) = delete;
Result<std::span<const std::uint8_t>> decompress_rdc(std::span<const std::uint8_t>, std::uint32_t,
                                                     RowBuffer&&) = delete;

}  // namespace quarry
