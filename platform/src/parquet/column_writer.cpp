#include "parquet/column_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "parquet/thrift_compact.h"

namespace quarry::platform::parquet {

namespace {

// A page's sizes are 32-bit in its header. Pages are cut near data_page_bytes, so only one
// huge cell can come near this; the margin leaves room for the levels.
constexpr std::size_t kMaxPageBodyBytes = std::numeric_limits<std::int32_t>::max() - (std::size_t{16} << 20);

constexpr std::uint64_t low_bits(std::size_t count) noexcept {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

}  // namespace

std::uint64_t load_validity_bits(const std::uint8_t* bitmap, std::size_t position, std::size_t count) noexcept {
  const std::size_t first = position >> 3;
  const unsigned shift = static_cast<unsigned>(position & 7);
  const std::size_t needed = (shift + count + 7) / 8;  // at most 9 bytes, all inside the bitmap
  std::uint8_t bytes[16] = {};
  std::memcpy(bytes, bitmap + first, needed);
  std::uint64_t low = 0;
  std::memcpy(&low, bytes, 8);
  std::uint64_t bits = low >> shift;
  if (shift != 0) bits |= std::uint64_t{bytes[8]} << (64 - shift);
  return bits & low_bits(count);
}

ColumnWriter::ColumnWriter(const ColumnSpec& spec, const WriterProperties& properties, ZstdCompressor* compressor)
    : spec_(spec),
      page_bytes_(std::max<std::size_t>(properties.data_page_bytes, 1)),
      compression_(properties.compression),
      compressor_(compressor),
      write_min_max_(properties.write_min_max) {
  reserve_page_values();
}

void ColumnWriter::reserve_page_values() {
  // An open page holds about page_bytes_ of values (a byte-array page a cell more), so a
  // buffer of that size never grows by doubling, which would copy the page it holds. Very
  // large page sizes are left to grow as before.
  constexpr std::size_t kMostReserved = std::size_t{16} << 20;
  if (page_bytes_ <= kMostReserved && values_.capacity() < page_bytes_) values_.reserve(page_bytes_ + page_bytes_ / 16);
}

Status ColumnWriter::flush_page() {
  if (page_rows_ == 0) return {};
  std::size_t levels_bytes = 0;
  if (spec_.nullable) {
    levels_.flush();
    levels_bytes = 4 + levels_.bytes().size();  // V1 pages prefix the levels with their length
  }
  const std::size_t body_bytes = levels_bytes + values_.size();
  if (body_bytes > kMaxPageBodyBytes) {
    return fail(Error::arrow(fmt::format("parquet page of column '{}' would hold {} bytes, more than a page can",
                                         spec_.name, body_bytes)));
  }

  std::span<const std::uint8_t> stored;
  if (compression_ == Compression::Zstd) {
    page_body_.clear();
    if (spec_.nullable) {
      page_body_.append_value(static_cast<std::uint32_t>(levels_.bytes().size()));
      page_body_.append(levels_.bytes());
    }
    page_body_.append(values_.bytes());
    QUARRY_TRY(compressor_->compress(page_body_.bytes(), compressed_));
    stored = compressed_.bytes();
  }
  const std::size_t stored_bytes = compression_ == Compression::Zstd ? stored.size() : body_bytes;
  if (stored_bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(Error::arrow(fmt::format("compressed parquet page of column '{}' exceeds 2 GiB", spec_.name)));
  }

  if (page_count_ == pages_.size()) pages_.emplace_back();
  StoredPage& page = pages_[page_count_++];
  page.head.clear();
  thrift::CompactWriter w(page.head);
  w.begin_struct();
  w.field_i32(1, page_type::kDataPage);
  w.field_i32(2, static_cast<std::int32_t>(body_bytes));
  w.field_i32(3, static_cast<std::int32_t>(stored_bytes));
  w.begin_field_struct(5);
  w.field_i32(1, static_cast<std::int32_t>(page_rows_));
  w.field_i32(2, encoding::kPlain);
  w.field_i32(3, encoding::kRle);
  w.field_i32(4, encoding::kRle);
  w.end_struct();
  w.end_struct();
  const std::size_t header_bytes = page.head.size();

  // The page takes the buffer it is made of; what it held before becomes the next scratch.
  if (compression_ == Compression::Zstd) {
    std::swap(page.body, compressed_);
  } else {
    if (spec_.nullable) {
      page.head.append_value(static_cast<std::uint32_t>(levels_.bytes().size()));
      page.head.append(levels_.bytes());
    }
    std::swap(page.body, values_);
    reserve_page_values();
  }
  uncompressed_bytes_ += static_cast<std::int64_t>(header_bytes + body_bytes);
  compressed_bytes_ += static_cast<std::int64_t>(header_bytes + stored_bytes);

  levels_.clear();
  values_.clear();
  page_rows_ = 0;
  return {};
}

Result<ChunkSummary> ColumnWriter::finish_chunk() {
  QUARRY_TRY(flush_page());
  ChunkSummary summary;
  summary.num_values = chunk_rows_;
  summary.null_count = chunk_nulls_;
  summary.uncompressed_bytes = uncompressed_bytes_;
  summary.compressed_bytes = compressed_bytes_;
  summarize_values(summary);
  return summary;
}

void ColumnWriter::reset_chunk() {
  page_count_ = 0;
  chunk_rows_ = 0;
  chunk_nulls_ = 0;
  uncompressed_bytes_ = 0;
  compressed_bytes_ = 0;
  reset_values();
}

namespace {

/// Running min/max of a chunk, by the physical type's order. Doubles leave NaN out and count
/// it, as the format asks of floating-point statistics.
template <class T>
class MinMax {
 public:
  void add(T v) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) {
        ++nan_count_;
        return;
      }
    }
    if (!seen_) {
      min_ = max_ = v;
      seen_ = true;
      return;
    }
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }
  void add_all(const T* values, std::size_t count) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
      // Four independent lanes; a NaN fails both comparisons, so it changes neither bound
      // and is only counted. Which zero ends up in a bound does not matter: summarize()
      // writes a zero minimum as -0.0 and a zero maximum as +0.0.
      constexpr T kInf = std::numeric_limits<T>::infinity();
      T lo[4] = {kInf, kInf, kInf, kInf};
      T hi[4] = {-kInf, -kInf, -kInf, -kInf};
      std::int64_t nans[4] = {};
      std::size_t i = 0;
      for (; i + 4 <= count; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
          const T v = values[i + k];
          lo[k] = v < lo[k] ? v : lo[k];
          hi[k] = v > hi[k] ? v : hi[k];
          nans[k] += v != v ? 1 : 0;
        }
      }
      for (; i < count; ++i) {
        const T v = values[i];
        lo[0] = v < lo[0] ? v : lo[0];
        hi[0] = v > hi[0] ? v : hi[0];
        nans[0] += v != v ? 1 : 0;
      }
      const std::int64_t nan_total = nans[0] + nans[1] + nans[2] + nans[3];
      nan_count_ += nan_total;
      if (static_cast<std::size_t>(nan_total) == count) return;
      for (std::size_t k = 1; k < 4; ++k) {
        lo[0] = lo[k] < lo[0] ? lo[k] : lo[0];
        hi[0] = hi[k] > hi[0] ? hi[k] : hi[0];
      }
      add_bounds(lo[0], hi[0]);
    } else {
      if (count == 0) return;
      T lo = values[0];
      T hi = values[0];
      for (std::size_t i = 1; i < count; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
      }
      add_bounds(lo, hi);
    }
  }
  void summarize(ChunkSummary& summary) const {
    if constexpr (std::is_floating_point_v<T>) summary.nan_count = nan_count_;
    if (!seen_) return;
    T lo = min_;
    T hi = max_;
    if constexpr (std::is_floating_point_v<T>) {
      // Zero of either sign: the minimum is written as -0.0 and the maximum as +0.0, so a
      // reader comparing with either zero does not skip the chunk.
      if (lo == 0) lo = -T{0};
      if (hi == 0) hi = T{0};
    }
    summary.min_value = std::string(reinterpret_cast<const char*>(&lo), sizeof(T));
    summary.max_value = std::string(reinterpret_cast<const char*>(&hi), sizeof(T));
  }
  void reset() noexcept { *this = MinMax(); }

 private:
  // Merges the bounds of some non-NaN values.
  void add_bounds(T lo, T hi) noexcept {
    if (!seen_) {
      min_ = lo;
      max_ = hi;
      seen_ = true;
      return;
    }
    min_ = std::min(min_, lo);
    max_ = std::max(max_, hi);
  }

  T min_{};
  T max_{};
  bool seen_ = false;
  std::int64_t nan_count_ = 0;
};

