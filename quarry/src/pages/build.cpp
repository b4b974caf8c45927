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
  /// Up to out.size() bytes at `offset` into `out`; fewer where the file ends.
  [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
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
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const auto from = bytes_.subspan(static_cast<std::size_t>(offset));
    const std::size_t n = std::min(from.size(), out.size());
    std::copy_n(from.begin(), n, out.begin());
    return n;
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
  pages_internal::PageRuns runs_;
  std::uint64_t header_size_;
  std::uint32_t page_size_;
};

// The pages of a mapped file by positioned reads on a descriptor of the map, opened when the
// first page is asked for: a part of the table that reaches deep into the file, and a count
// of every row, read it in large runs, which cost far less than faulting in each page of the
// map (whose pages the scan does not need). The map's bytes bound the pages as in memory.
class MappedFilePages final : public PageSource {
 public:
  MappedFilePages(const MappedFile& map, const DatasetLayout& layout) : map_(map), layout_(layout) {}
  Result<std::span<const std::uint8_t>> page(std::uint64_t offset) override {
    if (offset > UINT64_MAX - layout_.page_size) return fail(page_end_usize_error());
    if (offset + layout_.page_size > map_.size()) {
      return fail(Error::corruption_other("page extends beyond backing buffer"));
    }
    QUARRY_TRY(open());
    return pages_->page(offset);
  }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    QUARRY_TRY(open());
    return pages_->read_at(offset, out);
  }

 private:
  [[nodiscard]] Status open() {
    if (pages_) return {};
    auto reader = map_.reader();
    if (!reader) {
      const auto* io = reader.error().get_if<IoError>();
      return fail(Error::corruption_other(io ? io->message : reader.error().to_string()));
    }
    file_ = std::move(*reader);
    pages_.emplace(file_, layout_);
    return {};
  }

  const MappedFile& map_;
  const DatasetLayout& layout_;
  ReadFile file_;
  std::optional<FilePages> pages_;  // reads file_, so declared after it
};

// The pages of a part of a mapped file's table: from the map as far as kMapPartBytes, whose
// pages a window at the start of the file then reads anyway; deeper by positioned reads, as
// faulting in a page of the map for its header alone costs more than reading it.
constexpr std::uint64_t kMapPartBytes = std::uint64_t{8} << 20;

class MappedPartPages final : public PageSource {
 public:
  MappedPartPages(MemoryPages& map_pages, MappedFilePages& file_pages, std::uint32_t page_size)
      : map_pages_(map_pages), file_pages_(file_pages), page_size_(page_size) {}
  Result<std::span<const std::uint8_t>> page(std::uint64_t offset) override {
    if (offset <= kMapPartBytes - std::min<std::uint64_t>(page_size_, kMapPartBytes)) return map_pages_.page(offset);
    return file_pages_.page(offset);
  }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return map_pages_.read_at(offset, out);
  }

 private:
  MemoryPages& map_pages_;
  MappedFilePages& file_pages_;
  std::uint32_t page_size_;
};

struct PageFields {
  std::uint16_t type = 0;
  std::uint16_t block_count = 0;
  std::uint16_t subheader_count = 0;
};

// The page type, block count and subheader count at the end of the page header.
[[nodiscard]] Result<PageFields> page_fields(std::span<const std::uint8_t> bytes, const DatasetLayout& layout) {
  const std::uint64_t type_at = layout.page_header_size - 8;
  const ByteReader page(bytes, layout.big_endian);
  const auto page_type = page.u16(type_at);
  const auto block_count = page.u16(type_at + 2);
  const auto subheader_count = page.u16(type_at + 4);
  if (!page_type || !block_count || !subheader_count) {
    return fail(Error::corruption_other("page header field exceeds page bounds"));
  }
  return PageFields{*page_type, *block_count, *subheader_count};
}

// Pages without rows looked at from the end of the file for its last row page; a part of a
// file with more of them is counted instead (no real file has any).
constexpr std::uint64_t kTrailingPagesLooked = 16;

