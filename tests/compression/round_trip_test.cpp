// Rows encoded by the test encoders expand back to themselves, and the expanders agree with a
// plain model of the format on valid, damaged and random streams.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarry/compression.h"
#include "support/compress/compress.h"

namespace quarry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Rows of the shapes real data has: runs of blanks and zeros, repeated motifs, noise.
Bytes random_row(std::mt19937_64& random, std::size_t length) {
  Bytes row;
  row.reserve(length);
  while (row.size() < length) {
    // A piece is 1 to 600 bytes, cut to what is left, so the row ends at exactly `length`.
    std::size_t piece = std::min<std::size_t>(length - row.size(), 1 + random() % 600);
    switch (random() % 8) {
      case 0: row.insert(row.end(), piece, 0x20); break;
      case 6: row.insert(row.end(), piece, 0x40); break;
      case 7:  // a long stretch without runs, for the longest copy command
        // This case replaces the piece with 4000 to 8999 bytes, again cut to what is left.
        piece = std::min<std::size_t>(length - row.size(), 4000 + random() % 5000);
        for (std::size_t k = 0; k < piece; ++k) {
          const std::uint8_t before = row.empty() ? 0 : row.back();
          // Each byte is the previous one plus 1 to 255, modulo 256, so it never equals its
          // neighbour and the stretch holds no run. For example, 250 + 1 + 10 wraps to 5.
          row.push_back(static_cast<std::uint8_t>(before + 1 + random() % 255));
        }
        break;
      case 1: row.insert(row.end(), piece, 0x00); break;
      case 2: row.insert(row.end(), piece, static_cast<std::uint8_t>(random())); break;
      case 3: {
        const std::size_t motif = 1 + random() % 40;
        Bytes m(motif);
        for (auto& b : m) b = static_cast<std::uint8_t>('a' + random() % 4);
        for (std::size_t k = 0; k < piece; ++k) row.push_back(m[k % motif]);
        break;
      }
      case 4:
        if (row.size() > 10) {  // repeat an earlier stretch, at a random distance
          const std::size_t from = random() % row.size();
          // `from` is below the starting size and the row grows by one on each step, so `from + k`
          // always indexes an existing byte. When the distance is short, the copy overlaps itself.
          for (std::size_t k = 0; k < piece; ++k) row.push_back(row[from + k]);
          break;
        }
        // Rows of ten bytes or fewer have nothing worth repeating, so they get noise instead.
        [[fallthrough]];
      default:
        for (std::size_t k = 0; k < piece; ++k) row.push_back(static_cast<std::uint8_t>(random()));
        break;
    }
  }
  return row;
}

TEST(CompressionRoundTrip, EncodedRowsExpandBack) {
  // A fixed seed makes every failure reproducible.
  std::mt19937_64 random(20240611);
  RowBuffer buffer;
  // The lengths sit at command limits read from the model below. 64 and 4160 are the bases of RLE
  // copy commands 0 and 1, and 8255 (15*256+255+4160) is the largest copy-1, so 8256 needs two
  // commands. 4112 is the largest RLE fill, so 4113 is one past it. 16 is one RDC group of items.
  const std::size_t lengths[] = {0, 1, 2, 3, 15, 16, 17, 64, 100, 111, 4113, 4160, 8255, 8256, 20000, 70000};
  for (const auto kind : {CompressionKind::Rle, CompressionKind::Rdc}) {
    for (std::size_t length : lengths) {
      for (std::uint64_t seed = 0; seed < 12; ++seed) {
        const Bytes row = random_row(random, length);
        // Seeds 1, 4, 7 and 10 append seven trailing bytes. RLE stops reading once the row is
        // full, so it must ignore them. RDC would read them as another group, so it gets none.
        testing::EncodeOptions options{seed, seed % 3 == 1 ? std::size_t{7} : std::size_t{0}};
        if (kind == CompressionKind::Rdc) options.trailing_garbage = 0;
        const Bytes packed = testing::compress_row(kind, row, options);
        // One buffer serves every row, so leftovers from a longer earlier row must not leak into a
        // shorter one.
        auto expanded = decompress_row(kind, packed, static_cast<std::uint32_t>(length), buffer);
        ASSERT_TRUE(expanded.has_value()) << "kind " << int(kind) << " length " << length << " seed " << seed << ": "
                                          << expanded.error().to_string();
        // The four-iterator std::equal also fails when the lengths differ.
        ASSERT_TRUE(std::equal(expanded->begin(), expanded->end(), row.begin(), row.end()))
            << "kind " << int(kind) << " length " << length << " seed " << seed;
      }
    }
  }
}