/// INT32, INT64 and DOUBLE columns: the Arrow slots are the PLAIN encoding already, so valid
/// runs are copied as they are.
template <class T>
class FixedWidthWriter final : public ColumnWriter {
 public:
  using ColumnWriter::ColumnWriter;

  Status write(const arrow::Array& array, std::size_t offset, std::size_t count) override {
    const T* values = array.values<T>().data() + offset;
    const std::uint8_t* validity = array.validity();
    std::size_t done = 0;
    while (done < count) {
      const std::size_t step = std::min(count - done, rows_that_fit(sizeof(T)));
      if (validity == nullptr) {
        append_valid(values + done, step);
      } else {
        append_with_nulls(values + done, validity, offset + done, step);
      }
      done += step;
      if (page_full()) QUARRY_TRY(flush_page());
    }
    return {};
  }

 private:
  void append_valid(const T* values, std::size_t count) {
    if (spec_.nullable) levels_.put_repeated(1, count);
    values_.append(values, count * sizeof(T));
    if (write_min_max_) min_max_.add_all(values, count);
    page_rows_ += count;
    chunk_rows_ += static_cast<std::int64_t>(count);
  }

  void append_with_nulls(const T* values, const std::uint8_t* validity, std::size_t position, std::size_t count) {
    const std::size_t start = values_.size();
    values_.resize_uninitialized(start + count * sizeof(T));
    T* out = reinterpret_cast<T*>(values_.data() + start);
    std::size_t written = 0;
    std::size_t nulls = 0;
    for (std::size_t i = 0; i < count; i += 64) {
      const std::size_t n = std::min<std::size_t>(64, count - i);
      const std::uint64_t bits = load_validity_bits(validity, position + i, n);
      if (bits == low_bits(n)) {
        levels_.put_repeated(1, n);
        std::memcpy(out + written, values + i, n * sizeof(T));
        written += n;
      } else if (bits == 0) {
        levels_.put_repeated(0, n);
        nulls += n;
      } else {
        // A run of equal validity at a time: its levels in one call and, when valid, its
        // values in one copy.
        for (std::size_t k = 0; k < n;) {
          const std::uint64_t rest = bits >> k;
          const bool valid = (rest & 1) != 0;
          const auto run = static_cast<std::size_t>(valid ? std::countr_one(rest) : std::countr_zero(rest));
          const std::size_t length = std::min(run, n - k);
          levels_.put_repeated(valid ? 1 : 0, length);
          if (valid) {
            // Runs between nulls are short: fixed-size pieces, not a variable-length copy
            // (whose start-up cost would exceed the copy itself).
            const T* from = values + i + k;
            T* to = out + written;
            std::size_t j = 0;
            for (; j + 4 <= length; j += 4) std::memcpy(to + j, from + j, 4 * sizeof(T));
            for (; j < length; ++j) to[j] = from[j];
            written += length;
          }
          k += length;
        }
        nulls += n - static_cast<std::size_t>(std::popcount(bits));
      }
    }
    if (write_min_max_) min_max_.add_all(out, written);
    values_.resize_uninitialized(start + written * sizeof(T));
    page_rows_ += count;
    chunk_rows_ += static_cast<std::int64_t>(count);
    chunk_nulls_ += static_cast<std::int64_t>(nulls);
  }

