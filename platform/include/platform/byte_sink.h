// Where the Parquet writer's bytes go: the programs' output file (their buffered file writer
// implements this), or memory. Every failure, including the final flush and close, comes back
// as an error value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarry/error.h"

namespace quarry::platform {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  /// Writes out what is buffered and releases the destination; further writes fail.
  [[nodiscard]] virtual Status close() = 0;
};

/// Collects the bytes in memory (tests, small outputs).
class MemorySink final : public ByteSink {
 public:
  [[nodiscard]] Status write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] Status close() override;
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool closed_ = false;
};

}  // namespace quarry::platform
