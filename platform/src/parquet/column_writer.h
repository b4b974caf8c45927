// Column chunk writers: one per leaf column, alive for the whole file. A writer encodes the
// rows it is given into V1 data pages and keeps each finished page as two pieces, its head
// (page header and levels) and its body (the values, or the compressed page); the file writer
// hands the pieces to the output when the row group is complete and the writer rewinds for
// the next row group. A finished page takes over the open page's value buffer rather than
// being copied, and the page buffers are reused from one row group to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "parquet/format.h"
#include "parquet/rle_hybrid.h"
#include "parquet/zstd_codec.h"
#include "platform/arrow.h"
#include "platform/buffer.h"
#include "platform/parquet.h"
#include "quarry/error.h"

namespace quarry::platform::parquet {

/// The facts of one finished column chunk, for the footer.
struct ChunkSummary {
  std::int64_t num_values = 0;  // rows, nulls included
  std::int64_t null_count = 0;
  std::int64_t uncompressed_bytes = 0;  // page headers included
  std::int64_t compressed_bytes = 0;    // page headers included; the chunk's size on disk
  std::optional<std::string> min_value;  // PLAIN-encoded
  std::optional<std::string> max_value;
  std::optional<std::int64_t> nan_count;  // doubles only
};

class ColumnWriter {
 public:
  /// Rows per page at most, whatever their size: bounds the level buffers of sparse columns.
  static constexpr std::size_t kMaxPageRows = std::size_t{1} << 20;

  ColumnWriter(const ColumnSpec& spec, const WriterProperties& properties, ZstdCompressor* compressor);
  ColumnWriter(const ColumnWriter&) = delete;
  ColumnWriter& operator=(const ColumnWriter&) = delete;
  virtual ~ColumnWriter() = default;

  /// Appends rows [offset, offset + count) of `array`, whose type the caller has matched
  /// against the column.
  [[nodiscard]] virtual Status write(const arrow::Array& array, std::size_t offset, std::size_t count) = 0;

  /// One finished page: the chunk's bytes are every page's head then body, in page order.
  struct StoredPage {
    Buffer head;  // page header, then (nullable columns, uncompressed) the levels' length and bytes
    Buffer body;  // PLAIN values, or the whole compressed page body
  };

  /// Closes the open page and reports the chunk; its pages stay in chunk_pages() until
  /// reset_chunk().
  [[nodiscard]] Result<ChunkSummary> finish_chunk();
  [[nodiscard]] std::span<const StoredPage> chunk_pages() const noexcept { return {pages_.data(), page_count_}; }
  void reset_chunk();

  [[nodiscard]] const ColumnSpec& spec() const noexcept { return spec_; }

 protected:
  [[nodiscard]] Status flush_page();
  /// Gives the open page's value buffer room for a whole page.
  void reserve_page_values();
  [[nodiscard]] bool page_full() const noexcept {
    return values_.size() >= page_bytes_ || page_rows_ >= kMaxPageRows;
  }
  /// Rows of `width` bytes that still fit the open page (at least one).
  [[nodiscard]] std::size_t rows_that_fit(std::size_t width) const noexcept {
    const std::size_t room_bytes = values_.size() >= page_bytes_ ? 0 : page_bytes_ - values_.size();
    std::size_t rows = room_bytes / width;
    if (rows == 0) rows = 1;
    const std::size_t room_rows = kMaxPageRows - page_rows_;
    return rows < room_rows ? rows : room_rows;
  }
  /// Typed min/max of the chunk, set by the subclass when the chunk finishes.
  virtual void summarize_values(ChunkSummary& summary) = 0;
  virtual void reset_values() = 0;

  ColumnSpec spec_;
  std::size_t page_bytes_;
  Compression compression_;
  ZstdCompressor* compressor_;
  bool write_min_max_;

  // The open page: its definition levels (nullable columns) and PLAIN values.
  RleHybridEncoder levels_{1};
  Buffer values_;
  std::size_t page_rows_ = 0;

  // The open chunk: its finished pages are pages_[0, page_count_); the rest are spare
  // buffers kept from earlier row groups.
  std::vector<StoredPage> pages_;
  std::size_t page_count_ = 0;
  std::int64_t chunk_rows_ = 0;
  std::int64_t chunk_nulls_ = 0;
  std::int64_t uncompressed_bytes_ = 0;
  std::int64_t compressed_bytes_ = 0;

 private:
  Buffer page_body_;  // levels + values, gathered for the compressor
  Buffer compressed_;
};

[[nodiscard]] std::unique_ptr<ColumnWriter> make_column_writer(const ColumnSpec& spec,
                                                               const WriterProperties& properties,
                                                               ZstdCompressor* compressor);

/// Reads `count` (at most 64) validity bits starting at bit `position` of an Arrow bitmap,
/// least significant bit first.
[[nodiscard]] std::uint64_t load_validity_bits(const std::uint8_t* bitmap, std::size_t position,
                                               std::size_t count) noexcept;

}  // namespace quarry::platform::parquet