  void summarize_values(ChunkSummary& summary) override {
    if (write_min_max_) min_max_.summarize(summary);
  }
  void reset_values() override { min_max_.reset(); }

  MinMax<T> min_max_;
};

/// BYTE_ARRAY columns: each valid cell as its 4-byte little-endian length and its bytes.
class ByteArrayWriter final : public ColumnWriter {
 public:
  using ColumnWriter::ColumnWriter;

  Status write(const arrow::Array& array, std::size_t offset, std::size_t count) override {
    const std::int32_t* offsets = array.offsets().data();
    const std::uint8_t* data = array.data().data();
    if (array.validity() == nullptr) return write_valid(offsets, data, offset, count);
    for (std::size_t i = offset; i < offset + count; ++i) {
      if (!array.is_valid(i)) {
        // Only nullable columns reach here with nulls: the file writer refuses the others.
        levels_.put(0);
        ++chunk_nulls_;
        ++page_rows_;
        ++chunk_rows_;
        if (page_full()) QUARRY_TRY(flush_page());
      } else {
        QUARRY_TRY(write_one(offsets, data, i));
      }
    }
    return {};
  }

 private:
  // One valid cell, closing the page first when the cell would push it past what a page
  // can hold, and after it when the page is full.
  Status write_one(const std::int32_t* offsets, const std::uint8_t* data, std::size_t i) {
    const auto length = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
    if (values_.size() + 4 + length > kMaxPageBodyBytes) {
      QUARRY_TRY(flush_page());
      if (4 + length > kMaxPageBodyBytes) {
        return fail(Error::arrow(fmt::format("a {}-byte cell of column '{}' does not fit in a parquet page", length,
                                             spec_.name)));
      }
    }
    if (spec_.nullable) levels_.put(1);
    values_.append_value(static_cast<std::uint32_t>(length));
    values_.append(data + offsets[i], length);
    ++page_rows_;
    ++chunk_rows_;
    if (page_full()) QUARRY_TRY(flush_page());
    return {};
  }

