#include <algorithm>
#include <array>
#include <random>

#include "support/compress/compress.h"

namespace quarry::testing {
namespace {

constexpr std::size_t kMaxDistance = 15 + 255 * 16 + 3;  // 4,098
constexpr std::size_t kMaxRun = 15 + 255 * 16 + 19;      // 4,114
constexpr std::size_t kMaxPattern = 255 + 16;            // 271

// Collects items into groups of sixteen behind their control word. A group left incomplete
// at the end keeps clear bits for its missing items: a clear bit with no input left ends the
// stream.
class RdcWriter {
 public:
  void literal(std::uint8_t byte) { item(false, {byte}); }

  void run(std::uint8_t value, std::size_t count) {
    if (count <= 18) {
      item(true, {static_cast<std::uint8_t>(count - 3), value});
    } else {
      const std::size_t v = count - 19;
      item(true, {static_cast<std::uint8_t>(0x10 | (v & 0x0F)), static_cast<std::uint8_t>(v >> 4), value});
    }
  }

  void pattern(std::size_t distance, std::size_t count) {
    const std::size_t d = distance - 3;
    const auto m = static_cast<std::uint8_t>(d & 0x0F);
    const auto p = static_cast<std::uint8_t>(d >> 4);
    if (count <= 15) {
      item(true, {static_cast<std::uint8_t>((count << 4) | m), p});
    } else {
      item(true, {static_cast<std::uint8_t>(0x20 | m), p, static_cast<std::uint8_t>(count - 16)});
    }
  }

  [[nodiscard]] std::vector<std::uint8_t> finish() { return std::move(out_); }

 private:
  void item(bool set, std::initializer_list<std::uint8_t> bytes) {
    if (bit_ == 0) {
      control_at_ = out_.size();
      out_.push_back(0);
      out_.push_back(0);
      bit_ = 16;
    }
    --bit_;
    if (set) {
      const unsigned word = (static_cast<unsigned>(out_[control_at_]) << 8) | out_[control_at_ + 1];
      const unsigned updated = word | (1u << bit_);
      out_[control_at_] = static_cast<std::uint8_t>(updated >> 8);
      out_[control_at_ + 1] = static_cast<std::uint8_t>(updated & 0xFF);
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  std::vector<std::uint8_t> out_;
  std::size_t control_at_ = 0;
  unsigned bit_ = 0;
};

}  // namespace

std::vector<std::uint8_t> rdc_encode(std::span<const std::uint8_t> row, EncodeOptions options) {
  std::mt19937_64 random(options.seed);
  const bool vary = options.seed != 0;
  auto upto = [&](std::size_t hi) {  // 1..hi, or hi when greedy
    return vary ? std::uniform_int_distribution<std::size_t>(1, hi)(random) : hi;
  };

  RdcWriter writer;
  // Last and oldest (still in reach) position of each 3-byte prefix, for back-references: a
  // pattern may not be longer than its distance, so the oldest often gives the longer copy.
  std::vector<std::size_t> last(1u << 12, SIZE_MAX);
  std::vector<std::size_t> oldest(1u << 12, SIZE_MAX);
  auto hash = [&](std::size_t p) {
    return ((std::size_t{row[p]} << 8) ^ (std::size_t{row[p + 1]} << 4) ^ row[p + 2]) & 0xFFF;
  };
  const std::size_t n = row.size();
  std::size_t p = 0;
  while (p < n) {
    std::size_t run = 1;
    while (p + run < n && run < kMaxRun && row[p + run] == row[p]) ++run;

    std::size_t best_distance = 0;
    std::size_t best_count = 0;
    for (const auto* table : {&last, &oldest}) {
      if (p + 3 > n) break;
      const std::size_t candidate = (*table)[hash(p)];
      if (candidate != SIZE_MAX && p - candidate >= 3 && p - candidate <= kMaxDistance) {
        const std::size_t distance = p - candidate;
        const std::size_t limit = std::min({kMaxPattern, distance, n - p});
        std::size_t count = 0;
        while (count < limit && row[candidate + count] == row[p + count]) ++count;
        if (count >= 3 && count > best_count) {
          best_distance = distance;
          best_count = count;
        }
      }
    }
    // A short pattern of a random distance over earlier output (vary only): covers distances
    // that the hash never proposes, down to 3 and up to the limit.
    if (vary && best_count == 0 && p >= 3 && random() % 4 == 0) {
      const std::size_t distance = std::uniform_int_distribution<std::size_t>(3, std::min(p, kMaxDistance))(random);
      std::size_t count = 0;
      const std::size_t limit = std::min({kMaxPattern, distance, n - p});
      while (count < limit && row[p - distance + count] == row[p + count]) ++count;
      if (count >= 3) {
        best_distance = distance;
        best_count = count;
      }
    }

    std::size_t advance = 1;
    if (run >= 3 && (!vary || random() % 3 != 0 || best_count < 3)) {
      const std::size_t count = std::max<std::size_t>(3, upto(run));
      writer.run(row[p], count);
      advance = count;
    } else if (best_count >= 3) {
      const std::size_t count = std::max<std::size_t>(3, upto(best_count));
      writer.pattern(best_distance, count);
      advance = count;
    } else {
      writer.literal(row[p]);
    }
    for (std::size_t k = 0; k < advance; ++k) {
      if (p + k + 3 > n) break;
      const std::size_t h = hash(p + k);
      last[h] = p + k;
      if (oldest[h] == SIZE_MAX || p + k - oldest[h] > kMaxDistance) oldest[h] = p + k;
    }
    p += advance;
  }
  return writer.finish();
}

}  // namespace quarry::testing
