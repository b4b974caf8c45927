/*
 * Interns short cell byte strings for one column: lookup() finds an entry by hash through a
 * recent-hit cache and then an open-addressed slot table, try_intern() adds a missing string's raw
 * bytes, and record_text() attaches its decoded text. Raw bytes and decoded text sit back to back
 * in raw_ and text_, with entries holding 32-bit offsets into them. Every lookup is counted, and
 * once the give-up rule fires, lookups and interning stop for good.
 */
#include "scan/batch/dictionary.h"
#include "quarry/saturating.h"

#include <cstring>
#include <limits>

namespace quarry::batch {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The give-up rule: no repeat among the first 256 lookups, or, from 512 lookups on, recorded
// entries below 8 % of the lookups (as 10,000ths: promoted x 10,000 < lookups x 800).
constexpr std::uint32_t kFirstVerdict = 256;
// Worked example: at 1,000 lookups the dictionary gives up unless promoted x 10,000 reaches
// 800,000, that is, unless at least 80 entries have had text recorded.
constexpr std::uint32_t kRatioVerdict = 512;
constexpr std::uint32_t kPromotedScale = 10'000;
constexpr std::uint32_t kLookupScale = 800;

std::uint32_t saturating_increment(std::uint32_t v) noexcept { return saturating_add<std::uint32_t>(v, 1); }

std::uint32_t saturating_multiply(std::uint32_t a, std::uint32_t b) noexcept { return saturating_mul<std::uint32_t>(a, b); }

std::span<const std::uint8_t> range_of(const columnar::PodBuffer<std::uint8_t>& buffer, std::uint32_t start,
                                       std::uint32_t end) noexcept {
  // Expects start <= end and both offsets within the buffer; the span has no bounds check of its
  // own.
  return {buffer.data() + start, end - start};
}

}  // namespace

// The 32-bit FNV-1a hash: XOR each byte in, then multiply by the FNV prime.
std::uint32_t StringDictionary::hash(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t h = 0x811C9DC5U;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x01000193U;
  }
  return h;
}

// Nothing here clears gave_up_, so the verdict lasts for the dictionary's life. The 256-lookup
// check fires only while nothing has been promoted; the ratio check then applies from 512 lookups
// on.
void StringDictionary::count_lookup() noexcept {
  lookups_ = saturating_increment(lookups_);
  if (lookups_ >= kFirstVerdict && promoted_ == 0) {
    gave_up_ = true;
  } else if (lookups_ >= kRatioVerdict &&
             saturating_multiply(promoted_, kPromotedScale) < saturating_multiply(lookups_, kLookupScale)) {
    gave_up_ = true;
  }
}

bool StringDictionary::entry_equals(const DictEntry& entry, std::span<const std::uint8_t> bytes) const noexcept {
  const std::size_t length = entry.raw_end - entry.raw_start;
  if (length != bytes.size()) return false;
  if (length == 0) return true;
  // The inline copy is used only when it holds the whole string, which spares a read of raw_.
  if (length <= 16 && entry.inline_len == length) return std::memcmp(entry.inline_bytes.data(), bytes.data(), length) == 0;
  return std::memcmp(raw_.data() + entry.raw_start, bytes.data(), length) == 0;
}

std::optional<DictFind> StringDictionary::lookup(std::span<const std::uint8_t> bytes, std::uint32_t h) noexcept {
  if (gave_up_) return std::nullopt;
  Recent& recent = recent_[h % kRecent];
  // A hit in the recent cache skips probing; a match found by probing below refreshes that cache
  // slot.
  if (recent.valid && recent.hash == h && entry_equals(entries_[recent.entry], bytes)) {
    return DictFind{recent.entry, entries_[recent.entry].decoded};
  }
  const std::uint16_t tag = tag_of(h);
  // At most 200 of the 512 slots are taken, so the probe always meets an empty one.
  for (std::size_t i = h % kSlots, probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
    const Slot slot = slots_[i];
    // A slot with tag 0 is empty, so the string is absent and probing stops there.
    if (slot.tag == 0) return std::nullopt;
    if (slot.tag == tag && entry_equals(entries_[slot.entry], bytes)) {
      recent = Recent{h, slot.entry, true};
      return DictFind{slot.entry, entries_[slot.entry].decoded};
    }
  }
  return std::nullopt;
}

bool StringDictionary::try_intern(std::span<const std::uint8_t> bytes, std::uint32_t h) noexcept {
  // Returns true both when the string is added and when it is declined (too long, given up, full,
  // or raw_ past 32-bit offsets); false only when memory runs out.
  if (bytes.size() > kMaxValueBytes || gave_up_ || entries_.size() >= kMaxEntries) return true;
  if (raw_.size() + bytes.size() >= std::uint64_t{1} << 32) return true;
  std::size_t at = h % kSlots;
  while (slots_[at].tag != 0) at = (at + 1) % kSlots;

  // The entry is reserved before raw_ grows, so a failed reservation leaves raw_ unchanged.
  if (!entries_.reserve_more(1)) return false;
  const auto raw_start = static_cast<std::uint32_t>(raw_.size());
  if (!raw_.append(bytes.data(), bytes.size())) return false;
  DictEntry entry{};
  if (bytes.size() <= 16) {
    if (!bytes.empty()) std::memcpy(entry.inline_bytes.data(), bytes.data(), bytes.size());
    entry.inline_len = static_cast<std::uint8_t>(bytes.size());
  }
  entry.raw_start = raw_start;
  entry.raw_end = static_cast<std::uint32_t>(raw_.size());
  const auto index = static_cast<std::uint16_t>(entries_.size());
  entries_.push_reserved(entry);
  slots_[at] = Slot{tag_of(h), index};
  recent_[h % kRecent] = Recent{h, index, true};
  return true;
}

bool StringDictionary::record_text(std::uint16_t index, std::string_view text, bool text_is_raw) noexcept {
  DictEntry& entry = entries_[index];
  // Raw text is served straight from raw_; only decoded text that differs is copied into text_.
  if (!text_is_raw) {
    // 200 entries of at most 20 cell bytes decode to far less than 4 GiB.
    if (text_.size() + text.size() > kU32Max) return true;
    entry.text_start = static_cast<std::uint32_t>(text_.size());
    if (!text_.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return false;
    entry.text_end = static_cast<std::uint32_t>(text_.size());
  }
  entry.decoded = true;
  entry.text_is_raw = text_is_raw;
  // Counting promotions feeds the ratio that count_lookup() checks.
  promoted_ = saturating_increment(promoted_);
  return true;
}

std::string_view StringDictionary::entry_text(std::uint16_t index) const noexcept {
  const DictEntry& entry = entries_[index];
  const auto bytes = entry.text_is_raw ? range_of(raw_, entry.raw_start, entry.raw_end)
                                       : range_of(text_, entry.text_start, entry.text_end);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quarry::batch
