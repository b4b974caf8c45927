// Bounds-checked reads of numbers and slices from untrusted bytes.
//
// Every read names an absolute offset into the viewed bytes and returns nothing when the
// field does not lie wholly inside them; offset arithmetic is overflow-safe, so a hostile
// 64-bit offset can never wrap around into the buffer. Loads go through std::memcpy, so
// fields need no alignment, and multi-byte numbers are swapped when the data's byte order
// differs from the host's. Everything is inline and header-only: the scan paths use it per
// row and per cell.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace quarry::internal {

/// `value` with its bytes reversed when `swap` holds.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T swap_if(T value, bool swap) noexcept {
  return swap ? std::byteswap(value) : value;
}

/// Loads an unsigned integer of sizeof(T) bytes at `p`, stored big- or little-endian.
/// Unchecked: the caller has already made sure the bytes exist.
template <std::unsigned_integral T>
[[nodiscard]] inline T load_unchecked(const std::uint8_t* p, bool big_endian) noexcept {
  T value;
  std::memcpy(&value, p, sizeof(T));
  constexpr bool host_big = std::endian::native == std::endian::big;
  return swap_if(value, big_endian != host_big);
}

/// True when [offset, offset + length) lies inside a buffer of `size` bytes (no overflow).
[[nodiscard]] constexpr bool range_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) noexcept {
  return offset <= size && length <= size - offset;
}

/// A read-only view of bytes in a known byte order.
class ByteReader {
 public:
  constexpr ByteReader() noexcept = default;
  constexpr ByteReader(std::span<const std::uint8_t> bytes, bool big_endian) noexcept
      : bytes_(bytes), big_endian_(big_endian) {}

  [[nodiscard]] constexpr std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] constexpr bool big_endian() const noexcept { return big_endian_; }
  [[nodiscard]] constexpr std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  [[nodiscard]] constexpr bool has(std::uint64_t offset, std::uint64_t length) const noexcept {
    return range_fits(offset, length, bytes_.size());
  }

  /// The `length` bytes at `offset`, or nothing when they are not all inside.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> slice(std::uint64_t offset,
                                                                   std::uint64_t length) const noexcept {
    if (!has(offset, length)) return std::nullopt;
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

  [[nodiscard]] std::optional<std::uint8_t> u8(std::uint64_t offset) const noexcept {
    if (!has(offset, 1)) return std::nullopt;
    return bytes_[static_cast<std::size_t>(offset)];
  }
  [[nodiscard]] std::optional<std::uint16_t> u16(std::uint64_t offset) const noexcept {
    return load<std::uint16_t>(offset, big_endian_);
  }
  [[nodiscard]] std::optional<std::uint32_t> u32(std::uint64_t offset) const noexcept {
    return load<std::uint32_t>(offset, big_endian_);
  }
  [[nodiscard]] std::optional<std::uint64_t> u64(std::uint64_t offset) const noexcept {
    return load<std::uint64_t>(offset, big_endian_);
  }

  /// An unsigned integer of `width` bytes (4 or 8), widened to 64 bits.
  [[nodiscard]] std::optional<std::uint64_t> uint(std::uint64_t offset, std::size_t width) const noexcept {
    if (width == 8) return u64(offset);
    const auto narrow = u32(offset);
    if (!narrow) return std::nullopt;
    return *narrow;
  }

  /// An IEEE 754 double stored in the view's byte order.
  [[nodiscard]] std::optional<double> f64(std::uint64_t offset) const noexcept {
    const auto bits = u64(offset);
    if (!bits) return std::nullopt;
    return std::bit_cast<double>(*bits);
  }

  /// An unsigned integer read in an explicit byte order (for fields whose order is guessed).
  template <std::unsigned_integral T>
  [[nodiscard]] std::optional<T> load(std::uint64_t offset, bool big_endian) const noexcept {
    if (!has(offset, sizeof(T))) return std::nullopt;
    return load_unchecked<T>(bytes_.data() + offset, big_endian);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool big_endian_ = false;
};

}  // namespace quarry::internal
