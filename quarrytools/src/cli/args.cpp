/*
 * Keeps the arguments in a deque and takes option values off its front, one argument per call.
 * next_arg_value and next_arg_bytes both pop exactly one argument, whatever it looks like.
 * parse_usize_arg chains next_arg_value into parse_count and wraps the reason text in the option's
 * message. Every helper works on the one ArgStream the option loop holds, so a value taken here is
 * gone from that loop.
 */
#include "cli/args.h"

#include <limits>
#include <utility>

#include "text/utf8_text.h"

namespace quarry::tools {

// The strings are moved into the deque, so the caller's vector is left holding moved-from strings.
ArgStream::ArgStream(std::vector<std::string> args) : args_(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end())) {}

ArgStream::ArgStream(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
}

bool ArgStream::next(std::string& out) {
  if (args_.empty()) return false;
  out = std::move(args_.front());
  args_.pop_front();
  return true;
}

std::expected<std::string, std::string> next_arg_value(ArgStream& args, std::string_view option) {
  std::string raw;
  if (!args.next(raw)) return std::unexpected("missing value after " + std::string(option));
  if (is_well_formed_utf8(raw)) return raw;
  return to_utf8_lossy(raw);
}

std::expected<std::string, std::string> next_arg_bytes(ArgStream& args, std::string_view option) {
  std::string raw;
  if (!args.next(raw)) return std::unexpected("missing value after " + std::string(option));
  return raw;
}

std::string_view count_parse_error_text(CountParseError reason) noexcept {
  switch (reason) {
    case CountParseError::Empty:
      return "cannot parse integer from empty string";
    case CountParseError::BadDigit:
      return "invalid digit found in string";
    case CountParseError::TooLarge:
      return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer.
  return "invalid digit found in string";
}

std::expected<std::uint64_t, CountParseError> parse_count(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(CountParseError::Empty);
  // A lone "+" would otherwise strip to empty text and return 0; "-" is never accepted as a sign.
  if (text == "+" || text == "-") return std::unexpected(CountParseError::BadDigit);
  if (text.front() == '+') text.remove_prefix(1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    const bool is_digit = c >= '0' && c <= '9';
    // Checked before multiplying: kMax / 10 is 1844674407370955161, so a larger value times 10
    // overflows. For "18446744073709551616" the last step has value 1844674407370955161, which
    // passes; the 6 then exceeds kMax - 18446744073709551610 = 5, so the result is TooLarge.
    if (value > kMax / 10) {
      return std::unexpected(is_digit ? CountParseError::TooLarge : CountParseError::BadDigit);
    }
    if (!is_digit) return std::unexpected(CountParseError::BadDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value *= 10;
    if (digit > kMax - value) return std::unexpected(CountParseError::TooLarge);
    value += digit;
  }
  return value;
}

std::expected<std::uint64_t, std::string> parse_usize_arg(ArgStream& args, std::string_view option) {
  auto text = next_arg_value(args, option);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto parsed = parse_count(*text);
  if (!parsed) {
    return std::unexpected("invalid " + std::string(option) + " value: " + std::string(count_parse_error_text(parsed.error())));
  }
  return *parsed;
}

}  // namespace quarry::tools
