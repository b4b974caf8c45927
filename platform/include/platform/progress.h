// A progress bar drawn on one line of standard error, with templated styles.
//
// A style is a template of literal text and placeholders, e.g.
//   "{spinner} {msg} {bar} {pos}/{len} files ({eta})"
//   "{spinner:.green} {msg} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {percent:>3}%"
// A placeholder is {key} or {key:spec}; spec is an optional alignment ("<", "^", ">") and
// width, then optionally "." and a style for platform::parse_style ("green", "cyan/blue").
// "{{" and "}}" stand for literal braces. Keys:
//   spinner, msg, wide_msg, prefix, bar, wide_bar, pos, len, human_pos, human_len, percent,
//   eta, eta_precise, elapsed, elapsed_precise, per_sec, bytes, total_bytes, binary_bytes,
//   binary_total_bytes, bytes_per_sec
// "bar" is 20 cells wide unless a width is given; "wide_bar" and "wide_msg" take what the line
// leaves free (at most one of them per template). Colours are used only when the draw target
// allows them (platform/terminal.h).
//
// The bar is redrawn when it changes, at most `refresh_per_second` times a second (no timer
// thread); finishing, clearing and println always draw. On a target that is not a terminal
// nothing is drawn at all, but the bar keeps its state. Every operation is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::platform {

class ProgressStyle {
 public:
  /// The facility's default: "{wide_bar} {pos}/{len}", cells "█░", spinner "⠁⠂⠄⡀⢀⠠⠐⠈ ".
  ProgressStyle();

  /// Parses a template; the error names the problem ("unknown key 'foo' in template").
  [[nodiscard]] static std::expected<ProgressStyle, std::string> from_template(std::string_view text);

  /// Bar cells as scalars: the first is a filled cell, the last an empty one, and any in
  /// between are head cells from fullest to emptiest ("=>-": '=' filled, '>' head, '-' empty).
  /// Fewer than two scalars leave the style unchanged.
  ProgressStyle& progress_chars(std::string_view chars);
  /// Spinner frames as scalars; the last one is shown once the bar is finished.
  /// Fewer than two scalars leave the style unchanged.
  ProgressStyle& tick_chars(std::string_view chars);

  struct Piece;  // one literal or placeholder of the template (defined in the source)

 private:
  friend class ProgressBar;
  explicit ProgressStyle(std::shared_ptr<const std::vector<Piece>> pieces);
  std::shared_ptr<const std::vector<Piece>> pieces_;
  std::vector<std::string> progress_chars_;
  std::vector<std::string> tick_chars_;
};

/// Where a bar draws.
class ProgressDrawTarget {
 public:
  /// Standard error, when it is a terminal; hidden otherwise.
  [[nodiscard]] static ProgressDrawTarget standard_error(std::uint32_t refresh_per_second = 20);
  /// Draws nothing.
  [[nodiscard]] static ProgressDrawTarget hidden();
  /// Hands every write (with its control sequences) to `sink`, as a terminal of `width`
  /// columns that takes colour when `color` is set; `refresh_per_second` 0 draws every change.
  [[nodiscard]] static ProgressDrawTarget capture(std::function<void(std::string_view)> sink, std::size_t width,
                                                  bool color = false, std::uint32_t refresh_per_second = 0);

  [[nodiscard]] bool is_hidden() const noexcept { return kind_ == Kind::Hidden; }

 private:
  friend class ProgressBar;
  enum class Kind : std::uint8_t { Hidden, StandardError, Capture };
  Kind kind_ = Kind::Hidden;
  std::function<void(std::string_view)> sink_;
  std::size_t width_ = 80;
  bool color_ = false;
  std::uint32_t refresh_per_second_ = 20;
};

class ProgressBar {
 public:
  explicit ProgressBar(std::uint64_t length, ProgressDrawTarget target = ProgressDrawTarget::standard_error());
  /// A bar with its style and message from the start. The bar draws on its first change, so a
  /// style or message set afterwards would miss that first frame.
  ProgressBar(std::uint64_t length, ProgressStyle style, std::string message,
              ProgressDrawTarget target = ProgressDrawTarget::standard_error());
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void set_style(ProgressStyle style);
  void set_message(std::string message);
  void set_prefix(std::string prefix);
  void set_length(std::uint64_t length);
  void set_position(std::uint64_t position);
  /// Adds `delta` to the position (saturating at 2^64 - 1).
  void inc(std::uint64_t delta = 1);
  /// Advances the spinner by one frame and redraws (rate-limited).
  void tick();

  /// Writes `line` and a line feed above the bar: the bar is cleared first and drawn again
  /// after. On a hidden target the line is written to standard error as it is.
  void println(std::string_view line);
  /// Clears the bar, runs `fn` (which may write to the terminal), then draws the bar again.
  void suspend(const std::function<void()>& fn);

  /// Sets the position to the length and draws the final state, which stays on screen.
  void finish();
  void finish_with_message(std::string message);
  /// Sets the position to the length and removes the bar's line.
  void finish_and_clear();
  /// Removes the bar's line without changing the position (the bar may be drawn again).
  void clear();

  [[nodiscard]] bool is_hidden() const noexcept;
  [[nodiscard]] bool is_finished() const;
  [[nodiscard]] std::uint64_t position() const;
  [[nodiscard]] std::uint64_t length() const;
  [[nodiscard]] std::string message() const;

  /// The line as it would be drawn now, for a terminal of `width` columns, without colour.
  [[nodiscard]] std::string render(std::size_t width) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// "512 B", "1.5 KiB", "20.3 GiB": binary units with one decimal (the profilers' byte texts).
[[nodiscard]] std::string format_binary_bytes(std::uint64_t bytes);
/// "42s", "3m", "2h", "4d": a duration in its largest whole unit.
[[nodiscard]] std::string format_human_duration(std::chrono::nanoseconds duration);
/// "01:02:03": hours (at least two digits), minutes and seconds.
[[nodiscard]] std::string format_precise_duration(std::chrono::nanoseconds duration);

}  // namespace quarry::platform
