// A CSV reader for the tools' own CSV files (the survey's --failed-from): comma separators,
// double-quote quoting with "" for a quote inside a quoted field, CRLF or LF line ends, a header
// row, every record as long as the header, every field well-formed UTF-8, nothing trimmed.
// Empty lines are skipped; an empty text has an empty header and no records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::tools {

/// The reader's error text, e.g. "record 2 (line 3): found record with 3 fields, but the
/// header has 2 fields" or "record 1 (line 2, field 2): invalid UTF-8".
struct CsvError {
  std::string message;
  /// The source failed and `message` is its own text: the bytes read so far were no fault.
  bool read_failed = false;
};

/// Where a streamed reader takes its bytes from: fills `into` from its start and returns how
/// many bytes it wrote, 0 at the end of the text; an error (its text) ends the reading.
using CsvSource = std::function<std::expected<std::size_t, std::string>(std::span<char> into)>;

class CsvReader {
 public:
  /// Reads from `text`, which must outlive the reader.
  explicit CsvReader(std::string_view text) noexcept : text_(text) {}

  /// Reads from `source` through a buffer of its own, so that only the current record is held.
  /// A record whose bytes (with the empty lines before it, its quotes and the line ends inside
  /// them, but not the line end that closes it) pass `max_record_bytes` fails as soon as they
  /// do: "header (line {}): longer than {} bytes" or "record {} (line {}): longer than {} bytes".
  CsvReader(CsvSource source, std::size_t max_record_bytes);

  /// The header row; call once, before next_record.
  [[nodiscard]] std::expected<std::vector<std::string>, CsvError> header();

  /// The next record into `fields`; false at the end of the text.
  [[nodiscard]] std::expected<bool, CsvError> next_record(std::vector<std::string>& fields);

 private:
  // Why read_fields stopped short.
  struct FieldsFailure {
    bool too_long = false;
    std::string read_error;
  };

  // Splits the next non-empty line into fields; false at the end.
  [[nodiscard]] std::expected<bool, FieldsFailure> read_fields(std::vector<std::string>& fields);
  // Whether a byte is at pos_, taking the next bytes from the source once text_ is used up.
  [[nodiscard]] std::expected<bool, FieldsFailure> have_byte();
  // "{where}: longer than {} bytes", or the source's failure.
  [[nodiscard]] CsvError describe(const FieldsFailure& failure, const std::string& where) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 0;         // line the last record started on (1-based)
  std::uint64_t next_line_ = 1;    // line the next record starts on
  std::uint64_t records_ = 0;      // data records read
  std::size_t header_fields_ = 0;

  // Streamed reading: text_ views the bytes of buffer_ last taken from the source, which
  // start `buffer_offset_` bytes into the whole text.
  CsvSource source_;
  std::vector<char> buffer_;
  std::uint64_t buffer_offset_ = 0;
  std::size_t max_record_bytes_ = 0;  // 0: no bound (a text given whole)
  bool source_done_ = false;
};

}  // namespace quarry::tools
