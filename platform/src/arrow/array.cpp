/*
 * Builds Arrow arrays row by row: a validity builder keeps the null bitmap, and the primitive and
 * byte-string builders keep value, offset and data buffers and hand them all to a new Array on
 * finish. The bitmap stays unmaterialized while every row is valid, so an all-valid array gets an
 * empty validity buffer; once nulls appear it is created with every earlier row set valid. A
 * successful finish moves the buffers out and resets the length and validity, so the builder
 * starts empty again.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/arrow.h"

namespace quarry::platform::arrow {

namespace detail {

// Creates the bitmap for rows that were all valid so far. It has one spare byte past the rows'
// bytes, whole bytes are set to 0xFF, and the bits of a partial last byte are set one by one. For
// 13 earlier rows that is 3 bytes: byte 0 filled, then bits 8 to 12 set.
void ValidityBuilder::materialize(std::size_t length_before) {
  materialized_ = true;
  bits_.clear();
  bits_.resize((length_before + 7) / 8 + 1);
  // Every earlier row was valid.
  std::memset(bits_.data(), 0xFF, length_before / 8);
  for (std::size_t i = length_before & ~std::size_t{7}; i < length_before; ++i) set(i, true);
}

// Appends the validity of `count` rows starting at row `length_before`, taken from 64-bit words
// where bit i of the words is row i of the range.
void ValidityBuilder::append_words(std::size_t length_before, ValidityWords validity, std::size_t count) {
  if (count == 0) return;
  if (!validity.present) {
    // Without a bitmap, all-valid rows need no record, because the missing bitmap already means
    // valid.
    if (!materialized_) return;
    bits_.resize(std::max(bits_.size(), (length_before + count + 7) / 8));
    std::size_t i = length_before;
    const std::size_t end = length_before + count;
    // Sets the leading bits up to a byte boundary, then whole bytes, then the tail. For
    // length_before 5 and count 20 that is bits 5 to 7, then bytes 1 and 2 (bits 8 to 23), then
    // bit 24.
    for (; i < end && (i & 7) != 0; ++i) set(i, true);
    const std::size_t whole = (end - i) / 8;
    std::memset(bits_.data() + i / 8, 0xFF, whole);
    for (i += whole * 8; i < end; ++i) set(i, true);
    return;
  }

  // Valid rows of the range: whole words by popcount, the tail masked. Words past the end
  // of the list count as all null.
  std::size_t valid = 0;
  const std::size_t full_words = count / 64;
  const std::size_t tail = count % 64;
  // Words past the end of the list are not read, so their rows count as null.
  for (std::size_t w = 0; w < full_words && w < validity.words.size(); ++w) {
    valid += static_cast<std::size_t>(std::popcount(validity.words[w]));
  }
  if (tail != 0 && full_words < validity.words.size()) {
    const std::uint64_t mask = (std::uint64_t{1} << tail) - 1;
    valid += static_cast<std::size_t>(std::popcount(validity.words[full_words] & mask));
  }
  const std::size_t nulls = count - valid;
  // A range with no nulls goes through the all-valid path, so the bitmap is still not created for
  // it.
  if (nulls == 0) {
    append_words(length_before, ValidityWords::all_valid(), count);
    return;
  }
  if (!materialized_) materialize(length_before);
  // Keeps a spare byte past the covered rows, as materialize does.
  bits_.resize(std::max(bits_.size(), (length_before + count + 7) / 8 + 1));
  if ((length_before & 7) == 0) {
    // Byte-aligned: the little-endian bytes of the words are the bitmap bytes.
    const std::size_t bytes = (count + 7) / 8;
    // Words shorter than the range supply only what they cover. The remaining bytes are zeroed, so
    // those rows are null, which matches the count above.
    const std::size_t available = std::min(bytes, validity.words.size() * 8);
    std::uint8_t* out = bits_.data() + length_before / 8;
    if (const std::uint64_t* words = validity.words.data(); available != 0 && words != nullptr) {
      std::memcpy(out, words, available);
    }
    std::memset(out + available, 0, bytes - available);
    // Clears the bits of the last byte beyond `count`, so bits the words hold past the range are
    // not left in the bitmap.
    if ((count & 7) != 0) out[bytes - 1] = static_cast<std::uint8_t>(out[bytes - 1] & ((1u << (count & 7)) - 1));
  } else {
    // With an unaligned start the range is copied bit by bit.
    for (std::size_t i = 0; i < count; ++i) set(length_before + i, validity.is_valid(i));
  }
  null_count_ += nulls;
}

// Returns the bitmap trimmed to the bytes of `length` rows, with the spare byte dropped, or an
// empty buffer when no row is null. Either way the builder is reset to its unmaterialized state.
Buffer ValidityBuilder::finish(std::size_t length) {
  Buffer out;
  if (materialized_ && null_count_ != 0) {
    bits_.resize((length + 7) / 8);
    out = std::move(bits_);
  }
  bits_ = Buffer();
  materialized_ = false;
  null_count_ = 0;
  return out;
}

}  // namespace detail

template <class T>
Result<ArrayPtr> PrimitiveBuilder<T>::finish() {
  // The type's width must match the C++ value size; for example, an int64 type on a 4-byte builder
  // fails. On this failure nothing is reset.
  if (type_.byte_width() != sizeof(T)) {
    return fail(Error::arrow(fmt::format("cannot build a {} array from {}-byte values", type_.to_string(), sizeof(T))));
  }
  const std::size_t length = std::exchange(length_, 0);
  // The null count is read before validity_.finish, which sets it back to zero.
  const std::size_t nulls = validity_.null_count();
  Buffer validity = validity_.finish(length);
  // A primitive array has no offsets, hence the empty third buffer.
  auto array = std::shared_ptr<const Array>(
      new Array(type_, length, nulls, std::move(validity), std::move(values_), Buffer()));
  values_ = Buffer();
  return array;
}

// Only these three value types are instantiated here.
template class PrimitiveBuilder<std::int32_t>;
template class PrimitiveBuilder<std::int64_t>;
template class PrimitiveBuilder<double>;

BinaryBuilder::BinaryBuilder(DataType type) : type_(std::move(type)) {}

void BinaryBuilder::reserve(std::size_t rows, std::size_t data_bytes) {
  // Reserves one offset per row, plus the leading zero written with the first row.
  offsets_.reserve((length_ + rows + 1) * sizeof(std::int32_t));
  data_.reserve(data_.size() + data_bytes);
  validity_.reserve(length_ + rows);
}

Status BinaryBuilder::append(std::string_view bytes) {
  // Written as a subtraction so the size test cannot overflow. It relies on data_ never holding
  // more than kMaxDataBytes, which this check and append_cells both keep.
  if (bytes.size() > kMaxDataBytes - data_.size()) {
    return fail(
        Error::arrow(fmt::format("{} array cell data would exceed {} bytes", type_.to_string(), kMaxDataBytes)));
  }
  // The leading 0 offset is written only with the first row, so an empty builder holds no offsets.
  // Appending "ab" then "c" gives offsets 0, 2, 3.
  if (length_ == 0) offsets_.append_value(std::int32_t{0});
  data_.append(bytes);
  offsets_.append_value(static_cast<std::int32_t>(data_.size()));
  validity_.append_valid(length_);
  ++length_;
  return {};
}

void BinaryBuilder::append_null() {
  if (length_ == 0) offsets_.append_value(std::int32_t{0});
  // A null cell repeats the previous end offset, so it has zero bytes.
  offsets_.append_value(static_cast<std::int32_t>(data_.size()));
  validity_.append_null(length_);
  ++length_;
}

Status BinaryBuilder::append_cells(std::span<const std::int64_t> offsets, std::span<const std::uint8_t> data) {
  // Fewer than two offsets describe no cell.
  if (offsets.size() < 2) return {};
  const std::size_t cells = offsets.size() - 1;
  const std::int64_t first = offsets.front();
  const std::int64_t last = offsets.back();
  // The offsets must start at or above 0 and never decrease. Given that, checking only the last
  // one against data.size() bounds every cell.
  bool ordered = first >= 0;
  for (std::size_t i = 0; i < cells; ++i) ordered &= offsets[i] <= offsets[i + 1];
  if (!ordered || static_cast<std::uint64_t>(last) > data.size()) {
    return fail(Error::arrow(fmt::format("{} cell offsets are not ordered within their data", type_.to_string())));
  }
  const auto bytes = static_cast<std::size_t>(last - first);
  if (bytes > kMaxDataBytes - data_.size()) {
    return fail(
        Error::arrow(fmt::format("{} array cell data would exceed {} bytes", type_.to_string(), kMaxDataBytes)));
  }
  if (length_ == 0) offsets_.append_value(std::int32_t{0});
  // Every offset moves by the same amount: from the start of `data` to the end of the cell
  // data already held. The checks above keep the results within 32 bits.
  const std::int64_t shift = static_cast<std::int64_t>(data_.size()) - first;
  // Only end offsets are written, since the first cell's start equals the end offset already held.
  // With 10 bytes held and offsets 4, 7, 9, the shift is 6, the new offsets are 13 and 15, and
  // bytes 4 to 8 of `data` are copied.
  const std::size_t at = offsets_.size();
  offsets_.resize_uninitialized(at + cells * sizeof(std::int32_t));
  auto* out = reinterpret_cast<std::int32_t*>(offsets_.data() + at);
  for (std::size_t i = 0; i < cells; ++i) out[i] = static_cast<std::int32_t>(offsets[i + 1] + shift);
  data_.append(data.data() + first, bytes);
  // Cells added this way are all valid.
  validity_.append_words(length_, ValidityWords::all_valid(), cells);
  length_ += cells;
  return {};
}

Result<ArrayPtr> BinaryBuilder::finish() {
  // Fails for a type that is not binary-like, leaving the rows already appended in place.
  if (!type_.is_binary_like()) {
    return fail(Error::arrow(fmt::format("cannot build a {} array from byte strings", type_.to_string())));
  }
  const std::size_t length = std::exchange(length_, 0);
  const std::size_t nulls = validity_.null_count();
  Buffer validity = validity_.finish(length);
  auto array = std::shared_ptr<const Array>(
      new Array(type_, length, nulls, std::move(validity), std::move(data_), std::move(offsets_)));
  data_ = Buffer();
  offsets_ = Buffer();
  return array;
}

}  // namespace quarry::platform::arrow
