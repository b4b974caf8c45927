#include "scan/numeric/narrow.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUARRY_NARROW_X86 1
#endif

namespace quarry::numeric {
namespace {

// The loops below are written for the compiler's vectoriser (no -ffast-math: NaN tests must
// stay exact). On x86-64 ELF targets each is also built for AVX2 and the better one is picked
// when the program loads, so a baseline build still gets 256-bit steps on machines that have
// them.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(QUARRY_NO_VECTOR_CLONES)
#define QUARRY_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUARRY_VECTOR_CLONES
#endif

constexpr std::uint64_t kAbsMask = 0x7FFFFFFFFFFFFFFFULL;
constexpr std::uint64_t kInfinityBits = 0x7FF0000000000000ULL;
// From 2^52 on every double is an integer.
constexpr double kTwo52 = 4503599627370496.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo31 = 2147483648.0;

// Rows per step of the integrality test: enough for the vector loop to pay, few enough that a
// failing value ends the test soon.
constexpr std::size_t kTestBlock = 64;

// Integral without floor(), so that the baseline build vectorises too: below 2^52, adding and
// subtracting 2^52 rounds |x| to the nearest integer, which equals |x| exactly when it is one.
inline bool integral_finite_in_range(double x, double lower, double upper) noexcept {
  const double a = std::fabs(x);
  const bool integral = (a >= kTwo52) | (((a + kTwo52) - kTwo52) == a);
  return (x >= lower) & (x < upper) & integral;
}

// One validity word for up to 64 staged words: bit j set when word j is not a NaN.
std::uint64_t valid_bits_scalar(const double* words, std::size_t count) noexcept {
  std::uint64_t bits = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint64_t w = std::bit_cast<std::uint64_t>(words[j]);
    bits |= static_cast<std::uint64_t>((w & kAbsMask) <= kInfinityBits) << j;
  }
  return bits;
}

#if defined(QUARRY_NARROW_X86)
// An unordered compare of a value with itself is true exactly for NaN patterns; the sign bits
// of the compare's lanes are the group's null bits, a few lanes per instruction.
std::uint64_t valid_bits_sse2(const double* words, std::size_t count) noexcept {
  std::uint64_t nulls = 0;
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const __m128d v = _mm_loadu_pd(words + j);
    nulls |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_pd(_mm_cmpunord_pd(v, v)))) << j;
  }
  const std::uint64_t done = j == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << j) - 1;
  const std::uint64_t tail = j < count ? valid_bits_scalar(words + j, count - j) << j : 0;
  return (~nulls & done) | tail;
}

__attribute__((target("avx2"))) std::uint64_t valid_bits_avx2(const double* words, std::size_t count) noexcept {
  std::uint64_t nulls = 0;
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256d v = _mm256_loadu_pd(words + j);
    nulls |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q))))
             << j;
  }
  const std::uint64_t done = j == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << j) - 1;
  const std::uint64_t tail = j < count ? valid_bits_scalar(words + j, count - j) << j : 0;
  return (~nulls & done) | tail;
}

bool has_avx2() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

std::uint64_t valid_bits_of_group(const double* words, std::size_t count) noexcept {
#if defined(QUARRY_NARROW_X86)
  if (has_avx2()) return valid_bits_avx2(words, count);
  return valid_bits_sse2(words, count);
#else
  return valid_bits_scalar(words, count);
#endif
}

QUARRY_VECTOR_CLONES
bool block_passes(const double* values, std::size_t count, double lower, double upper) noexcept {
  unsigned ok = 1;
  for (std::size_t j = 0; j < count; ++j) {
    const double x = values[j];
    // A null row holds a NaN pattern, and nulls do not stop the narrowing.
    ok &= static_cast<unsigned>((x != x) | integral_finite_in_range(x, lower, upper));
  }
  return ok != 0;
}

QUARRY_VECTOR_CLONES
void convert_to_int32(const double* values, std::size_t count, std::int32_t* out) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
    const double x = values[j];
    // Every valid value was checked integral and in range; null rows become 0.
    out[j] = static_cast<std::int32_t>(x == x ? x : 0.0);
  }
}

QUARRY_VECTOR_CLONES
void convert_to_int64(const double* values, std::size_t count, std::int64_t* out) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
    const double x = values[j];
    out[j] = static_cast<std::int64_t>(x == x ? x : 0.0);
  }
}

QUARRY_VECTOR_CLONES
void zero_nulls(double* values, std::size_t count) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
    const double x = values[j];
    values[j] = x == x ? x : 0.0;
  }
}

}  // namespace

namespace detail {
std::vector<std::uint64_t (*)(const double*, std::size_t) noexcept> valid_bits_variants() {
  std::vector<std::uint64_t (*)(const double*, std::size_t) noexcept> variants{&valid_bits_scalar};
#if defined(QUARRY_NARROW_X86)
  variants.push_back(&valid_bits_sse2);
  if (has_avx2()) variants.push_back(&valid_bits_avx2);
#endif
  return variants;
}
}  // namespace detail

