/*
 * Appends written bytes to an in-memory buffer. Any write or close after the first close fails
 * with an I/O error.
 */
#include "platform/byte_sink.h"

namespace quarry::platform {

Status MemorySink::write(std::span<const std::uint8_t> bytes) {
  if (closed_) return fail(Error::io("write to a closed memory sink"));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

Status MemorySink::close() {
  if (closed_) return fail(Error::io("close of a closed memory sink"));
  closed_ = true;
  return {};
}

}  // namespace quarry::platform
