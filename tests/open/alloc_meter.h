// Counts the heap bytes live in this test program (global operator new/delete are replaced
// in alloc_meter.cpp), so a test can show that opening a hostile file allocates little.
#pragma once

#include <cstddef>

namespace quarry::testing {

/// The peak of live heap bytes while it is alive, above the level at its creation.
class AllocationPeak {
 public:
  AllocationPeak() noexcept;
  AllocationPeak(const AllocationPeak&) = delete;
  AllocationPeak& operator=(const AllocationPeak&) = delete;
  [[nodiscard]] std::size_t peak_bytes() const noexcept;

 private:
  std::size_t base_;
};

}  // namespace quarry::testing