namespace reference {

bool is_nan_bits(std::uint64_t bits) noexcept { return (bits & kAbsMask) > kInfinityBits; }

bool integral_in_range(double x, IntegralBounds bounds) noexcept {
  return std::isfinite(x) && std::floor(x) == x && x >= bounds.lower && x < bounds.upper_exclusive;
}

}  // namespace reference

IntegralBounds integral_bounds(StagedTarget target) noexcept {
  switch (target) {
    case StagedTarget::Date:
    case StagedTarget::Time:
      return {-kTwo31, kTwo31};
    case StagedTarget::Int64:
    case StagedTarget::DateTime:
    case StagedTarget::Float64:
      break;
  }
  return {-kTwo63, kTwo63};
}

bool classify_float64_values(std::span<const double> staged, columnar::PodBuffer<std::uint64_t>& validity,
                             bool& has_validity) noexcept {
  validity.clear();
  has_validity = false;
  const std::size_t n = staged.size();
  const std::size_t words = (n + 63) / 64;
  for (std::size_t g = 0; g < words; ++g) {
    const std::size_t begin = g * 64;
    const std::size_t count = std::min<std::size_t>(64, n - begin);
    const std::uint64_t bits = valid_bits_of_group(staged.data() + begin, count);
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    if (!has_validity) {
      if (bits == all) continue;
      // The first NaN: the groups before it were all valid.
      if (!validity.reserve(words)) return false;
      for (std::size_t k = 0; k < g; ++k) validity.push_reserved(~std::uint64_t{0});
      has_validity = true;
    }
    validity.push_reserved(bits);
  }
  return true;
}

bool all_integral_in_range(std::span<const double> staged, IntegralBounds bounds) noexcept {
  for (std::size_t i = 0; i < staged.size(); i += kTestBlock) {
    const std::size_t count = std::min(kTestBlock, staged.size() - i);
    if (!block_passes(staged.data() + i, count, bounds.lower, bounds.upper_exclusive)) return false;
  }
  return true;
}

void float64_values_from_bits(std::span<double> staged, std::span<const std::uint64_t> validity) noexcept {
  // Only the groups of 64 that hold a null need a pass.
  for (std::size_t g = 0; g < validity.size(); ++g) {
    const std::size_t begin = g * 64;
    if (begin >= staged.size()) break;
    const std::size_t count = std::min<std::size_t>(64, staged.size() - begin);
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    if ((validity[g] & all) != all) zero_nulls(staged.data() + begin, count);
  }
}

namespace {

// The narrowing of a column whose null rows already hold 0.0 (which passes every test and
// converts to 0) and whose validity is in `out`.
bool narrow_cleared_column(std::span<double> staged, StagedTarget target, NarrowedColumn& out) noexcept {
  if (target != StagedTarget::Float64 && all_integral_in_range(staged, integral_bounds(target))) {
    switch (target) {
      case StagedTarget::Date:
      case StagedTarget::Time: {
        out.kind = target == StagedTarget::Date ? OutputKind::Date : OutputKind::Time;
        out.int32_values.clear();
        std::int32_t* values = out.int32_values.extend(staged.size());
        if (values == nullptr && !staged.empty()) return false;
        convert_to_int32(staged.data(), staged.size(), values);
        return true;
      }
      case StagedTarget::Int64:
      case StagedTarget::DateTime: {
        out.kind = target == StagedTarget::Int64 ? OutputKind::Int64 : OutputKind::DateTime;
        out.int64_values.clear();
        std::int64_t* values = out.int64_values.extend(staged.size());
        if (values == nullptr && !staged.empty()) return false;
        convert_to_int64(staged.data(), staged.size(), values);
        return true;
      }
      case StagedTarget::Float64:
        break;
    }
  }
  out.kind = OutputKind::Float64;
  out.float64_values = staged;
  return true;
}

void start_narrowing(std::size_t rows, NarrowedColumn& out) noexcept {
  out.rows = rows;
  out.has_validity = false;
  out.validity.clear();
  out.float64_values = {};
}

}  // namespace

bool narrow_staged_column(std::span<double> staged, StagedTarget target, bool has_nan, NarrowedColumn& out) noexcept {
  start_narrowing(staged.size(), out);
  if (has_nan && !classify_float64_values(staged, out.validity, out.has_validity)) return false;
  if (out.has_validity) float64_values_from_bits(staged, out.validity.view());
  return narrow_cleared_column(staged, target, out);
}

bool narrow_staged_nulls(std::span<double> staged, StagedTarget target, bool has_nan,
                         std::span<const std::uint64_t> nulls, NarrowedColumn& out) noexcept {
  start_narrowing(staged.size(), out);
  const std::size_t n = staged.size();
  const std::size_t words = (n + 63) / 64;
  if (has_nan && n != 0) {
    if (nulls.size() < words || !out.validity.reserve(words)) return false;
    for (std::size_t g = 0; g < words; ++g) {
      const std::size_t count = std::min<std::size_t>(64, n - g * 64);
      const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
      out.validity.push_reserved(~nulls[g] & all);
    }
    out.has_validity = true;
  }
  return narrow_cleared_column(staged, target, out);
}

}  // namespace quarry::numeric
