/*
 * Writes CSV rows into a caller's string, or in stream mode into an owned string that is written
 * to a stdio stream once it holds kBufferBytes or more. Each field call writes a comma unless it
 * is the row's first, then the field, then lets spill write out the buffer; row_end ends the row
 * with a line feed. The first write error is kept, later writes are skipped, and flush returns
 * that error.
 */
#include "csv/csv_writer.h"

#include <cerrno>
#include <cmath>

#include "json/number_format.h"

namespace quarry::tools {

void append_csv_double(std::string& out, double value) {
  // A NaN or infinity appends nothing, so the field is empty but still separated by its comma.
  if (!std::isfinite(value)) return;
  append_shortest_double(out, value, ExponentSign::NegativeOnly);
}

CsvWriter::CsvWriter(std::FILE* stream) : out_(&own_), stream_(stream) { own_.reserve(kBufferBytes + 256); }

void CsvWriter::separator() {
  if (row_has_fields_) out_->push_back(',');
  row_has_fields_ = true;
}

void CsvWriter::spill() {
  if (stream_ == nullptr || own_.size() < kBufferBytes) return;
  if (!error_ && std::fwrite(own_.data(), 1, own_.size(), stream_) != own_.size()) {
    // EIO is used when fwrite sets no errno, so the kept error is never the empty code.
    error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  // Cleared even after a failed or skipped write, so the buffer stops growing once an error is
  // kept.
  own_.clear();
}

void CsvWriter::field(std::string_view text) {
  separator();
  append_csv_field(*out_, text);
  spill();
}

void CsvWriter::field(std::uint64_t number) {
  separator();
  out_->append(std::to_string(number));
  spill();
}

void CsvWriter::field(std::int64_t number) {
  separator();
  out_->append(std::to_string(number));
  spill();
}

void CsvWriter::field(double number) {
  separator();
  append_csv_double(*out_, number);
  spill();
}

void CsvWriter::row_end() {
  out_->push_back('\n');
  row_has_fields_ = false;
  spill();
}

std::expected<void, std::error_code> CsvWriter::flush() {
  if (stream_ == nullptr) return {};
  if (!error_ && !own_.empty() && std::fwrite(own_.data(), 1, own_.size(), stream_) != own_.size()) {
    error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  own_.clear();
  if (!error_ && std::fflush(stream_) != 0) error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  if (error_) return std::unexpected(error_);
  return {};
}

}  // namespace quarry::tools
