/*
 * Encodes unsigned values in Parquet's RLE/bit-packed hybrid and decodes them back. The encoder
 * holds one pending run of equal values. settle_run turns that run into a repeated run or into
 * literal values packed eight to a group. Literal groups share a one-byte header that is reserved
 * when the first group is packed and filled in by close_literal_run. flush must come last, to
 * settle the pending run, pad the final group and fill in the header; clear empties the output and
 * counters for reuse.
 */
#include "parquet/rle_hybrid.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarry::platform::parquet {

RleHybridEncoder::RleHybridEncoder(unsigned bit_width) : bit_width_(bit_width) {}

void RleHybridEncoder::clear() noexcept {
  out_.clear();
  run_length_ = 0;
  group_size_ = 0;
  literal_groups_ = 0;
  count_ = 0;
}

// Unsigned LEB128, low seven bits first: 300 becomes 0xAC 0x02.
void RleHybridEncoder::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

// A repeated run is the varint of count << 1 (low bit 0), then the value in (bit_width + 7) / 8
// little-endian bytes: 100 copies of 1 at width 1 give 0xC8 0x01 0x01.
void RleHybridEncoder::write_repeat(std::uint32_t value, std::size_t count) {
  // Readers decode run headers as 32-bit varints, so very long repeats are split.
  constexpr std::size_t kMaxRun = std::size_t{1} << 30;
  const std::size_t value_bytes = (bit_width_ + 7) / 8;
  while (count != 0) {
    // At most 2^30 values per run, so the header n << 1 is at most 2^31 and fits in 32 bits.
    const std::size_t n = std::min(count, kMaxRun);
    varint(std::uint64_t{n} << 1);
    for (std::size_t b = 0; b < value_bytes; ++b) out_.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
    count -= n;
  }
}

void RleHybridEncoder::pack_group() {
  if (literal_groups_ == 0) {
    // Kept as an offset rather than a pointer so it stays valid when out_ grows.
    literal_header_ = out_.size();
    out_.push_back(0);  // filled in by close_literal_run
  }
  if (bit_width_ == 1) {
    // Definition levels of a nullable column: the group is one byte.
    unsigned byte = 0;
    // Value i lands in bit i: levels 1,0,1,1,0,0,0,1 pack to 0x8D.
    for (unsigned i = 0; i < 8; ++i) byte |= (group_[i] & 1u) << i;
    out_.push_back(static_cast<std::uint8_t>(byte));
    group_size_ = 0;
    if (++literal_groups_ == kMaxGroupsPerRun) close_literal_run();
    return;
  }
  // Eight values of bit_width bits are exactly bit_width bytes.
  std::uint64_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    acc |= std::uint64_t{group_[i]} << bits;
    bits += bit_width_;
    while (bits >= 8) {
      out_.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  group_size_ = 0;
  if (++literal_groups_ == kMaxGroupsPerRun) close_literal_run();
}

void RleHybridEncoder::close_literal_run() {
  if (literal_groups_ == 0) return;
  // The header is groups << 1 with the low bit set: three groups give 7.
  out_.data()[literal_header_] = static_cast<std::uint8_t>((literal_groups_ << 1) | 1);
  literal_groups_ = 0;
}

void RleHybridEncoder::push_literal(std::uint32_t value, std::size_t count) {
  count_ += count;
  while (count != 0) {
    const std::size_t n = std::min(count, 8 - group_size_);
    std::fill_n(group_ + group_size_, n, value);
    group_size_ += n;
    count -= n;
    if (group_size_ == 8) pack_group();
  }
}

// A non-final run becomes a repeated run only if at least kMinRepeat values remain after the
// partial group is topped up; the final run needs only one. With five values in the group and a
// run of 20, three complete the group and 17 become a repeat when 20 >= 3 + kMinRepeat; otherwise
// all 20 become literals.
void RleHybridEncoder::settle_run(bool final) {
  if (run_length_ == 0) return;
  const std::uint32_t value = run_value_;
  std::size_t length = std::exchange(run_length_, 0);
  // Values already in a partial group must be completed to 8 before a repeated run can start.
  const std::size_t top_up = group_size_ == 0 ? 0 : 8 - group_size_;
  const std::size_t threshold = final ? 1 : kMinRepeat;
  if (length >= top_up + threshold) {
    if (top_up != 0) push_literal(value, top_up);
    length -= top_up;
    close_literal_run();
    write_repeat(value, length);
    // push_literal counts its own values, so only the repeated part is added here.
    count_ += length;
  } else {
    push_literal(value, length);
  }
}

void RleHybridEncoder::flush() {
  settle_run(true);
  if (group_size_ != 0) {
    // Pad the last group; the padding values are never read.
    std::fill(group_ + group_size_, group_ + 8, 0u);
    pack_group();
  }
  // Needed even with no partial group, because groups packed since the last full run still have an
  // unfilled header.
  close_literal_run();
}

// Decodes exactly count values or fails. A repeated run is cut to what is still needed, and
// bit-packed values past count, padding included, are skipped because pos advances by the run's
// full size.
Result<std::vector<std::uint32_t>> decode_rle_hybrid(std::span<const std::uint8_t> bytes, unsigned bit_width,
                                                     std::size_t count) {
  std::vector<std::uint32_t> out;
  // Capped by what the input could hold, plus a margin, so a large count on short input cannot
  // force a huge allocation.
  out.reserve(std::min<std::size_t>(count, bytes.size() * 8 + 1024));
  std::size_t pos = 0;
  const std::uint64_t max_value = bit_width >= 32 ? 0xFFFFFFFFu : (std::uint64_t{1} << bit_width) - 1;
  const std::size_t value_bytes = (bit_width + 7) / 8;
  while (out.size() < count) {
    std::uint64_t header = 0;
    for (unsigned shift = 0;; shift += 7) {
      // A sixth header byte would go past 32 bits, so it is rejected.
      if (pos >= bytes.size() || shift > 28) return fail(Error::arrow("rle: bad run header"));
      const std::uint8_t b = bytes[pos++];
      header |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    if ((header & 1) == 0) {
      const std::uint64_t run = header >> 1;
      if (run == 0) return fail(Error::arrow("rle: empty repeated run"));
      if (bytes.size() - pos < value_bytes) return fail(Error::arrow("rle: repeated value past the end"));
      std::uint64_t value = 0;
      for (std::size_t b = 0; b < value_bytes; ++b) value |= std::uint64_t{bytes[pos + b]} << (8 * b);
      pos += value_bytes;
      if (value > max_value) return fail(Error::arrow("rle: repeated value wider than the bit width"));
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(run, count - out.size()));
      out.insert(out.end(), n, static_cast<std::uint32_t>(value));
    } else {
      const std::uint64_t groups = header >> 1;
      // Eight values of bit_width bits take bit_width bytes, so the run spans groups * bit_width
      // bytes.
      const std::uint64_t run_bytes = groups * bit_width;
      if (run_bytes > bytes.size() - pos) return fail(Error::arrow("rle: bit-packed run past the end"));
      std::uint64_t acc = 0;
      unsigned bits = 0;
      std::size_t p = pos;
      for (std::uint64_t i = 0; i < groups * 8 && out.size() < count; ++i) {
        while (bits < bit_width) {
          acc |= std::uint64_t{bytes[p++]} << bits;
          bits += 8;
        }
        out.push_back(static_cast<std::uint32_t>(acc & max_value));
        acc >>= bit_width;
        bits -= bit_width;
      }
      pos += static_cast<std::size_t>(run_bytes);
    }
  }
  return out;
}

}  // namespace quarry::platform::parquet
