// Staging of numeric cells: each cell's bytes become the bit pattern of a double, in a loop
// specialised by width and byte order, or, for 8-byte cells side by side in a little-endian
// row, by vector loads transposed from rows into columns.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUARRY_STAGE_AVX2 1
#endif

#include "scan/batch/batch_decoder.h"
#include "scan/numeric/numeric_cell.h"

namespace quarry::batch {
namespace {

inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The eight bytes ending at `end`, read as an integer in the file's byte order.
template <bool BigEndian>
inline std::uint64_t load_file_order(const std::uint8_t* p) noexcept {
  std::uint64_t v = load_u64(p);
  if constexpr (BigEndian == (std::endian::native == std::endian::little)) v = __builtin_bswap64(v);
  return v;
}

// Merges `bits` (the null bits of up to 64 rows from row `row` on) into a column's null bits.
inline void merge_nulls(std::uint64_t* nulls, std::size_t row, std::uint64_t bits) noexcept {
  const std::size_t word = row / 64;
  const unsigned shift = row % 64;
  nulls[word] |= bits << shift;
  if (shift != 0) nulls[word + 1] |= bits >> (64 - shift);
}

// A staged word: the cell's bits, or 0.0 for a NaN pattern (its null bit says what it was).
inline std::uint64_t staged_word(std::uint64_t w, bool& null) noexcept {
  null = numeric::is_missing_bits(w);
  return null ? 0 : w;
}

// Stages one column's cells of width W. With WordFits (the cell ends at least 8 bytes into
// the row) each cell is one unaligned 8-byte load of the bytes ending at the cell's end: in a
// little-endian file the cell is then the word's high W bytes (the bytes before it are masked
// off), in a big-endian file its low W bytes (shifted up). Otherwise the bytes are assembled
// one by one. Returns whether a NaN pattern was staged.
template <unsigned W, bool BigEndian, bool WordFits>
bool stage_cells(std::span<const std::uint8_t* const> rows, std::uint64_t offset, StageOut out) {
  if constexpr (W == 0) {
    // A cell without bytes is missing.
    for (std::size_t i = 0; i < rows.size(); i += 64) {
      const std::size_t count = std::min<std::size_t>(64, rows.size() - i);
      merge_nulls(out.nulls, out.base + i, count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
    }
    std::memset(out.words, 0, rows.size() * sizeof(double));
    return !rows.empty();
  } else {
    constexpr unsigned kShift = 64 - 8 * W;
    const std::uint64_t word_start = offset + W - (WordFits ? 8 : W);
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < rows.size(); i += 64) {
      const std::size_t count = std::min<std::size_t>(64, rows.size() - i);
      std::uint64_t bits = 0;
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint8_t* at = rows[i + j] + word_start;
        std::uint64_t w;
        if constexpr (!WordFits) {
          w = numeric::assemble_numeric_bits(at, W, BigEndian);
        } else if constexpr (BigEndian) {
          w = load_file_order<true>(at) << kShift;
        } else {
          w = load_file_order<false>(at) & (~std::uint64_t{0} << kShift);
        }
        bool null;
        w = staged_word(w, null);
        bits |= static_cast<std::uint64_t>(null) << j;
        std::memcpy(out.words + i + j, &w, sizeof w);
      }
      if (bits != 0) merge_nulls(out.nulls, out.base + i, bits);
      any |= bits;
    }
    return any != 0;
  }
}

template <unsigned W>
StageFunction stage_function_for(bool big_endian, bool word_fits) noexcept {
  if (big_endian) return word_fits ? &stage_cells<W, true, true> : &stage_cells<W, true, false>;
  return word_fits ? &stage_cells<W, false, true> : &stage_cells<W, false, false>;
}

StageFunction stage_function(std::uint64_t width, std::uint64_t end, bool big_endian) noexcept {
  const bool fits = end >= 8;
  switch (width) {
    case 0: return &stage_cells<0, false, false>;
    case 1: return stage_function_for<1>(big_endian, fits);
    case 2: return stage_function_for<2>(big_endian, fits);
    case 3: return stage_function_for<3>(big_endian, fits);
    case 4: return stage_function_for<4>(big_endian, fits);
    case 5: return stage_function_for<5>(big_endian, fits);
    case 6: return stage_function_for<6>(big_endian, fits);
    case 7: return stage_function_for<7>(big_endian, fits);
    case 8: return stage_function_for<8>(big_endian, true);
    default: return nullptr;  // refused when the plan is compiled
  }
}

// The rows of `rows` from `i` on, staged one by one into column j of a group.
inline bool stage_rest(std::span<const std::uint8_t* const> rows, std::size_t i, std::uint64_t offset,
                       const StageOut& out) noexcept {
  return stage_cells<8, false, true>(rows.subspan(i), offset, StageOut{out.words + i, out.nulls, out.base + i});
}

// Two columns, two rows per step: each row's pair of cells is one 16-byte load, and the two
// rows' pairs unpack into one vector per column. NaN lanes are found by an unordered compare
// of a lane with itself (true exactly for NaN patterns), their words cleared.
void stage_pairs(std::span<const std::uint8_t* const> rows, std::uint64_t offset, const StageOut* outs,
                 bool* nans) noexcept {
  std::size_t i = 0;
  std::uint64_t any0 = 0;
  std::uint64_t any1 = 0;
#if defined(__SSE2__)
  while (i + 2 <= rows.size()) {
    const std::size_t block = i;
    const std::size_t stop = std::min(rows.size() & ~std::size_t{1}, i + 64);
    std::uint64_t bits0 = 0;
    std::uint64_t bits1 = 0;
    for (; i < stop; i += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + offset));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i + 1] + offset));
      const __m128d d0 = _mm_castsi128_pd(_mm_unpacklo_epi64(a, b));
      const __m128d d1 = _mm_castsi128_pd(_mm_unpackhi_epi64(a, b));
      const __m128d n0 = _mm_cmpunord_pd(d0, d0);
      const __m128d n1 = _mm_cmpunord_pd(d1, d1);
      bits0 |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_pd(n0))) << (i - block);
      bits1 |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_pd(n1))) << (i - block);
      // Integer-domain stores keep every other bit pattern as it is.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[0].words + i), _mm_castpd_si128(_mm_andnot_pd(n0, d0)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[1].words + i), _mm_castpd_si128(_mm_andnot_pd(n1, d1)));
    }
    if (bits0 != 0) merge_nulls(outs[0].nulls, outs[0].base + block, bits0);
    if (bits1 != 0) merge_nulls(outs[1].nulls, outs[1].base + block, bits1);
    any0 |= bits0;
    any1 |= bits1;
  }
