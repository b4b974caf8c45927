// A self-check over a whole data set, for fuzzing and corpus sweeps: opens the bytes, builds
// the page table, runs every scan and checks the invariants that must hold whatever the input.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "quarry/error.h"
#include "quarry/scan.h"

namespace quarry {

struct WalkReport {
  // The first error met (open, page table or a scan); the walk stops there. Errors are
  // expected on damaged input and are not failures of the check.
  std::optional<Error> error;
  ScanStats raw;
  ScanStats rows;
  ScanStats batches;
  // A broken invariant: a state no input may reach. Empty when all held.
  std::string violation;
};

/// Opens `bytes` (copied into an exactly sized shared buffer) and walks every page and row
/// with a raw scan and a typed row scan (and a typed batch scan where the library has one).
[[nodiscard]] WalkReport walk_dataset_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quarry
