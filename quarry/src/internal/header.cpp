#include "internal/header.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <ratio>

#include <fmt/format.h>

#include "internal/byte_reader.h"
#include "internal/text_field.h"

namespace quarry::internal {
namespace {

// The 32-byte magic number of a data set. Byte 15 is 0x60, or 0x63 in the variant that some
// writers produce (and that format catalogs carry).
constexpr std::array<std::uint8_t, 32> kMagic = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA, 0x81, 0x60,
    0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92, 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};
constexpr std::size_t kVariantMagicIndex = 15;
constexpr std::uint8_t kVariantMagicByte = 0x63;

constexpr std::size_t kLayoutByte = 32;     // 0x33: the 64-bit layout
constexpr std::size_t kAlignmentByte = 35;  // 0x33: fields from 164 on are 4 bytes later
constexpr std::size_t kEndianByte = 37;     // 1 little-endian, 0 big-endian
constexpr std::size_t kEncodingByte = 70;
constexpr std::size_t kTableNameOffset = 92;
constexpr std::size_t kTableNameLength = 32;
constexpr std::uint8_t kFlagSet = 0x33;  // the character '3'

constexpr std::size_t kTimestampsOffset = 164;  // + alignment gap
constexpr std::size_t kReleaseBlockLength = 120;
constexpr std::size_t kReleaseLength = 8;
constexpr std::size_t kHostLength = 16;  // the writer's host, right after the release

// Header and page sizes outside this range are not plausible; the other byte order is tried.
constexpr std::uint64_t kMinSize = 1024;
constexpr std::uint64_t kMaxSize = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxPageCount = 16 * 1024 * 1024;

// Seconds from 1960-01-01 (the SAS epoch) to 1970-01-01 (the Unix epoch): 3,653 days.
constexpr double kSasEpochBeforeUnix = 315'619'200.0;

Error short_read() { return header_read_error(std::string(kShortReadText)); }

constexpr bool size_in_range(std::uint64_t v) noexcept { return v >= kMinSize && v <= kMaxSize; }

// A 32-bit size stored in the file's byte order, or else in the other one; nothing when
// neither reading is in range.
Result<std::optional<std::uint32_t>> read_size(const ByteReader& r, std::size_t offset) {
  const auto native = r.load<std::uint32_t>(offset, r.big_endian());
  if (!native) return fail(short_read());
  if (size_in_range(*native)) return *native;
  const std::uint32_t swapped = std::byteswap(*native);
  if (size_in_range(swapped)) return swapped;
  return std::optional<std::uint32_t>{};
}

// The page count: the stored value when plausible, else its low 32 bits (some writers leave
// junk in the high word of the 64-bit field), else the other byte order read as signed.
std::optional<std::uint64_t> plausible_page_count(std::uint64_t stored, bool wide) noexcept {
  if (stored <= kMaxPageCount) return stored;
  const std::uint64_t low = stored & 0xFFFF'FFFFu;
  if (low >= 1 && low <= kMaxPageCount) return low;
  const std::int64_t swapped = wide ? static_cast<std::int64_t>(std::byteswap(stored))
                                    : std::int64_t{static_cast<std::int32_t>(
                                          std::byteswap(static_cast<std::uint32_t>(stored)))};
  if (swapped >= 1 && swapped <= static_cast<std::int64_t>(kMaxPageCount)) return static_cast<std::uint64_t>(swapped);
  return std::nullopt;
}

}  // namespace

