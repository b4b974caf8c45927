// The fixed SAS7BDAT file header: magic, layout and byte-order flags, timestamps, header and
// page sizes, page count, SAS release, encoding code and table name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarry/dataset.h"
#include "quarry/encoding.h"
#include "quarry/error.h"

namespace quarry::internal {

/// Bytes that must be present before anything else is looked at.
inline constexpr std::size_t kHeaderMinimumBytes = 164;
/// The most header bytes parse_header looks at: the 120-byte block after the release offset,
/// in the 64-bit layout with the alignment gap (216 + 4 + 4 + 120).
inline constexpr std::size_t kHeaderPrefixBytes = 344;

/// Sizes of the page-level structures, from the header's layout byte.
struct PageGeometry {
  bool is_64bit = false;
  bool big_endian = false;
  std::uint32_t int_width = 4;          // integers and pointer fields
  std::uint32_t page_header_size = 24;  // bytes before the subheader pointers
  std::uint32_t pointer_size = 12;      // one subheader pointer

  [[nodiscard]] static constexpr PageGeometry for_layout(bool is_64bit, bool big_endian) noexcept {
    return is_64bit ? PageGeometry{true, big_endian, 8, 40, 24} : PageGeometry{false, big_endian, 4, 24, 12};
  }
};

/// What the header says, checked.
struct FileHeader {
  PageGeometry geometry;
  bool variant_magic = false;
  std::uint8_t encoding_code = 0;
  std::string encoding_name;  // canonical SAS name from the code table
  TextEncoding encoding = TextEncoding::utf8();
  std::optional<std::string> table_name;
  std::optional<TimePoint> created;
  std::optional<TimePoint> modified;
  std::uint32_t header_size = 0;
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;
  std::string sas_release;
  std::string sas_host;  // empty when blank
};

/// Parses the header from the first bytes of the file: `prefix` holds the first
/// min(file length, kHeaderPrefixBytes) bytes, so a field that lies outside it lies beyond
/// the end of the file. Checks run in the file's field order and the first failure is
/// returned:
///   Metadata "failed to fill whole buffer"         a field beyond the end of the data
///   Header InvalidMagic                             bytes 0..31 are neither accepted magic
///   Header UnexpectedEndianness                     byte 37 is neither 0 nor 1
///   Header "header size outside expected range"     and "page size ...", "page count ..."
///   Header "missing release string"
///   Unsupported "character set code {}"             encoding code not in the table
[[nodiscard]] Result<FileHeader> parse_header(std::span<const std::uint8_t> prefix);

/// The point in time of a stored SAS time and its correction (seconds since 1960-01-01 UTC),
/// or nothing when it is not finite or does not fit the system clock.
[[nodiscard]] std::optional<TimePoint> sas_timestamp(double stored, double correction) noexcept;

}  // namespace quarry::internal
