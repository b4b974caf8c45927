#include "text/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace quarry::tools {

double round6(double value) noexcept { return std::round(value * 1'000'000.0) / 1'000'000.0; }

double megabytes(std::uint64_t bytes) noexcept { return round6(static_cast<double>(bytes) / 1'000'000.0); }

void append_plain_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "inf" : "-inf");
    return;
  }
  // Fixed notation without a precision is the shortest text that round-trips: at most 309
  // integer digits and a sign, or "0." and up to 324 fractional digits for subnormals.
  std::array<char, 360> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  out.append(buf.data(), result.ptr);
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
