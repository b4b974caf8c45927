// Creating an output file without ever destroying an input, and writing it through a buffer
// whose every failure (the last flush and the close included) is reported: the one file
// writer of the programs (and, as a byte sink, of the Parquet writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/run_error.h"
#include "fs/file_identity.h"
#include "platform/byte_sink.h"
#include "quarry/error.h"

namespace quarry::tools {

/// How a writer may create its output file.
struct OutputCreation {
  /// Replace an existing file; otherwise the file is created exclusively, so that two
  /// writers can never share one output.
  bool overwrite = false;
  /// The input being converted: an output that turns out to be this file is refused before
  /// a byte of it is changed.
  std::optional<OpenedFileIdentity> input;
  /// The value-label catalog the run read, refused as an output the same way.
  std::optional<OpenedFileIdentity> catalog;
  /// The output is the program's standard output itself (--out /dev/stdout, or the file
  /// standard output was sent to): it is written through that descriptor, at its current
  /// position and with its own flags, instead of being opened again at offset 0.
  bool standard_output = false;
};

/// Whether `path` leads to the very file that standard output is (same device and inode):
/// a pipe, a terminal or a file the shell opened.
[[nodiscard]] bool is_standard_output(const std::filesystem::path& path) noexcept;

/// "output already exists (use --overwrite): {}"
[[nodiscard]] std::string output_exists_message(const std::filesystem::path& output);
/// "output is the input file itself: {}"
[[nodiscard]] std::string output_is_input_message(const std::filesystem::path& output);
/// "output is the catalog file itself: {}"
[[nodiscard]] std::string output_is_catalog_message(const std::filesystem::path& output);
/// "cannot create output {}: {}", with the operating system's message for `code`.
[[nodiscard]] std::string output_not_created_message(const std::filesystem::path& output, std::error_code code);
/// "cannot write output {}: {}", with `reason` (the operating system's message of a failed
/// write, flush or close).
[[nodiscard]] std::string output_not_written_message(const std::filesystem::path& output, std::string_view reason);

/// An open file descriptor, closed on destruction (errors of that close are ignored; call
/// close() to see them).
class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept;
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] int release() noexcept;
  /// Closes the descriptor; the operating system's error code, or 0.
  int close() noexcept;

 private:
  int fd_ = -1;
};

/// Opens `path` for writing under `rules`:
///   * for the standard output, a second descriptor of it (never the input or the catalog:
///     "output is the input file itself: {}", "output is the catalog file itself: {}");
///     nothing is created or emptied;
///   * without overwrite the file must not exist (created exclusively, a symbolic link at
///     the path counts as existing): "output already exists (use --overwrite): {}";
///   * with overwrite an existing file is opened without truncation, checked against the
///     input and the catalog (the two messages above), and only then emptied;
///   * any other failure gives "cannot create output {}: {}" with the operating system's
///     message.
[[nodiscard]] RunResult<OwnedFd> create_output_file(const std::filesystem::path& path,
                                                           const OutputCreation& rules);

/// Writes to a descriptor through a fixed buffer. Failures carry the operating system's
/// message; after one, every later call fails with the same message.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(OwnedFd fd, std::size_t buffer_bytes);
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
  /// Writes out what is buffered (ignoring a failure) and closes the file.
  ~BufferedFileWriter();

  /// Appends bytes; the buffer goes to the file each time it fills.
  [[nodiscard]] std::optional<std::string> write(std::string_view bytes);
  /// Writes out the buffer.
  [[nodiscard]] std::optional<std::string> flush();
  /// Writes out the buffer and closes the file; a failure of either is reported.
  [[nodiscard]] std::optional<std::string> close();
  /// The message of the write that failed, if one did: every later write fails with it too.
  [[nodiscard]] const std::optional<std::string>& failure() const noexcept { return failed_; }

 private:
  [[nodiscard]] std::optional<std::string> write_all(std::string_view bytes);
  /// Writes the buffered bytes, then `bytes`, straight to the file; the buffer is left empty.
  [[nodiscard]] std::optional<std::string> write_through(std::string_view bytes);

  OwnedFd fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::optional<std::string> failed_;
};

/// The Parquet writer's byte sink over a file that create_output_file made, through the same
/// buffered writer. Dropped unclosed, the buffered bytes still reach the file, so a failed
/// conversion leaves what it wrote so far. Failures are Arrow errors with the operating
/// system's message; a write after close fails, a second close does nothing.
///
/// The Parquet writer owns the sink and reports its failures as Arrow errors; `failure`, when
/// given, receives the system's message of the first failed write or close, so that the caller
/// can name the output it could not write.
class OutputFileSink final : public platform::ByteSink {
 public:
  OutputFileSink(OwnedFd fd, std::size_t buffer_bytes, std::optional<std::string>* failure = nullptr)
      : writer_(std::move(fd), buffer_bytes), failure_(failure) {}

  [[nodiscard]] Status write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] Status close() override;

 private:
  [[nodiscard]] Status failed(std::string message);

  BufferedFileWriter writer_;
  std::optional<std::string>* failure_;
  bool closed_ = false;
};

}  // namespace quarry::tools
