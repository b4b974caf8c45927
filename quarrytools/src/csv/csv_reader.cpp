#include "csv/csv_reader.h"

#include <fmt/format.h>

#include "text/utf8_text.h"

namespace quarry::tools {

bool CsvReader::read_fields(std::vector<std::string>& fields) {
  fields.clear();
  // Skip empty lines.
  while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
    if (text_[pos_] == '\n') ++next_line_;
    ++pos_;
  }
  if (pos_ >= text_.size()) return false;
  line_ = next_line_;
  std::string field;
  bool quoted = false;
  bool in_quotes = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (in_quotes) {
      ++pos_;
      if (c == '"') {
        if (pos_ < text_.size() && text_[pos_] == '"') {
          field.push_back('"');
          ++pos_;
        } else {
          in_quotes = false;
        }
      } else {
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
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      ++next_line_;
      break;
    }
    if (c == '"' && field.empty() && !quoted) {
      quoted = true;
      in_quotes = true;
      ++pos_;
      continue;
    }
    field.push_back(c);
    ++pos_;
  }
  fields.push_back(std::move(field));
  return true;
}

std::expected<std::vector<std::string>, CsvError> CsvReader::header() {
  std::vector<std::string> fields;
  if (!read_fields(fields)) return fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!is_well_formed_utf8(fields[i])) {
      return std::unexpected(CsvError{fmt::format("header (line {}, field {}): invalid UTF-8", line_, i + 1)});
    }
  }
  header_fields_ = fields.size();
  return fields;
}

std::expected<bool, CsvError> CsvReader::next_record(std::vector<std::string>& fields) {
  if (!read_fields(fields)) return false;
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
