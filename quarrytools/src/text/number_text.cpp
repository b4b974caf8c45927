#include "text/number_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>

namespace quarry::tools {

double round6(double value) noexcept { return std::round(value * 1'000'000.0) / 1'000'000.0; }

double megabytes(std::uint64_t bytes) noexcept { return round6(static_cast<double>(bytes) / 1'000'000.0); }

namespace {

constexpr std::array<std::uint64_t, 20> kPowersOf10 = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t p = 1;
  for (auto& power : powers) {
    power = p;
    p *= 10;
  }
  return powers;
}();

std::size_t decimal_digits(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (n < kPowersOf10.size() && v >= kPowersOf10[n]) ++n;
  return n;
}

constexpr std::array<std::uint64_t, 20> kPowersOf5 = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t p = 1;
  for (auto& power : powers) {
    power = p;
    p *= 5;
  }
  return powers;
}();

// Writes the decimal digits of `v` ending just before `end`, two at a time; returns where
// they start.
char* digits_before(char* end, std::uint64_t v) noexcept {
  while (v >= 100) {
    const std::uint64_t pair = v % 100;
    v /= 100;
    end -= 2;
    end[0] = kDigitPairs[2 * pair];
    end[1] = kDigitPairs[2 * pair + 1];
  }
  if (v >= 10) {
    end -= 2;
    end[0] = kDigitPairs[2 * v];
    end[1] = kDigitPairs[2 * v + 1];
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// A finite double whose exact decimal expansion has at most 15 significant digits — every
// value with few binary fraction digits and a modest integer part, the common case of
// measured and coded data — written from its bits. Those digits are then the shortest that
// read back: any other text of at most as many digits lies at least one unit of the 15th
// significant digit away, more than half the spacing of doubles there. False for every other
// value, which then goes the general way.
bool append_exact_short(std::string& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const bool negative = (bits >> 63) != 0;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) {
    if (fraction != 0) return false;  // subnormals: far more than 15 digits
    out.append(negative ? "-0" : "0");
    return true;
  }
  const std::uint64_t mantissa = fraction | (std::uint64_t{1} << 52);
  const int exponent = biased - 1075;  // value = mantissa * 2^exponent
  if (exponent >= 0) return false;     // at least 2^52: beyond 15 digits
  const auto shift = static_cast<unsigned>(-exponent);
  const auto trailing = static_cast<unsigned>(std::countr_zero(mantissa));
  const unsigned fraction_bits = shift > trailing ? shift - trailing : 0;
  // 2^-k has exactly k decimals; past 19 they no longer fit 64 bits (nor, with an integer
  // part, 15 significant digits).
  if (fraction_bits > 19) return false;
  const std::uint64_t whole = shift >= 64 ? 0 : mantissa >> shift;
  if (whole >= kPowersOf10[15]) return false;
  std::uint64_t decimals = 0;
  if (fraction_bits != 0) {
    const std::uint64_t numerator = (mantissa >> trailing) & ((std::uint64_t{1} << fraction_bits) - 1);
    decimals = numerator * kPowersOf5[fraction_bits];  // below 10^fraction_bits
    const std::size_t significant = whole != 0 ? decimal_digits(whole) + fraction_bits : decimal_digits(decimals);
    if (significant > 15) return false;
  }
  std::array<char, 48> buf;
  char* const end = buf.data() + buf.size();
  char* p = end;
  if (fraction_bits != 0) {
    char* const fraction_end = p;
    p = digits_before(p, decimals);
    while (static_cast<std::size_t>(fraction_end - p) < fraction_bits) *--p = '0';
    *--p = '.';
  }
  p = digits_before(p, whole);
  if (negative) *--p = '-';
  out.append(p, end);
  return true;
}

// A finite, non-integral double that some decimal of at most kMaxDecimals decimals reads
// back as — the common case of values typed or rounded in decimal (12.34, -0.05) — written
// from that decimal. With d the fewest such decimals and m the nearest integer to x·10^d,
// m / 10^d is the shortest text that reads back: a text with fewer significant digits would
// have fewer decimals (an integer cannot read back as x, integers being exact here, and two
// texts both reading back as x lie closer than one step of 10^-d). While |x|·10^d < 2^49
// the spacing of doubles at x is below a quarter of 10^-d, so m is the only candidate
// (hence also the nearest) and the rounded product x·10^d is within 0.2 of it. The test of
// a candidate is exact: m and 10^d are exact doubles and their quotient is correctly rounded.
// False when no decimal qualifies; the value then goes the general way.
bool append_short_decimal(std::string& out, double value) {
  constexpr int kMaxDecimals = 8;
  constexpr double kLimit = 562949953421312.0;  // 2^49
  constexpr std::array<double, kMaxDecimals + 1> kScale = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double magnitude = std::fabs(value);
  // Integers (and NaN) are not for this path.
  if (!(magnitude < kLimit / kScale[1]) || std::trunc(magnitude) == magnitude) return false;
  for (int d = 1; d <= kMaxDecimals; ++d) {
    const double scaled = magnitude * kScale[static_cast<std::size_t>(d)];
    if (!(scaled < kLimit)) return false;
    const double m = std::nearbyint(scaled);
    if (m / kScale[static_cast<std::size_t>(d)] != magnitude) continue;
    const auto digits = static_cast<std::uint64_t>(m);
    const std::uint64_t unit = kPowersOf10[static_cast<std::size_t>(d)];
    std::array<char, 48> buf;
    char* const end = buf.data() + buf.size();
    char* p = digits_before(end, digits % unit);
    while (end - p < d) *--p = '0';
    *--p = '.';
    p = digits_before(p, digits / unit);
    if (std::signbit(value)) *--p = '-';
    out.append(p, end);
    return true;
  }
  return false;
}

}  // namespace

void append_plain_double(std::string& out, double value) {
  if (append_exact_short(out, value)) return;
  if (append_short_decimal(out, value)) return;
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  // The shortest digits that read back (the nearest of them to the exact value), as the
  // scientific form gives them, then laid out positionally. The fixed form of the same call
  // would minimise characters instead, and so print every binary digit of a large integral
  // value (1e23 as 99999999999999991611392).
  std::array<char, 32> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  // The form is "-d.ddde+XX": the sign, the first digit, the others after the point, then the
  // exponent with its sign and at least two digits.
  const char* p = buf.data();
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  std::array<char, 20> digits;
  std::size_t count = 0;
  digits[count++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[count++] = *p++;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int magnitude = 0;
  for (; p != end; ++p) magnitude = magnitude * 10 + (*p - '0');
  const int exponent = negative_exponent ? -magnitude : magnitude;
  const std::string_view all(digits.data(), count);
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(all);
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (count <= whole) {
    out.append(all);
    out.append(whole - count, '0');
    return;
  }
  out.append(all.substr(0, whole));
  out.push_back('.');
  out.append(all.substr(whole));
}

std::string format_plain_double(double value) {
  std::string text;
  append_plain_double(text, value);
  return text;
}

std::string format_fixed1(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 400> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 1);
  return std::string(buf.data(), result.ptr);
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double size = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (size >= 1024.0 && unit + 1 < kUnits.size()) {
    size /= 1024.0;
    ++unit;
  }
  std::string text = format_fixed1(size);
  text.push_back(' ');
  text.append(kUnits[unit]);
  return text;
}

}  // namespace quarry::tools
