// The small dictionary of repeated short values that spares the owned string kernel from
// decoding the same cell again and again. One per dictionary column, kept for the whole scan:
// a value is interned at its first appearance, gets its decoded text at the second and is
// served without decoding from then on. Columns where too few values repeat give up, after
// which the dictionary costs one flag test per cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "columnar/pod_buffer.h"

namespace quarry::batch {

// Plain data (no member initialisers) so entries live in a PodBuffer; made with `DictEntry{}`.
struct DictEntry {
  std::array<std::uint8_t, 16> inline_bytes;  // the cell bytes when at most 16 long
  std::uint32_t raw_start;
  std::uint32_t raw_end;
  std::uint32_t text_start;
  std::uint32_t text_end;
  std::uint8_t inline_len;  // the cell length when at most 16, else 0
  bool decoded;             // the entry's text is known
  bool text_is_raw;         // the text is the entry's own cell bytes
};

struct DictFind {
  std::uint16_t entry = 0;
  bool decoded = false;
};

class StringDictionary {
 public:
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kMaxEntries = 200;
  static constexpr std::size_t kMaxValueBytes = 20;
  static constexpr std::size_t kRecent = 4;

  /// FNV-1a, 32 bits.
  [[nodiscard]] static std::uint32_t hash(std::span<const std::uint8_t> bytes) noexcept;

  /// Counts one lookup of a cell that needs decoding and applies the give-up rule: none of
  /// the first 256 values repeated, or, from 512 lookups on, fewer recorded entries than 8 %
  /// of the lookups.
  void count_lookup() noexcept;

  [[nodiscard]] std::optional<DictFind> lookup(std::span<const std::uint8_t> bytes, std::uint32_t hash) noexcept;
  [[nodiscard]] std::optional<DictFind> lookup(std::span<const std::uint8_t> bytes) noexcept {
    return lookup(bytes, hash(bytes));
  }
  /// Adds an entry for bytes a lookup did not find, when the limits allow. False only when
  /// memory cannot be had.
  [[nodiscard]] bool try_intern(std::span<const std::uint8_t> bytes, std::uint32_t hash) noexcept;
  [[nodiscard]] bool try_intern(std::span<const std::uint8_t> bytes) noexcept { return try_intern(bytes, hash(bytes)); }
  /// Stores the decoded text of entry `index`. False only when memory cannot be had.
  [[nodiscard]] bool record_text(std::uint16_t index, std::string_view text, bool text_is_raw) noexcept;
  /// The text of a decoded entry.
  [[nodiscard]] std::string_view entry_text(std::uint16_t index) const noexcept;

  [[nodiscard]] bool gave_up() const noexcept { return gave_up_; }
  [[nodiscard]] std::uint32_t lookups() const noexcept { return lookups_; }
  [[nodiscard]] std::uint32_t promoted() const noexcept { return promoted_; }
  [[nodiscard]] std::size_t entry_count() const noexcept { return entries_.size(); }

 private:
  struct Slot {
    std::uint16_t tag = 0;  // 0: empty
    std::uint16_t entry = 0;
  };
  struct Recent {
    std::uint32_t hash = 0;
    std::uint16_t entry = 0;
    bool valid = false;
  };

  [[nodiscard]] static std::uint16_t tag_of(std::uint32_t hash) noexcept {
    return static_cast<std::uint16_t>((hash >> 16) | 1U);
  }
  [[nodiscard]] bool entry_equals(const DictEntry& entry, std::span<const std::uint8_t> bytes) const noexcept;

  std::array<Slot, kSlots> slots_{};
  columnar::PodBuffer<DictEntry> entries_;
  columnar::PodBuffer<std::uint8_t> raw_;
  columnar::PodBuffer<std::uint8_t> text_;
  std::array<Recent, kRecent> recent_{};
  std::uint32_t lookups_ = 0;
  std::uint32_t promoted_ = 0;
  bool gave_up_ = false;
};

}  // namespace quarry::batch
