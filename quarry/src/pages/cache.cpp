// The page-table cache of a data set: built once under the data set's mutex and shared.
#include <exception>
#include <mutex>
#include <utility>

#include "pages/build_internal.h"
#include "quarry/pages.h"

namespace quarry {

namespace pages_internal {
void (*first_build_hook)() = nullptr;
}  // namespace pages_internal

namespace {
[[nodiscard]] Error poisoned_error() { return Error::unsupported("descriptor cache poisoned"); }
}  // namespace

namespace {

// The whole table of `dataset`, cached on its first build; `map_pages` says how a mapped
// file's pages are read for it (see pages_internal::MapPages).
Result<std::shared_ptr<const PageDescriptorTable>> whole_table(const Dataset& dataset,
                                                               detail::PageTableCache* cache_of_dataset,
                                                               pages_internal::MapPages map_pages) {
  if (cache_of_dataset == nullptr) {  // a Dataset always has its cache; this only keeps a moved-from one safe
    QUARRY_ASSIGN_OR_RETURN(PageDescriptorTable table, build_page_descriptor_table(dataset));
    return std::make_shared<const PageDescriptorTable>(std::move(table));
  }
  detail::PageTableCache& cache = *cache_of_dataset;
  // Held for the whole build: concurrent first callers wait here and then share the table.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.poisoned) return fail(poisoned_error());
  if (cache.table) return cache.table;
  try {
    if (pages_internal::first_build_hook != nullptr) pages_internal::first_build_hook();
    auto built = pages_internal::build_table(dataset, map_pages);
    // A failed build is not cached: a later call tries again.
    if (!built) return fail(std::move(built).error());
    cache.table = std::make_shared<const PageDescriptorTable>(std::move(*built));
    return cache.table;
  } catch (...) {
    // Whatever broke inside the build may have left its state half-made: refuse from now on
    // rather than retry, and never let the exception out of the library.
    cache.poisoned = true;
    return fail(poisoned_error());
  }
}

}  // namespace

Result<std::shared_ptr<const PageDescriptorTable>> Dataset::page_descriptor_table() const {
  // Wanted on its own, the table of a mapped file keeps none of its pages resident: its caller
  // may read only some of them, and the others would stay resident for nothing.
  return whole_table(*this, page_table_cache_.get(), pages_internal::MapPages::Released);
}

Result<PageTablePart> page_descriptor_table_for_rows(const Dataset& dataset, std::uint64_t live_rows,
                                                    std::uint64_t rows_passed_over) {
  const auto whole = [&](pages_internal::MapPages map_pages) -> Result<PageTablePart> {
    QUARRY_ASSIGN_OR_RETURN(auto table, whole_table(dataset, dataset.page_table_cache_.get(), map_pages));
    return PageTablePart{std::move(table), true};
  };
  // Every row from the first: the data set's own table, built from the map that its scan
  // reads whole. A walk of every page that passes rows over reads only its window's pages:
  // its whole table is built releasing the pages behind it. A window that passes rows over
  // builds its table as a part is built, to the last row too, so that the pages it passes
  // over are read once and never mapped in.
  // A scan that needs no row claims nothing of the file, and reads no page of it.
  if (live_rows == 0) return PageTablePart{std::make_shared<const PageDescriptorTable>(), false};
  const std::uint64_t row_count = dataset.layout().row_count;
  if (!dataset.page_table_cache_ || (live_rows >= row_count && rows_passed_over == 0)) {
    return whole(pages_internal::MapPages::ThroughMap);
  }
  if (live_rows == UINT64_MAX) return whole(pages_internal::MapPages::Released);
  detail::PageTableCache& cache = *dataset.page_table_cache_;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.poisoned) return fail(poisoned_error());
    if (cache.table) return PageTablePart{cache.table, true};
    if (cache.prefix && (cache.prefix_complete || cache.prefix_live_rows >= live_rows) &&
        rows_passed_over >= cache.prefix_window_start) {
      return PageTablePart{cache.prefix, cache.prefix_complete};
    }
    try {
      bool complete = true;
      bool trimmed = false;
      auto built = pages_internal::build_table_part(dataset, live_rows, rows_passed_over, complete, trimmed);
      if (!built) return fail(std::move(built).error());
      auto table = std::make_shared<const PageDescriptorTable>(std::move(*built));
      // A table without the spans of the pages before its window serves such windows alone,
      // as a prefix, even when it reaches the end.
      if (complete && !trimmed) {
        cache.table = table;
        cache.prefix.reset();
        return PageTablePart{std::move(table), true};
      }
      cache.prefix_live_rows = pages_internal::live_rows_of(*table);
      cache.prefix_window_start = trimmed ? rows_passed_over : 0;
      cache.prefix_complete = complete;
      cache.prefix = table;
      return PageTablePart{std::move(table), complete};
    } catch (...) {
      cache.poisoned = true;
      return fail(poisoned_error());
    }
  }
}

Result<std::shared_ptr<const PageDescriptorTable>> cached_page_descriptor_table(const Dataset& dataset) {
  if (!dataset.page_table_cache_) return std::shared_ptr<const PageDescriptorTable>{};
  detail::PageTableCache& cache = *dataset.page_table_cache_;
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.poisoned) return fail(poisoned_error());
  return cache.table;
}

namespace detail {
struct PageTableCacheAccess {
  static PageTableCache* of(const Dataset& dataset) noexcept { return dataset.page_table_cache_.get(); }
};
}  // namespace detail

namespace pages_internal {

bool count_proven(const Dataset& dataset) {
  detail::PageTableCache* cache = detail::PageTableCacheAccess::of(dataset);
  if (cache == nullptr) return false;
  std::lock_guard<std::mutex> lock(cache->mutex);
  return cache->count_proven || cache->table != nullptr;
}

void mark_count_proven(const Dataset& dataset) {
  detail::PageTableCache* cache = detail::PageTableCacheAccess::of(dataset);
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> lock(cache->mutex);
  cache->count_proven = true;
}

}  // namespace pages_internal

Status row_producers(const Dataset& dataset) {
  QUARRY_ASSIGN_OR_RETURN(const auto table, dataset.page_descriptor_table());
  return row_producers(dataset, *table, true);
}

Status row_producers(const Dataset& dataset, const PageDescriptorTable& table, bool complete) {
  const DatasetLayout& layout = dataset.layout();
  if (complete && layout.compression != CompressionKind::None && layout.row_count != 0 && table.located_rows == 0) {
    return fail(Error::unsupported(
        "compressed dataset layout compiled no row producers; this compressed page layout is not implemented yet"));
  }
  return {};
}

}  // namespace quarry
