// Terminal and colour detection for coloured help, error output and progress bars.
//
// Colour follows the common conventions of command-line tools, in this order:
//   1. NO_COLOR set to a non-empty value: no colour;
//   2. CLICOLOR_FORCE set to anything but "0": colour, even when the stream is not a terminal;
//   3. CLICOLOR set to "0": no colour;
//   4. the stream is a terminal and TERM is set to anything but "dumb", or CLICOLOR is set
//      (not "0"), or CI is set (CI logs render colour): colour;
//   5. otherwise no colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::platform {

enum class StdStream : std::uint8_t {
  Out,  // standard output
  Err,  // standard error
};

/// True when the stream is a terminal. A closed or missing handle is not a terminal.
[[nodiscard]] bool is_terminal(StdStream stream) noexcept;

/// The width of the terminal behind the stream in columns, when it is a terminal that says.
[[nodiscard]] std::optional<std::size_t> terminal_width(StdStream stream) noexcept;

/// The environment variables that decide colour (absent = unset).
struct ColorEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> term;
  std::optional<std::string> ci;

  /// Reads the five variables of this process.
  [[nodiscard]] static ColorEnvironment from_process();
};

/// The colour rule above, for a stream that is (or is not) a terminal.
[[nodiscard]] bool should_color(const ColorEnvironment& env, bool stream_is_terminal) noexcept;

/// should_color for a standard stream with this process's environment; decided once per
/// stream and cached.
[[nodiscard]] bool colors_enabled(StdStream stream) noexcept;

/// A text style: foreground and background colours and two attributes.
enum class Color : std::uint8_t { None, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct TextStyle {
  Color foreground = Color::None;
  Color background = Color::None;
  bool bold = false;
  bool dim = false;

  [[nodiscard]] bool is_plain() const noexcept {
    return foreground == Color::None && background == Color::None && !bold && !dim;
  }
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

/// Parses a style such as "green", "cyan/blue" (foreground/background), "bold.red" or
/// "dim"; parts joined by "." and at most one "/". Unknown words give none.
[[nodiscard]] std::optional<TextStyle> parse_style(std::string_view spec);

/// `text` wrapped in the ANSI sequences of `style` (unchanged when the style is plain).
[[nodiscard]] std::string paint(std::string_view text, const TextStyle& style);

}  // namespace quarry::platform