  // Rows without nulls: the rows up to the one that fills the page are measured first and
  // then encoded in one go, cutting pages exactly where write_one would.
  Status write_valid(const std::int32_t* offsets, const std::uint8_t* data, std::size_t offset, std::size_t count) {
    std::size_t i = offset;
    const std::size_t end = offset + count;
    while (i < end) {
      std::size_t size = values_.size();
      std::size_t rows = page_rows_;
      std::size_t j = i;
      bool oversized = false;
      while (j < end) {
        const auto length = static_cast<std::size_t>(offsets[j + 1] - offsets[j]);
        if (size + 4 + length > kMaxPageBodyBytes) {
          oversized = true;
          break;
        }
        size += 4 + length;
        ++rows;
        ++j;
        if (size >= page_bytes_ || rows >= kMaxPageRows) break;
      }
      if (j > i) {
        const std::size_t start = values_.size();
        values_.resize_uninitialized(size);
        std::uint8_t* out = values_.data() + start;
        for (std::size_t r = i; r < j; ++r) {
          const auto length = static_cast<std::uint32_t>(offsets[r + 1] - offsets[r]);
          std::memcpy(out, &length, 4);
          // The data pointer is null when every cell is empty.
          if (length != 0) std::memcpy(out + 4, data + offsets[r], length);
          out += 4 + std::size_t{length};
        }
        if (spec_.nullable) levels_.put_repeated(1, j - i);
        page_rows_ += j - i;
        chunk_rows_ += static_cast<std::int64_t>(j - i);
        if (page_full()) QUARRY_TRY(flush_page());
      }
      if (oversized) {
        QUARRY_TRY(write_one(offsets, data, j));
        ++j;
      }
      i = j;
    }
    return {};
  }

  void summarize_values(ChunkSummary&) override {}
  void reset_values() override {}
};

}  // namespace

std::unique_ptr<ColumnWriter> make_column_writer(const ColumnSpec& spec, const WriterProperties& properties,
                                                 ZstdCompressor* compressor) {
  switch (spec.physical) {
    case PhysicalType::Int32:
      return std::make_unique<FixedWidthWriter<std::int32_t>>(spec, properties, compressor);
    case PhysicalType::Int64:
      return std::make_unique<FixedWidthWriter<std::int64_t>>(spec, properties, compressor);
    case PhysicalType::Double:
      return std::make_unique<FixedWidthWriter<double>>(spec, properties, compressor);
    case PhysicalType::ByteArray:
      return std::make_unique<ByteArrayWriter>(spec, properties, compressor);
    case PhysicalType::Boolean:
    case PhysicalType::Int96:
    case PhysicalType::Float:
    case PhysicalType::FixedLenByteArray:
      break;
  }
  return nullptr;
}

}  // namespace quarry::platform::parquet
