// Replaces the global operator new/delete of the test program (over malloc/free, which the
// sanitizers still see) to note request sizes. Kept in its own translation unit so that the
// compiler never inlines these definitions into code that pairs them with library calls.
#include "allocation_watch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void note(std::size_t size) noexcept {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
}  // namespace

namespace quarry::testing {
void begin_allocation_watch() noexcept {
  g_largest.store(0);
  g_watching.store(true);
}
std::size_t end_allocation_watch() noexcept {
  g_watching.store(false);
  return g_largest.load();
}
}  // namespace quarry::testing

void* operator new(std::size_t size) {
  note(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
