// A CSV reader for the tools' own CSV files (the survey's --failed-from): comma separators,
// double-quote quoting with "" for a quote inside a quoted field, CRLF or LF line ends, a header
// row, every record as long as the header, every field well-formed UTF-8, nothing trimmed.
// Empty lines are skipped; an empty text has an empty header and no records.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::tools {

/// The reader's error text, e.g. "record 2 (line 3): found record with 3 fields, but the
/// header has 2 fields" or "record 1 (line 2, field 2): invalid UTF-8".
struct CsvError {
  std::string message;
};

class CsvReader {
 public:
  /// Reads from `text`, which must outlive the reader.
  explicit CsvReader(std::string_view text) noexcept : text_(text) {}

  /// The header row; call once, before next_record.
  [[nodiscard]] std::expected<std::vector<std::string>, CsvError> header();

  /// The next record into `fields`; false at the end of the text.
  [[nodiscard]] std::expected<bool, CsvError> next_record(std::vector<std::string>& fields);

 private:
  // Splits the next non-empty line into fields; false at the end.
  bool read_fields(std::vector<std::string>& fields);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 0;         // line the last record started on (1-based)
  std::uint64_t next_line_ = 1;    // line the next record starts on
  std::uint64_t records_ = 0;      // data records read
  std::size_t header_fields_ = 0;
};

}  // namespace quarry::tools
