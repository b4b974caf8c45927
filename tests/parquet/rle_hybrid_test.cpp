// The RLE / bit-packed hybrid encoder: exact bytes for small inputs worked out from the
// format's rules, round trips over patterns that exercise every switch between repeated and
// bit-packed runs, and the decoder's refusal of damaged runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "parquet/rle_hybrid.h"

namespace {

using quarry::platform::parquet::decode_rle_hybrid;
using quarry::platform::parquet::RleHybridEncoder;

std::vector<std::uint8_t> encode(unsigned width, const std::vector<std::uint32_t>& values) {
  RleHybridEncoder encoder(width);
  for (auto v : values) encoder.put(v);
  encoder.flush();
  return {encoder.bytes().begin(), encoder.bytes().end()};
}

TEST(RleHybrid, EncodesSmallInputsExactly) {
  // Ten ones: one repeated run, header 10 << 1, value in one byte.
  EXPECT_EQ(encode(1, std::vector<std::uint32_t>(10, 1)), (std::vector<std::uint8_t>{0x14, 0x01}));
  // Alternating bits: one bit-packed group, header 1 << 1 | 1, LSB first: 0b01010101.
  EXPECT_EQ(encode(1, {1, 0, 1, 0, 1, 0, 1, 0}), (std::vector<std::uint8_t>{0x03, 0x55}));
  // Three values of width 3 are padded to a group of eight: 3 bytes of packed bits.
  // 5 | 2 << 3 | 7 << 6 = 0b111'010'101 -> bytes 0xD5 0x01 0x00.
  EXPECT_EQ(encode(3, {5, 2, 7}), (std::vector<std::uint8_t>{0x03, 0xD5, 0x01, 0x00}));
  // A 300-value repeat needs a two-byte varint header (600 = 0xD8 0x04); width 9 takes two
  // value bytes.
  EXPECT_EQ(encode(9, std::vector<std::uint32_t>(300, 257)), (std::vector<std::uint8_t>{0xD8, 0x04, 0x01, 0x01}));
  // Two literal values then a long repeat: the repeat first tops the group up to eight.
  std::vector<std::uint32_t> mixed = {0, 1};
  mixed.insert(mixed.end(), 20, 1);
  EXPECT_EQ(encode(1, mixed), (std::vector<std::uint8_t>{0x03, 0xFE, 0x1C, 0x01}));
}

TEST(RleHybrid, PutRepeatedMatchesSinglePuts) {
  RleHybridEncoder bulk(1);
  RleHybridEncoder single(1);
  const std::vector<std::pair<std::uint32_t, std::size_t>> runs = {{1, 3}, {0, 5}, {1, 64}, {0, 1}, {1, 7}, {1, 9}, {0, 1000}};
  for (const auto& [value, count] : runs) {
    bulk.put_repeated(value, count);
    for (std::size_t i = 0; i < count; ++i) single.put(value);
  }
  bulk.flush();
  single.flush();
  EXPECT_EQ(std::vector<std::uint8_t>(bulk.bytes().begin(), bulk.bytes().end()),
            std::vector<std::uint8_t>(single.bytes().begin(), single.bytes().end()));
  EXPECT_EQ(bulk.count(), 1089u);
}

TEST(RleHybrid, RoundTripsEveryRunShape) {
  std::mt19937 rng(7);
  struct Pattern {
    const char* name;
    unsigned width;
    std::vector<std::uint32_t> values;
  };
  std::vector<Pattern> patterns;
  auto add = [&](const char* name, unsigned width, auto&& generate, std::size_t n) {
    Pattern p{name, width, {}};
    for (std::size_t i = 0; i < n; ++i) p.values.push_back(generate(i));
    patterns.push_back(std::move(p));
  };
  add("all ones", 1, [](std::size_t) { return 1u; }, 100'000);
  add("alternating", 1, [](std::size_t i) { return static_cast<std::uint32_t>(i & 1); }, 10'000);
  // Longer than 63 groups, so the bit-packed run must be split.
  add("literal over 504 values", 1, [](std::size_t i) { return static_cast<std::uint32_t>((i * 7 + i / 3) & 1); }, 2'000);
  // Repeats of 7, 8 and 9 straddling group boundaries.
  add("runs 7 8 9", 2, [](std::size_t i) { return static_cast<std::uint32_t>((i / 7 + i / 8 + i / 9) % 4); }, 5'000);
  add("random width 1", 1, [&](std::size_t) { return static_cast<std::uint32_t>(rng() & 1); }, 4'099);
  add("random width 5", 5, [&](std::size_t) { return static_cast<std::uint32_t>(rng() % 32); }, 3'001);
  add("random width 17", 17, [&](std::size_t) { return static_cast<std::uint32_t>(rng() % (1u << 17)); }, 1'003);
  add("random width 32", 32, [&](std::size_t) { return static_cast<std::uint32_t>(rng()); }, 1'000);
  add("sparse nulls", 1, [&](std::size_t) { return rng() % 100 == 0 ? 0u : 1u; }, 50'000);
  add("one value", 1, [](std::size_t) { return 0u; }, 1);

  for (const auto& p : patterns) {
    const auto bytes = encode(p.width, p.values);
    auto decoded = decode_rle_hybrid(bytes, p.width, p.values.size());
    ASSERT_TRUE(decoded.has_value()) << p.name << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, p.values) << p.name;
  }
}

TEST(RleHybrid, ClearStartsANewSequence) {
  RleHybridEncoder encoder(1);
  for (int i = 0; i < 13; ++i) encoder.put(static_cast<std::uint32_t>(i & 1));
  encoder.flush();
  encoder.clear();
  encoder.put_repeated(1, 10);
  encoder.flush();
  EXPECT_EQ(std::vector<std::uint8_t>(encoder.bytes().begin(), encoder.bytes().end()), (std::vector<std::uint8_t>{0x14, 0x01}));
  EXPECT_EQ(encoder.count(), 10u);
}

TEST(RleHybrid, DecoderRefusesDamagedRuns) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    unsigned width;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"no runs", {}, 1, 1},
      {"repeat without value", {0x14}, 1, 10},
      {"repeat value too wide", {0x14, 0x02}, 1, 10},
      {"bit-packed past the end", {0x05, 0xFF}, 1, 16},
      {"empty repeat", {0x00, 0x01}, 1, 1},
      {"runs end early", {0x04, 0x01}, 1, 3},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_rle_hybrid(c.bytes, c.width, c.count).has_value()) << c.name;
}

}  // namespace
