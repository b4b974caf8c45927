/*
 * Tests the library's error type from three sides. A table pairs each error kind and variant with
 * the kind it should report, its display text from to_string and its debug rendering from
 * debug_string, and one loop checks every row. Further tests check that an I/O error's display
 * leaves out its path while get_if<IoError> still gives it back, and that the named builder
 * functions produce their stated kinds and texts. The last test checks that the Result and Status
 * propagation macros return the first error unchanged and pass values through. Each test builds
 * its own errors, so no state is shared between them.
 */
#include <gtest/gtest.h>

#include "quarry/error.h"

namespace quarry {
namespace {

// One table row: label identifies the row in failure output through SCOPED_TRACE, display is the
// expected to_string text and debug the expected debug_string text.
struct ErrorCase {
  const char* label;
  Error error;
  ErrorKind kind;
  std::string display;
  std::string debug;
};

// The rows show formatting rules the error type keeps: InvalidMagic displays each byte as two
// uppercase hex digits but renders it in decimal for debug (0x0A gives "0A" and 10), and a
// subheader signature displays as eight zero-padded hex digits (0x1F gives "0000001F", debug 31).
// Only the debug text of an I/O error carries its path, as Some("...") or None.
std::vector<ErrorCase> error_cases() {
  return {
      {"io with path", Error::io("permission denied", std::filesystem::path("/tmp/x.sas7bdat")), ErrorKind::Io,
       "io error: permission denied", R"(Io(IoError { path: Some("/tmp/x.sas7bdat"), message: "permission denied" }))"},
      {"io without path", Error::io("broken pipe"), ErrorKind::Io, "io error: broken pipe",
       R"(Io(IoError { path: None, message: "broken pipe" }))"},
      {"invalid magic", HeaderError{HeaderError::InvalidMagic{{0x00, 0x01, 0x0A, 0xFF}}}, ErrorKind::Header,
       "header error: invalid magic: [00, 01, 0A, FF]", "Header(InvalidMagic([0, 1, 10, 255]))"},
      {"invalid magic sas bytes", HeaderError{HeaderError::InvalidMagic{{0xC2, 0xEA, 0x81, 0x61}}},
       ErrorKind::Header, "header error: invalid magic: [C2, EA, 81, 61]", "Header(InvalidMagic([194, 234, 129, 97]))"},
      {"unsupported version", HeaderError{HeaderError::UnsupportedVersion{9}}, ErrorKind::Header,
       "header error: unsupported version: 9", "Header(UnsupportedVersion(9))"},
      {"unexpected endianness", HeaderError{HeaderError::UnexpectedEndianness{}}, ErrorKind::Header,
       "header error: unexpected endianness", "Header(UnexpectedEndianness)"},
      {"page size too small", HeaderError{HeaderError::PageSizeTooSmall{512}}, ErrorKind::Header,
       "header error: page size too small: 512", "Header(PageSizeTooSmall(512))"},
      {"invalid header size", HeaderError{HeaderError::InvalidHeaderSize{4294967295u}}, ErrorKind::Header,
       "header error: invalid header size: 4294967295", "Header(InvalidHeaderSize(4294967295))"},
      {"header other", Error::header_other("missing release string"), ErrorKind::Header,
       "header error: missing release string", R"(Header(Other("missing release string")))"},
      {"invalid column type", MetadataError{MetadataError::InvalidColumnType{7}}, ErrorKind::Metadata,
       "metadata error: invalid column type: 7", "Metadata(InvalidColumnType(7))"},
      {"missing column descriptor", MetadataError{MetadataError::MissingColumnDescriptor{12}}, ErrorKind::Metadata,
       "metadata error: missing column descriptor at index 12", "Metadata(MissingColumnDescriptor(12))"},
      {"invalid compression", MetadataError{MetadataError::InvalidCompression{"SASYZXXX"}}, ErrorKind::Metadata,
       "metadata error: invalid compression: SASYZXXX", R"(Metadata(InvalidCompression("SASYZXXX")))"},
      {"metadata other", Error::metadata_other("column count exceeds u32"), ErrorKind::Metadata,
       "metadata error: column count exceeds u32", R"(Metadata(Other("column count exceeds u32")))"},
      {"projection", Error::projection("unknown column: x"), ErrorKind::Projection,
       "projection error: unknown column: x", R"(Projection(ProjectionError { message: "unknown column: x" }))"},
      {"decode", Error::decode("invalid utf-8"), ErrorKind::Decode, "decode error: invalid utf-8",
       R"(Decode(DecodeError { message: "invalid utf-8" }))"},
      {"compression", Error::compression("bad control byte"), ErrorKind::Compression,
       "compression error: bad control byte", R"(Compression(CompressionError { message: "bad control byte" }))"},
      {"arrow", Error::arrow("length mismatch"), ErrorKind::Arrow, "arrow error: length mismatch",
       R"(Arrow(ArrowError { message: "length mismatch" }))"},
      {"page out of bounds", CorruptionError{CorruptionError::PageOutOfBounds{7, 5}}, ErrorKind::Corruption,
       "corruption error: page index 7 exceeds page count 5",
       "Corruption(PageOutOfBounds { index: 7, limit: 5 })"},
      {"pointer out of bounds", CorruptionError{CorruptionError::PointerOutOfBounds{70000, 65536}},
       ErrorKind::Corruption, "corruption error: pointer offset 70000 exceeds page size 65536",
       "Corruption(PointerOutOfBounds { offset: 70000, limit: 65536 })"},
      {"signature", CorruptionError{CorruptionError::InvalidSubheaderSignature{0xFFFFFBFE}}, ErrorKind::Corruption,
       "corruption error: invalid subheader signature: FFFFFBFE",
       "Corruption(InvalidSubheaderSignature(4294966270))"},
      {"short signature", CorruptionError{CorruptionError::InvalidSubheaderSignature{0x1F}}, ErrorKind::Corruption,
       "corruption error: invalid subheader signature: 0000001F", "Corruption(InvalidSubheaderSignature(31))"},
      {"type mismatch", CorruptionError{CorruptionError::TypeMismatch{"numeric", "character"}},
       ErrorKind::Corruption, "corruption error: type mismatch: expected numeric, found character",
       R"(Corruption(TypeMismatch { expected: "numeric", found: "character" }))"},
      {"corruption other", Error::corruption_other("page end exceeds usize"), ErrorKind::Corruption,
       "corruption error: page end exceeds usize", R"(Corruption(Other("page end exceeds usize")))"},
      {"unsupported", Error::unsupported("character set code 7"), ErrorKind::Unsupported,
       "unsupported: character set code 7", R"(Unsupported(UnsupportedError { feature: "character set code 7" }))"},
  };
}

// EXPECT rather than ASSERT lets every row run after a failure, and the trace label names the row
// that failed.
TEST(ErrorTest, EveryKindAndVariantDisplaysAndRenders) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// The display text is only "io error: no such file", so searching it for "/data" must find nothing
// even though the error keeps the path.
TEST(ErrorTest, IoDisplayHidesPathButKeepsIt) {
  Error e = Error::io("no such file", std::filesystem::path("/data/a.sas7bdat"));
  EXPECT_EQ(e.to_string().find("/data"), std::string::npos);
  // ASSERT stops the test on a null pointer, so the dereference on the next line never touches
  // null.
  ASSERT_NE(e.get_if<IoError>(), nullptr);
  EXPECT_EQ(e.get_if<IoError>()->path, std::filesystem::path("/data/a.sas7bdat"));
}

TEST(ErrorTest, NamedBuildersGiveTheirKindsAndTexts) {
  struct Builder {
    Error error;
    ErrorKind kind;
    const char* display;
  };
  // A builder's kind need not match its name: header_read_error gives Metadata,
  // metadata_page_read_error gives Corruption, and the three overflow builders give Unsupported.
  // rewind_error's path "/x" does not appear in its display text.
  const Builder builders[] = {
      {header_read_error("failed to fill whole buffer"), ErrorKind::Metadata,
       "metadata error: failed to fill whole buffer"},
      {metadata_page_read_error("failed to fill whole buffer"), ErrorKind::Corruption,
       "corruption error: failed to fill whole buffer"},
      {rewind_error("/x", "seek failed"), ErrorKind::Io, "io error: seek failed"},
      {subheader_pointer_overflow_error(), ErrorKind::Metadata, "metadata error: subheader pointer overflow"},
      {missing_label_ref_error(), ErrorKind::Metadata, "metadata error: row size subheader missing label ref"},
      {field_bounds_error("column label ref"), ErrorKind::Metadata, "metadata error: column label ref exceeds bounds"},
      {compressed_row_offset_error(), ErrorKind::Corruption, "corruption error: compressed row offset exceeds u32"},
      {compressed_row_length_error(), ErrorKind::Corruption, "corruption error: compressed row length exceeds u32"},
      {page_end_usize_error(), ErrorKind::Corruption, "corruption error: page end exceeds usize"},
      {page_end_overflow_error(), ErrorKind::Unsupported, "unsupported: page end overflow"},
      {row_offset_overflow_error(), ErrorKind::Unsupported, "unsupported: row offset overflow"},
      {row_end_overflow_error(), ErrorKind::Unsupported, "unsupported: row end overflow"},
  };
  // Each builder's display string doubles as its trace label, since those strings differ from one
  // another.
  for (const auto& b : builders) {
    SCOPED_TRACE(b.display);
    EXPECT_EQ(b.error.kind(), b.kind);
    EXPECT_EQ(b.error.to_string(), b.display);
  }
}

// Any zero or negative input yields a decode error, so the tests have a failing case to propagate.
Result<int> parse_positive(int v) {
  if (v <= 0) return fail(Error::decode("not positive"));
  return v;
}

// On success the macro binds the value to x; on failure it returns that error from doubled at
// once, so doubled(4) gives 8 while doubled(-1) gives "decode error: not positive".
Result<int> doubled(int v) {
  QUARRY_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return 2 * x;
}

// QUARRY_TRY drops the success value, and the empty return makes a successful Status; a failure
// leaves through the macro with its kind unchanged.
Status checked(int v) {
  QUARRY_TRY(parse_positive(v));
  return {};
}

// The checks cover both paths of each helper: a value that passes through and is transformed, and
// an error that comes back with its text or kind unchanged.
TEST(ErrorTest, PropagationHelpersPassErrorsThrough) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().to_string(), "decode error: not positive");
  EXPECT_TRUE(checked(1).has_value());
  EXPECT_EQ(checked(0).error().kind(), ErrorKind::Decode);
}

}  // namespace
}  // namespace quarry