#endif
  nans[0] = stage_rest(rows, i, offset, outs[0]) || any0 != 0;
  nans[1] = stage_rest(rows, i, offset + 8, outs[1]) || any1 != 0;
}

#if defined(QUARRY_STAGE_AVX2)
// Four columns, four rows per step: a 4 x 4 transpose of 64-bit lanes.
__attribute__((target("avx2"))) void stage_quads(std::span<const std::uint8_t* const> rows, std::uint64_t offset,
                                                 const StageOut* outs, bool* nans) noexcept {
  double* const out0 = outs[0].words;
  double* const out1 = outs[1].words;
  double* const out2 = outs[2].words;
  double* const out3 = outs[3].words;
  bool any_col[4] = {false, false, false, false};
  std::size_t i = 0;
  while (i + 4 <= rows.size()) {
    const std::size_t block = i;
    const std::size_t stop = std::min(rows.size() & ~std::size_t{3}, i + 64);
    std::uint64_t bits0 = 0;
    std::uint64_t bits1 = 0;
    std::uint64_t bits2 = 0;
    std::uint64_t bits3 = 0;
    for (; i < stop; i += 4) {
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + offset));
      const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i + 1] + offset));
      const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i + 2] + offset));
      const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i + 3] + offset));
      const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);  // r0c0 r1c0 | r0c2 r1c2
      const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);  // r0c1 r1c1 | r0c3 r1c3
      const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
      const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
      const __m256d c0 = _mm256_castsi256_pd(_mm256_permute2x128_si256(t0, t2, 0x20));
      const __m256d c1 = _mm256_castsi256_pd(_mm256_permute2x128_si256(t1, t3, 0x20));
      const __m256d c2 = _mm256_castsi256_pd(_mm256_permute2x128_si256(t0, t2, 0x31));
      const __m256d c3 = _mm256_castsi256_pd(_mm256_permute2x128_si256(t1, t3, 0x31));
      const __m256d n0 = _mm256_cmp_pd(c0, c0, _CMP_UNORD_Q);
      const __m256d n1 = _mm256_cmp_pd(c1, c1, _CMP_UNORD_Q);
      const __m256d n2 = _mm256_cmp_pd(c2, c2, _CMP_UNORD_Q);
      const __m256d n3 = _mm256_cmp_pd(c3, c3, _CMP_UNORD_Q);
      const unsigned at = static_cast<unsigned>(i - block);
      bits0 |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_pd(n0))) << at;
      bits1 |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_pd(n1))) << at;
      bits2 |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_pd(n2))) << at;
      bits3 |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_pd(n3))) << at;
      // Integer-domain stores keep every other bit pattern as it is.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + i), _mm256_castpd_si256(_mm256_andnot_pd(n0, c0)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + i), _mm256_castpd_si256(_mm256_andnot_pd(n1, c1)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out2 + i), _mm256_castpd_si256(_mm256_andnot_pd(n2, c2)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out3 + i), _mm256_castpd_si256(_mm256_andnot_pd(n3, c3)));
    }
    if ((bits0 | bits1 | bits2 | bits3) != 0) {
      const std::uint64_t bits[4] = {bits0, bits1, bits2, bits3};
      for (unsigned j = 0; j < 4; ++j) {
        if (bits[j] == 0) continue;
        merge_nulls(outs[j].nulls, outs[j].base + block, bits[j]);
        any_col[j] = true;
      }
    }
  }
  for (unsigned j = 0; j < 4; ++j) nans[j] = stage_rest(rows, i, offset + 8 * j, outs[j]) || any_col[j];
}

