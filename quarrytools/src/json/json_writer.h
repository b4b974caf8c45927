// A streaming JSON writer: the programs emit their documents token by token straight into a
// string or a stdio stream, without building an object model first.
//
// Layouts: `Pretty` indents two blanks per level, one member or element per line, ": "
// between key and value, and writes an empty object or array as "{}" / "[]" on one line;
// `Compact` writes no white space at all. Strings are escaped as JSON requires: '"' and '\'
// with a backslash, \b \t \n \f \r by name, every other control character as \u00xx (lower-case
// hex); everything else is written as UTF-8, and ill-formed UTF-8 is repaired with U+FFFD so the
// document always parses. Doubles use the shortest round-trip text (json/number_format.h) and
// null when not finite.
//
// Usage:
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object();
//   w.member("row_count", std::uint64_t{120});
//   w.key("columns"); w.begin_array(); ... w.end_array();
//   w.end_object();
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "num/uint128.h"

namespace quarry::tools {

enum class JsonLayout : std::uint8_t {
  Pretty,
  Compact,
};

/// Where a finished document goes: one written to standard output is followed by one line
/// feed, one written to a file by nothing.
enum class JsonTarget : std::uint8_t {
  StandardOutput,
  File,
};

/// Appends `text` as a JSON string literal (with its quotes).
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  /// Appends the document to `out`.
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::Pretty);
  /// Writes the document to `stream` through an internal buffer of about 64 KiB; call
  /// flush() at the end. The caller holds the stream's lock if it needs one.
  explicit JsonWriter(std::FILE* stream, JsonLayout layout = JsonLayout::Pretty);

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  /// The key of the next member; must be followed by exactly one value or container.
  void key(std::string_view name);

  void null();
  void value(std::nullptr_t) { null(); }
  void value(bool b);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(double number);
  void value(float number) { value(static_cast<double>(number)); }
  /// A 128-bit count in plain decimal.
  void value(const Uint128& number);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  void value(T number) {
    if constexpr (std::is_signed_v<T>) {
      write_signed(static_cast<std::int64_t>(number));
    } else {
      write_unsigned(static_cast<std::uint64_t>(number));
    }
  }
  /// An absent optional is written as null.
  template <class T>
  void value(const std::optional<T>& maybe) {
    if (maybe) {
      value(*maybe);
    } else {
      null();
    }
  }

  /// An array of the items' values, in order ("[]" when there are none).
  template <class T>
  void value(std::span<const T> items) {
    begin_array();
    for (const T& item : items) value(item);
    end_array();
  }
  template <class T>
  void value(const std::vector<T>& items) {
    value(std::span<const T>(items));
  }

  /// key(name) followed by value(v).
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  /// Appends `text` unchanged, e.g. the line feed after a document written to a terminal.
  void raw(std::string_view text);

  /// Ends a complete document for its target: a line feed after one for standard output.
  void end_document(JsonTarget target);

  /// True once the outermost value is complete.
  [[nodiscard]] bool done() const noexcept { return stack_.empty() && wrote_root_; }

  /// Stream mode: writes the buffered text and flushes the stream. Returns the first write
  /// error seen so far (also one from an earlier automatic flush). String mode: no-op.
  [[nodiscard]] std::expected<void, std::error_code> flush();

 private:
  struct Level {
    bool is_object;
    bool has_items;
  };

  void before_value();
  void open(char bracket, bool is_object);
  void close(char bracket, bool is_object);
  void newline_indent();
  void write_signed(std::int64_t number);
  void write_unsigned(std::uint64_t number);
  void maybe_spill();

  std::string own_buffer_;
  std::string* out_;
  std::FILE* stream_ = nullptr;
  std::error_code stream_error_;
  JsonLayout layout_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool wrote_root_ = false;
};

}  // namespace quarry::tools
