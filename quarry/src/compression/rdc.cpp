// SAS's RDC row scheme ("SASYZCR2"), a Ross Data Compression variant. Groups of a 16-bit
// big-endian control word and up to 16 items, one per bit from the most significant down: a
// clear bit is one literal byte, a set bit a run or a back-reference of two or three bytes.
//
// Items are gathered sixteen at a time and only then executed, so a gathering error (a marker
// cut off by the end of the input) wins over an invalid back-reference earlier in the same
// group. Groups that lie wholly inside the input cannot fail while gathering; they take a
// one-pass fast path; a group that reaches the end of the input takes it too, checking each
// item against the end, and is gathered first only when it fails there.
//
// The output is tracked by its logical length, which may run past the row length until the
// final check rejects it. Bytes are stored only up to the row length: back-references need
// only lengths to be checked, and a row that overflows is an error whatever its bytes, so
// memory stays bounded by the row (and by what the input can expand to).
#include <algorithm>
#include <array>
#include <cstring>

#include "compression/expand_common.h"
#include "quarry/compression.h"

namespace quarry {

namespace {

[[nodiscard]] std::unexpected<Error> rdc_error(const char* text) { return fail(Error::compression(text)); }

using compression_detail::kWideMove;

// kWideMove bytes from `from` to `to`, read before any is written (the two may overlap).
// Held in two vector registers: through an array the compiler parks the bytes on the stack
// and reads them back, which costs a store-to-load round trip on every move.
using Half = std::uint8_t __attribute__((vector_size(16)));
inline void move_wide(std::uint8_t* to, const std::uint8_t* from) noexcept {
  static_assert(kWideMove == 2 * sizeof(Half));
  Half low;
  Half high;
  std::memcpy(&low, from, sizeof low);
  std::memcpy(&high, from + sizeof low, sizeof high);
  std::memcpy(to, &low, sizeof low);
  std::memcpy(to + sizeof low, &high, sizeof high);
}

// kWideMove copies of `value` at `to`.
inline void fill_wide(std::uint8_t* to, std::uint8_t value) noexcept {
  const Half v = Half{} + value;  // every lane
  std::memcpy(to, &v, sizeof v);
  std::memcpy(to + sizeof v, &v, sizeof v);
}

// The output of one row: bytes are kept while they fit the buffer (`stored`, at least the row
// plus one wide move when the input can fill the row); `length` counts every byte produced.
// `length` cannot wrap: each input byte produces fewer than 1,372 output bytes.
struct Output {
  std::uint8_t* bytes;
  std::size_t stored;
  std::size_t length = 0;

  // `src` has kWideMove readable bytes.
  void literals_wide(const std::uint8_t* src, std::size_t count) {
    if (length + kWideMove <= stored) {
      move_wide(bytes + length, src);
      length += count;
    } else {
      literals(src, count);
    }
  }

  void literals(const std::uint8_t* src, std::size_t count) {
    if (length + count <= stored) {
      std::memcpy(bytes + length, src, count);
    } else if (length < stored) {
      std::memcpy(bytes + length, src, stored - length);
    }
    length += count;
  }

  // Longer runs and patterns go by wide moves too, as far as the buffer has room for the last
  // one's overshoot: most are a few dozen bytes, where a library call or a string
  // instruction costs more than the moves.
  [[nodiscard]] bool room_for_wide(std::size_t count) const noexcept {
    const std::size_t moved = (count + kWideMove - 1) & ~(kWideMove - 1);
    return length <= stored && stored - length >= moved;
  }

  void run(std::uint8_t value, std::size_t count) {
    if (room_for_wide(count)) {
      std::uint8_t* to = bytes + length;
      for (std::size_t k = 0; k < count; k += kWideMove) fill_wide(to + k, value);
    } else if (length + count <= stored) {
      std::memset(bytes + length, value, count);
    } else if (length < stored) {
      std::memset(bytes + length, value, stored - length);
    }
    length += count;
  }

  // A run or pattern of at most kWideMove bytes: one wide move when it fits the buffer.
  void short_run(std::uint8_t value, std::size_t count) {
    if (length + kWideMove <= stored) {
      fill_wide(bytes + length, value);
      length += count;
    } else {
      run(value, count);
    }
  }

