/*
 * Draws a one-line terminal progress bar from a brace template. ProgressStyle::from_template
 * parses the template once into Pieces, which are literal text or named placeholders with optional
 * alignment, width and style. ProgressBar keeps all mutable state in State behind one mutex. Each
 * public mutator updates a field and calls changed(), which throttles to the target's refresh rate
 * and redraws the line in place with a carriage return and an erase-to-end-of-line escape. render
 * measures every fixed piece first, gives the single wide piece whatever width is left, and cuts
 * the plain text when the line is still too long.
 */
#include "platform/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/terminal.h"

namespace quarry::platform {

using Clock = std::chrono::steady_clock;

namespace {

enum class Key : std::uint8_t {
  Spinner,
  Msg,
  WideMsg,
  Prefix,
  Bar,
  WideBar,
  Pos,
  Len,
  HumanPos,
  HumanLen,
  Percent,
  Eta,
  EtaPrecise,
  Elapsed,
  ElapsedPrecise,
  PerSec,
  Bytes,
  TotalBytes,
  BinaryBytes,
  BinaryTotalBytes,
  BytesPerSec,
};

// The names accepted inside braces. The count of 21 must match the number of entries.
constexpr std::array<std::pair<std::string_view, Key>, 21> kKeys{{
    {"spinner", Key::Spinner},
    {"msg", Key::Msg},
    {"wide_msg", Key::WideMsg},
    {"prefix", Key::Prefix},
    {"bar", Key::Bar},
    {"wide_bar", Key::WideBar},
    {"pos", Key::Pos},
    {"len", Key::Len},
    {"human_pos", Key::HumanPos},
    {"human_len", Key::HumanLen},
    {"percent", Key::Percent},
    {"eta", Key::Eta},
    {"eta_precise", Key::EtaPrecise},
    {"elapsed", Key::Elapsed},
    {"elapsed_precise", Key::ElapsedPrecise},
    {"per_sec", Key::PerSec},
    {"bytes", Key::Bytes},
    {"total_bytes", Key::TotalBytes},
    {"binary_bytes", Key::BinaryBytes},
    {"binary_total_bytes", Key::BinaryTotalBytes},
    {"bytes_per_sec", Key::BytesPerSec},
}};

constexpr std::size_t kDefaultBarWidth = 20;

enum class Align : std::uint8_t { Left, Center, Right };

[[nodiscard]] bool is_wide(Key key) noexcept { return key == Key::WideBar || key == Key::WideMsg; }

// Scalars of a UTF-8 text: every byte that is not a continuation byte starts one. Enough for
// display widths here (wide East Asian characters count as one column; we accept that).
[[nodiscard]] std::size_t scalar_count(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Each string holds one lead byte plus its continuation bytes, so a three-byte glyph stays
// together as one element.
[[nodiscard]] std::vector<std::string> split_scalars(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The first `count` scalars of `text`.
[[nodiscard]] std::string_view take_scalars(std::string_view text, std::size_t count) noexcept {
  // The prefix ends just before the lead byte of scalar count + 1. If the text has count or fewer
  // scalars, it is returned whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

[[nodiscard]] std::string pad(std::string text, std::size_t width, Align align) {
  const std::size_t have = scalar_count(text);
  if (have >= width) return text;
  const std::size_t missing = width - have;
  switch (align) {
    case Align::Left: return text + std::string(missing, ' ');
    case Align::Right: return std::string(missing, ' ') + text;
    // An odd gap puts the extra space on the right: 3 missing columns give 1 on the left and 2 on
    // the right.
    case Align::Center: return std::string(missing / 2, ' ') + text + std::string(missing - missing / 2, ' ');
  }
  return text;
}

[[nodiscard]] std::string with_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining digit count is a multiple of 3, so 1234567
    // becomes 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

[[nodiscard]] std::string format_decimal_bytes(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 6> kUnits{"B", "kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1500 becomes "1.50 kB". Values of 1000 PB and above stay in PB.
  while (value >= 1000.0 && unit + 1 < kUnits.size()) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

}  // namespace

struct ProgressStyle::Piece {
  bool literal = true;
  std::string text;  // the literal
  Key key = Key::Msg;
  Align align = Align::Left;
  std::size_t width = 0;  // 0: none given
  TextStyle style;
};

namespace {

[[nodiscard]] std::expected<ProgressStyle::Piece, std::string> parse_placeholder(std::string_view body) {
  ProgressStyle::Piece piece;
  piece.literal = false;
  const std::size_t colon = body.find(':');
  const std::string_view name = body.substr(0, colon);
  const auto found = std::find_if(kKeys.begin(), kKeys.end(), [&](const auto& entry) { return entry.first == name; });
  if (found == kKeys.end()) return std::unexpected(fmt::format("unknown key '{}' in template", name));
  piece.key = found->second;
  if (colon == std::string_view::npos) return piece;

  std::string_view spec = body.substr(colon + 1);
  // For example, "pos:>7" right-aligns the position to 7 columns. A spec with no alignment
  // character keeps Left.
  if (!spec.empty() && (spec.front() == '<' || spec.front() == '^' || spec.front() == '>')) {
    piece.align = spec.front() == '<' ? Align::Left : spec.front() == '^' ? Align::Center : Align::Right;
    spec.remove_prefix(1);
  }
  std::size_t width = 0;
  while (!spec.empty() && spec.front() >= '0' && spec.front() <= '9') {
    // The width saturates at 10000, so a long run of digits cannot overflow.
    width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(spec.front() - '0'), 10000);
    spec.remove_prefix(1);
  }
  piece.width = width;
  if (!spec.empty()) {
    // Anything after the width must be a dot followed by a style name.
    if (spec.front() != '.') return std::unexpected(fmt::format("bad format '{}' in template", body));
    const auto style = parse_style(spec.substr(1));
    if (!style) return std::unexpected(fmt::format("unknown style '{}' in template", spec.substr(1)));
    piece.style = *style;
  }
  return piece;
}

}  // namespace

ProgressStyle::ProgressStyle() : ProgressStyle(*from_template("{wide_bar} {pos}/{len}")) {}

std::expected<ProgressStyle, std::string> ProgressStyle::from_template(std::string_view text) {
  auto pieces = std::make_shared<std::vector<Piece>>();
  std::string literal;
  bool has_wide = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubled braces are escapes: "{{" gives a literal '{' and "}}" gives a literal '}'.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal.push_back(c);
      ++i;
      continue;
    }
    if (c == '}') return std::unexpected(std::string("unmatched '}' in template"));
    if (c != '{') {
      literal.push_back(c);
      continue;
    }
    // The body ends at the first '}', so a placeholder cannot contain braces.
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed '{' in template"));
    auto piece = parse_placeholder(text.substr(i + 1, close - i - 1));
    if (!piece) return std::unexpected(piece.error());
    if (is_wide(piece->key)) {
      // Only one piece can receive the leftover width, because render fills a single wide slot.
      if (has_wide) return std::unexpected(std::string("more than one wide element in template"));
      has_wide = true;
    }
    // Pending literal text becomes its own piece before each placeholder, which keeps the pieces
    // in template order.
    if (!literal.empty()) pieces->push_back(Piece{true, std::exchange(literal, {}), Key::Msg, Align::Left, 0, {}});
    pieces->push_back(std::move(*piece));
    i = close;
  }
  if (!literal.empty()) pieces->push_back(Piece{true, std::move(literal), Key::Msg, Align::Left, 0, {}});

  ProgressStyle style(std::move(pieces));
  return style;
}

ProgressStyle::ProgressStyle(std::shared_ptr<const std::vector<Piece>> pieces)
    : pieces_(std::move(pieces)),
      progress_chars_(split_scalars("\xE2\x96\x88\xE2\x96\x91")),  // "█░"
      tick_chars_(split_scalars("\xE2\xA0\x81\xE2\xA0\x82\xE2\xA0\x84\xE2\xA1\x80\xE2\xA2\x80\xE2\xA0\xA0\xE2\xA0\x90"
                                "\xE2\xA0\x88 ")) {}  // "⠁⠂⠄⡀⢀⠠⠐⠈ "

ProgressStyle& ProgressStyle::progress_chars(std::string_view chars) {
  auto split = split_scalars(chars);
  // Input with fewer than two scalars is ignored and the previous set stays. The bar reads the
  // first and last elements.
  if (split.size() >= 2) progress_chars_ = std::move(split);
  return *this;
}

ProgressStyle& ProgressStyle::tick_chars(std::string_view chars) {
  auto split = split_scalars(chars);
  // Fewer than two frames are ignored: the spinner computes tick modulo size - 1, which would then
  // be zero.
  if (split.size() >= 2) tick_chars_ = std::move(split);
  return *this;
}

ProgressDrawTarget ProgressDrawTarget::standard_error(std::uint32_t refresh_per_second) {
  ProgressDrawTarget target;
  // When stderr is not a terminal, the default hidden target is returned and nothing is ever
  // drawn.
  if (!is_terminal(StdStream::Err)) return target;
  target.kind_ = Kind::StandardError;
  target.color_ = colors_enabled(StdStream::Err);
  target.refresh_per_second_ = refresh_per_second;
  return target;
}

ProgressDrawTarget ProgressDrawTarget::hidden() { return {}; }

ProgressDrawTarget ProgressDrawTarget::capture(std::function<void(std::string_view)> sink, std::size_t width,
                                               bool color, std::uint32_t refresh_per_second) {
  ProgressDrawTarget target;
  target.kind_ = Kind::Capture;
  target.sink_ = std::move(sink);
  // The width is at least 1 so render always has a budget.
  target.width_ = std::max<std::size_t>(width, 1);
  target.color_ = color;
  target.refresh_per_second_ = refresh_per_second;
  return target;
}

struct ProgressBar::State {
  enum class Status : std::uint8_t { Running, Finished };

  mutable std::mutex mutex;
  ProgressDrawTarget target;
  ProgressStyle style;
  std::string message;
  std::string prefix;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::uint64_t tick = 0;
  Status status = Status::Running;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> last_draw;
  bool line_visible = false;  // our line is on screen and the cursor is on it

  [[nodiscard]] std::size_t width() const {
    // The terminal width is looked up on every draw, so a resize is picked up. If it cannot be
    // read, 80 columns are assumed.
    if (target.kind_ == ProgressDrawTarget::Kind::StandardError) return terminal_width(StdStream::Err).value_or(80);
    return target.width_;
  }

  void write(std::string_view text) const {
    if (target.kind_ == ProgressDrawTarget::Kind::Capture) {
      target.sink_(text);
    } else {
      // The stdio lock keeps this line from interleaving with other stderr writers in the process.
      flockfile(stderr);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      funlockfile(stderr);
    }
  }

  [[nodiscard]] std::string piece_text(const ProgressStyle::Piece& piece, Clock::time_point now,
                                       std::size_t wide_width) const;
  [[nodiscard]] std::string bar_text(std::size_t cells) const;
  [[nodiscard]] std::string render(std::size_t width, bool color, Clock::time_point now) const;

  void draw(Clock::time_point now) {
    // The carriage return goes back to column 0 and the escape sequence clears the rest of the
    // line, so a shorter render leaves no trailing text.
    std::string text = "\r" + render(width(), target.color_, now) + "\x1b[K";
    write(text);
    line_visible = true;
    last_draw = now;
  }

  void erase() {
    // Nothing is written when the line is not shown, so a repeated clear is harmless.
    if (!line_visible) return;
    write("\r\x1b[K");
    line_visible = false;
  }

  // Redraw after a change, unless the target is hidden or the last draw was too recent.
  void changed() {
    if (target.is_hidden() || status != Status::Running) return;
    const auto now = Clock::now();
    if (target.refresh_per_second_ != 0 && last_draw) {
      // At 10 refreshes per second the interval is 100 ms. A rate of 0 disables throttling, and
      // the first change always draws because last_draw is still empty.
      const auto interval = std::chrono::nanoseconds(1'000'000'000 / target.refresh_per_second_);
      if (now - *last_draw < interval) return;
    }
    draw(now);
  }
};

std::string ProgressBar::State::bar_text(std::size_t cells) const {
  const auto& chars = style.progress_chars_;
  // A length of 0 draws the bar full. A position past the length is clamped to 1.0.
  const double fraction = length == 0 ? 1.0
                                      : std::min(1.0, static_cast<double>(position) / static_cast<double>(length));
  const double fill = fraction * static_cast<double>(cells);
  // 10 cells at 3 of 4 give a fill of 7.5: 7 full cells, then a head cell when there are more than
  // two characters, then empty cells.
  const auto full = std::min(cells, static_cast<std::size_t>(fill));
  std::string out;
  for (std::size_t i = 0; i < full; ++i) out += chars.front();
  std::size_t used = full;
  if (full < cells && fill > 0.0 && chars.size() > 2) {
    // Head cell: chars[1] for an almost full cell down to chars[n-2] for an almost empty one.
    const std::size_t heads = chars.size() - 2;
    const double part = fill - static_cast<double>(full);
    // With five characters there are 3 heads. A part of 0.9 gives step 2 and chars[1]; a part of
    // 0.1 gives step 0 and chars[3].
    const std::size_t step = std::min(heads - 1, static_cast<std::size_t>(part * static_cast<double>(heads)));
    out += chars[heads - step];
    ++used;
  }
  for (std::size_t i = used; i < cells; ++i) out += chars.back();
  return out;
}

std::string ProgressBar::State::piece_text(const ProgressStyle::Piece& piece, Clock::time_point now,
                                           std::size_t wide_width) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto eta = [&] {
    // No estimate is possible before any progress or once the length is reached, so the ETA is
    // zero.
    if (position == 0 || position >= length) return std::chrono::nanoseconds(0);
    // Linear extrapolation: 10 s for 25 of 100 gives 30 s left.
    const double left = seconds * static_cast<double>(length - position) / static_cast<double>(position);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(left, 1e9 * 86400.0) * 1e9));
  };
  const double rate = seconds > 0.0 ? static_cast<double>(position) / seconds : 0.0;
  switch (piece.key) {
    case Key::Spinner: {
      const auto& frames = style.tick_chars_;
      if (status == Status::Finished) return frames.back();
      // The last frame is kept for the finished state, so a running bar cycles through only the
      // first size - 1 frames.
      return frames[static_cast<std::size_t>(tick % (frames.size() - 1))];
    }
    case Key::Msg: return message;
    // The message is cut to the given width and then padded, so the wide message fills its slot
    // exactly.
    case Key::WideMsg: return pad(std::string(take_scalars(message, wide_width)), wide_width, Align::Left);
    case Key::Prefix: return prefix;
    case Key::Bar: return bar_text(piece.width != 0 ? piece.width : kDefaultBarWidth);
    case Key::WideBar: return bar_text(wide_width);
    case Key::Pos: return std::to_string(position);
    case Key::Len: return std::to_string(length);
    case Key::HumanPos: return with_thousands(position);
    case Key::HumanLen: return with_thousands(length);
    case Key::Percent: {
      const std::uint64_t percent =
          length == 0 || position >= length
              ? 100
              : static_cast<std::uint64_t>(static_cast<double>(position) * 100.0 / static_cast<double>(length));
      return std::to_string(percent);
    }
    case Key::Eta: return format_human_duration(eta());
    case Key::EtaPrecise: return format_precise_duration(eta());
    case Key::Elapsed: return format_human_duration(elapsed);
    case Key::ElapsedPrecise: return format_precise_duration(elapsed);
    case Key::PerSec: return fmt::format("{:.1f}/s", rate);
    case Key::Bytes: return format_decimal_bytes(position);
    case Key::TotalBytes: return format_decimal_bytes(length);
    case Key::BinaryBytes: return format_binary_bytes(position);
    case Key::BinaryTotalBytes: return format_binary_bytes(length);
    case Key::BytesPerSec: {
      // The cap keeps the conversion to uint64 in range for extreme rates.
      const double capped = std::min(rate, static_cast<double>(std::numeric_limits<std::uint64_t>::max() / 2));
      return format_binary_bytes(static_cast<std::uint64_t>(capped)) + "/s";
    }
  }
  return {};
}

std::string ProgressBar::State::render(std::size_t width, bool color, Clock::time_point now) const {
  // Leave the last column free: writing into it makes some terminals wrap, and then "\r"
  // no longer returns to the bar's line.
  const std::size_t budget = width > 1 ? width - 1 : 1;
  const auto& pieces = *style.pieces_;

  std::vector<std::string> texts(pieces.size());
  std::size_t used = 0;
  std::optional<std::size_t> wide_index;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    if (!piece.literal && is_wide(piece.key)) {
      wide_index = i;
      continue;
    }
    // The wide piece is skipped in this pass and filled in once the width used by the other pieces
    // is known.
    texts[i] = piece.literal ? piece.text : pad(piece_text(piece, now, 0), piece.width, piece.align);
    used += scalar_count(texts[i]);
  }
  if (wide_index) {
    // When the fixed pieces already use the whole budget, the wide piece still gets 1 column and
    // the truncation below takes over.
    const std::size_t wide_width = used < budget ? budget - used : 1;
    texts[*wide_index] = piece_text(pieces[*wide_index], now, wide_width);
    used += scalar_count(texts[*wide_index]);
  }

