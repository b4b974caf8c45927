// The RLE / bit-packed hybrid encoding of Parquet levels (and dictionary indices): a sequence
// of runs, each starting with a varint header. An even header (count << 1) is a repeated run:
// the value follows in ceil(bit_width / 8) little-endian bytes. An odd header
// (groups << 1 | 1) is a bit-packed run of groups * 8 values, packed least significant bit
// first, bit_width bits each. The last bit-packed group may be padded; the reader knows the
// value count from the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/buffer.h"
#include "quarry/error.h"

namespace quarry::platform::parquet {

class RleHybridEncoder {
 public:
  /// bit_width from 1 to 32.
  explicit RleHybridEncoder(unsigned bit_width);

  void put(std::uint32_t value) { put_repeated(value, 1); }
  /// Appends `count` copies of `value` in O(1) while the value does not change.
  void put_repeated(std::uint32_t value, std::size_t count) {
    if (count == 0) return;
    if (run_length_ != 0 && value == run_value_) {
      run_length_ += count;
      return;
    }
    settle_run(false);
    run_value_ = value;
    run_length_ = count;
  }
  /// Writes everything still pending; the encoded bytes are then complete.
  void flush();
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return out_.bytes(); }
  /// Values appended since the last clear().
  [[nodiscard]] std::size_t count() const noexcept { return count_ + run_length_; }
  /// Starts a new sequence, keeping the storage.
  void clear() noexcept;

 private:
  // Repeats shorter than this go into bit-packed groups: an 8-value repeat run costs about
  // as much as one bit-packed group.
  static constexpr std::size_t kMinRepeat = 8;
  // A bit-packed run header reserved as one byte holds at most 63 groups.
  static constexpr std::size_t kMaxGroupsPerRun = 63;

  /// Decides where the pending run goes: a repeated run when long enough (after topping up
  /// the literal groups to a multiple of 8), else into literal values.
  void settle_run(bool final);
  void push_literal(std::uint32_t value, std::size_t count);
  void pack_group();
  void close_literal_run();
  void write_repeat(std::uint32_t value, std::size_t count);
  void varint(std::uint64_t value);

  unsigned bit_width_;
  Buffer out_;
  std::uint32_t run_value_ = 0;
  std::size_t run_length_ = 0;
  std::uint32_t group_[8] = {};
  std::size_t group_size_ = 0;
  std::size_t literal_header_ = 0;  // position of the reserved header byte
  std::size_t literal_groups_ = 0;  // 0 means no bit-packed run is open
  std::size_t count_ = 0;           // values settled into out_ or group_
};

/// Decodes `count` values of the hybrid encoding (tests and checks). Fails on a run past the
/// end of the input or a value wider than bit_width.
[[nodiscard]] Result<std::vector<std::uint32_t>> decode_rle_hybrid(std::span<const std::uint8_t> bytes,
                                                                   unsigned bit_width, std::size_t count);

}  // namespace quarry::platform::parquet
