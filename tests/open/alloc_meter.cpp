/*
 * Replaces every global operator new and delete form, whether plain, array, nothrow or sized, so
 * each heap block goes through malloc and free. Each block is counted in live_bytes by its usable
 * size. Every allocation raises peak_bytes_seen to the new total if that is higher. AllocationPeak
 * resets the peak to the live count when it is built, so peak_bytes() reports the highest rise
 * since then. The counters are global, so a second meter restarts the peak of any meter still
 * alive.
 */
#include "alloc_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes_seen{0};

void* counted_allocate(std::size_t size) {
  // A zero-byte request takes one byte, since malloc(0) may return null and operator new would
  // then throw. Counting usable size keeps each add equal to what counted_free later subtracts.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  const std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peak_bytes_seen.load();
  // On failure compare_exchange_weak reloads peak, so the loop ends once a higher peak is stored
  // or this store succeeds.
  while (now > peak && !peak_bytes_seen.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocate(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace quarry::testing {

AllocationPeak::AllocationPeak() noexcept : base_(live_bytes.load()) { peak_bytes_seen.store(base_); }

std::size_t AllocationPeak::peak_bytes() const noexcept {
  const std::size_t peak = peak_bytes_seen.load();
  // Returns 0 rather than wrapping when live bytes never rose above the starting level.
  return peak > base_ ? peak - base_ : 0;
}

}  // namespace quarry::testing
