/*
 * Detects whether standard output or error is a terminal and how wide it is, decides from the
 * environment whether to color a stream, and renders text styles as ANSI escape sequences.
 * should_color judges a ColorEnvironment snapshot, and colors_enabled caches that verdict per
 * stream on its first call. parse_style turns a spec into a TextStyle that paint renders.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace quarry::platform {
namespace {

// Any stream other than Out maps to standard error.
[[nodiscard]] int fd_of(StdStream stream) noexcept { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }

[[nodiscard]] std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

[[nodiscard]] bool set_and_not_zero(const std::optional<std::string>& value) noexcept {
  return value.has_value() && *value != "0";
}

[[nodiscard]] std::optional<Color> color_named(std::string_view name) noexcept {
  static constexpr std::array<std::pair<std::string_view, Color>, 8> kNames{{
      {"black", Color::Black},
      {"red", Color::Red},
      {"green", Color::Green},
      {"yellow", Color::Yellow},
      {"blue", Color::Blue},
      {"magenta", Color::Magenta},
      {"cyan", Color::Cyan},
      {"white", Color::White},
  }};
  for (const auto& [text, color] : kNames) {
    if (text == name) return color;
  }
  return std::nullopt;
}

// ANSI SGR codes: 30..37 foreground, 40..47 background, in the order of Color after None.
[[nodiscard]] int color_offset(Color color) noexcept { return static_cast<int>(color) - 1; }

}  // namespace

bool is_terminal(StdStream stream) noexcept { return ::isatty(fd_of(stream)) == 1; }

std::optional<std::size_t> terminal_width(StdStream stream) noexcept {
  winsize size{};
  // A failed ioctl, as on a stream that is not a terminal, or a zero column count gives no width.
  if (::ioctl(fd_of(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<std::size_t>(size.ws_col);
}

ColorEnvironment ColorEnvironment::from_process() {
  return {env_value("NO_COLOR"), env_value("CLICOLOR"), env_value("CLICOLOR_FORCE"), env_value("TERM"),
          env_value("CI")};
}

bool should_color(const ColorEnvironment& env, bool stream_is_terminal) noexcept {
  // Precedence: a non-empty NO_COLOR turns color off, then CLICOLOR_FORCE set to anything but "0"
  // turns it on, then CLICOLOR "0" turns it off. Only after these does a non-terminal stream rule
  // color out. An empty NO_COLOR falls through.
  if (env.no_color.has_value() && !env.no_color->empty()) return false;
  if (set_and_not_zero(env.clicolor_force)) return true;
  if (env.clicolor.has_value() && *env.clicolor == "0") return false;
  if (!stream_is_terminal) return false;
  const bool term_supports = env.term.has_value() && *env.term != "dumb";
  // On a terminal with TERM=dumb, CLICOLOR unset and CI unset, the result is false. Setting CI to
  // any value, even an empty one, turns color on.
  return term_supports || set_and_not_zero(env.clicolor) || env.ci.has_value();
}

bool colors_enabled(StdStream stream) noexcept {
  // 0 = not decided yet, 1 = no, 2 = yes; deciding twice in a race gives the same answer.
  static std::array<std::atomic<int>, 2> decided{};
  // Slot 0 caches Out and slot 1 caches the other stream, so each stream reads the environment
  // once.
  auto& slot = decided[stream == StdStream::Out ? 0 : 1];
  int state = slot.load(std::memory_order_relaxed);
  if (state == 0) {
    bool enabled = false;
    try {
      enabled = should_color(ColorEnvironment::from_process(), is_terminal(stream));
    } catch (...) {  // allocation failure while reading the environment: stay plain
      enabled = false;
    }
    state = enabled ? 2 : 1;
    slot.store(state, std::memory_order_relaxed);
  }
  return state == 2;
}

std::optional<TextStyle> parse_style(std::string_view spec) {
  TextStyle style;
  bool background = false;
  while (!spec.empty()) {
    // Words end at '.' or '/'. For example, "bold.red/blue" gives bold with a red foreground and a
    // blue background. Empty words, as in "red..bold", are skipped. A second '/' or an unknown
    // word rejects the whole spec.
    const std::size_t cut = spec.find_first_of("./");
    const std::string_view word = spec.substr(0, cut);
    const char separator = cut == std::string_view::npos ? '\0' : spec[cut];
    spec = cut == std::string_view::npos ? std::string_view{} : spec.substr(cut + 1);
    if (word == "bold") {
      style.bold = true;
    } else if (word == "dim") {
      style.dim = true;
    } else if (const auto color = color_named(word)) {
      (background ? style.background : style.foreground) = *color;
    } else if (!word.empty()) {
      return std::nullopt;
    }
    // The separator is handled after its word, so the color before '/' stays the foreground.
    if (separator == '/') {
      if (background) return std::nullopt;
      background = true;
    }
  }
  return style;
}

std::string paint(std::string_view text, const TextStyle& style) {
  // A plain style adds no escape sequence at all.
  if (style.is_plain()) return std::string(text);
  std::string out = "\x1b[";
  bool first = true;
  auto code = [&](int value) {
    if (!first) out.push_back(';');
    first = false;
    out.append(std::to_string(value));
  };
  if (style.bold) code(1);
  if (style.dim) code(2);
  // Bold red on blue renders as ESC[1;31;44m, then the text.
  if (style.foreground != Color::None) code(30 + color_offset(style.foreground));
  if (style.background != Color::None) code(40 + color_offset(style.background));
  out.push_back('m');
  out.append(text);
  // The reset after the text keeps the style from spilling onto later output.
  out.append("\x1b[0m");
  return out;
}

}  // namespace quarry::platform