std::optional<TimePoint> sas_timestamp(double stored, double correction) noexcept {
  using Clock = std::chrono::system_clock;
  using Ticks = Clock::duration;
  static_assert(Ticks::period::num == 1 && std::nano::den % Ticks::period::den == 0,
                "the system clock ticks in whole fractions of a nanosecond");
  constexpr std::int64_t kTicksPerSecond = Ticks::period::den;
  constexpr std::int64_t kMaxTicks = std::numeric_limits<Ticks::rep>::max();
  constexpr std::int64_t kMaxWholeSeconds = kMaxTicks / kTicksPerSecond;

  // The SAS epoch lies before the Unix epoch, so its offset is subtracted.
  const double unix_seconds = stored - correction - kSasEpochBeforeUnix;
  if (!std::isfinite(unix_seconds)) return std::nullopt;
  const double whole = std::trunc(unix_seconds);
  const double magnitude = std::fabs(whole);
  // Range check before any conversion: a double at or beyond 2^63 has no int64 value, and
  // anything beyond the clock's range cannot be represented anyway.
  if (!(magnitude <= static_cast<double>(kMaxWholeSeconds))) return std::nullopt;

  double nanos = std::round(std::fabs(unix_seconds - whole) * 1e9);
  if (nanos > 999'999'999.0) nanos = 999'999'999.0;
  const auto whole_ticks = static_cast<std::int64_t>(magnitude) * kTicksPerSecond;
  // Finer digits than one tick are dropped.
  const std::int64_t sub_ticks = static_cast<std::int64_t>(nanos) / (std::nano::den / kTicksPerSecond);
  if (whole_ticks > kMaxTicks - sub_ticks) return std::nullopt;
  const Ticks offset{whole_ticks + sub_ticks};
  // A negative time counts both parts backwards from the Unix epoch.
  return unix_seconds < 0 ? TimePoint{} - offset : TimePoint{} + offset;
}

Result<FileHeader> parse_header(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < kHeaderMinimumBytes) return fail(short_read());

  FileHeader header;
  for (std::size_t i = 0; i < kMagic.size(); ++i) {
    if (prefix[i] == kMagic[i]) continue;
    if (i == kVariantMagicIndex && prefix[i] == kVariantMagicByte) {
      header.variant_magic = true;
      continue;
    }
    return fail(HeaderError{HeaderError::InvalidMagic{{prefix[12], prefix[13], prefix[14], prefix[15]}}});
  }

  bool big_endian;
  switch (prefix[kEndianByte]) {
    case 0x01:
      big_endian = false;
      break;
    case 0x00:
      big_endian = true;
      break;
    default:
      return fail(HeaderError{HeaderError::UnexpectedEndianness{}});
  }
  const bool is_64bit = prefix[kLayoutByte] == kFlagSet;
  const std::size_t gap = prefix[kAlignmentByte] == kFlagSet ? 4 : 0;
  const std::size_t count_width = is_64bit ? 8 : 4;
  header.geometry = PageGeometry::for_layout(is_64bit, big_endian);
  header.encoding_code = prefix[kEncodingByte];

  const ByteReader r(prefix, big_endian);
  const std::size_t base = kTimestampsOffset + gap;
  const auto created = r.f64(base);
  const auto modified = r.f64(base + 8);
  const auto created_correction = r.f64(base + 16);
  const auto modified_correction = r.f64(base + 24);
  if (!created || !modified || !created_correction || !modified_correction) return fail(short_read());
  header.created = sas_timestamp(*created, *created_correction);
  header.modified = sas_timestamp(*modified, *modified_correction);

  QUARRY_ASSIGN_OR_RETURN(const auto header_size, read_size(r, base + 32));
  if (!header_size) return fail(Error::header_other("header size outside expected range"));
  header.header_size = *header_size;
  QUARRY_ASSIGN_OR_RETURN(const auto page_size, read_size(r, base + 36));
  if (!page_size) return fail(Error::header_other("page size outside expected range"));
  header.page_size = *page_size;

  const auto stored_count = r.uint(base + 40, count_width);
  if (!stored_count) return fail(short_read());
  const auto page_count = plausible_page_count(*stored_count, is_64bit);
  if (!page_count) return fail(Error::header_other("page count outside expected range"));
  header.page_count = *page_count;

  // Eight bytes follow the page count that are not read; then the release block.
  const auto block = r.slice(base + 40 + count_width + 8, kReleaseBlockLength);
  if (!block) return fail(short_read());
  auto release = clean_text_field(block->first(kReleaseLength));
  if (!release) return fail(Error::header_other("missing release string"));
  header.sas_release = std::move(*release);
  header.sas_host = clean_text_field(block->subspan(kReleaseLength, kHostLength)).value_or("");

  const auto encoding_name = encoding_name_for_code(header.encoding_code);
  if (!encoding_name) return fail(Error::unsupported(fmt::format("character set code {}", header.encoding_code)));
  header.encoding_name = std::string(*encoding_name);
  header.encoding = encoding_for_label(*encoding_name);

  header.table_name = clean_text_field(prefix.subspan(kTableNameOffset, kTableNameLength));
  return header;
}

}  // namespace quarry::internal