bool has_avx2() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace

std::vector<StageGroup> stage_groups(const BatchPlan& plan) {
  std::vector<StageGroup> groups;
  const auto& cells = plan.staged_cells;
  // Side-by-side moves assume the cells' bytes are the words as this machine reads them.
  const bool same_order = plan.big_endian == (std::endian::native == std::endian::big);
  for (std::size_t k = 0; k < cells.size();) {
    const std::uint64_t width = cells[k].end - cells[k].offset;
    std::size_t count = 1;
    if (width == 8 && same_order && std::endian::native == std::endian::little) {
      while (k + count < cells.size() && count < kMaxStageGroup &&
             cells[k + count].offset == cells[k].offset + 8 * count &&
             cells[k + count].end - cells[k + count].offset == 8) {
        ++count;
      }
    }
    groups.push_back({k, count, stage_function(width, cells[k].end, plan.big_endian)});
    k += count;
  }
  return groups;
}

void stage_side_by_side(std::span<const std::uint8_t* const> rows, std::uint64_t offset, std::span<const StageOut> outs,
                        std::span<bool> nans) noexcept {
  std::size_t j = 0;
#if defined(QUARRY_STAGE_AVX2)
  if (has_avx2()) {
    for (; j + 4 <= outs.size(); j += 4) stage_quads(rows, offset + 8 * j, outs.data() + j, nans.data() + j);
  }
#endif
  for (; j + 2 <= outs.size(); j += 2) stage_pairs(rows, offset + 8 * j, outs.data() + j, nans.data() + j);
  if (j < outs.size()) nans[j] = stage_cells<8, false, true>(rows, offset + 8 * j, outs[j]);
}

}  // namespace quarry::batch
