#include "cell_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "quarry/columnar.h"
#include "text/number_text.h"

namespace quarry::exporter {
namespace {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

template <class Int>
void append_integer(Int v, std::string& out) {
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), end);
}

// Days since 1970-01-01 to (year, month, day) on the proleptic Gregorian calendar: the
// era-based conversion, exact for every 64-bit day count the callers pass.
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_unix_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

// The same for day counts within about 32,000 years of 1970, with 32-bit Euclidean affine
// steps only (Neri and Schneider's form): the year of the shifted count, then month and day
// from its day of the year counted from March. The count is first moved by 82 whole 400-year
// cycles so that it is never negative.
constexpr std::int64_t kFastCivilDays = 12'000'000;

Civil civil_from_unix_days_near(std::int64_t unix_days) {
  constexpr std::uint32_t kCycles = 82;
  constexpr std::uint32_t kShift = 719468 + 146097 * kCycles;
  const std::uint32_t n = static_cast<std::uint32_t>(unix_days) + kShift;
  const std::uint32_t n1 = 4 * n + 3;
  const std::uint32_t century = n1 / 146097;
  const std::uint32_t day_of_century = n1 % 146097 / 4;
  const std::uint64_t p2 = std::uint64_t{2939745} * (4 * day_of_century + 3);
  const auto year_of_century = static_cast<std::uint32_t>(p2 >> 32);
  const std::uint32_t day_of_year = static_cast<std::uint32_t>(p2) / 2939745 / 4;
  const std::uint32_t n3 = 2141 * day_of_year + 197913;
  const std::uint32_t month = n3 >> 16;
  const std::uint32_t day = (n3 & 0xFFFF) / 2141;
  const bool january_or_february = day_of_year >= 306;
  const std::int64_t year = std::int64_t{100} * century + year_of_century - std::int64_t{400} * kCycles +
                            (january_or_february ? 1 : 0);
  return Civil{year, january_or_february ? month - 12 : month, day + 1};
}

// 1960-01-01 is 3653 days before 1970-01-01.
constexpr std::int64_t kSasToUnixDays = -3653;

// `a` divided by a positive `b`, rounded toward negative infinity, and the remainder in
// [0, b) that goes with it. Both come from the truncating division and its remainder, never
// from a - q * b: for counts near -2^63 the product q * b lies below -2^63.
struct FloorDivision {
  std::int64_t quotient;
  std::uint64_t remainder;
};

FloorDivision floor_divide(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  const std::int64_t r = a % b;
  // All ones when the remainder is negative: one less, and b more, without a branch (dates
  // on both sides of 1960 would mispredict one).
  const std::int64_t borrow = r >> 63;
  return FloorDivision{q + borrow, static_cast<std::uint64_t>(r + (b & borrow))};
}

}  // namespace

namespace {

// The calendar and clock texts are laid out in a small buffer and appended once. `v` is
// below 100.
char* put_two_digits(char* p, std::uint64_t v) noexcept {
  std::memcpy(p, tools::kDigitPairs.data() + 2 * v, 2);
  return p + 2;
}

char* put_sas_date(char* p, std::int64_t days) noexcept {
  const std::int64_t unix_days = days + kSasToUnixDays;
  const Civil c = unix_days >= -kFastCivilDays && unix_days <= kFastCivilDays ? civil_from_unix_days_near(unix_days)
                                                                               : civil_from_unix_days(unix_days);
  if (c.year >= 0 && c.year <= 9999) {
    const auto y = static_cast<std::uint64_t>(c.year);
    p = put_two_digits(p, y / 100);
    p = put_two_digits(p, y % 100);
  } else {
    // Years outside 0..9999 carry their sign and at least four digits.
    *p++ = c.year < 0 ? '-' : '+';
    const std::uint64_t magnitude =
        c.year < 0 ? 0 - static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year);
    std::array<char, 24> buf;
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude);
    const auto len = static_cast<std::size_t>(end - buf.data());
    for (std::size_t i = len; i < 4; ++i) *p++ = '0';
    std::memcpy(p, buf.data(), len);
    p += len;
  }
  *p++ = '-';
  p = put_two_digits(p, c.month);
  *p++ = '-';
  return put_two_digits(p, c.day);
}

char* put_sas_datetime(char* p, std::int64_t seconds) noexcept {
  const auto [days, second_of_day] = floor_divide(seconds, 86400);
  p = put_sas_date(p, days);
  *p++ = ' ';
  p = put_two_digits(p, second_of_day / 3600);
  *p++ = ':';
  p = put_two_digits(p, second_of_day / 60 % 60);
  *p++ = ':';
  return put_two_digits(p, second_of_day % 60);
}