// Whether the file's last row page closes the count of a part whose data pages are full: the
// rows the part located, a full data page for each page between, and the last row page's
// rows make the declared row count. Any read or page that fails here only means no.
[[nodiscard]] bool last_row_page_closes_count(const pages_internal::TableBuilder& builder, PageSource& source,
                                              const Dataset& dataset) {
  const DatasetLayout& layout = dataset.layout();
  const std::uint64_t data_rows = builder.shape().data_rows;
  const std::uint64_t part_end = builder.next_page();  // the page after the part's last
  std::vector<std::uint8_t> cut;  // a page the file ends inside, padded with zeros
  std::vector<RowSpan> spans;
  for (std::uint64_t k = layout.page_count; k > part_end && layout.page_count - k < kTrailingPagesLooked;) {
    --k;
    if (layout.page_size != 0 && k > (UINT64_MAX - layout.header_size) / layout.page_size) return false;
    const std::uint64_t offset = layout.header_size + k * layout.page_size;
    std::span<const std::uint8_t> bytes;
    if (const auto whole = source.page(offset)) {
      bytes = *whole;
    } else {
      // A page the file ends inside still tells by its header what it holds, and the rows a
      // window reads lie before it; only flags of deleted rows are lost with its end.
      cut.assign(layout.page_size, 0);
      const auto got = source.read_at(offset, cut);
      if (!got || *got < layout.page_header_size) return false;
      const auto fields = page_fields(cut, layout);
      if (!fields || (fields->type & kPageTypeDeletedRows) != 0) return false;
      bytes = cut;
    }
    const auto fields = page_fields(bytes, layout);
    if (!fields) return false;
    spans.clear();
    const auto last = classify_page_rows(bytes, dataset, k, 0, fields->type, fields->block_count,
                                         fields->subheader_count, spans);
    if (!last) return false;
    if (last->row_count == 0) continue;
    if (page_class(fields->type) != PageClass::Data || last->storage != RowStorage::Contiguous ||
        last->row_count > data_rows) {
      return false;
    }
    const std::uint64_t between = k - part_end;
    const std::uint64_t total = saturating_add(
        saturating_add(builder.table().located_rows, saturating_mul(between, data_rows)), last->row_count);
    return total == layout.row_count;
  }
  return false;
}

// Rows of a full data page: SAS fills a data page with as many rows as fit beside one
// deleted-row flag bit each, floor(8 x area / (8 x row length + 1)) (true of every data page
// but the last in the real files).
[[nodiscard]] std::uint64_t full_data_page_rows(const DatasetLayout& layout) {
  if (layout.row_length == 0 || layout.page_size <= layout.page_header_size) return 0;
  const std::uint64_t area = layout.page_size - layout.page_header_size;
  return (8 * area) / (8 * std::uint64_t{layout.row_length} + 1);
}

