// Builds the page descriptor table: page after page, until every row of the data set has
// been located, from memory or from the file.
#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/byte_reader.h"
#include "pages/build_internal.h"
#include "quarry/file.h"
#include "quarry/pages.h"

namespace quarry {

namespace {

using internal::ByteReader;

// Page k as bytes, from memory or read into a reused buffer.
class PageSource {
 public:
  virtual ~PageSource() = default;
  [[nodiscard]] virtual Result<std::span<const std::uint8_t>> page(std::uint64_t offset) = 0;
};

class MemoryPages final : public PageSource {
 public:
  MemoryPages(std::span<const std::uint8_t> bytes, std::uint32_t page_size) : bytes_(bytes), page_size_(page_size) {}
  Result<std::span<const std::uint8_t>> page(std::uint64_t offset) override {
    if (offset > UINT64_MAX - page_size_) return fail(page_end_usize_error());
    if (offset + page_size_ > bytes_.size()) {
      return fail(Error::corruption_other("page extends beyond backing buffer"));
    }
    return bytes_.subspan(static_cast<std::size_t>(offset), page_size_);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint32_t page_size_;
};

// Pages read from the file. Only a page whose rows need more than its header (pointers,
// subheaders, deleted-row flags) is read in full: for the others the header is enough to
// classify it, which keeps the table of a large file cheap. A page that the file does not hold
// in full is still read in full, so that it fails as a whole-page read does.
class FilePages final : public PageSource {
 public:
  FilePages(const ReadFile& file, const Dataset& dataset, std::optional<std::uint64_t> file_size)
      : file_(file), layout_(dataset.layout()), file_size_(file_size), buffer_(layout_.page_size) {}
  Result<std::span<const std::uint8_t>> page(std::uint64_t offset) override {
    if (offset > UINT64_MAX - buffer_.size()) return fail(page_end_usize_error());
    const std::size_t header = layout_.page_header_size;
    if (file_size_ && header >= 8 && offset + buffer_.size() <= *file_size_) {
      QUARRY_TRY(read(offset, std::span(buffer_.data(), header)));
      const auto type = ByteReader(std::span<const std::uint8_t>(buffer_.data(), header), layout_.big_endian)
                            .u16(header - 8);
      if (type && !needs_whole_page(*type)) return std::span<const std::uint8_t>(buffer_.data(), header);
    }
    QUARRY_TRY(read(offset, buffer_));
    return std::span<const std::uint8_t>(buffer_);
  }

 private:
  // Whether classifying a page of this type reads past its header.
  [[nodiscard]] bool needs_whole_page(std::uint16_t type) const noexcept {
    switch (page_class(type)) {
      case PageClass::None:
      case PageClass::Other: return false;
      case PageClass::Meta:
      case PageClass::Metc: return layout_.compression != CompressionKind::None;
      case PageClass::Data: return (type & kPageTypeDeletedRows) != 0;
      case PageClass::Mix:
      case PageClass::Amd: return true;
    }
    return true;
  }
  [[nodiscard]] Status read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    auto read = file_.read_exact_at(offset, out);
    if (!read) {
      const auto* io = read.error().get_if<IoError>();
      return fail(Error::corruption_other(io ? io->message : read.error().to_string()));
    }
    return {};
  }