  void short_pattern(std::size_t distance, std::size_t count) {
    if (length + kWideMove <= stored) {
      move_wide(bytes + length, bytes + (length - distance));  // as in pattern()
      length += count;
    } else {
      pattern(distance, count);
    }
  }

  // The caller has checked 1 <= count <= distance <= length, so source and destination never
  // overlap, and the source lies in the stored prefix whenever the destination starts there.
  void pattern(std::size_t distance, std::size_t count) {
    const std::size_t from = length - distance;
    if (room_for_wide(count)) {
      // A wide move may overlap its source when distance < kWideMove; reading all of each
      // before writing it keeps the first `count` bytes right, since they all come from before
      // the current end (count <= distance); the bytes past them are overwritten later.
      std::uint8_t* to = bytes + length;
      const std::uint8_t* src = bytes + from;
      for (std::size_t k = 0; k < count; k += kWideMove) move_wide(to + k, src + k);
    } else if (length + count <= stored) {
      std::memcpy(bytes + length, bytes + from, count);
    } else if (length < stored) {
      std::memcpy(bytes + length, bytes + from, stored - length);
    }
    length += count;
  }
};

// Checks a back-reference against the output so far. Operation 2's count (third byte + 16)
// and the short patterns' count (3 to 15) are never 0, but the check stays complete.
[[nodiscard]] bool valid_backref(std::size_t distance, std::size_t count, std::size_t length) {
  return distance >= 1 && count <= distance && distance <= length;
}

enum class ItemKind : std::uint8_t { Literal, Run, Pattern };

struct Item {
  ItemKind kind;
  std::uint8_t value;       // literal or run byte
  std::uint16_t count;      // run length or pattern count
  std::uint16_t distance;   // pattern distance
};

// Widest group: the control word and sixteen three-byte items; the fast path also wants a
// wide move's worth of input readable after its last literal.
constexpr std::size_t kWidestGroup = 2 + 16 * 3;
constexpr std::size_t kFastPathInput = kWidestGroup - 2 + kWideMove;

// Executes one group's items as they are read, from in[i] on. Unbounded, at least
// kFastPathInput bytes are readable there and every item lies inside the input. Bounded (a
// group that reaches `end`, the end of the input), nothing is read at or past `end`: a literal
// bit there ends the stream (`ended`), as the gathering path has it. False at an invalid
// back-reference or at a marker cut off by the end: the caller undoes the group (only
// `out.length` and `i` need resetting) and runs it by the gathering path, which reports the
// error that comes first.
template <bool Bounded>
[[gnu::always_inline]] inline bool fast_group(unsigned control, const std::uint8_t* in, std::size_t& i,
                                              [[maybe_unused]] std::size_t end, Output& out,
                                              [[maybe_unused]] bool& ended) {
  // The items still to run from bit 31 down, then a set bit that marks where they stop: a
  // run of clear bits is counted without a separate item count, and the word is never 0.
  constexpr std::uint32_t kNoItemsLeft = 0x8000'0000u;
  std::uint32_t bits = (std::uint32_t{control} << 16) | 0x8000u;
  while (bits != kNoItemsLeft) {
    const int literal_run = __builtin_clz(bits);
    if (literal_run > 0) {
      auto n = static_cast<std::size_t>(literal_run);
      if constexpr (Bounded) {
        const std::size_t readable = end - i;
        if (n > readable) {
          n = readable;
          ended = true;
        }
        if (readable >= kWideMove) {
          out.literals_wide(in + i, n);
        } else {
          out.literals(in + i, n);
        }
        i += n;
        if (ended) return true;
      } else {
        out.literals_wide(in + i, n);  // at least 32 input bytes are ahead
        i += n;
      }
      bits <<= literal_run;
      continue;
    }
    if constexpr (Bounded) {
      if (end - i < 2) return false;
    }
    const unsigned o = in[i];
    const std::size_t m = o & 0x0F;
    const std::size_t p = in[i + 1];
    if constexpr (Bounded) {
      if ((o >> 4 == 1 || o >> 4 == 2) && end - i < 3) return false;
    }
    // Most common first: short patterns, then short runs.
    const unsigned op = o >> 4;
    if (op >= 3) {
      const std::size_t distance = m + p * 16 + 3;
      if (!valid_backref(distance, op, out.length)) return false;
      out.short_pattern(distance, op);
      i += 2;
    } else if (op == 0) {
      out.short_run(static_cast<std::uint8_t>(p), m + 3);
      i += 2;
    } else if (op == 1) {
      out.run(in[i + 2], m + p * 16 + 19);
      i += 3;
    } else {
      const std::size_t distance = m + p * 16 + 3;
      const std::size_t count = std::size_t{in[i + 2]} + 16;
      if (!valid_backref(distance, count, out.length)) return false;
      out.pattern(distance, count);
      i += 3;
    }
    bits <<= 1;
  }
  return true;
}

}  // namespace

Result<std::span<const std::uint8_t>> decompress_rdc(std::span<const std::uint8_t> input, std::uint32_t row_length,
                                                     RowBuffer& buffer) {
  QUARRY_TRY(buffer.reserve(compression_detail::buffer_bytes_for(row_length, CompressionKind::Rdc, input.size())));
  Output out{buffer.data(), buffer.capacity()};

  const std::uint8_t* const in = input.data();
  const std::size_t in_len = input.size();
  std::size_t i = 0;
  while (i < in_len) {
    if (in_len - i < 2) break;  // no room for a control word: the stream ends
    const unsigned control = (static_cast<unsigned>(in[i]) << 8) | in[i + 1];
    i += 2;

    const std::size_t group_start = i;
    const std::size_t length_before = out.length;
    bool ended = false;
    if (in_len - i >= kFastPathInput) {
      // Every item of this group is inside the input.
      if (fast_group<false>(control, in, i, in_len, out, ended)) continue;
    } else if (fast_group<true>(control, in, i, in_len, out, ended)) {
      if (ended) break;
      continue;
    }
    i = group_start;
    out.length = length_before;

    // The gathering path: the group's items first, then their execution.
    std::array<Item, 16> items{};
    std::size_t gathered = 0;
    bool input_ended = false;
    for (int bit = 15; bit >= 0; --bit) {
      if (((control >> bit) & 1u) == 0) {
        if (i >= in_len) {
          input_ended = true;
          break;
        }
        items[gathered++] = Item{ItemKind::Literal, in[i], 1, 0};
        i += 1;
        continue;
      }
      if (in_len - i < 2) return rdc_error("RDC marker exceeds input");
      const unsigned o = in[i];
      const unsigned m = o & 0x0F;
      const unsigned p = in[i + 1];
      const unsigned op = o >> 4;
      if (op == 1 || op == 2) {
        if (in_len - i < 3) return rdc_error(op == 1 ? "RDC insert length exceeds input" : "RDC copy length exceeds input");
        const unsigned third = in[i + 2];
        if (op == 1) {
          items[gathered++] = Item{ItemKind::Run, static_cast<std::uint8_t>(third),
                                   static_cast<std::uint16_t>(m + p * 16 + 19), 0};
        } else {
          items[gathered++] = Item{ItemKind::Pattern, 0, static_cast<std::uint16_t>(third + 16),
                                   static_cast<std::uint16_t>(m + p * 16 + 3)};
        }
        i += 3;
      } else if (op == 0) {
        items[gathered++] = Item{ItemKind::Run, static_cast<std::uint8_t>(p), static_cast<std::uint16_t>(m + 3), 0};
        i += 2;
      } else {
        items[gathered++] = Item{ItemKind::Pattern, 0, static_cast<std::uint16_t>(op),
                                 static_cast<std::uint16_t>(m + p * 16 + 3)};
        i += 2;
      }
    }
    for (std::size_t k = 0; k < gathered; ++k) {
      const Item& item = items[k];
      switch (item.kind) {
        case ItemKind::Literal: out.literals(&item.value, 1); break;
        case ItemKind::Run: out.run(item.value, item.count); break;
        case ItemKind::Pattern:
          if (!valid_backref(item.distance, item.count, out.length)) return rdc_error("copy-backref invalid");
          out.pattern(item.distance, item.count);
          break;
      }
    }
    if (input_ended) break;
  }

  if (out.length != row_length) return rdc_error("RDC output length mismatch");
  return std::span<const std::uint8_t>(out.bytes, out.length);
}

}  // namespace quarry
