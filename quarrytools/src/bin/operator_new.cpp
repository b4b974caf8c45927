// The global operator new of every program that links mimalloc (linked into each program
// itself, never into a library, so that every allocation of the process binds to it).
//
// mimalloc's own operator new ends the process by abort() when an allocation fails, without a
// word: before it aborts it asks for the new-handler through a weak stub of its own that always
// answers "none", so neither std::bad_alloc nor a handler set with std::set_new_handler ever
// runs (mimalloc 2.0.9, seen under `ulimit -v`: a throwing handler is never called), and the
// programs' reports of a failed allocation ("out of memory", the library's "could not be
// allocated" errors) never come. These replacements take their memory from mimalloc and keep
// the standard's contract instead:
//   * the throwing forms call the installed new-handler and try again while there is one, and
//     throw std::bad_alloc when there is none;
//   * the nothrow forms return nullptr, as the standard's own do (they are the throwing form
//     with its exception caught); callers of `new (std::nothrow)` test for it.
// operator delete stays mimalloc's: it releases by mi_free, which takes memory of mi_malloc and
// mi_malloc_aligned alike. Sanitizer builds do not link mimalloc and do not build this file.
#include <mimalloc.h>

#include <cstddef>
#include <new>

namespace {

[[nodiscard]] void* allocate(std::size_t size, std::size_t alignment) {
  for (;;) {
    void* p = alignment == 0 ? mi_malloc(size) : mi_malloc_aligned(size, alignment);
    if (p != nullptr) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

[[nodiscard]] void* try_allocate(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

[[nodiscard]] std::size_t alignment_of(std::align_val_t alignment) noexcept {
  return static_cast<std::size_t>(alignment);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, alignment_of(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, alignment_of(alignment)); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return try_allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return try_allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return try_allocate(size, alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return try_allocate(size, alignment_of(alignment));
}
