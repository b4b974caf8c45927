// The shortest round-trip text of a double, in the layout every program's JSON and CSV share:
// fixed notation with at least one fractional digit ("0.0", "2.0", "0.000012") for
// magnitudes in [1e-5, 1e16), otherwise the significant digits with an exponent
// ("2e-6", "1.25e-7", "1.5e+16").
#pragma once

#include <cstdint>
#include <string>

namespace quarry::tools {

/// Whether a positive exponent carries its "+" sign: JSON writes "1.5e+16", the CSV files
/// write "1.5e16". Negative exponents always carry "-".
enum class ExponentSign : std::uint8_t {
  Always,
  NegativeOnly,
};

/// Appends the shortest text that reads back as exactly `value`. A value that is not finite
/// has no such text: this writes "null" for it (what JSON wants); CSV callers decide first.
void append_shortest_double(std::string& out, double value, ExponentSign sign = ExponentSign::Always);

[[nodiscard]] std::string format_shortest_double(double value, ExponentSign sign = ExponentSign::Always);

}  // namespace quarry::tools
