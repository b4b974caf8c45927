// The largest single allocation that the process made while a watch was open. Sizes taken
// from a hostile file must stay within what the file holds; this tells a test whether they did.
#pragma once

#include <cstddef>

namespace quarry::testing {

void begin_allocation_watch() noexcept;
/// Ends the watch and returns the largest request seen since begin_allocation_watch().
std::size_t end_allocation_watch() noexcept;

}  // namespace quarry::testing