// Whether the metadata page before the first data page of a part without a mix page cannot
// be a mix page that lost its type: SAS puts the first rows on the last metadata page when
// they fit there (rows per mix page), so where the rows of such a page would lie there must
// be no rows, only zeros (or no room at all). Any read that fails here only means no.
[[nodiscard]] bool no_mix_page_lost(const pages_internal::TableBuilder& builder, PageSource& source,
                                    const Dataset& dataset) {
  const DatasetLayout& layout = dataset.layout();
  const pages_internal::PageShape& shape = builder.shape();
  if (shape.mix_page || layout.rows_per_mix_page == 0) return true;
  if (shape.first_row_page == 0) return false;
  const std::uint64_t k = shape.first_row_page - 1;
  if (layout.page_size != 0 && k > (UINT64_MAX - layout.header_size) / layout.page_size) return false;
  const auto bytes = source.page(layout.header_size + k * layout.page_size);
  if (!bytes) return false;
  const auto fields = page_fields(*bytes, layout);
  if (!fields || layout.pointer_size == 0) return false;
  const std::uint64_t slots = std::min<std::uint64_t>(
      (layout.page_size - layout.page_header_size) / layout.pointer_size, fields->subheader_count);
  const auto data_start = mix_page_data_start(layout, slots);
  if (!data_start || *data_start >= layout.page_size || layout.row_length == 0) return true;  // no room for a row
  const std::uint64_t rows = std::min<std::uint64_t>(
      {layout.rows_per_mix_page, layout.row_count, (layout.page_size - *data_start) / layout.row_length});
  const auto area = bytes->subspan(*data_start, static_cast<std::size_t>(rows * layout.row_length));
  return std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether the rows of a leading part of an uncompressed table that stopped for rows have the
// numbers the file gives them. The part must have the regular shape, with its data pages
// full. Then either the file's last row page closes the count, or, where the pages after the
// part keep no such shape, the part shows by itself that it lost no rows: its data pages are
// full (several of the same count, or the count of a full page) and no mix page before them
// lost its type. A page that lost rows inside the part breaks one of these (a retyped page
// breaks the shape or the count, a lowered block count the equal pages or the count); damage
// after the part touches no row it numbers.
[[nodiscard]] bool part_rows_as_numbered(const pages_internal::TableBuilder& builder, PageSource& source,
                                         PageSource& tail, const Dataset& dataset) {
  const pages_internal::PageShape& shape = builder.shape();
  if (!shape.regular || shape.stage != pages_internal::PageShape::Stage::Rows) return false;
  // Rows only on the mix page, whose row count the layout sets and no page field lowers.
  if (shape.data_rows == 0) return true;
  // The part's last data page is not the file's last row page: rows are declared after it.
  if (shape.last_data_rows != shape.data_rows) return false;
  if (last_row_page_closes_count(builder, tail, dataset)) return true;
  const bool full = shape.data_pages > 1 || shape.data_rows == full_data_page_rows(dataset.layout());
  return full && no_mix_page_lost(builder, source, dataset);
}

// Examines pages in order until every row is located or, before a page, `live_needed` live
// rows are; `complete` is false only in the second case. A part that stopped for rows is
// handed on only when its rows have the numbers the file gives them: when the part cannot
// show it (always for a compressed data set, whose pages have no fixed shape), every row of
// the file is counted first, from `whole_file`, keeping no page of the rest, and a row lost
// anywhere fails the part as it fails the whole table. `tail` gives the last pages.
[[nodiscard]] Result<PageDescriptorTable> build_from(PageSource& source, PageSource& tail, PageSource& whole_file,
                                                     std::uint64_t bytes_available, const Dataset& dataset,
                                                     std::uint64_t live_needed, bool& complete) {
  pages_internal::TableBuilder builder(dataset, live_needed);
  QUARRY_TRY(builder.start());
  builder.reserve_for(bytes_available);
  while (!builder.done()) {
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, builder.next_offset());
    QUARRY_ASSIGN_OR_RETURN(const auto bytes, source.page(offset));
    QUARRY_TRY(builder.add_page(bytes));
  }
  complete = !builder.stopped_for_rows();
  // A window of no rows hands on nothing whatever the numbers.
  if (complete || live_needed == 0) return builder.finish();
  if (dataset.layout().compression == CompressionKind::None && part_rows_as_numbered(builder, source, tail, dataset)) {
    return builder.finish();
  }
  PageDescriptorTable part = builder.take_pages();
  builder.need_every_row();
  while (!builder.done()) {
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, builder.next_offset());
    QUARRY_ASSIGN_OR_RETURN(const auto bytes, whole_file.page(offset));
    builder.forget_pages();
    QUARRY_TRY(builder.add_page(bytes));
  }
  QUARRY_TRY(builder.finish());
  part.descriptors.shrink_to_fit();
  part.spans.shrink_to_fit();
  return part;
}

}  // namespace