  if (used > budget) {  // too long for the terminal: cut the plain text
    std::string plain;
    for (const auto& text : texts) plain += text;
    // Colors are dropped on this path, because cutting between escape codes could leave a style
    // unclosed.
    return std::string(take_scalars(plain, budget));
  }
  std::string line;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Only placeholders are painted; literal text is always written plain.
    if (color && !pieces[i].literal) {
      line += paint(texts[i], pieces[i].style);
    } else {
      line += texts[i];
    }
  }
  return line;
}

ProgressBar::ProgressBar(std::uint64_t length, ProgressDrawTarget target) : state_(std::make_unique<State>()) {
  state_->length = length;
  state_->target = std::move(target);
}

ProgressBar::ProgressBar(std::uint64_t length, ProgressStyle style, std::string message, ProgressDrawTarget target)
    : ProgressBar(length, std::move(target)) {
  state_->style = std::move(style);
  state_->message = std::move(message);
}

ProgressBar::~ProgressBar() {
  // Leave the terminal on a fresh line if the bar is still drawn.
  std::lock_guard lock(state_->mutex);
  // The newline keeps later output from overwriting or landing on the bar's line.
  if (state_->line_visible) state_->write("\n");
}

void ProgressBar::set_style(ProgressStyle style) {
  std::lock_guard lock(state_->mutex);
  state_->style = std::move(style);
  state_->changed();
}

