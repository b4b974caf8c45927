/*
 * Produces the shortest round-trip text of a double. to_chars picks the digits in scientific form;
 * the digit string and exponent are then parsed back out and laid out in fixed notation for
 * magnitudes in [1e-5, 1e16), or with an exponent otherwise. Non-finite values become "null", and
 * a zero keeps its sign. format_shortest_double wraps the append form in a fresh string.
 */
#include "json/number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quarry::tools {

void append_shortest_double(std::string& out, double value, ExponentSign sign) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Both zeros compare equal to 0.0; signbit tells "-0.0" from "0.0".
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }

  // The scientific form of to_chars gives the shortest digit string that round-trips:
  // "[-]d[.ddd]e±XX". Take its digits and exponent apart and lay them out ourselves.
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) {  // cannot happen with 64 bytes; keep the output valid anyway
    out.append("null");
    return;
  }
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);

  std::string digits;  // significant digits without the point
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;  // value = d.ddd x 10^exponent
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // The exponent text carries a '+' or '-'. from_chars rejects a leading '+', so it is skipped,
  // while a '-' is parsed as part of the number.
  const char* exp_begin = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  std::from_chars(exp_begin, exp_text.data() + exp_text.size(), exponent);

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  // Example: 1.5e16 gives digits "15", exponent 16, written "1.5e+16" with Always; 2e-6 gives
  // "2e-6".
  if (magnitude >= 1e16 || magnitude < 1e-5) {
    out.push_back(digits.front());
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    if (exponent < 0) {
      out.push_back('-');
    } else if (sign == ExponentSign::Always) {
      out.push_back('+');
    }
    out.append(std::to_string(std::abs(exponent)));
    return;
  }

  // Example: 1.2e-5 has digits "12" and exponent -5, giving "0." plus four zeros plus "12", that
  // is "0.000012".
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  // Example: 1500 has digits "15" and exponent 3, so int_digits is 4, giving "15" plus "00" plus
  // ".0", that is "1500.0".
  if (digits.size() <= int_digits) {
    out.append(digits);
    out.append(int_digits - digits.size(), '0');
    out.append(".0");
  } else {
    // Example: 12.34 has digits "1234" and exponent 1, so the point goes after two digits:
    // "12.34".
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
}

std::string format_shortest_double(double value, ExponentSign sign) {
  std::string out;
  append_shortest_double(out, value, sign);
  return out;
}

}  // namespace quarry::tools