// The round trips above only prove much if the encoders use every command: walk their
// streams and count what they contain.
TEST(CompressionRoundTrip, EncodersReachEveryCommand) {
  std::mt19937_64 random(5);
  std::set<int> rle_commands;
  std::set<int> rdc_items;  // -1 literal, else the operation (o >> 4), 3 for every short pattern
  // This gives the number of argument bytes after each RLE control byte, indexed by command, and
  // matches the table in model_rle.
  static constexpr int extra[16] = {1, 1, 0, 0, 2, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0};
  for (std::uint64_t seed = 1; seed < 40; ++seed) {
    const Bytes row = random_row(random, 9000);
    const Bytes rle = testing::rle_encode(row, {seed});
    for (std::size_t i = 0; i < rle.size();) {
      // The high nibble is the command and the low nibble is n.
      const int cmd = rle[i] >> 4, n = rle[i] & 15;
      const std::size_t b1 = extra[cmd] ? rle[i + 1] : 0;
      rle_commands.insert(cmd);
      i += 1 + static_cast<std::size_t>(extra[cmd]);
      // Copy commands are followed by their literal bytes, so the walk skips those too and lands
      // on the next control byte.
      if (cmd == 0) i += static_cast<std::size_t>(n) * 256 + b1 + 64;
      if (cmd == 1) i += static_cast<std::size_t>(n) * 256 + b1 + 4160;
      if (cmd == 2) i += static_cast<std::size_t>(n) + 96;
      if (cmd >= 8 && cmd <= 11) i += static_cast<std::size_t>(n) + 1 + 16 * static_cast<std::size_t>(cmd - 8);
    }
    const Bytes rdc = testing::rdc_encode(row, {seed});
    // Each RDC group is a 16-bit control word, read from its top bit. A clear bit marks a one-byte
    // literal. A set bit marks an item whose operation is the high nibble of its first byte,
    // taking three bytes for operations 1 and 2 and two bytes otherwise.
    for (std::size_t i = 0; i + 2 <= rdc.size();) {
      const unsigned word = (unsigned{rdc[i]} << 8) | rdc[i + 1];
      i += 2;
      for (int bit = 15; bit >= 0 && i < rdc.size(); --bit) {
        if (!((word >> bit) & 1)) {
          rdc_items.insert(-1);
          i += 1;
          continue;
        }
        const int op = rdc[i] >> 4;
        rdc_items.insert(std::min(op, 3));
        i += op == 1 || op == 2 ? 3 : 2;
      }
    }
  }
  // All sixteen RLE commands, 0 through 15, must appear at least once.
  EXPECT_EQ(rle_commands.size(), 16u) << ::testing::PrintToString(rle_commands);
  EXPECT_EQ(rdc_items, (std::set<int>{-1, 0, 1, 2, 3}));
}

TEST(CompressionRoundTrip, EncodersActuallyCompressRepetitiveRows) {
  const Bytes blanks(5000, 0x20);
  // Here 5000 blanks must fit in under ten bytes.
  EXPECT_LT(testing::rle_encode(blanks).size(), 10u);
  EXPECT_LT(testing::rdc_encode(blanks).size(), 10u);
  Bytes motif;
  for (int k = 0; k < 5000; ++k) motif.push_back(static_cast<std::uint8_t>("abcdefghij"[k % 10]));
  EXPECT_LT(testing::rdc_encode(motif).size(), 200u);
}

// A plain reading of the formats: RLE into a zero-filled row, RDC gathering sixteen items and
// then executing them into an unbounded output. Either a row or an error text.
struct Outcome {
  bool ok = false;
  std::string text;  // the row's bytes or the error's display text
  bool operator==(const Outcome&) const = default;
};