void ProgressBar::set_message(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->message = std::move(message);
  state_->changed();
}

void ProgressBar::set_prefix(std::string prefix) {
  std::lock_guard lock(state_->mutex);
  state_->prefix = std::move(prefix);
  state_->changed();
}

void ProgressBar::set_length(std::uint64_t length) {
  std::lock_guard lock(state_->mutex);
  state_->length = length;
  state_->changed();
}

void ProgressBar::set_position(std::uint64_t position) {
  std::lock_guard lock(state_->mutex);
  state_->position = position;
  // Every position change advances the spinner, just as tick() does.
  ++state_->tick;
  state_->changed();
}

void ProgressBar::inc(std::uint64_t delta) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - state_->position;
  // Saturates at the largest uint64 instead of wrapping around to zero.
  state_->position += std::min(delta, room);
  ++state_->tick;
  state_->changed();
}

void ProgressBar::tick() {
  std::lock_guard lock(state_->mutex);
  ++state_->tick;
  state_->changed();
}

void ProgressBar::println(std::string_view line) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  std::string text(line);
  text.push_back('\n');
  // With a hidden target the line still reaches stderr, and no bar is erased or redrawn.
  if (s.target.is_hidden()) {
    flockfile(stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    funlockfile(stderr);
    return;
  }
  s.erase();
  s.write(text);
  // The bar is redrawn below the printed line, without waiting for the refresh interval.
  if (s.status == State::Status::Running) s.draw(Clock::now());
}

