// Pages of a file read in runs: consecutive pages in one positioned read into one reused
// buffer, so that walking a file costs a few large reads instead of one per page (or per page
// header). Runs start small and grow, so that a scan that needs only its first pages does not
// read far past them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "quarry/dataset.h"
#include "quarry/error.h"
#include "quarry/file.h"

namespace quarry::pages_internal {

/// The most bytes one run reads: 256 KiB is four calls per MiB, and small enough that the
/// pages are still in the cache when their rows are decoded (4 MiB runs were measurably slower).
inline constexpr std::size_t kRunBytes = std::size_t{256} << 10;
/// The first run's bytes; each later run doubles up to kRunBytes.
inline constexpr std::size_t kFirstRunBytes = std::size_t{64} << 10;

class PageRuns {
 public:
  PageRuns(const ReadFile& file, std::uint64_t header_size, std::uint32_t page_size, std::uint64_t page_count)
      : file_(file), header_size_(header_size), page_size_(page_size), page_count_(page_count) {}

  /// Page k in full, from the buffer or from a new run that starts at k. Errors: the I/O
  /// layer's error of a read of that page alone ("failed to fill whole buffer" when the file
  /// ends inside it), so a short file fails at the first page it does not hold.
  [[nodiscard]] Result<std::span<const std::uint8_t>> page(std::uint64_t k) {
    if (k < first_ || k - first_ >= loaded_) QUARRY_TRY(load_from(k));
    return std::span<const std::uint8_t>(buffer_.data() + (k - first_) * page_size_, page_size_);
  }

 private:
  [[nodiscard]] Status load_from(std::uint64_t k) {
    const std::uint64_t offset = header_size_ + k * page_size_;  // the caller has checked it fits
    const std::size_t want_bytes = std::max<std::size_t>(run_bytes_, page_size_);
    std::uint64_t pages = std::max<std::uint64_t>(1, want_bytes / std::max<std::uint32_t>(page_size_, 1));
    if (k < page_count_) pages = std::min(pages, page_count_ - k);
    if (offset > UINT64_MAX - pages * page_size_) pages = 1;
    const std::size_t bytes = static_cast<std::size_t>(pages) * page_size_;
    if (buffer_.size() < bytes) buffer_.resize(bytes);
    run_bytes_ = std::min(kRunBytes, run_bytes_ * 2);
    first_ = k;
    loaded_ = 0;
    auto got = file_.read_at(offset, std::span(buffer_.data(), bytes));
    if (got && page_size_ != 0) loaded_ = *got / page_size_;
    if (loaded_ == 0) {
      // Not even this page came in full: its own read tells why.
      QUARRY_TRY(file_.read_exact_at(offset, std::span(buffer_.data(), page_size_)));
      loaded_ = 1;
    }
    return {};
  }

  const ReadFile& file_;
  std::uint64_t header_size_;
  std::uint32_t page_size_;
  std::uint64_t page_count_;
  std::size_t run_bytes_ = kFirstRunBytes;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t first_ = 0;   // page index of the buffer's first page
  std::uint64_t loaded_ = 0;  // whole pages the buffer holds
};

/// Where a walk of the pages reads them: page bytes by the page's file offset, and, for a
/// page the file ends inside, whatever part of it the file holds.
class PageSource {
 public:
  virtual ~PageSource() = default;
  [[nodiscard]] virtual Result<std::span<const std::uint8_t>> page(std::uint64_t offset) = 0;
  /// Up to out.size() bytes at `offset` into `out`; fewer where the file ends.
  [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

/// Pages read from the file in runs of consecutive pages (never a page header alone): the
/// pages a walk examines are consecutive from page 0, so each byte is read once. A page that
/// cannot be read fails as the page table fails: Corruption with the I/O layer's text.
class FilePages final : public PageSource {
 public:
  FilePages(const ReadFile& file, const DatasetLayout& layout)
      : file_(file),
        runs_(file, layout.header_size, layout.page_size, layout.page_count),
        header_size_(layout.header_size),
        page_size_(layout.page_size) {}
  Result<std::span<const std::uint8_t>> page(std::uint64_t offset) override {
    if (offset > UINT64_MAX - page_size_) return fail(page_end_usize_error());
    auto bytes = runs_.page((offset - header_size_) / page_size_);
    if (!bytes) {
      const auto* io = bytes.error().get_if<IoError>();
      return fail(Error::corruption_other(io ? io->message : bytes.error().to_string()));
    }
    return *bytes;
  }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return file_.read_at(offset, out);
  }

 private:
  const ReadFile& file_;
  PageRuns runs_;
  std::uint64_t header_size_;
  std::uint32_t page_size_;
};

}  // namespace quarry::pages_internal
