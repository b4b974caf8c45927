/*
 * Renders a Value as readable debug text, naming its alternative and showing its contents.
 */
#include <fmt/format.h>

#include "quarry/value.h"

namespace quarry {
namespace {
// Merges the lambdas into one callable so std::visit can pick the overload for each alternative.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
}  // namespace

// Strings are shown with fmt's escaped, quoted form. An owned string shows only its index, since
// its text lives outside the Value.
std::string Value::debug_string() const {
  return std::visit(
      overloaded{
          [](const Null&) { return std::string("Null"); },
          [](std::int32_t v) { return fmt::format("Int32({})", v); },
          [](std::int64_t v) { return fmt::format("Int64({})", v); },
          [](double v) { return fmt::format("Float64({})", v); },
          [](std::string_view v) { return fmt::format("StrBorrowed({:?})", v); },
          [](const StrOwned& v) { return fmt::format("StrOwned({})", v.index); },
          [](std::span<const std::uint8_t> v) { return fmt::format("Bytes({} bytes)", v.size()); },
          [](SasDate v) { return fmt::format("Date(SasDate {{ days_since_sas_epoch: {} }})", v.days_since_sas_epoch); },
          [](SasDateTime v) {
            // Doubled braces are fmt's escape for literal braces around the field.
            return fmt::format("DateTime(SasDateTime {{ seconds_since_sas_epoch: {} }})", v.seconds_since_sas_epoch);
          },
          [](SasTime v) { return fmt::format("Time(SasTime {{ seconds_since_midnight: {} }})", v.seconds_since_midnight); },
      },
      value);
}

}  // namespace quarry
