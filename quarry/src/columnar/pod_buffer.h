// A growable array of trivially copyable elements for the batch builders: reserved once,
// rewound between batches, grown only when the data demands it, and never throwing. Growth
// that cannot be allocated reports failure to the caller, which turns it into an Error, so a
// damaged file that asks for more memory than exists ends its scan instead of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace quarry::columnar {

template <class T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  PodBuffer() noexcept = default;
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  PodBuffer(PodBuffer&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        skew_(std::exchange(other.skew_, 0)) {}
  PodBuffer& operator=(PodBuffer&& other) noexcept {
    if (this != &other) {
      std::free(base_);
      base_ = std::exchange(other.base_, nullptr);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      skew_ = std::exchange(other.skew_, 0);
    }
    return *this;
  }
  ~PodBuffer() { std::free(base_); }

  /// Places the elements `bytes` (a multiple of 64) past the start of the allocation, before
  /// the first reservation. Buffers that are written side by side (the columns of one batch)
  /// get different skews so that their same-numbered elements do not share cache sets, as
  /// equally sized allocations otherwise tend to.
  void set_skew(std::size_t bytes) noexcept {
    if (base_ == nullptr) skew_ = bytes / 64 * 64;
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] const T* data() const noexcept { return data_; }
  [[nodiscard]] std::span<const T> view() const noexcept { return {data_, size_}; }
  [[nodiscard]] T& operator[](std::size_t i) noexcept { return data_[i]; }
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  /// Keeps the storage; the elements are gone.
  void clear() noexcept { size_ = 0; }
  /// Drops elements past `n` (n <= size()).
  void truncate(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }
  /// Takes the first `n` elements of the room as written (n <= capacity()): for loops that
  /// write through data() and commit their count once.
  void set_size(std::size_t n) noexcept { size_ = n <= capacity_ ? n : capacity_; }

  /// Makes room for at least `n` elements in total. False when the memory cannot be had.
  [[nodiscard]] bool reserve(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    if (n > (std::numeric_limits<std::size_t>::max() - skew_) / sizeof(T)) return false;
    void* grown = std::realloc(base_, skew_ + n * sizeof(T));
    if (grown == nullptr) return false;
    base_ = grown;
    // The skew is a multiple of 64 and the allocation suits any scalar, so T stays aligned.
    data_ = reinterpret_cast<T*>(static_cast<unsigned char*>(grown) + skew_);
    capacity_ = n;
    return true;
  }

  /// Makes room for `n` more elements, growing geometrically so that appends stay amortised.
  [[nodiscard]] bool reserve_more(std::size_t n) noexcept {
    if (n <= capacity_ - size_) return true;
    if (n > std::numeric_limits<std::size_t>::max() - size_) return false;
    const std::size_t need = size_ + n;
    const std::size_t doubled = capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? need : capacity_ * 2;
    return reserve(doubled > need ? doubled : need) || reserve(need);
  }

  /// Appends `n` uninitialised elements and returns where they start; nullptr (nothing
  /// appended) when the memory cannot be had.
  [[nodiscard]] T* extend(std::size_t n) noexcept {
    if (!reserve_more(n)) return nullptr;
    T* at = data_ + size_;
    size_ += n;
    return at;
  }
  /// As extend, for room already reserved with reserve_more.
  T* extend_reserved(std::size_t n) noexcept {
    T* at = data_ + size_;
    size_ += n;
    return at;
  }

  [[nodiscard]] bool push_back(T value) noexcept {
    if (size_ == capacity_ && !reserve_more(1)) return false;
    data_[size_++] = value;
    return true;
  }
  /// As push_back, for room already reserved.
  void push_reserved(T value) noexcept { data_[size_++] = value; }

  [[nodiscard]] bool append(const T* values, std::size_t n) noexcept {
    if (n == 0) return true;
    T* at = extend(n);
    if (at == nullptr) return false;
    std::memcpy(at, values, n * sizeof(T));
    return true;
  }

 private:
  void* base_ = nullptr;
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t skew_ = 0;
};

}  // namespace quarry::columnar