namespace pages_internal {

Status check_rows_present(const Dataset& dataset, const PageDescriptorTable& table) {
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
  if (held < declared) {
    return fail(Error::corruption_other(
        fmt::format("data set declares {} rows but its pages hold {}", declared, held)));
  }
  return {};
}

void PageShape::add(PageClass page_class, std::uint16_t subheader_count, const PageDescriptor& page) noexcept {
  if (page.row_count == 0) {
    if (stage == Stage::Rows) stage = Stage::AfterRows;
    // Before the rows, only metadata pages, and each holds subheaders: a row page that lost
    // its type to 0x0000 has none.
    if (stage == Stage::Metadata) regular = regular && page_class == PageClass::Meta && subheader_count != 0;
    return;
  }
  // Rows after a page without rows, rows off the page's contiguous run, or rows on a page
  // of neither row class.
  if (stage == Stage::AfterRows || page.storage != RowStorage::Contiguous) regular = false;
  if (stage == Stage::Metadata) {
    first_row_page = page.page_index;
    mix_page = page_class == PageClass::Mix;
  }
  if (page_class == PageClass::Mix) {
    regular = regular && stage == Stage::Metadata;
  } else if (page_class == PageClass::Data) {
    ++data_pages;
    if (data_rows == 0) {
      data_rows = page.row_count;
    } else {
      // Only the last data page may hold fewer rows than the first.
      regular = regular && last_data_rows == data_rows && page.row_count <= data_rows;
    }
    last_data_rows = page.row_count;
  } else {
    regular = false;
  }
  stage = Stage::Rows;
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
  QUARRY_ASSIGN_OR_RETURN(const PageFields fields, page_fields(bytes, dataset_.layout()));
  const std::uint64_t located = table_.located_rows;
  QUARRY_ASSIGN_OR_RETURN(PageDescriptor descriptor,
                          classify_page_rows(bytes, dataset_, next_, located, fields.type, fields.block_count,
                                             fields.subheader_count, table_.spans));
  shape_.add(page_class(fields.type), fields.subheader_count, descriptor);
  table_.located_rows = saturating_add(located, std::uint64_t{descriptor.row_count});
  table_.deleted_rows += descriptor.deleted_rows;
  table_.descriptors.push_back(descriptor);
  ++next_;
  return &table_.descriptors.back();
}

PageDescriptorTable TableBuilder::take_pages() noexcept {
  PageDescriptorTable pages = std::move(table_);
  table_ = PageDescriptorTable{};
  table_.located_rows = pages.located_rows;
  table_.deleted_rows = pages.deleted_rows;
  return pages;
}

void TableBuilder::forget_pages() noexcept {
  table_.descriptors.clear();
  table_.spans.clear();
}

Result<PageDescriptorTable> TableBuilder::finish() {
  if (!stopped_for_rows()) QUARRY_TRY(check_rows_present(dataset_, table_));
  table_.descriptors.shrink_to_fit();
  table_.spans.shrink_to_fit();
  return std::move(table_);
}

}  // namespace pages_internal

Result<PageDescriptorTable> scan_page_headers(std::span<const std::uint8_t> file_bytes, const Dataset& dataset) {
  MemoryPages pages(file_bytes, dataset.layout().page_size);
  bool complete = true;
  return build_from(pages, pages, pages, file_bytes.size(), dataset, UINT64_MAX, complete);
}

namespace pages_internal {

Result<PageDescriptorTable> build_table(const Dataset& dataset) {
  bool complete = true;
  return build_table_part(dataset, UINT64_MAX, complete);
}

Result<PageDescriptorTable> build_table_part(const Dataset& dataset, std::uint64_t live_rows, bool& complete) {
  if (const auto memory = dataset.source().memory()) {
    MemoryPages pages(*memory, dataset.layout().page_size);
    const MappedFile* map = dataset.source().mapped();
    if (map == nullptr) return build_from(pages, pages, pages, memory->size(), dataset, live_rows, complete);
    // The whole table, and a part for a window that ends before the last row, through the
    // map: the scan, or the whole table's build that a sample's later windows ask for, reads
    // those pages from the map anyway. The whole table for a window that runs to the last row
    // from deep in the file (see page_descriptor_table_for_rows) beyond the map's first part
    // by positioned reads, the scan faulting in only the window's pages; and a count of every
    // row by positioned reads too.
    MappedFilePages file_pages(*map, dataset.layout());
    MappedPartPages part_pages(pages, file_pages, dataset.layout().page_size);
    const bool to_the_last_row = live_rows != UINT64_MAX && live_rows >= dataset.layout().row_count;
    PageSource& first = to_the_last_row ? static_cast<PageSource&>(part_pages) : pages;
    auto table = build_from(first, pages, file_pages, memory->size(), dataset, live_rows, complete);
    // Pages the file lost under its map were read as zeros: the loss is the error, whatever
    // the build made of them.
    QUARRY_TRY(map->check_intact());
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
  auto table = build_from(pages, pages, pages, size ? *size : 0, dataset, live_rows, complete);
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
