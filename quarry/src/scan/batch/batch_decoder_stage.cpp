// Staging of numeric cells: each cell's bytes become the bit pattern of a double, in a loop
// specialised by width and byte order, or, for 8-byte cells side by side in a little-endian
// row, by vector loads transposed from rows into columns.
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

// Stages one column's cells of width W. With WordFits (the cell ends at least 8 bytes into
// the row) each cell is one unaligned 8-byte load of the bytes ending at the cell's end: in a
// little-endian file the cell is then the word's high W bytes (the bytes before it are masked
// off), in a big-endian file its low W bytes (shifted up). Otherwise the bytes are assembled
// one by one. Returns whether a NaN pattern was staged.
template <unsigned W, bool BigEndian, bool WordFits>
bool stage_cells(std::span<const std::uint8_t* const> rows, std::uint64_t offset, double* out) {
  std::uint64_t nan = 0;
  if constexpr (W == 0) {
    for (std::size_t i = 0; i < rows.size(); ++i) std::memcpy(out + i, &numeric::kMissingWord, sizeof(double));
    return !rows.empty();
  } else {
    constexpr unsigned kShift = 64 - 8 * W;
    const std::uint64_t word_start = offset + W - (WordFits ? 8 : W);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint8_t* at = rows[i] + word_start;
      std::uint64_t w;
      if constexpr (!WordFits) {
        w = numeric::assemble_numeric_bits(at, W, BigEndian);
      } else if constexpr (BigEndian) {
        w = load_file_order<true>(at) << kShift;
      } else {
        w = load_file_order<false>(at) & (~std::uint64_t{0} << kShift);
      }
      nan |= static_cast<std::uint64_t>(numeric::is_missing_bits(w));
      std::memcpy(out + i, &w, sizeof w);
    }
  }
  return nan != 0;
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

// Two columns, two rows per step: each row's pair of cells is one 16-byte load, and the two
// rows' pairs unpack into one vector per column.
void stage_pairs(std::span<const std::uint8_t* const> rows, std::uint64_t offset, double* out0, double* out1,
                 bool& nan0, bool& nan1) noexcept {
  std::size_t i = 0;
  bool tail0 = false;
  bool tail1 = false;
#if defined(__SSE2__)
  __m128d acc0 = _mm_setzero_pd();
  __m128d acc1 = _mm_setzero_pd();
  for (; i + 2 <= rows.size(); i += 2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + offset));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i + 1] + offset));
    const __m128i c0 = _mm_unpacklo_epi64(a, b);
    const __m128i c1 = _mm_unpackhi_epi64(a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + i), c0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out1 + i), c1);
    const __m128d d0 = _mm_castsi128_pd(c0);
    const __m128d d1 = _mm_castsi128_pd(c1);
    acc0 = _mm_or_pd(acc0, _mm_cmpunord_pd(d0, d0));
    acc1 = _mm_or_pd(acc1, _mm_cmpunord_pd(d1, d1));
  }
  tail0 = _mm_movemask_pd(acc0) != 0;
  tail1 = _mm_movemask_pd(acc1) != 0;
#endif
  const auto rest = rows.subspan(i);
  nan0 = stage_cells<8, false, true>(rest, offset, out0 + i) || tail0;
  nan1 = stage_cells<8, false, true>(rest, offset + 8, out1 + i) || tail1;
}

#if defined(QUARRY_STAGE_AVX2)
// Four columns, four rows per step: a 4 x 4 transpose of 64-bit lanes.
__attribute__((target("avx2"))) void stage_quads(std::span<const std::uint8_t* const> rows, std::uint64_t offset,
                                                 double* const* outs, bool* nans) noexcept {
  double* const out0 = outs[0];
  double* const out1 = outs[1];
  double* const out2 = outs[2];
  double* const out3 = outs[3];
  __m256d acc0 = _mm256_setzero_pd();
  __m256d acc1 = _mm256_setzero_pd();
  __m256d acc2 = _mm256_setzero_pd();
  __m256d acc3 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= rows.size(); i += 4) {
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
    // Integer-domain stores keep every bit pattern as it is.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + i), _mm256_castpd_si256(c0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + i), _mm256_castpd_si256(c1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out2 + i), _mm256_castpd_si256(c2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out3 + i), _mm256_castpd_si256(c3));
    acc0 = _mm256_or_pd(acc0, _mm256_cmp_pd(c0, c0, _CMP_UNORD_Q));
    acc1 = _mm256_or_pd(acc1, _mm256_cmp_pd(c1, c1, _CMP_UNORD_Q));
    acc2 = _mm256_or_pd(acc2, _mm256_cmp_pd(c2, c2, _CMP_UNORD_Q));
    acc3 = _mm256_or_pd(acc3, _mm256_cmp_pd(c3, c3, _CMP_UNORD_Q));
  }
  const auto rest = rows.subspan(i);
  nans[0] = stage_cells<8, false, true>(rest, offset, out0 + i) || _mm256_movemask_pd(acc0) != 0;
  nans[1] = stage_cells<8, false, true>(rest, offset + 8, out1 + i) || _mm256_movemask_pd(acc1) != 0;
  nans[2] = stage_cells<8, false, true>(rest, offset + 16, out2 + i) || _mm256_movemask_pd(acc2) != 0;
  nans[3] = stage_cells<8, false, true>(rest, offset + 24, out3 + i) || _mm256_movemask_pd(acc3) != 0;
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

void stage_side_by_side(std::span<const std::uint8_t* const> rows, std::uint64_t offset, std::span<double* const> outs,
                        std::span<bool> nans) noexcept {
  std::size_t j = 0;
#if defined(QUARRY_STAGE_AVX2)
  if (has_avx2()) {
    for (; j + 4 <= outs.size(); j += 4) stage_quads(rows, offset + 8 * j, outs.data() + j, nans.data() + j);
  }
#endif
  for (; j + 2 <= outs.size(); j += 2) stage_pairs(rows, offset + 8 * j, outs[j], outs[j + 1], nans[j], nans[j + 1]);
  if (j < outs.size()) nans[j] = stage_cells<8, false, true>(rows, offset + 8 * j, outs[j]);
}

}  // namespace quarry::batch
