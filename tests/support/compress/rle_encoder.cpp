/*
 * Encodes a byte row as a stream of one-byte commands for tests. Each command byte carries a
 * command number in its high nibble and length bits in its low nibble, followed by literal bytes
 * or a fill value. rle_encode finds runs of equal bytes, sends the literal bytes before each run
 * through RleWriter::copy, and sends the run through RleWriter::fill. With a nonzero seed the
 * writer varies its chunk sizes, its choice where two commands fit and its fill forms, and it
 * inserts extra 0x30–0x3F bytes, so one row yields many encodings. finish appends random trailing
 * bytes and hands over the buffer.
 */
#include <algorithm>
#include <random>

#include "support/compress/compress.h"

namespace quarry::testing {
namespace {

// One copy command and the inclusive span of lengths it encodes; the stored length is the length
// minus min.
struct Range {
  unsigned command;
  std::size_t min;
  std::size_t max;
};

// Copy commands and the lengths each can express.
constexpr Range kCopies[] = {
    {8, 1, 16}, {9, 17, 32}, {10, 33, 48}, {11, 49, 64}, {2, 96, 111}, {0, 64, 4159}, {1, 4160, 8255},
};

class RleWriter {
 public:
  // With seed 0 every choice below is fixed, and random_ feeds only finish's trailing bytes.
  explicit RleWriter(std::uint64_t seed) : random_(seed), vary_(seed != 0) {}

  void copy(const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
      // 8255 is the largest length any entry of kCopies covers (command 1's max).
      std::size_t take = std::min<std::size_t>(length, 8255);
      // When varying, any length from 1 to take may be chosen, so chunk boundaries fall at random.
      if (vary_) take = std::uniform_int_distribution<std::size_t>(1, take)(random_);
      const Range& r = pick_copy(take);
      const std::size_t extra = take - r.min;
      // Commands 0 and 1 carry a 12-bit extra: the high 4 bits go in the command byte and the low
      // 8 bits in a second byte. For example, take 5000 picks command 1 (4160..8255), so extra is
      // 840 = 0x348 and the bytes are 0x13, 0x48.
      if (r.command == 0 || r.command == 1) {
        out_.push_back(static_cast<std::uint8_t>((r.command << 4) | (extra >> 8)));
        out_.push_back(static_cast<std::uint8_t>(extra & 0xFF));
      } else {
        // Short ranges span 16 lengths, so extra 0..15 fits the low nibble; take 20 picks command
        // 9 with extra 3, giving 0x93.
        out_.push_back(static_cast<std::uint8_t>((r.command << 4) | extra));
      }
      // The literal bytes follow their command directly.
      out_.insert(out_.end(), bytes, bytes + take);
      bytes += take;
      length -= take;
      maybe_noop();
    }
  }

  // A run of `length` >= 2 copies of `value`; lengths a fill cannot express become copies.
  void fill(std::uint8_t value, std::size_t length) {
    // Three values have their own fill commands, which carry no value byte. Every other value goes
    // through commands 12 and 4, which append the value.
    const bool special = value == 0x40 || value == 0x20 || value == 0x00;
    const unsigned short_cmd = value == 0x40 ? 13 : value == 0x20 ? 14 : 15;
    const unsigned long_cmd = value == 0x40 ? 5 : value == 0x20 ? 6 : 7;
    while (length > 0) {
      // The caps are the longest forms' reach: 17 + 4095 = 4112 for the value-specific commands
      // and 18 + 4095 = 4113 for the generic ones.
      std::size_t take = std::min<std::size_t>(length, special ? 4112 : 4113);
      if (vary_) take = std::uniform_int_distribution<std::size_t>(1, take)(random_);
      // When varying, a special value may still take the generic commands.
      const bool use_generic = !special || (vary_ && coin());
      if (use_generic) {
        // The generic fill starts at 3 bytes, so 1 or 2 bytes are written as a literal copy.
        if (take < 3) {
          const std::uint8_t bytes[2] = {value, value};
          copy(bytes, take);
        } else if (take <= 18 && (take < 18 || coin())) {
          // Command 12 covers 3..18, stored as take - 3; at exactly 18 both forms fit and coin
          // decides. For example, take 10 writes 0xC7 and then the value.
          out_.push_back(static_cast<std::uint8_t>((12u << 4) | (take - 3)));
          out_.push_back(value);
        } else {
          // The clamp keeps extra within 12 bits. Take 100 gives extra 82 = 0x52, written as 0x40,
          // 0x52 and then the value.
          take = std::min<std::size_t>(take, 4113);
          const std::size_t extra = take - 18;
          out_.push_back(static_cast<std::uint8_t>((4u << 4) | (extra >> 8)));
          out_.push_back(static_cast<std::uint8_t>(extra & 0xFF));
          out_.push_back(value);
        }
      } else {
        // The value-specific long form reaches only 4112.
        take = std::min<std::size_t>(take, 4112);
        // A lone byte has no fill form here and becomes a one-byte copy.
        if (take < 2) {
          copy(&value, 1);
        } else if (take <= 17 && (take < 17 || coin())) {
          // The short form covers 2..17, stored as take - 2 in the low nibble.
          out_.push_back(static_cast<std::uint8_t>((short_cmd << 4) | (take - 2)));
        } else {
          const std::size_t extra = take - 17;
          out_.push_back(static_cast<std::uint8_t>((long_cmd << 4) | (extra >> 8)));
          out_.push_back(static_cast<std::uint8_t>(extra & 0xFF));
        }
      }
      // length drops by the clamped take, so bytes cut off by a clamp are covered on the next
      // round.
      length -= take;
      maybe_noop();
    }
  }

