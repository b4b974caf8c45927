// A growable, 64-byte aligned byte buffer: the storage of Arrow arrays and the reusable
// scratch space of the Parquet writer. Growing keeps the contents; clear() rewinds without
// freeing, so a long-lived owner reuses its capacity batch after batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace quarry::platform {

class Buffer {
 public:
  /// Alignment of the storage: wide enough for any value type and for vector loads.
  static constexpr std::size_t kAlignment = 64;

  Buffer() noexcept = default;
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

  /// Typed view of the contents; the buffer's alignment makes any T at offset 0 aligned.
  template <class T>
  [[nodiscard]] T* as() noexcept {
    return reinterpret_cast<T*>(data_);
  }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return reinterpret_cast<const T*>(data_);
  }

  /// Makes room for at least `capacity` bytes, keeping the contents.
  void reserve(std::size_t capacity);
  /// Sets the size; bytes added by growing are zero.
  void resize(std::size_t size);
  /// Sets the size without initialising added bytes (the caller writes them at once).
  void resize_uninitialized(std::size_t size) {
    if (size > capacity_) grow_to(size);
    size_ = size;
  }
  /// Forgets the contents, keeps the storage.
  void clear() noexcept { size_ = 0; }

  void append(const void* bytes, std::size_t count) {
    if (count == 0) return;
    if (capacity_ - size_ < count) grow_to(size_ + count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void append(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(std::uint8_t byte) {
    if (size_ == capacity_) grow_to(size_ + 1);
    data_[size_++] = byte;
  }
  /// Appends the little-endian bytes of a trivially copyable value.
  template <class T>
  void append_value(const T& value) {
    append(&value, sizeof(T));
  }

 private:
  void grow_to(std::size_t minimum);
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quarry::platform
