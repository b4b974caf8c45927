// The library's error value. Every fallible operation returns Result<T>; no exception
// crosses the library boundary and no bad input aborts the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarry {

/// A failure of a file-level operation. The display shows only `message`.
struct IoError {
  std::optional<std::filesystem::path> path;
  std::string message;
};

struct ProjectionError {
  std::string message;
};
struct DecodeError {
  std::string message;
};
struct CompressionError {
  std::string message;
};
struct ArrowError {
  std::string message;
};
struct UnsupportedError {
  std::string feature;
};

/// Problems with the fixed file header.
struct HeaderError {
  struct InvalidMagic {
    std::array<std::uint8_t, 4> bytes;  // file bytes 12..15
  };
  struct UnsupportedVersion {
    std::uint16_t version;
  };
  struct UnexpectedEndianness {};
  struct PageSizeTooSmall {
    std::uint32_t size;
  };
  struct InvalidHeaderSize {
    std::uint32_t size;
  };
  struct Other {
    std::string text;
  };
  using Detail = std::variant<InvalidMagic, UnsupportedVersion, UnexpectedEndianness,
                              PageSizeTooSmall, InvalidHeaderSize, Other>;
  Detail detail;

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;
};

/// Problems while reading the metadata subheaders.
struct MetadataError {
  struct InvalidColumnType {
    std::uint8_t type_code;
  };
  struct MissingColumnDescriptor {
    std::size_t index;
  };
  struct InvalidCompression {
    std::string text;
  };
  struct Other {
    std::string text;
  };
  using Detail = std::variant<InvalidColumnType, MissingColumnDescriptor, InvalidCompression, Other>;
  Detail detail;

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;
};

/// The file contradicts itself or its own bounds.
struct CorruptionError {
  struct PageOutOfBounds {
    std::uint64_t index;
    std::uint64_t limit;
  };
  struct PointerOutOfBounds {
    std::uint64_t offset;
    std::uint64_t limit;
  };
  struct InvalidSubheaderSignature {
    std::uint32_t signature;
  };
  struct TypeMismatch {
    std::string expected;
    std::string found;
  };
  struct Other {
    std::string text;
  };
  using Detail = std::variant<PageOutOfBounds, PointerOutOfBounds, InvalidSubheaderSignature,
                              TypeMismatch, Other>;
  Detail detail;

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;
};

enum class ErrorKind : std::uint8_t {
  Io,
  Header,
  Metadata,
  Projection,
  Decode,
  Compression,
  Arrow,
  Corruption,
  Unsupported,
};

/// One error of the library: a kind with its payload. Owns all its text and may be moved
/// between threads. `to_string()` is the display text that programs print.
class Error {
 public:
  // Alternatives in the order of ErrorKind.
  using Payload = std::variant<IoError, HeaderError, MetadataError, ProjectionError, DecodeError,
                               CompressionError, ArrowError, CorruptionError, UnsupportedError>;

  Error(IoError e) : payload_(std::move(e)) {}
  Error(HeaderError e) : payload_(std::move(e)) {}
  Error(MetadataError e) : payload_(std::move(e)) {}
  Error(ProjectionError e) : payload_(std::move(e)) {}
  Error(DecodeError e) : payload_(std::move(e)) {}
  Error(CompressionError e) : payload_(std::move(e)) {}
  Error(ArrowError e) : payload_(std::move(e)) {}
  Error(CorruptionError e) : payload_(std::move(e)) {}
  Error(UnsupportedError e) : payload_(std::move(e)) {}

  [[nodiscard]] ErrorKind kind() const noexcept { return static_cast<ErrorKind>(payload_.index()); }
  [[nodiscard]] const Payload& payload() const noexcept { return payload_; }

