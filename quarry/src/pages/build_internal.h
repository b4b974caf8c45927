// The page table builder as the cache calls it: exceptions (allocation failures) pass
// through, so that the cache can mark itself poisoned.
#pragma once

#include "quarry/pages.h"

namespace quarry::pages_internal {

[[nodiscard]] Result<PageDescriptorTable> build_table(const Dataset& dataset);

/// Test seam: when set, called inside the cache's first build, under its lock, before the
/// table is built (a test makes it throw to show that the cache then poisons itself).
extern void (*first_build_hook)();

}  // namespace quarry::pages_internal