Outcome model_rle(const Bytes& in, std::size_t row_length) {
  // A zero-length row succeeds without reading any input, even garbage.
  if (row_length == 0) return {true, ""};
  if (in.empty()) return {false, "compression error: RLE output length mismatch"};
  static constexpr int extra[16] = {1, 1, 0, 0, 2, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0};
  // The output starts zero-filled, and every command writes at position o.
  std::string out(row_length, '\0');
  std::size_t i = 0, o = 0;
  // The loop stops as soon as the row is full, so trailing input is never examined.
  while (i < in.size() && o < row_length) {
    const int c = in[i], cmd = c >> 4, n = c & 15;
    // The control byte and its argument bytes must all lie within the input before any of them is
    // read.
    if (i + 1 + extra[cmd] > in.size()) return {false, "compression error: RLE command exceeds input length"};
    const std::size_t b1 = extra[cmd] ? in[i + 1] : 0;
    const int b2 = extra[cmd] == 2 ? in[i + 2] : 0;
    i += 1 + extra[cmd];
    std::size_t len = 0;
    int fill = -1;
    // Command 3 consumes only its control byte and produces no output.
    if (cmd == 3) continue;
    if (cmd == 0) len = n * 256 + b1 + 64;
    if (cmd == 1) len = n * 256 + b1 + 4160;
    if (cmd == 2) len = n + 96;
    if (cmd == 4) len = n * 256 + b1 + 18, fill = b2;
    // For example, 0x7F 0xFF is command 7 with n 15 and b1 255. That gives 15*256+255+17 = 4112
    // zero bytes.
    if (cmd >= 5 && cmd <= 7) len = n * 256 + b1 + 17, fill = cmd == 5 ? 0x40 : cmd == 6 ? 0x20 : 0;
    if (cmd >= 8 && cmd <= 11) len = n + 1 + 16 * (cmd - 8);
    if (cmd == 12) len = n + 3, fill = static_cast<int>(b1);
    if (cmd >= 13) len = n + 2, fill = cmd == 13 ? 0x40 : cmd == 14 ? 0x20 : 0;
    // A fill of -1 marks a copy of `len` literal bytes taken from the input.
    if (fill < 0) {
      if (i + len > in.size()) return {false, "compression error: RLE copy exceeds input length"};
      if (o + len > row_length) return {false, "compression error: RLE copy exceeds output length"};
      for (std::size_t k = 0; k < len; ++k) out[o + k] = static_cast<char>(in[i + k]);
      i += len;
    } else {
      if (o + len > row_length) return {false, "compression error: RLE insert exceeds output length"};
      for (std::size_t k = 0; k < len; ++k) out[o + k] = static_cast<char>(fill);
    }
    o += len;
  }
  // Running out of input before the row is full fails here.
  if (o != row_length) return {false, "compression error: RLE output length mismatch"};
  return {true, out};
}