// A clock of hours that count on past a day (at least two digits), minutes and seconds.
char* put_clock(char* p, std::uint64_t seconds) noexcept {
  const std::uint64_t hours = seconds / 3600;
  if (hours < 100) {
    p = put_two_digits(p, hours);
  } else {
    std::array<char, 24> buf;
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), hours);
    const auto len = static_cast<std::size_t>(end - buf.data());
    std::memcpy(p, buf.data(), len);
    p += len;
  }
  *p++ = ':';
  p = put_two_digits(p, seconds / 60 % 60);
  *p++ = ':';
  return put_two_digits(p, seconds % 60);
}

// The fraction of a second, when there is one: "." and six digits, trailing zeros dropped.
char* put_micros_fraction(char* p, std::uint64_t micros) noexcept {
  if (micros == 0) return p;
  *p++ = '.';
  std::uint64_t divisor = 100000;
  // The digits up to the last that is not zero.
  while (micros != 0) {
    *p++ = static_cast<char>('0' + micros / divisor);
    micros %= divisor;
    divisor /= 10;
  }
  return p;
}

// Room for the longest date (a sign and 16 year digits), a time of day and its fraction, or
// the longest duration.
using DateTimeText = std::array<char, 64>;

}  // namespace

void append_sas_date(std::int64_t days, std::string& out) {
  DateTimeText buf;
  out.append(buf.data(), put_sas_date(buf.data(), days));
}

void append_sas_datetime(std::int64_t seconds, std::string& out) {
  DateTimeText buf;
  out.append(buf.data(), put_sas_datetime(buf.data(), seconds));
}

void append_sas_time(std::int64_t seconds, std::string& out) {
  // Within a day this is "%H:%M:%S"; beyond it the hours count on, as a duration, so that
  // nothing is lost ("25:00:00", "-01:30:00").
  const std::uint64_t magnitude =
      seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  DateTimeText buf;
  char* p = buf.data();
  if (seconds < 0) *p++ = '-';
  out.append(buf.data(), put_clock(p, magnitude));
}

void append_sas_datetime_micros(std::int64_t micros, std::string& out) {
  const auto [seconds, fraction] = floor_divide(micros, kMicrosPerSecond);
  DateTimeText buf;
  char* p = put_sas_datetime(buf.data(), seconds);
  out.append(buf.data(), put_micros_fraction(p, fraction));
}

void append_sas_time_micros(std::int64_t micros, std::string& out) {
  // As append_sas_time, on the magnitude, so that a negative duration keeps its fraction.
  const std::uint64_t magnitude = micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  const auto per_second = static_cast<std::uint64_t>(kMicrosPerSecond);
  DateTimeText buf;
  char* p = buf.data();
  if (micros < 0) *p++ = '-';
  p = put_clock(p, magnitude / per_second);
  out.append(buf.data(), put_micros_fraction(p, magnitude % per_second));
}

CellKind cell_kind_of(CellKernel kernel) noexcept {
  switch (kernel) {
    case CellKernel::Date:
      return CellKind::Date;
    case CellKernel::DateTime:
      return CellKind::DateTime;
    case CellKernel::Time:
      return CellKind::Time;
    default:
      return CellKind::Plain;
  }
}

void append_cell_text(const ValueRef& value, CellKind kind, std::string& out) {
  if (kind != CellKind::Plain) {
    if (const auto* x = std::get_if<double>(&value.value)) {
      // A temporal cell that the library left a number (a fraction of a day or second): the
      // day it lies in, or the time to the microsecond. A value with no place on the clock
      // or calendar (an infinity, or beyond 64-bit microseconds) stays a number.
      if (kind == CellKind::Date) {
        if (const auto day = sas_day_of(*x)) {
          append_sas_date(*day, out);
          return;
        }
      } else if (const auto micros = seconds_to_micros(*x)) {
        if (kind == CellKind::DateTime) {
          append_sas_datetime_micros(*micros, out);
        } else {
          append_sas_time_micros(*micros, out);
        }
        return;
      }
    }
  }
  append_cell_text(value, out);
}

void append_cell_text(const ValueRef& value, std::string& out) {
  std::visit(overloaded{
                 [](const ValueRef::Null&) {},
                 [&](std::int32_t v) { append_integer(v, out); },
                 [&](std::int64_t v) { append_integer(v, out); },
                 [&](double v) { tools::append_plain_double(out, v); },
                 [&](std::string_view v) { out.append(v); },
                 [&](std::span<const std::uint8_t> v) {
                   static constexpr char kHex[] = "0123456789abcdef";
                   out.append("0x");
                   for (std::uint8_t b : v) {
                     out.push_back(kHex[b >> 4]);
                     out.push_back(kHex[b & 0x0F]);
                   }
                 },
                 [&](SasDate v) { append_sas_date(v.days_since_sas_epoch, out); },
                 [&](SasDateTime v) { append_sas_datetime(v.seconds_since_sas_epoch, out); },
                 [&](SasTime v) { append_sas_time(v.seconds_since_midnight, out); },
             },
             value.value);
}

}  // namespace quarry::exporter