  /// Display text, e.g. "metadata error: column count exceeds u32".
  [[nodiscard]] std::string to_string() const;
  /// Structural rendering, e.g. `Metadata(Other("column count exceeds u32"))`.
  [[nodiscard]] std::string debug_string() const;

  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // Plain constructors, so that every call site produces the same kind and text.
  [[nodiscard]] static Error io(std::string message, std::optional<std::filesystem::path> path = {});
  [[nodiscard]] static Error header_other(std::string text);
  [[nodiscard]] static Error metadata_other(std::string text);
  [[nodiscard]] static Error corruption_other(std::string text);
  [[nodiscard]] static Error projection(std::string message);
  [[nodiscard]] static Error decode(std::string message);
  [[nodiscard]] static Error compression(std::string message);
  [[nodiscard]] static Error arrow(std::string message);
  [[nodiscard]] static Error unsupported(std::string feature);

 private:
  Payload payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

/// The text of a read that reached the end of the data early.
inline constexpr std::string_view kShortReadText = "failed to fill whole buffer";
/// The text of a read of a memory map that met pages the file no longer holds.
inline constexpr std::string_view kFileShrankText = "the file shrank while it was being read";
/// The text of a read that found the file replaced or changed since it was opened.
inline constexpr std::string_view kFileChangedText = "the file changed while it was being read";
/// The text of an open by path that found a FIFO, a device or anything else that is neither a
/// regular file nor a directory.
inline constexpr std::string_view kNotRegularFileText = "not a regular file";
/// The text of memory that could not be had, the word the programs print for it too. Short
/// enough for a string to hold in place, so the error is made without an allocation.
inline constexpr std::string_view kOutOfMemoryText = "out of memory";

// Named builders of the open, metadata, page-table and scan paths.

/// I/O failure while reading the file header or one of its fields.
[[nodiscard]] Error header_read_error(std::string text);
/// I/O failure while reading a metadata page during open.
[[nodiscard]] Error metadata_page_read_error(std::string text);
/// Rewinding the opened file of open_buffered failed.
[[nodiscard]] Error rewind_error(std::filesystem::path path, std::string text);
[[nodiscard]] Error subheader_pointer_overflow_error();
[[nodiscard]] Error missing_label_ref_error();
/// A field of a subheader lies outside it: "{label} exceeds bounds".
[[nodiscard]] Error field_bounds_error(std::string_view label);
[[nodiscard]] Error compressed_row_offset_error();
[[nodiscard]] Error compressed_row_length_error();
[[nodiscard]] Error page_end_usize_error();
[[nodiscard]] Error page_end_overflow_error();
[[nodiscard]] Error row_offset_overflow_error();
[[nodiscard]] Error row_end_overflow_error();
/// Memory that a scan or its plan needed could not be had: Io kOutOfMemoryText. Not a fault of
/// the file: the same scan may succeed with more memory.
[[nodiscard]] Error out_of_memory_error() noexcept;

}  // namespace quarry

// Propagation helpers, so call sites stay flat:
//   QUARRY_TRY(status_expr);                  returns the error of a Status
//   QUARRY_ASSIGN_OR_RETURN(auto x, expr);    binds the value of a Result
#define QUARRY_CONCAT_INNER_(a, b) a##b
#define QUARRY_CONCAT_(a, b) QUARRY_CONCAT_INNER_(a, b)

#define QUARRY_TRY(expr)                                               \
  do {                                                                 \
    auto&& quarry_try_result_ = (expr);                                \
    if (!quarry_try_result_) [[unlikely]]                              \
      return std::unexpected(std::move(quarry_try_result_).error());   \
  } while (false)

#define QUARRY_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)   \
  auto&& tmp = (expr);                                  \
  if (!tmp) [[unlikely]]                                \
    return std::unexpected(std::move(tmp).error());     \
  lhs = std::move(tmp).value()

#define QUARRY_ASSIGN_OR_RETURN(lhs, expr) \
  QUARRY_ASSIGN_OR_RETURN_IMPL_(QUARRY_CONCAT_(quarry_result_, __COUNTER__), lhs, expr)
