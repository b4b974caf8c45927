/*
 * Runs a raw scan: the request is compiled into a batch plan, and the drivers hand each row's
 * number and undecoded bytes to the visitor.
 */
#include <utility>

#include "scan/raw/drivers.h"

namespace quarry {
namespace scan {

Error page_read_error(const Error& failure) {
  // An IoError keeps its own message; any other failure becomes an I/O error carrying its whole
  // text.
  if (const auto* io = failure.get_if<IoError>()) return Error::io(io->message);
  return Error::io(failure.to_string());
}

}  // namespace scan

Result<ScanStats> visit_raw_rows(const ScanRequest& request, const RawRowVisitor& visitor) {
  auto plan = compile_batch_plan(request);
  if (!plan) return fail(std::move(plan).error());
  auto sink = [&visitor](std::uint64_t row, std::span<const std::uint8_t> bytes) { return visitor(row, bytes); };
  return scan::run_drivers(*plan, request.dataset, request.progress, sink);
}

}  // namespace quarry