Outcome model_rdc(const Bytes& in, std::size_t row_length) {
  struct Item {
    // For a literal, a is the byte. For a run, a is the byte and b is the count. For a pattern, a
    // is the distance back and b is the count.
    int kind;  // 0 literal, 1 run, 2 pattern
    std::size_t a, b;
  };
  std::string out;
  std::size_t i = 0;
  bool more = true;
  while (more) {
    std::vector<Item> items;
    bool ended = false;
    // Fewer than two bytes left cannot form a control word, so they are ignored, as with a lone
    // trailing byte.
    if (in.size() - i < 2) break;
    const unsigned word = (unsigned{in[i]} << 8) | in[i + 1];
    i += 2;
    // All sixteen items of a group are gathered before any runs. A gathering error therefore wins
    // over an invalid back-reference earlier in the same group.
    for (int bit = 15; bit >= 0; --bit) {
      if (!((word >> bit) & 1)) {
        // Input that ends where a literal is due ends the stream quietly, not with an error.
        if (i >= in.size()) {
          ended = true;
          break;
        }
        items.push_back({0, in[i++], 0});
        continue;
      }
      if (i + 2 > in.size()) return {false, "compression error: RDC marker exceeds input"};
      const std::size_t o = in[i], m = o & 15, p = in[i + 1], op = o >> 4;
      if (op == 0) {
        // A short run repeats byte p m+3 times.
        items.push_back({1, p, m + 3});
        i += 2;
      } else if (op == 1 || op == 2) {
        if (!(i + 2 < in.size()))
          return {false, op == 1 ? "compression error: RDC insert length exceeds input"
                                 : "compression error: RDC copy length exceeds input"};
        // A long run repeats in[i+2] m+p*16+19 times. A long pattern copies in[i+2]+16 bytes from
        // distance m+p*16+3.
        if (op == 1) items.push_back({1, in[i + 2], m + p * 16 + 19});
        else items.push_back({2, m + p * 16 + 3, std::size_t{in[i + 2]} + 16});
        i += 3;
      } else {
        // Operations 3 to 15 are short patterns with the operation itself as the count. For
        // example, 0x30 0x00 copies 3 bytes from distance 3.
        items.push_back({2, m + p * 16 + 3, op});
        i += 2;
      }
    }
    for (const Item& it : items) {
      if (it.kind == 0) out.push_back(static_cast<char>(it.a));
      if (it.kind == 1) out.append(it.b, static_cast<char>(it.a));
      if (it.kind == 2) {
        const std::size_t d = it.a, k = it.b;
        // A pattern may not overlap its own output. For example, a count of 4 at distance 3 is
        // invalid, as is any distance beyond the bytes produced so far.
        if (d < 1 || k > d || d > out.size()) return {false, "compression error: copy-backref invalid"};
        const std::size_t from = out.size() - d;
        for (std::size_t x = 0; x < k; ++x) out.push_back(out[from + x]);
      }
    }
    // Another group follows only if this one was not cut off at a literal and input remains.
    more = !ended && i < in.size();
  }
  // The length is compared only after the whole stream, so overlong output is also a mismatch.
  if (out.size() != row_length) return {false, "compression error: RDC output length mismatch"};
  return {true, out};
}

Outcome run(CompressionKind kind, const Bytes& in, std::size_t row_length, RowBuffer& buffer) {
  // The same buffer is shared across trials, as a reader would reuse it from row to row.
  auto row = decompress_row(kind, in, static_cast<std::uint32_t>(row_length), buffer);
  if (!row) return {false, row.error().to_string()};
  return {true, std::string(row->begin(), row->end())};
}

// Damaged and random streams, many near the group boundaries, through both the expander and
// the model: the same row or the same error, every time.
TEST(CompressionRoundTrip, ExpandersAgreeWithTheModel) {
  std::mt19937_64 random(77);
  RowBuffer buffer;
  int failures_seen = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const auto kind = trial % 2 == 0 ? CompressionKind::Rle : CompressionKind::Rdc;
    const std::size_t length = random() % 300;
    Bytes stream;
    // Every third trial is pure random bytes, up to 119 of them. The rest are encoded rows with up
    // to three overwritten bytes, and sometimes a truncated tail.
    if (trial % 3 == 0) {
      stream.resize(random() % 120);
      for (auto& b : stream) b = static_cast<std::uint8_t>(random());
    } else {
      stream = testing::compress_row(kind, random_row(random, length), {random() % 5});
      const int damage = static_cast<int>(random() % 4);
      for (int k = 0; k < damage && !stream.empty(); ++k) {
        stream[random() % stream.size()] = static_cast<std::uint8_t>(random());
      }
      if (random() % 3 == 0 && !stream.empty()) stream.resize(random() % stream.size());
    }
    // In a quarter of trials the row length differs from the encoded length, which drives the
    // mismatch and exceeds-output errors.
    const std::size_t row_length = random() % 4 == 0 ? random() % 320 : length;
    const Outcome expected = kind == CompressionKind::Rle ? model_rle(stream, row_length) : model_rdc(stream, row_length);
    const Outcome actual = run(kind, stream, row_length, buffer);
    ASSERT_EQ(actual, expected) << "trial " << trial << ": expected " << (expected.ok ? "a row" : expected.text)
                                << ", got " << (actual.ok ? "a row" : actual.text);
    failures_seen += expected.ok ? 0 : 1;
  }
  // This guards against the random damage mostly producing valid rows, which would leave the error
  // paths unchecked.
  EXPECT_GT(failures_seen, 1000);  // the damaged streams do reach the error paths
}

}  // namespace
}  // namespace quarry