  const ReadFile& file_;
  const DatasetLayout& layout_;
  std::optional<std::uint64_t> file_size_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

namespace pages_internal {

Status check_rows_present(const Dataset& dataset, const PageDescriptorTable& table, std::uint64_t live_needed) {
  const DatasetLayout& layout = dataset.layout();
  // Without columns there is nothing to read, whatever the header declares.
  if (layout.row_length == 0 || layout.columns.empty()) return {};
  // A compressed data set whose pages give no row at all has its own, more telling refusal.
  if (layout.compression != CompressionKind::None && table.located_rows == 0) return {};
  // Every stored row position was found: nothing is lost, even where the pages flag more rows
  // as deleted than the header counts.
  if (table.located_rows >= layout.row_count) return {};
  const std::uint64_t declared = layout.row_count - std::min(layout.deleted_row_count, layout.row_count);
  const std::uint64_t held = live_rows_of(table);
  // Pages passed over as unknown or unreadable leave rows behind that nothing else notices.
  if (held < std::min(declared, live_needed)) {
    return fail(Error::corruption_other(
        fmt::format("data set declares {} rows but its pages hold {}", declared, held)));
  }
  return {};
}

}  // namespace pages_internal

namespace {

// Examines pages in order until every row is located or, before a page, `live_needed` live
// rows are; `complete` is false only in the second case.
[[nodiscard]] Result<PageDescriptorTable> build_from(PageSource& source, std::uint64_t bytes_available,
                                                     const Dataset& dataset, std::uint64_t live_needed,
                                                     bool& complete) {
  complete = true;
  const DatasetLayout& layout = dataset.layout();
  PageDescriptorTable table;
  if (layout.page_header_size > layout.page_size) {
    return fail(Error::corruption_other("page header size exceeds configured page size"));
  }
  if (layout.row_length == 0) return table;

  // Descriptors for the pages the source really has (one more for the page that fails).
  const std::uint64_t pages_present =
      bytes_available > layout.header_size ? (bytes_available - layout.header_size) / layout.page_size : 0;
  if (live_needed == UINT64_MAX) {
    table.descriptors.reserve(static_cast<std::size_t>(std::min(layout.page_count, pages_present + 1)));
  }

  const std::uint64_t type_at = layout.page_header_size - 8;
  std::uint64_t located = 0;
  for (std::uint64_t k = 0; k < layout.page_count; ++k) {
    if (located - std::min(table.deleted_rows, located) >= live_needed) {
      complete = false;
      break;
    }
    const std::uint64_t step = k;
    if (step != 0 && layout.page_size > (UINT64_MAX - layout.header_size) / step) {
      return fail(page_end_usize_error());
    }
    QUARRY_ASSIGN_OR_RETURN(const auto bytes, source.page(layout.header_size + step * layout.page_size));
    const ByteReader page(bytes, layout.big_endian);
    const auto page_type = page.u16(type_at);
    const auto block_count = page.u16(type_at + 2);
    const auto subheader_count = page.u16(type_at + 4);
    if (!page_type || !block_count || !subheader_count) {
      return fail(Error::corruption_other("page header field exceeds page bounds"));
    }
    QUARRY_ASSIGN_OR_RETURN(PageDescriptor descriptor,
                            classify_page_rows(bytes, dataset, k, located, *page_type, *block_count,
                                               *subheader_count, table.spans));
    located = located > UINT64_MAX - descriptor.row_count ? UINT64_MAX : located + descriptor.row_count;
    table.deleted_rows += descriptor.deleted_rows;
    table.descriptors.push_back(descriptor);
    if (located >= layout.row_count) break;
  }
  table.located_rows = located;
  if (complete) QUARRY_TRY(pages_internal::check_rows_present(dataset, table, live_needed));
  table.descriptors.shrink_to_fit();
  table.spans.shrink_to_fit();
  return table;
}

}  // namespace

Result<PageDescriptorTable> scan_page_headers(std::span<const std::uint8_t> file_bytes, const Dataset& dataset) {
  MemoryPages pages(file_bytes, dataset.layout().page_size);
  bool complete = true;
  return build_from(pages, file_bytes.size(), dataset, UINT64_MAX, complete);
}

namespace pages_internal {

Result<PageDescriptorTable> build_table(const Dataset& dataset) {
  bool complete = true;
  return build_table_part(dataset, UINT64_MAX, complete);
}

Result<PageDescriptorTable> build_table_part(const Dataset& dataset, std::uint64_t live_rows, bool& complete) {
  if (const auto memory = dataset.source().memory()) {
    MemoryPages pages(*memory, dataset.layout().page_size);
    return build_from(pages, memory->size(), dataset, live_rows, complete);
  }
  const std::filesystem::path* path = dataset.source().path();
  if (path == nullptr) return fail(Error::unsupported("data source without bytes or path"));
  QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(*path));
  const auto size = file.size();
  // The size only bounds what is reserved; without it the reservation is skipped.
  FilePages pages(file, dataset, size ? std::optional<std::uint64_t>(*size) : std::nullopt);
  auto table = build_from(pages, size ? *size : 0, dataset, live_rows, complete);
  file.close();
  return table;
}

}  // namespace pages_internal

Result<PageDescriptorTable> build_page_descriptor_table(const Dataset& dataset) {
  // Every allocation here is bounded by the file's size, but a table of a huge file may still
  // not fit in memory: that is an error, never an exception across the library boundary.
  try {
    return pages_internal::build_table(dataset);
  } catch (const std::bad_alloc&) {
    return fail(Error::corruption_other("page table does not fit in memory"));
  } catch (const std::exception& e) {
    return fail(Error::corruption_other(fmt::format("page table build failed: {}", e.what())));
  }
}

}  // namespace quarry
