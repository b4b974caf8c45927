#include "platform/buffer.h"

#include <algorithm>
#include <new>

namespace quarry::platform {

void Buffer::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow_to(capacity);
}

void Buffer::resize(std::size_t size) {
  if (size > capacity_) grow_to(size);
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  size_ = size;
}

void Buffer::grow_to(std::size_t minimum) {
  // Doubling keeps appends amortised O(1); rounding to the alignment keeps whole vector
  // loads over the tail inside the allocation.
  std::size_t capacity = std::max<std::size_t>({minimum, capacity_ * 2, kAlignment});
  capacity = (capacity + kAlignment - 1) & ~(kAlignment - 1);
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity, std::align_val_t{kAlignment}));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  release();
  data_ = fresh;
  capacity_ = capacity;
}

void Buffer::release() noexcept {
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlignment});
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace quarry::platform