  // Moves the buffer out, so this is the writer's last call.
  [[nodiscard]] std::vector<std::uint8_t> finish(std::size_t trailing_garbage) {
    for (std::size_t k = 0; k < trailing_garbage; ++k) {
      out_.push_back(static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(random_)));
    }
    return std::move(out_);
  }

  [[nodiscard]] bool vary() const { return vary_; }
  // Always false when not varying, which keeps every choice on the fixed path.
  [[nodiscard]] bool coin() { return vary_ && (random_() & 1u) != 0; }

 private:
  // Every length 1..8255 falls in at least one entry, so fits[0] is always set for the lengths
  // copy passes.
  const Range& pick_copy(std::size_t length) {
    const Range* fits[2] = {nullptr, nullptr};
    int count = 0;
    for (const Range& r : kCopies) {
      if (length >= r.min && length <= r.max && count < 2) fits[count++] = &r;
    }
    // Lengths 96..111 fit command 2 and command 0; 64 fits commands 11 and 0.
    return count == 2 && coin() ? *fits[1] : *fits[0];
  }

  // When varying, about one command in sixteen is followed by one extra byte in 0x30..0x3F.
  void maybe_noop() {
    if (vary_ && random_() % 16 == 0) out_.push_back(static_cast<std::uint8_t>(0x30 | (random_() & 0x0F)));
  }

  std::mt19937_64 random_;
  bool vary_;
  std::vector<std::uint8_t> out_;
};

}  // namespace

// For the row A A A B with seed 0, the run of three A bytes meets the threshold 3. The empty
// literal span writes nothing, fill emits 0xC0 'A', and the trailing B goes out as the copy 0x80
// 'B'.
std::vector<std::uint8_t> rle_encode(std::span<const std::uint8_t> row, EncodeOptions options) {
  RleWriter writer(options.seed);
  std::size_t literal_start = 0;
  std::size_t p = 0;
  const std::size_t n = row.size();
  while (p < n) {
    std::size_t run = 1;
    while (p + run < n && row[p + run] == row[p]) ++run;
    // The threshold is drawn anew for each run, so a varying writer sometimes fills runs of two.
    const std::size_t threshold = writer.vary() ? 2 + (writer.coin() ? 1 : 0) : 3;
    if (run >= threshold) {
      // A zero-length copy writes nothing, so back-to-back runs emit no empty command.
      writer.copy(row.data() + literal_start, p - literal_start);
      writer.fill(row[p], run);
      p += run;
      literal_start = p;
    } else {
      // Runs shorter than the threshold stay in the pending literal span starting at
      // literal_start.
      p += run;
    }
  }
  // Flushes whatever literal bytes follow the last filled run.
  writer.copy(row.data() + literal_start, n - literal_start);
  return writer.finish(options.trailing_garbage);
}

}  // namespace quarry::testing
