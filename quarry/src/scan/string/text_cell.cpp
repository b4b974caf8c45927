#include "scan/string/text_cell.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarry::text {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline bool is_blank(std::uint8_t b) noexcept { return b == 0x00 || b == 0x20; }

// A word is all blanks when every byte is 0x00 or 0x20, i.e. no bit but bit 5 is set anywhere.
inline bool word_all_blank(std::uint64_t w) noexcept { return (w & ~0x2020202020202020ULL) == 0; }

std::size_t trailing_keep(const std::uint8_t* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  // Wide cells are mostly padding: 16 bytes per step, a byte being blank when nothing but
  // bit 5 is set.
  const __m128i not_bit5 = _mm_set1_epi8(static_cast<char>(0xDF));
  const __m128i zero = _mm_setzero_si128();
  while (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const auto blank = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, not_bit5), zero)));
    // Bit j stands for byte n - 16 + j; the highest byte that is not blank ends the text.
    if (blank != 0xFFFFU) return n - static_cast<std::size_t>(__builtin_clz(~blank & 0xFFFFU) - 16);
    n -= 16;
  }
#endif
  while (n >= 8 && word_all_blank(load_word(p + n - 8))) n -= 8;
  while (n > 0 && is_blank(p[n - 1])) --n;
  return n;
}

std::size_t leading_skip(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i + 8 <= n && word_all_blank(load_word(p + i))) i += 8;
  while (i < n && is_blank(p[i])) ++i;
  return i;
}

inline bool contains_c2_or_c3(std::span<const std::uint8_t> bytes) noexcept {
  for (std::uint8_t b : bytes) {
    if (b == 0xC2 || b == 0xC3) return true;
  }
  return false;
}

}  // namespace

bool is_ascii(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // 64 bytes per step, then 16: the high bits of the folded vectors.
  for (; i + 64 <= n; i += 64) {
    const auto* q = reinterpret_cast<const __m128i*>(p + i);
    const __m128i acc = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                     _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
    if (_mm_movemask_epi8(acc) != 0) return false;
  }
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) != 0) return false;
    }
    // The tail as the last 16 bytes, overlapping what was already seen.
    return i == n || _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) == 0;
  }
#endif
  // Long cells: 64 bytes per step, folded into one test.
  for (; i + 64 <= n; i += 64) {
    std::uint64_t acc = 0;
    for (std::size_t k = 0; k < 64; k += 8) acc |= load_word(p + i + k);
    if (acc & kHighBits) return false;
  }
  for (; i + 8 <= n; i += 8) {
    if (load_word(p + i) & kHighBits) return false;
  }
  std::uint8_t tail = 0;
  for (; i < n; ++i) tail = static_cast<std::uint8_t>(tail | p[i]);
  return (tail & 0x80) == 0;
}

bool all_spaces(std::span<const std::uint8_t> bytes) noexcept {
  for (std::uint8_t b : bytes) {
    if (b != 0x20) return false;
  }
  return true;
}

PreparedCell trim_text_cell(std::span<const std::uint8_t> cell, std::uint8_t trim_mode) noexcept {
  std::span<const std::uint8_t> kept = cell;
  if (trim_mode != 0) {
    std::size_t end = trailing_keep(cell.data(), cell.size());
    std::size_t begin = trim_mode == 1 ? 0 : leading_skip(cell.data(), end);
    kept = cell.subspan(begin, end - begin);
  }
  return PreparedCell{kept, is_ascii(kept)};
}

std::string_view repair_double_encoded_utf8(std::string_view text, std::uint8_t repair_off, std::string& out) {
  if (repair_off != 0) return text;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (is_ascii(bytes)) return text;
  // U+00C3 and U+00C2 are C3 83 and C3 82 in UTF-8.
  if (text.find("\xC3\x83") == std::string_view::npos && text.find("\xC3\x82") == std::string_view::npos) return text;
  // Every character must be at most U+00FF: ASCII bytes, or C2/C3 lead bytes with one
  // continuation byte. Anything else means the text is not a Latin-1 reading of bytes.
  std::string candidate;
  candidate.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      candidate.push_back(static_cast<char>(b));
      ++i;
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
      auto c = static_cast<std::uint8_t>(text[i + 1]);
      candidate.push_back(static_cast<char>(((b & 0x1F) << 6) | (c & 0x3F)));
      i += 2;
    } else {
      return text;
    }
  }
  auto cand_bytes = std::span(reinterpret_cast<const std::uint8_t*>(candidate.data()), candidate.size());
  if (!is_valid_utf8(cand_bytes) || candidate == text) return text;
  out = std::move(candidate);
  return out;
}

CellText decode_string_cell_utf8(const PreparedCell& cell, std::string& scratch) {
  if (cell.ascii || is_valid_utf8(cell.bytes)) {
    return CellText{std::string_view(reinterpret_cast<const char*>(cell.bytes.data()), cell.bytes.size()), false};
  }
  DecodeOutcome outcome = decode_utf8_lossy(cell.bytes, scratch);
  return CellText{outcome.text, !outcome.borrowed};
}

Result<CellText> decode_encoded(const TextEncoding& encoding, std::uint8_t repair_off, const PreparedCell& cell,
                                std::string& scratch, bool strict) {
  // Stateful encodings (ISO-2022-JP) carry their shifts in ASCII escape sequences, so the
  // ASCII shortcut is only taken where ASCII bytes stand for themselves.
  if (cell.ascii && encoding.is_ascii_transparent()) {
    return CellText{std::string_view(reinterpret_cast<const char*>(cell.bytes.data()), cell.bytes.size()), false};
  }
  DecodeOutcome outcome = strict ? encoding.decode_strict(cell.bytes, scratch) : encoding.decode_lossy(cell.bytes, scratch);
  if (strict && outcome.had_errors) return fail(Error::decode(std::string(kStrictEncodedError)));
  if (outcome.borrowed) return CellText{outcome.text, false};
  if (repair_off == 0 && encoding.is_single_byte() && contains_c2_or_c3(cell.bytes)) {
    // Rare (single-byte encoding and a C2/C3 byte present), so a local buffer is fine.
    std::string repaired;
    std::string_view fixed = repair_double_encoded_utf8(outcome.text, repair_off, repaired);
    if (!repaired.empty() && fixed.data() == repaired.data()) {
      scratch = std::move(repaired);
      return CellText{scratch, true};
    }
  }
  return CellText{outcome.text, true};
}

Result<CellText> decode_string_cell_strict(const TextEncoding& encoding, std::uint8_t repair_off,
                                           const PreparedCell& cell, std::string& scratch) {
  return decode_encoded(encoding, repair_off, cell, scratch, true);
}

CellText decode_string_cell_lossy(const TextEncoding& encoding, std::uint8_t repair_off, const PreparedCell& cell,
                                  std::string& scratch) {
  // The lossy path never fails.
  return *decode_encoded(encoding, repair_off, cell, scratch, false);
}

}  // namespace quarry::text
