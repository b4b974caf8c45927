// Multi-byte decoding through ICU converters.
//
// An ICU converter carries conversion state and must not be shared between threads, so each
// thread opens the converters it uses once and keeps them until it ends; TextEncoding itself holds
// no converter and stays a plain value. Malformed and unmapped sequences go through our own
// callback, which writes U+FFFD and records the error: ICU's stock substitution writes U+001A for
// an unmapped single byte of some tables, which would pass for data.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/encoding_internal.h"
#include "quarry/encoding.h"

namespace quarry::encoding_internal {
namespace {

struct CallbackState {
  bool had_error = false;
  bool stop = false;               // strict decoding: leave the error set so that the conversion ends
  bool euro_at_0x80 = false;       // see EncodingInfo::euro_at_0x80
  bool ascii_transparent = false;  // see EncodingInfo::ascii_transparent
};

void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char* code_units,
                         int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  // Reset, close and clone notifications carry no malformed input.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  auto* state = static_cast<CallbackState*>(const_cast<void*>(context));
  if (state->euro_at_0x80 && length == 1 && static_cast<unsigned char>(code_units[0]) == 0x80) {
    *err = U_ZERO_ERROR;
    static constexpr UChar kEuro = 0x20AC;
    ucnv_cbToUWriteUChars(args, &kEuro, 1, 0, err);
    return;
  }
  state->had_error = true;
  if (state->stop) return;
  *err = U_ZERO_ERROR;
  // ICU takes a well-formed but unmapped pair as one unit. When its second byte is printable
  // ASCII, that byte is a character of its own (the WHATWG decoders put it back), so a damaged
  // lead byte does not eat the letter after it.
  const auto second = length == 2 ? static_cast<unsigned char>(code_units[1]) : 0u;
  if (state->ascii_transparent && second >= 0x20 && second < 0x7F) {
    const std::array<UChar, 2> replaced = {0xFFFD, static_cast<UChar>(second)};
    ucnv_cbToUWriteUChars(args, replaced.data(), 2, 0, err);
    return;
  }
  static constexpr UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

struct ConverterSlot {
  UConverter* converter = nullptr;
  bool open_failed = false;
  CallbackState state;  // the callback's context: its address must stay fixed
};

class ThreadConverters {
 public:
  ThreadConverters() = default;
  ThreadConverters(const ThreadConverters&) = delete;
  ThreadConverters& operator=(const ThreadConverters&) = delete;
  ~ThreadConverters() {
    for (ConverterSlot& slot : slots_) {
      if (slot.converter != nullptr) ucnv_close(slot.converter);
    }
  }

  /// The opened converter of the entry, or nullptr when ICU cannot open it.
  ConverterSlot* acquire(const EncodingInfo& info) noexcept {
    ConverterSlot& slot = slots_[info.icu_slot];
    if (slot.converter == nullptr && !slot.open_failed) open(slot, info.icu_converter);
    return slot.converter != nullptr ? &slot : nullptr;
  }

 private:
  static void open(ConverterSlot& slot, const char* name) noexcept {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &err);
    if (U_FAILURE(err) || converter == nullptr) {
      slot.open_failed = true;
      return;
    }
    ucnv_setToUCallBack(converter, to_unicode_callback, &slot.state, nullptr, nullptr, &err);
    if (U_FAILURE(err)) {
      ucnv_close(converter);
      slot.open_failed = true;
      return;
    }
    slot.converter = converter;
  }

  std::array<ConverterSlot, kIcuSlotCount> slots_{};
};

ThreadConverters& thread_converters() {
  thread_local ThreadConverters converters;
  return converters;
}

constexpr bool is_lead_surrogate(char32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_trail_surrogate(char32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Undoes the IBM PC control rotation of some ICU tables (see EncodingInfo::rotated_controls).
constexpr char32_t unrotate_control(char32_t u) noexcept {
  switch (u) {
    case 0x1C: return 0x1A;
    case 0x7F: return 0x1C;
    case 0x1A: return 0x7F;
    default: return u;
  }
}

// Appends ICU's UTF-16 output as UTF-8; a surrogate pair may be split between two chunks.
class Utf8Sink {
 public:
  Utf8Sink(std::string& out, bool rotated_controls) noexcept : out_(out), rotated_(rotated_controls) {}

  void append(const UChar* begin, const UChar* end) {
    for (const UChar* p = begin; p != end; ++p) {
      char32_t u = *p;
      if (lead_ != 0) {
        if (is_trail_surrogate(u)) {
          append_utf8(out_, 0x10000 + ((lead_ - 0xD800) << 10) + (u - 0xDC00));
          lead_ = 0;
          continue;
        }
        lead_ = 0;
        replace();
      }
      if (is_lead_surrogate(u)) {
        lead_ = u;
      } else if (is_trail_surrogate(u)) {
        replace();
      } else {
        if (rotated_) u = unrotate_control(u);
        append_utf8(out_, u);
      }
    }
  }

  void finish() {
    if (lead_ != 0) replace();
    lead_ = 0;
  }

  [[nodiscard]] bool had_error() const noexcept { return had_error_; }

 private:
  void replace() {
    had_error_ = true;
    out_.append(kReplacementUtf8);
  }

  std::string& out_;
  bool rotated_;
  bool had_error_ = false;
  char32_t lead_ = 0;
};

// When ICU cannot open a converter (no data for it), text cannot be decoded: ASCII stays, every
// other byte becomes U+FFFD and the error is reported.
DecodeOutcome decode_without_converter(std::span<const std::uint8_t> rest, std::string& scratch) {
  for (const std::uint8_t b : rest) {
    if (b < 0x80) {
      scratch.push_back(static_cast<char>(b));
    } else {
      scratch.append(kReplacementUtf8);
    }
  }
  return {scratch, true, false};
}

}  // namespace

DecodeOutcome decode_icu(const EncodingInfo& info, std::span<const std::uint8_t> input, std::string& scratch,
                         bool strict) {
  // In an ASCII-transparent encoding a leading ASCII run is whole characters that leave the
  // decoder in its initial state, so it is copied and only the rest goes through ICU.
  const std::size_t prefix = info.ascii_transparent ? ascii_prefix_length(input) : 0;
  const std::span<const std::uint8_t> rest = input.subspan(prefix);
  scratch.clear();
  scratch.reserve(prefix + rest.size() * 3);
  scratch.append(as_chars(input.first(prefix)));

  ConverterSlot* slot = thread_converters().acquire(info);
  if (slot == nullptr) return decode_without_converter(rest, scratch);
  ucnv_resetToUnicode(slot->converter);
  slot->state = CallbackState{.had_error = false,
                              .stop = strict,
                              .euro_at_0x80 = info.euro_at_0x80,
                              .ascii_transparent = info.ascii_transparent};

  Utf8Sink sink(scratch, info.rotated_controls);
  const char* source = as_chars(rest).data();
  const char* const source_end = source + rest.size();
  std::array<UChar, 512> buffer;
  for (;;) {
    UChar* target = buffer.data();
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(slot->converter, &target, buffer.data() + buffer.size(), &source, source_end, nullptr,
                   /*flush=*/true, &err);
    sink.append(buffer.data(), target);
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) slot->state.had_error = true;  // strict stop, or a converter failure
    break;
  }
  sink.finish();
  return {scratch, slot->state.had_error || sink.had_error(), false};
}

}  // namespace quarry::encoding_internal
