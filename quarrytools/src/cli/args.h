// Helpers of the hand-written option loops: the argument stream, taking the value after an
// option, and parsing that value as an unsigned count. Nothing here prints; failures are the
// message texts the loop turns into the run's error.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::tools {

/// The program's arguments after the program name, consumed front to back. A value taken by
/// next_arg_value or parse_usize_arg is removed, so the loop continues after it.
class ArgStream {
 public:
  ArgStream() = default;
  explicit ArgStream(std::vector<std::string> args);
  /// From main's argv, skipping argv[0].
  ArgStream(int argc, const char* const* argv);

  [[nodiscard]] bool empty() const noexcept { return args_.empty(); }
  /// Takes the next argument as it arrived (the operating system's bytes); false when none is left.
  bool next(std::string& out);

 private:
  std::deque<std::string> args_;
};

/// The argument after an option, whatever it looks like ("--out --format" gives "--format"),
/// converted lossily to UTF-8 (ill-formed bytes become U+FFFD); "missing value after {option}"
/// when the stream is exhausted. `option` is the option exactly as typed.
[[nodiscard]] std::expected<std::string, std::string> next_arg_value(ArgStream& args, std::string_view option);

/// Why a count does not parse; the texts are what the messages print.
enum class CountParseError : std::uint8_t {
  Empty,     // "cannot parse integer from empty string"
  BadDigit,  // "invalid digit found in string"
  TooLarge,  // "number too large to fit in target type"
};
[[nodiscard]] std::string_view count_parse_error_text(CountParseError reason) noexcept;

/// Parses a decimal count: one optional leading "+", then digits only (leading zeros allowed).
/// Read left to right: the first character that is not a digit is BadDigit, the first
/// overflow is TooLarge — except that an overflowing multiplication before a non-digit is
/// BadDigit, as the character that would follow cannot be part of a number anyway.
[[nodiscard]] std::expected<std::uint64_t, CountParseError> parse_count(std::string_view text) noexcept;

/// The argument after an option that names a file, exactly as it arrived (the operating
/// system's bytes, which need not be UTF-8): a path is opened byte for byte, and shown with
/// to_utf8_lossy only in messages and reports. "missing value after {option}" as above.
[[nodiscard]] std::expected<std::string, std::string> next_arg_bytes(ArgStream& args, std::string_view option);

/// next_arg_value followed by parse_count; a parse failure is "invalid {option} value: {reason}".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_usize_arg(ArgStream& args, std::string_view option);

}  // namespace quarry::tools
