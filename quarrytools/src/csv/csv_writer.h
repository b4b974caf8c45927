// CSV text of the corpus tools: comma separators, line-feed line ends, a field quoted only
// when it holds a comma, a double quote, a carriage return or a line feed (quotes doubled),
// doubles in the shortest round-trip form with ".0" on whole numbers and an exponent below
// 1e-5 or from 1e16 up, written without "+" ("1e16", "1e-6").
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarry::tools {

namespace csv_detail {
// Whether a byte of `word` equals the byte repeated in `pattern` (the zero-byte test on their
// difference: exact, since a borrow only starts at a byte that is zero).
constexpr bool has_byte(std::uint64_t word, std::uint64_t pattern) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t x = word ^ pattern;
  return ((x - kOnes) & ~x & kHigh) != 0;
}
}  // namespace csv_detail

/// True when `field` holds `delimiter`, a double quote, CR or LF, so it must be quoted. Looks
/// at sixteen or eight bytes at a time: the converter asks once per cell.
inline bool field_needs_quotes(std::string_view field, char delimiter) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t delimiters = kOnes * static_cast<std::uint8_t>(delimiter);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Broadcast from a general register: a one-byte set would go through memory and stall
  // on the wider load that follows it.
  const __m128i d = _mm_set1_epi32(static_cast<int>(0x01010101U * static_cast<std::uint8_t>(delimiter)));
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const auto block_hits = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.data() + at));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, d), _mm_cmpeq_epi8(v, quote)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    return _mm_movemask_epi8(hit) != 0;
  };
  if (field.size() >= 16) {
    for (; i + 16 <= field.size(); i += 16) {
      if (block_hits(i)) return true;
    }
    // The tail as the last 16 bytes of the field, overlapping what was already seen.
    return i != field.size() && block_hits(field.size() - 16);
  }
#endif
  for (; i + 8 <= field.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, field.data() + i, 8);
    if (csv_detail::has_byte(word, delimiters) || csv_detail::has_byte(word, kOnes * '"') ||
        csv_detail::has_byte(word, kOnes * '\r') || csv_detail::has_byte(word, kOnes * '\n')) {
      return true;
    }
  }
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

/// Appends `field` to `out` enclosed in double quotes, inner quotes doubled.
inline void append_quoted_field(std::string& out, std::string_view field) {
  out.push_back('"');
  // The runs between quotes are copied whole; each quote goes out twice.
  for (std::size_t quote = field.find('"'); quote != std::string_view::npos; quote = field.find('"')) {
    out.append(field.data(), quote + 1);
    out.push_back('"');
    field.remove_prefix(quote + 1);
  }
  out.append(field);
  out.push_back('"');
}

/// Appends `field` to `out`, enclosed in double quotes (inner quotes doubled) when it holds
/// `delimiter`, a double quote, CR or LF; otherwise as it is. The one quoting rule of every
/// delimited text the programs write.
inline void append_delimited_field(std::string& out, std::string_view field, char delimiter) {
  if (field_needs_quotes(field, delimiter)) {
    append_quoted_field(out, field);
  } else {
    out.append(field);
  }
}

/// Appends `field` to `out`, quoted when it holds a comma, a double quote, CR or LF.
inline void append_csv_field(std::string& out, std::string_view field) { append_delimited_field(out, field, ','); }
/// Appends the CSV text of a double; a value that is not finite is written as the empty field.
void append_csv_double(std::string& out, double value);

/// Writes rows field by field into a stdio stream through an 8 KiB buffer, or appends them to
/// a string. Each row is fields separated by commas, ended by row_end().
class CsvWriter {
 public:
  explicit CsvWriter(std::string& out) noexcept : out_(&out) {}
  /// The caller keeps the stream open; call flush() at the end.
  explicit CsvWriter(std::FILE* stream);
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  void field(std::string_view text);
  void field(const char* text) { field(std::string_view(text)); }
  void field(const std::string& text) { field(std::string_view(text)); }
  void field(std::uint64_t number);
  void field(std::int64_t number);
  void field(double number);
  void field(bool flag) { field(std::string_view(flag ? "true" : "false")); }
  /// An absent optional is the empty field.
  template <class T>
  void field(const std::optional<T>& maybe) {
    if (maybe) {
      field(*maybe);
    } else {
      field(std::string_view());
    }
  }
  void row_end();

  /// Stream mode: writes what is buffered and flushes the stream; the first write error seen.
  [[nodiscard]] std::expected<void, std::error_code> flush();

  static constexpr std::size_t kBufferBytes = 8192;

 private:
  void separator();
  void spill();

  std::string own_;
  std::string* out_ = nullptr;
  std::FILE* stream_ = nullptr;
  std::error_code error_;
  bool row_has_fields_ = false;
};

}  // namespace quarry::tools
