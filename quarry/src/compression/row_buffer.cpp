#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "quarry/compression.h"

namespace quarry {

namespace {
// Never hand out a null pointer, even for an empty row: memcpy and memset must not see one.
constexpr std::size_t kMinimumCapacity = 64;
}  // namespace

Status RowBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_ && data_) return {};
  // Grow geometrically so that a scan whose rows lengthen one by one reallocates rarely.
  std::size_t target = std::max({bytes, kMinimumCapacity, capacity_ > SIZE_MAX / 2 ? capacity_ : capacity_ * 2});
  // Zero-filled once: the expanders' fixed-width copies may read a few bytes past the output
  // written so far (and then overwrite them), and those bytes must never be indeterminate.
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[target]());
  if (!grown && target != bytes) {
    target = std::max(bytes, kMinimumCapacity);
    grown.reset(new (std::nothrow) std::uint8_t[target]());
  }
  if (!grown) return fail(Error::compression(fmt::format("cannot allocate a row buffer of {} bytes", bytes)));
  data_ = std::move(grown);
  capacity_ = target;
  return {};
}

}  // namespace quarry
