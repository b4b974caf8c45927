/*
 * Turns errors into text in two forms: to_string gives a readable message and debug_string gives a
 * structural dump with variant names and quoted strings. Error keeps one kind in its payload_
 * variant, and HeaderError, MetadataError and CorruptionError each keep a nested detail variant.
 * Both renderings dispatch with std::visit over an overloaded set of lambdas, and a nested kind
 * hands off to its own method. The factories below wrap text in a kind, and the named helpers at
 * the end fix which kind each specific failure is reported as.
 */
#include "quarry/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quarry {
namespace {

// Merges several lambdas into one visitor, so std::visit calls the lambda whose parameter type
// matches the active alternative; a variant alternative with no matching lambda fails to compile.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

// Debug renderings quote text the way a structural dump does: "..." with \" and \\ escaped.
std::string debug_quoted(std::string_view text) {
  // For example, the text a"b\c becomes "a\"b\\c". Only the quote and the backslash are escaped;
  // newlines and other bytes pass through unchanged.
  std::string out;
  // Two extra bytes for the surrounding quotes; escapes can grow the string past this.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string HeaderError::to_string() const {
  // std::visit requires every lambda to return the same type, which is why the fieldless cases
  // build a std::string explicitly instead of returning a literal.
  return std::visit(
      overloaded{
          [](const InvalidMagic& e) { return fmt::format("invalid magic: [{:02X}]", fmt::join(e.bytes, ", ")); },
          [](const UnsupportedVersion& e) { return fmt::format("unsupported version: {}", e.version); },
          [](const UnexpectedEndianness&) { return std::string("unexpected endianness"); },
          [](const PageSizeTooSmall& e) { return fmt::format("page size too small: {}", e.size); },
          [](const InvalidHeaderSize& e) { return fmt::format("invalid header size: {}", e.size); },
          [](const Other& e) { return e.text; },
      },
      detail);
}

// Mirrors to_string case by case, but names the alternative; InvalidMagic bytes use default
// formatting instead of two-digit hex, and the Other text is quoted.
std::string HeaderError::debug_string() const {
  return std::visit(
      overloaded{
          [](const InvalidMagic& e) { return fmt::format("InvalidMagic([{}])", fmt::join(e.bytes, ", ")); },
          [](const UnsupportedVersion& e) { return fmt::format("UnsupportedVersion({})", e.version); },
          [](const UnexpectedEndianness&) { return std::string("UnexpectedEndianness"); },
          [](const PageSizeTooSmall& e) { return fmt::format("PageSizeTooSmall({})", e.size); },
          [](const InvalidHeaderSize& e) { return fmt::format("InvalidHeaderSize({})", e.size); },
          [](const Other& e) { return fmt::format("Other({})", debug_quoted(e.text)); },
      },
      detail);
}

// The messages carry only the stored field; Other returns its text unchanged, with no prefix.
std::string MetadataError::to_string() const {
  return std::visit(
      overloaded{
          [](const InvalidColumnType& e) { return fmt::format("invalid column type: {}", e.type_code); },
          [](const MissingColumnDescriptor& e) {
            return fmt::format("missing column descriptor at index {}", e.index);
          },
          [](const InvalidCompression& e) { return fmt::format("invalid compression: {}", e.text); },
          [](const Other& e) { return e.text; },
      },
      detail);
}

// Free text (the compression text and Other) is quoted with debug_quoted, while numeric fields are
// printed bare.
std::string MetadataError::debug_string() const {
  return std::visit(
      overloaded{
          [](const InvalidColumnType& e) { return fmt::format("InvalidColumnType({})", e.type_code); },
          [](const MissingColumnDescriptor& e) { return fmt::format("MissingColumnDescriptor({})", e.index); },
          [](const InvalidCompression& e) { return fmt::format("InvalidCompression({})", debug_quoted(e.text)); },
          [](const Other& e) { return fmt::format("Other({})", debug_quoted(e.text)); },
      },
      detail);
}

// The signature is printed as eight uppercase hex digits, zero-padded.
std::string CorruptionError::to_string() const {
  return std::visit(
      overloaded{
          [](const PageOutOfBounds& e) {
            return fmt::format("page index {} exceeds page count {}", e.index, e.limit);
          },
          [](const PointerOutOfBounds& e) {
            return fmt::format("pointer offset {} exceeds page size {}", e.offset, e.limit);
          },
          [](const InvalidSubheaderSignature& e) {
            return fmt::format("invalid subheader signature: {:08X}", e.signature);
          },
          [](const TypeMismatch& e) { return fmt::format("type mismatch: expected {}, found {}", e.expected, e.found); },
          [](const Other& e) { return e.text; },
      },
      detail);
}

// The doubled braces are fmt escapes for literal braces, so an index of 3 with a limit of 2
// renders as PageOutOfBounds { index: 3, limit: 2 }.
std::string CorruptionError::debug_string() const {
  return std::visit(
      overloaded{
          [](const PageOutOfBounds& e) {
            return fmt::format("PageOutOfBounds {{ index: {}, limit: {} }}", e.index, e.limit);
          },
          [](const PointerOutOfBounds& e) {
            return fmt::format("PointerOutOfBounds {{ offset: {}, limit: {} }}", e.offset, e.limit);
          },
          [](const InvalidSubheaderSignature& e) {
            return fmt::format("InvalidSubheaderSignature({})", e.signature);
          },
          [](const TypeMismatch& e) {
            return fmt::format("TypeMismatch {{ expected: {}, found: {} }}", debug_quoted(e.expected), debug_quoted(e.found));
          },
          [](const Other& e) { return fmt::format("Other({})", debug_quoted(e.text)); },
      },
      detail);
}

// Each kind gets a fixed prefix; for example, Error::compression("RLE output length mismatch")
// renders as "compression error: RLE output length mismatch". The nested kinds append their own
// to_string.
std::string Error::to_string() const {
  return std::visit(
      overloaded{
          [](const IoError& e) { return "io error: " + e.message; },
          [](const HeaderError& e) { return "header error: " + e.to_string(); },
          [](const MetadataError& e) { return "metadata error: " + e.to_string(); },
          [](const ProjectionError& e) { return "projection error: " + e.message; },
          [](const DecodeError& e) { return "decode error: " + e.message; },
          [](const CompressionError& e) { return "compression error: " + e.message; },
          [](const ArrowError& e) { return "arrow error: " + e.message; },
          [](const CorruptionError& e) { return "corruption error: " + e.to_string(); },
          [](const UnsupportedError& e) { return "unsupported: " + e.feature; },
      },
      payload_);
}

// For example, Error::unsupported("page end overflow") renders as Unsupported(UnsupportedError {
// feature: "page end overflow" }).
std::string Error::debug_string() const {
  // Builds the record form Type { field: "text" } that is shared by the kinds holding a single
  // string; the lambdas below capture by reference to reach it.
  auto message_record = [](std::string_view type, std::string_view field, const std::string& text) {
    return fmt::format("{} {{ {}: {} }}", type, field, debug_quoted(text));
  };
  return std::visit(
      overloaded{
          [](const IoError& e) {
            // The optional path renders as Some("...") when present and as None otherwise.
            std::string path = e.path ? fmt::format("Some({})", debug_quoted(e.path->string())) : std::string("None");
            return fmt::format("Io(IoError {{ path: {}, message: {} }})", path, debug_quoted(e.message));
          },
          [](const HeaderError& e) { return fmt::format("Header({})", e.debug_string()); },
          [](const MetadataError& e) { return fmt::format("Metadata({})", e.debug_string()); },
          [&](const ProjectionError& e) {
            return fmt::format("Projection({})", message_record("ProjectionError", "message", e.message));
          },
          [&](const DecodeError& e) {
            return fmt::format("Decode({})", message_record("DecodeError", "message", e.message));
          },
          [&](const CompressionError& e) {
            return fmt::format("Compression({})", message_record("CompressionError", "message", e.message));
          },
          [&](const ArrowError& e) {
            return fmt::format("Arrow({})", message_record("ArrowError", "message", e.message));
          },
          [](const CorruptionError& e) { return fmt::format("Corruption({})", e.debug_string()); },
          [&](const UnsupportedError& e) {
            return fmt::format("Unsupported({})", message_record("UnsupportedError", "feature", e.feature));
          },
      },
      payload_);
}

// The message comes first and the path is optional, but IoError is built with the path first.
Error Error::io(std::string message, std::optional<std::filesystem::path> path) {
  return IoError{std::move(path), std::move(message)};
}
// The *_other factories place free text in the Other alternative of a nested kind, so it renders
// without a structured field.
Error Error::header_other(std::string text) { return HeaderError{HeaderError::Other{std::move(text)}}; }
Error Error::metadata_other(std::string text) { return MetadataError{MetadataError::Other{std::move(text)}}; }
Error Error::corruption_other(std::string text) { return CorruptionError{CorruptionError::Other{std::move(text)}}; }
Error Error::projection(std::string message) { return ProjectionError{std::move(message)}; }
Error Error::decode(std::string message) { return DecodeError{std::move(message)}; }
Error Error::compression(std::string message) { return CompressionError{std::move(message)}; }
Error Error::arrow(std::string message) { return ArrowError{std::move(message)}; }
Error Error::unsupported(std::string feature) { return UnsupportedError{std::move(feature)}; }

// The reported kind does not always follow the helper's name: header_read_error yields a metadata
// error and metadata_page_read_error yields a corruption error. Code that matches on the kind sees
// these kinds.
Error header_read_error(std::string text) { return Error::metadata_other(std::move(text)); }
Error metadata_page_read_error(std::string text) { return Error::corruption_other(std::move(text)); }
Error rewind_error(std::filesystem::path path, std::string text) { return Error::io(std::move(text), std::move(path)); }
Error subheader_pointer_overflow_error() { return Error::metadata_other("subheader pointer overflow"); }
Error missing_label_ref_error() { return Error::metadata_other("row size subheader missing label ref"); }
// For example, the label "row length" yields "metadata error: row length exceeds bounds".
Error field_bounds_error(std::string_view label) { return Error::metadata_other(fmt::format("{} exceeds bounds", label)); }
Error compressed_row_offset_error() { return Error::corruption_other("compressed row offset exceeds u32"); }
Error compressed_row_length_error() { return Error::corruption_other("compressed row length exceeds u32"); }
Error page_end_usize_error() { return Error::corruption_other("page end exceeds usize"); }
// The three overflow helpers report an unsupported error, not corruption.
Error page_end_overflow_error() { return Error::unsupported("page end overflow"); }
Error row_offset_overflow_error() { return Error::unsupported("row offset overflow"); }
Error row_end_overflow_error() { return Error::unsupported("row end overflow"); }
// An io error with no path, carrying the shared out-of-memory text.
Error out_of_memory_error() noexcept { return Error::io(std::string(kOutOfMemoryText)); }

}  // namespace quarry
