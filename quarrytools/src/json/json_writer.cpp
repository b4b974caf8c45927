/*
 * Emits JSON text token by token, either into a caller's string or into an internal buffer that is
 * written to a stdio stream whenever it reaches 64 KiB. A stack of Level records tracks each open
 * container: whether it is an object and whether it already holds an item. before_value and key
 * use that stack to place commas and, in Pretty layout, a line feed plus two blanks per open
 * level. after_key_ lets the value that follows key() skip that work, since key() has already done
 * it. Scalars and container closes call maybe_spill, and flush writes the rest, flushes the stream
 * and reports the first write error recorded.
 */
#include "json/json_writer.h"

#include <cassert>
#include <cerrno>
#include <charconv>

#include "json/number_format.h"
#include "text/utf8_text.h"

namespace quarry::tools {
namespace {

// The reserve in the stream constructor adds 4096 bytes above this, so one token that pushes the
// buffer past the threshold seldom reallocates before the spill.
constexpr std::size_t kSpillThreshold = 64 * 1024;
constexpr std::string_view kIndent = "  ";

// Bytes from 0x80 up never reach this test; append_json_string hands them to the UTF-8 decoder
// instead.
[[nodiscard]] constexpr bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: break;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  out.append("\\u00");
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0x0F]);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;  // pending bytes that are copied unchanged
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    // ASCII bytes stay in the pending run; one that needs escaping first flushes the run before
    // it, then restarts the run after itself.
    if (c < 0x80) {
      if (needs_escape(c)) {
        out.append(text.substr(run_start, pos - run_start));
        append_escape(out, c);
        run_start = pos + 1;
      }
      ++pos;
      continue;
    }
    // A byte from 0x80 up starts a UTF-8 sequence: a valid one stays in the run, an ill-formed one
    // is replaced by U+FFFD and its reported length of bytes is skipped.
    const Utf8Step step = decode_utf8_step(text, pos);
    if (!step.valid) {
      out.append(text.substr(run_start, pos - run_start));
      append_utf8(out, kReplacementChar);
      run_start = pos + step.length;
    }
    pos += step.length;
  }
  // Copies the run still pending at the end of the text.
  out.append(text.substr(run_start));
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, JsonLayout layout) : out_(&out), layout_(layout) {}

JsonWriter::JsonWriter(std::FILE* stream, JsonLayout layout)
    : out_(&own_buffer_), stream_(stream), layout_(layout) {
  own_buffer_.reserve(kSpillThreshold + 4096);
}

void JsonWriter::newline_indent() {
  out_->push_back('\n');
  for (std::size_t i = 0; i < stack_.size(); ++i) out_->append(kIndent);
}

// Three cases: right after key(), the comma and indent are already written; at top level, the
// value is the single root; inside an array, a comma is needed unless it is the first element.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    assert(!wrote_root_ && "a JSON document holds one root value");
    wrote_root_ = true;
    return;
  }
  Level& level = stack_.back();
  assert(!level.is_object && "an object member needs key() first");
  if (level.has_items) out_->push_back(',');
  level.has_items = true;
  // Indentation follows stack_.size(), so an element of a top-level array gets two blanks.
  if (layout_ == JsonLayout::Pretty) newline_indent();
}

void JsonWriter::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().is_object && !after_key_);
  Level& level = stack_.back();
  if (level.has_items) out_->push_back(',');
  level.has_items = true;
  if (layout_ == JsonLayout::Pretty) newline_indent();
  append_json_string(*out_, name);
  out_->append(layout_ == JsonLayout::Pretty ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::open(char bracket, bool is_object) {
  before_value();
  out_->push_back(bracket);
  // The new level is pushed only after before_value, so the opening bracket is placed at the
  // parent's depth.
  stack_.push_back({is_object, false});
}

void JsonWriter::close(char bracket, bool is_object) {
  assert(!stack_.empty() && stack_.back().is_object == is_object && !after_key_);
  (void)is_object;
  const bool had_items = stack_.back().has_items;
  // Popping first makes newline_indent indent the closing bracket at the parent's depth; an empty
  // container gets no line feed and stays "{}" or "[]".
  stack_.pop_back();
  if (had_items && layout_ == JsonLayout::Pretty) newline_indent();
  out_->push_back(bracket);
  maybe_spill();
}

void JsonWriter::begin_object() { open('{', true); }
void JsonWriter::end_object() { close('}', true); }
void JsonWriter::begin_array() { open('[', false); }
void JsonWriter::end_array() { close(']', false); }

void JsonWriter::null() {
  before_value();
  out_->append("null");
  maybe_spill();
}

void JsonWriter::value(bool b) {
  before_value();
  out_->append(b ? "true" : "false");
  maybe_spill();
}

void JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(*out_, text);
  maybe_spill();
}

void JsonWriter::value(double number) {
  before_value();
  append_shortest_double(*out_, number, ExponentSign::Always);
  maybe_spill();
}

void JsonWriter::value(const Uint128& number) {
  before_value();
  out_->append(number.to_string());
  maybe_spill();
}

void JsonWriter::end_document(JsonTarget target) {
  if (target == JsonTarget::StandardOutput) out_->push_back('\n');
  maybe_spill();
}

void JsonWriter::write_signed(std::int64_t number) {
  before_value();
  // 24 bytes hold the longest 64-bit decimal text: 19 digits plus a sign, or 20 digits unsigned.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, number);
  out_->append(buf, result.ptr);
  maybe_spill();
}

void JsonWriter::write_unsigned(std::uint64_t number) {
  before_value();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, number);
  out_->append(buf, result.ptr);
  maybe_spill();
}

void JsonWriter::raw(std::string_view text) {
  out_->append(text);
  maybe_spill();
}

void JsonWriter::maybe_spill() {
  // In string mode stream_ is null, so the text only accumulates in the caller's string.
  if (stream_ == nullptr || own_buffer_.size() < kSpillThreshold) return;
  errno = 0;
  // errno is cleared so that a short write that leaves it at 0 is recorded as EIO. After the first
  // error, later spills skip the write but still clear the buffer, which keeps memory bounded and
  // keeps the first error.
  if (!stream_error_ && std::fwrite(own_buffer_.data(), 1, own_buffer_.size(), stream_) != own_buffer_.size()) {
    stream_error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  own_buffer_.clear();
}

std::expected<void, std::error_code> JsonWriter::flush() {
  if (stream_ == nullptr) return {};
  if (!stream_error_ && !own_buffer_.empty()) {
    errno = 0;
    if (std::fwrite(own_buffer_.data(), 1, own_buffer_.size(), stream_) != own_buffer_.size()) {
      stream_error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    }
  }
  // The buffer is dropped even after an error, so a second flush writes nothing twice.
  own_buffer_.clear();
  if (!stream_error_) {
    errno = 0;
    // fflush runs only when no error was recorded, so the error returned is always the earliest
    // one.
    if (std::fflush(stream_) != 0) stream_error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  if (stream_error_) return std::unexpected(stream_error_);
  return {};
}

}  // namespace quarry::tools
