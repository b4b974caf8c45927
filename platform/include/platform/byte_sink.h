// Where the Parquet writer's bytes go: a file created for writing (buffered), or memory.
// Every failure, including the final flush and close, comes back as an error value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/buffer.h"
#include "quarry/error.h"

namespace quarry::platform {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  /// Writes out what is buffered and releases the destination; further writes fail.
  [[nodiscard]] virtual Status close() = 0;
};

/// A file opened for writing through a buffer. The destructor of an unclosed sink writes out
/// what it buffered and closes the file, ignoring errors: a failed conversion leaves its
/// partial file as far as it was written.
class FileSink final : public ByteSink {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  /// Creates the file, truncating an existing one. Fails with an Io error carrying the path
  /// and the operating system's message.
  [[nodiscard]] static Result<std::unique_ptr<FileSink>> create(const std::filesystem::path& path);

  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override;

  [[nodiscard]] Status write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] Status close() override;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  FileSink(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  [[nodiscard]] Status write_through(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Status flush_buffer();

  int fd_;
  std::filesystem::path path_;
  Buffer buffer_;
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
