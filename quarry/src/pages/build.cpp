// Builds the page descriptor table: page after page, until every row of the data set has
// been located, from memory or from the file.
#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/byte_reader.h"
#include "internal/source_file.h"
#include "pages/build_internal.h"
#include "pages/page_runs.h"
#include "quarry/file.h"
#include "quarry/pages.h"
#include "quarry/saturating.h"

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

// Pages read from the file in runs of consecutive pages (never a page header alone): the
// pages a build examines are consecutive from page 0, so each byte is read once.
class FilePages final : public PageSource {
 public:
  FilePages(const ReadFile& file, const DatasetLayout& layout)
      : runs_(file, layout.header_size, layout.page_size, layout.page_count),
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

 private:
  pages_internal::PageRuns runs_;
  std::uint64_t header_size_;
  std::uint32_t page_size_;
};

// Examines pages in order until every row is located or, before a page, `live_needed` live
// rows are; `complete` is false only in the second case.
[[nodiscard]] Result<PageDescriptorTable> build_from(PageSource& source, std::uint64_t bytes_available,
                                                     const Dataset& dataset, std::uint64_t live_needed,
                                                     bool& complete) {
  pages_internal::TableBuilder builder(dataset, live_needed);
  QUARRY_TRY(builder.start());
  builder.reserve_for(bytes_available);
  const auto examine = [&]() -> Status {
    while (!builder.done()) {
      QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, builder.next_offset());
      QUARRY_ASSIGN_OR_RETURN(const auto bytes, source.page(offset));
      QUARRY_TRY(builder.add_page(bytes));
    }
    return {};
  };
  QUARRY_TRY(examine());
  // A part that passed over a page of unknown type has row numbers that count none of that
  // page's rows: a window over it would get later rows in place of lost ones. Such a part is
  // only handed on once every row is counted, so that a loss fails the build as it fails a
  // build of the whole table; an intact file then gets its whole table.
  if (builder.passed_unknown_page()) {
    builder.need_every_row();
    QUARRY_TRY(examine());
  }
  complete = !builder.stopped_for_rows();
  return builder.finish();
}

// A page type that no page of a healthy file has: the comp page (0x9000) is the only type of
// the "none" class that SAS writes, and the "other" class has none at all.
[[nodiscard]] bool unknown_page_type(std::uint16_t page_type) noexcept {
  constexpr std::uint16_t kCompPage = 0x9000;
  const PageClass cls = page_class(page_type);
  return cls == PageClass::Other || (cls == PageClass::None && page_type != kCompPage);
}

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

TableBuilder::TableBuilder(const Dataset& dataset, std::uint64_t live_needed)
    : dataset_(dataset), live_needed_(live_needed) {}

Status TableBuilder::start() const {
  const DatasetLayout& layout = dataset_.layout();
  if (layout.page_header_size > layout.page_size) {
    return fail(Error::corruption_other("page header size exceeds configured page size"));
  }
  return {};
}

void TableBuilder::reserve_for(std::uint64_t bytes_available) {
  const DatasetLayout& layout = dataset_.layout();
  // Descriptors for the pages the source really has (one more for the page that fails).
  const std::uint64_t pages_present =
      bytes_available > layout.header_size ? (bytes_available - layout.header_size) / layout.page_size : 0;
  if (live_needed_ == UINT64_MAX && layout.row_length != 0) {
    table_.descriptors.reserve(static_cast<std::size_t>(std::min(layout.page_count, pages_present + 1)));
  }
}

bool TableBuilder::at_natural_end() const noexcept {
  const DatasetLayout& layout = dataset_.layout();
  if (layout.row_length == 0 || next_ >= layout.page_count) return true;
  return next_ > 0 && table_.located_rows >= layout.row_count;
}

bool TableBuilder::done() const noexcept { return at_natural_end() || live_rows_of(table_) >= live_needed_; }

bool TableBuilder::stopped_for_rows() const noexcept {
  return !at_natural_end() && live_rows_of(table_) >= live_needed_;
}

Result<std::uint64_t> TableBuilder::next_offset() const {
  const DatasetLayout& layout = dataset_.layout();
  if (next_ != 0 && layout.page_size > (UINT64_MAX - layout.header_size) / next_) {
    return fail(page_end_usize_error());
  }
  return layout.header_size + next_ * layout.page_size;
}

Result<const PageDescriptor*> TableBuilder::add_page(std::span<const std::uint8_t> bytes) {
  const DatasetLayout& layout = dataset_.layout();
  const std::uint64_t type_at = layout.page_header_size - 8;
  const ByteReader page(bytes, layout.big_endian);
  const auto page_type = page.u16(type_at);
  const auto block_count = page.u16(type_at + 2);
  const auto subheader_count = page.u16(type_at + 4);
  if (!page_type || !block_count || !subheader_count) {
    return fail(Error::corruption_other("page header field exceeds page bounds"));
  }
  const std::uint64_t located = table_.located_rows;
  QUARRY_ASSIGN_OR_RETURN(PageDescriptor descriptor,
                          classify_page_rows(bytes, dataset_, next_, located, *page_type, *block_count,
                                             *subheader_count, table_.spans));
  passed_unknown_page_ = passed_unknown_page_ || unknown_page_type(*page_type);
  table_.located_rows = saturating_add(located, std::uint64_t{descriptor.row_count});
  table_.deleted_rows += descriptor.deleted_rows;
  table_.descriptors.push_back(descriptor);
  ++next_;
  return &table_.descriptors.back();
}

void TableBuilder::forget_pages() noexcept {
  table_.descriptors.clear();
  table_.spans.clear();
}

Result<PageDescriptorTable> TableBuilder::finish() {
  if (!stopped_for_rows()) QUARRY_TRY(check_rows_present(dataset_, table_, live_needed_));
  table_.descriptors.shrink_to_fit();
  table_.spans.shrink_to_fit();
  return std::move(table_);
}

}  // namespace pages_internal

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
    auto table = build_from(pages, memory->size(), dataset, live_rows, complete);
    // Pages the file lost under its map were read as zeros: the loss is the error, whatever
    // the build made of them.
    if (const MappedFile* map = dataset.source().mapped()) QUARRY_TRY(map->check_intact());
    return table;
  }
  const auto* source = std::get_if<DataSource::File>(&dataset.source().value);
  if (source == nullptr) return fail(Error::unsupported("data source without bytes or path"));
  // The path must still name the file the data set was read from, unchanged until the build
  // is done: a table of another file's pages would locate rows that are not this one's.
  QUARRY_ASSIGN_OR_RETURN(const internal::SourceFile opened, internal::SourceFile::open(*source));
  const auto size = opened.file().size();
  // The size only bounds what is reserved; without it the reservation is skipped.
  FilePages pages(opened.file(), dataset.layout());
  auto table = build_from(pages, size ? *size : 0, dataset, live_rows, complete);
  if (!table) return fail(opened.failure(std::move(table).error()));
  QUARRY_TRY(opened.check_unchanged());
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
