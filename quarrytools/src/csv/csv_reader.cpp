/*
 * Reads CSV records one at a time from a source callback that fills a 64 KiB buffer. `have_byte`
 * refills that buffer and keeps `buffer_offset_ + pos_` as the absolute input position.
 * `read_fields` splits one record with quoting, line counting and an optional byte bound. `header`
 * records the field count that `next_record` checks every record against, so `header` has to run
 * first.
 */
#include "csv/csv_reader.h"

#include <utility>

#include <fmt/format.h>

#include "text/utf8_text.h"

namespace quarry::tools {
namespace {

// A source is read this much at a time: few reads for a list of any length, little memory.
constexpr std::size_t kSourceReadBytes = 64 * 1024;

}  // namespace

CsvReader::CsvReader(CsvSource source, std::size_t max_record_bytes)
    : source_(std::move(source)), buffer_(kSourceReadBytes), max_record_bytes_(max_record_bytes) {}

std::expected<bool, CsvReader::FieldsFailure> CsvReader::have_byte() {
  if (pos_ < text_.size()) return true;
  // Once a read has returned zero bytes, the source is never called again.
  if (!source_ || source_done_) return false;
  // The consumed chunk is added to the offset before it is dropped. After two full chunks the
  // offset is 131072 and `pos_` counts from there.
  buffer_offset_ += text_.size();
  text_ = {};
  pos_ = 0;
  auto got = source_(std::span<char>(buffer_));
  if (!got) return std::unexpected(FieldsFailure{.too_long = false, .read_error = std::move(got.error())});
  if (*got == 0) {
    source_done_ = true;
    return false;
  }
  text_ = std::string_view(buffer_.data(), *got);
  return true;
}

std::expected<bool, CsvReader::FieldsFailure> CsvReader::read_fields(std::vector<std::string>& fields) {
  fields.clear();
  // This is set before blank lines are skipped, so a failure while skipping still names a line.
  line_ = next_line_;
  // `start` is taken before the skip, so skipped blank lines count toward the record's byte bound.
  const std::uint64_t start = buffer_offset_ + pos_;
  // Whether a byte is left, once the bytes taken since `start` are within the bound.
  const auto more = [&]() -> std::expected<bool, FieldsFailure> {
    // Checked before each byte is taken. With a bound of 10, the check fails once 11 bytes have
    // been taken. A bound of 0 disables it.
    if (max_record_bytes_ != 0 && buffer_offset_ + pos_ - start > max_record_bytes_) {
      return std::unexpected(FieldsFailure{.too_long = true, .read_error = {}});
    }
    return have_byte();
  };
  // Skip empty lines.
  for (;;) {
    auto any = more();
    if (!any) return std::unexpected(std::move(any.error()));
    // Input that holds only blank lines ends here, with `fields` empty and false returned.
    if (!*any) return false;
    const char c = text_[pos_];
    if (c != '\n' && c != '\r') break;
    // In this loop only '\n' counts a line, so "\r\n" counts once and a lone '\r' not at all.
    if (c == '\n') ++next_line_;
    ++pos_;
  }
  line_ = next_line_;
  std::string field;
  bool quoted = false;
  bool in_quotes = false;
  for (;;) {
    auto any = more();
    if (!any) return std::unexpected(std::move(any.error()));
    if (!*any) break;
    const char c = text_[pos_];
    if (in_quotes) {
      ++pos_;
      // A doubled quote is a literal quote and a single one closes the quoted part. Text after the
      // close stays in the field: "a"b gives ab.
      if (c == '"') {
        auto next = more();
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next && text_[pos_] == '"') {
          field.push_back('"');
          ++pos_;
        } else {
          in_quotes = false;
        }
      } else {
        // Newlines inside quotes stay in the field and still advance the line count.
        if (c == '\n') ++next_line_;
        field.push_back(c);
      }
      continue;
    }
    if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
      quoted = false;
      ++pos_;
      continue;
    }
    if (c == '\n' || c == '\r') {
      ++pos_;
      // '\r\n' is consumed as one terminator and counts one line.
      if (c == '\r') {
        auto next = more();
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next && text_[pos_] == '\n') ++pos_;
      }
      ++next_line_;
      break;
    }
    // A quote opens quoting only at the very start of a field, once. In a"b, or after an empty "",
    // a later quote is kept as a plain character.
    if (c == '"' && field.empty() && !quoted) {
      quoted = true;
      in_quotes = true;
      ++pos_;
      continue;
    }
    field.push_back(c);
    ++pos_;
  }
  // The last field is kept even without a final newline, and an unclosed quote at end of input
  // gives the text read so far with no error.
  fields.push_back(std::move(field));
  return true;
}

CsvError CsvReader::describe(const FieldsFailure& failure, const std::string& where) const {
  if (!failure.too_long) return CsvError{failure.read_error, true};
  return CsvError{fmt::format("{}: longer than {} bytes", where, max_record_bytes_)};
}

std::expected<std::vector<std::string>, CsvError> CsvReader::header() {
  std::vector<std::string> fields;
  const auto read = read_fields(fields);
  if (!read) return std::unexpected(describe(read.error(), fmt::format("header (line {})", line_)));
  // Empty input gives an empty header and leaves `header_fields_` unset.
  if (!*read) return fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!is_well_formed_utf8(fields[i])) {
      return std::unexpected(CsvError{fmt::format("header (line {}, field {}): invalid UTF-8", line_, i + 1)});
    }
  }
  header_fields_ = fields.size();
  return fields;
}

std::expected<bool, CsvError> CsvReader::next_record(std::vector<std::string>& fields) {
  const auto read = read_fields(fields);
  if (!read) {
    return std::unexpected(describe(read.error(), fmt::format("record {} (line {})", records_ + 1, line_)));
  }
  if (!*read) return false;
  // The record is counted before it is checked, so each error message numbers the failing record
  // itself.
  ++records_;
  if (fields.size() != header_fields_) {
    return std::unexpected(CsvError{fmt::format("record {} (line {}): found record with {} fields, but the header has {} fields",
                                                records_, line_, fields.size(), header_fields_)});
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!is_well_formed_utf8(fields[i])) {
      return std::unexpected(
          CsvError{fmt::format("record {} (line {}, field {}): invalid UTF-8", records_, line_, i + 1)});
    }
  }
  return true;
}

}  // namespace quarry::tools
