// Decoded cell values and the SAS temporal types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quarry {

/// Days since 1960-01-01.
struct SasDate {
  std::int32_t days_since_sas_epoch = 0;
  friend bool operator==(const SasDate&, const SasDate&) = default;
};
/// Seconds since 1960-01-01T00:00:00.
struct SasDateTime {
  std::int64_t seconds_since_sas_epoch = 0;
  friend bool operator==(const SasDateTime&, const SasDateTime&) = default;
};
/// Seconds since midnight (may lie outside one day: SAS times are durations too).
struct SasTime {
  std::int32_t seconds_since_midnight = 0;
  friend bool operator==(const SasTime&, const SasTime&) = default;
};

/// One decoded cell as the row decoder produces it. StrBorrowed views the row (or static empty
/// text); StrOwned indexes the row's owned texts, valid until the next row is decoded.
struct Value {
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct StrOwned {
    std::size_t index = 0;
    friend bool operator==(const StrOwned&, const StrOwned&) = default;
  };
  // Alternatives in the order of their codes 0..9.
  using Variant = std::variant<Null, std::int32_t, std::int64_t, double, std::string_view, StrOwned,
                               std::span<const std::uint8_t>, SasDate, SasDateTime, SasTime>;
  enum class Code : std::uint8_t {
    Null = 0,
    Int32 = 1,
    Int64 = 2,
    Float64 = 3,
    StrBorrowed = 4,
    StrOwned = 5,
    Bytes = 6,
    Date = 7,
    DateTime = 8,
    Time = 9,
  };

  Variant value;

  [[nodiscard]] Code code() const noexcept { return static_cast<Code>(value.index()); }
  /// Diagnostic rendering, e.g. `Int32(7)`, `Date(SasDate { days_since_sas_epoch: 0 })`, `Null`.
  [[nodiscard]] std::string debug_string() const;

  static Value null() noexcept { return Value{Null{}}; }
};

/// A decoded cell as row visitors see it: every text resolved to a view. Views are valid only
/// during the visitor call.
struct ValueRef {
  using Null = Value::Null;
  // Alternatives in the order of their codes 0..8.
  using Variant = std::variant<Null, std::int32_t, std::int64_t, double, std::string_view,
                               std::span<const std::uint8_t>, SasDate, SasDateTime, SasTime>;
  enum class Code : std::uint8_t {
    Null = 0,
    Int32 = 1,
    Int64 = 2,
    Float64 = 3,
    Str = 4,
    Bytes = 5,
    Date = 6,
    DateTime = 7,
    Time = 8,
  };

  Variant value;

  [[nodiscard]] Code code() const noexcept { return static_cast<Code>(value.index()); }
};

}  // namespace quarry