void ProgressBar::suspend(const std::function<void()>& fn) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  s.erase();
  // fn runs with the mutex held, so it must not call back into this bar or it deadlocks.
  fn();
  if (!s.target.is_hidden() && s.status == State::Status::Running) s.draw(Clock::now());
}

void ProgressBar::finish() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // A second call does nothing, so the final line and its newline are written once.
  if (s.status == State::Status::Finished) return;
  s.position = std::max(s.position, s.length);
  s.status = State::Status::Finished;
  if (s.target.is_hidden()) return;
  s.draw(Clock::now());
  s.write("\n");
  // The final line stays on screen after the newline, so later erase calls must not touch it.
  s.line_visible = false;
}

void ProgressBar::finish_with_message(std::string message) {
  {
    std::lock_guard lock(state_->mutex);
    state_->message = std::move(message);
  }
  // The message is set in its own scope because finish() locks the same non-recursive mutex.
  finish();
}

void ProgressBar::finish_and_clear() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  s.position = std::max(s.position, s.length);
  s.status = State::Status::Finished;
  // Unlike finish(), nothing is drawn and no newline is written; the line is only erased if it is
  // on screen.
  s.erase();
}

void ProgressBar::clear() {
  std::lock_guard lock(state_->mutex);
  state_->erase();
}

bool ProgressBar::is_hidden() const noexcept { return state_->target.is_hidden(); }

bool ProgressBar::is_finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->status == State::Status::Finished;
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(state_->mutex);
  return state_->position;
}

std::uint64_t ProgressBar::length() const {
  std::lock_guard lock(state_->mutex);
  return state_->length;
}

std::string ProgressBar::message() const {
  std::lock_guard lock(state_->mutex);
  return state_->message;
}

std::string ProgressBar::render(std::size_t width) const {
  std::lock_guard lock(state_->mutex);
  // Colors are off here, so the returned text contains no escape sequences.
  return state_->render(width, false, Clock::now());
}

std::string format_binary_bytes(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 5> kUnits{"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 1;
  // 1536 gives "1.5 KiB". Values are capped at the TiB unit, the last entry of the table.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_human_duration(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero. Units are whole and truncated, so 90 s shows as "1m".
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}d", seconds / 86400);
}

std::string format_precise_duration(std::chrono::nanoseconds duration) {
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  // 3725 s gives 01:02:05. Hours are not wrapped at 24.
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

}  // namespace quarry::platform
