#include "internal/map_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

namespace quarry::detail {

// One watched map. The handler reads these fields while other threads claim and release watches: a
// range is written between two steps of `version` (odd while it is being written), and the handler
// takes a range only when it read the same even version before and after it, so it never acts on a
// half-written one.
struct MapWatch {
  std::atomic<bool> claimed{false};
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> lost{false};
};

namespace {

// Watches live in chunks that are never freed, so the handler can walk them at any moment without a
// lock; a process holding more maps at once than one chunk has adds chunks.
constexpr std::size_t kWatchesPerChunk = 256;

struct WatchChunk {
  MapWatch watches[kWatchesPerChunk];
  std::atomic<WatchChunk*> next{nullptr};
};

WatchChunk first_chunk;
std::uintptr_t page_bytes = 4096;
struct sigaction previous_action {};
std::once_flag install_once;
bool installed = false;

// Maps zero pages over the faulting page and the rest of the watched range. The raw system call
// keeps the handler clear of anything a library might wrap around mmap.
bool replace_with_zeros(std::uintptr_t from, std::uintptr_t to) noexcept {
  const int saved = errno;
#if defined(__linux__)
  const long mapped = ::syscall(SYS_mmap, from, to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  const bool ok = mapped != -1;
#else
  const bool ok = ::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                         -1, 0) != MAP_FAILED;
#endif
  errno = saved;
  return ok;
}

bool answer_lost_page(std::uintptr_t address) noexcept {
  for (WatchChunk* chunk = &first_chunk; chunk != nullptr; chunk = chunk->next.load()) {
    for (MapWatch& watch : chunk->watches) {
      const std::uint64_t before = watch.version.load();
      if ((before & 1) != 0) continue;
      const std::uintptr_t begin = watch.begin.load();
      const std::uintptr_t end = watch.end.load();
      if (watch.version.load() != before || address < begin || address >= end) continue;
      const std::uintptr_t from = address & ~(page_bytes - 1);
      const std::uintptr_t to = (end + page_bytes - 1) & ~(page_bytes - 1);
      if (!replace_with_zeros(from, to)) return false;
      watch.lost.store(true);
      return true;
    }
  }
  return false;
}

// Hands a signal that is not ours to whoever had SIGBUS before. A SIGBUS that was sent (by kill,
// sigqueue, raise: no fault) while SIGBUS was ignored is ignored still, as it would have been
// without the watch. Otherwise the default action (and an ignored fault, which cannot be ignored)
// is restored and the faulting instruction runs again, or the sent signal is sent again, so the
// process ends by SIGBUS exactly as it would have without the watch.
void pass_on(int signal, siginfo_t* info, void* context) noexcept {
  const bool sent = info == nullptr || info->si_code <= 0;
  if (previous_action.sa_handler == SIG_IGN) {
    if (sent) return;
  } else if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
    previous_action.sa_sigaction(signal, info, context);
    return;
  } else if (previous_action.sa_handler != SIG_DFL) {
    previous_action.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  if (sent) ::raise(signal);  // not a fault: send it again
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code == BUS_ADRERR &&
      answer_lost_page(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    return;  // the read is retried and finds zeros
  }
  pass_on(signal, info, context);
}

void install() noexcept {
  const long size = ::sysconf(_SC_PAGESIZE);
  if (size > 0) page_bytes = static_cast<std::uintptr_t>(size);
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  installed = ::sigaction(SIGBUS, &action, &previous_action) == 0;
}

// Writes a watch's range between two steps of its version.
void publish(MapWatch& watch, std::uintptr_t begin, std::uintptr_t end) noexcept {
  watch.version.fetch_add(1);
  watch.begin.store(begin);
  watch.end.store(end);
  watch.lost.store(false);
  watch.version.fetch_add(1);
}

MapWatch* claim(std::uintptr_t begin, std::uintptr_t end) noexcept {
  WatchChunk* chunk = &first_chunk;
  while (true) {
    for (MapWatch& watch : chunk->watches) {
      bool free = false;
      if (!watch.claimed.compare_exchange_strong(free, true)) continue;
      publish(watch, begin, end);
      return &watch;
    }
    WatchChunk* next = chunk->next.load();
    if (next == nullptr) {
      auto* added = new (std::nothrow) WatchChunk();
      if (added == nullptr) return nullptr;
      if (chunk->next.compare_exchange_strong(next, added)) {
        next = added;
      } else {
        delete added;  // another thread added one first; `next` is now that one
      }
    }
    chunk = next;
  }
}

}  // namespace

MapWatch* watch_mapping(const std::uint8_t* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return nullptr;
  std::call_once(install_once, install);
  if (!installed) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  return claim(begin, begin + size);
}

void unwatch_mapping(MapWatch* watch) noexcept {
  if (watch == nullptr) return;
  publish(*watch, 0, 0);
  watch->claimed.store(false);
}

const std::atomic<bool>& lost_mark(const MapWatch& watch) noexcept { return watch.lost; }

}  // namespace quarry::detail
