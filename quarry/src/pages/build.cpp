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

using pages_internal::FilePages;
using pages_internal::PageSource;

// How much of a map a build that releases its pages keeps resident behind the page it is at:
// one release per stretch, so that the calls cost nothing beside the faults.
constexpr std::size_t kReleaseStride = std::size_t{4} << 20;

// The pages of a source in memory. Those of a memory map are checked as they are handed
// out: a page the file lost meanwhile reads as zeros, and the build ends at it with the loss
// instead of reading on over zeros to the end of the file. With `release_behind`, the map's
// pages behind the page handed out are released a stretch at a time (MappedFile::release), so
// that a walk of every page keeps none of them resident.
class MemoryPages final : public PageSource {
 public:
  MemoryPages(std::span<const std::uint8_t> bytes, std::uint32_t page_size, const MappedFile* map = nullptr,
              bool release_behind = false)
      : bytes_(bytes), page_size_(page_size), map_(map), release_behind_(release_behind && map != nullptr) {}
  Result<std::span<const std::uint8_t>> page(std::uint64_t offset) override {
    if (offset > UINT64_MAX - page_size_) return fail(page_end_usize_error());
    if (offset + page_size_ > bytes_.size()) {
      return fail(Error::corruption_other("page extends beyond backing buffer"));
    }
    const auto at = static_cast<std::size_t>(offset);
    const auto page = bytes_.subspan(at, page_size_);
    if (map_ != nullptr) QUARRY_TRY(map_->check_part(page));
    if (release_behind_ && at - std::min(at, released_to_) >= kReleaseStride) {
      map_->release(bytes_.subspan(released_to_, at - released_to_));
      released_to_ = at;
    }
    return page;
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
  const MappedFile* map_;
  bool release_behind_;
  std::size_t released_to_ = 0;  // the map's bytes before this are released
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

// Where a build reads its pages: `before_window` while fewer than `window_start` live rows
// are located (pages a window passes over), `within` from there on (pages whose rows the scan
// then reads anyway), `tail` for the file's last pages, and `count` for the pages after a
// part whose rows must all be counted. For a mapped file all but the window's own pages and
// the last ones are read by positioned reads, so that they are read once, in large runs, and
// none of them stays resident; the window's pages come from the map its scan reads.
struct BuildSources {
  PageSource& before_window;
  PageSource& within;
  PageSource& tail;
  PageSource& count;
  std::uint64_t window_start = 0;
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

// The page at index k, read through `source`; a page the file ends inside is padded with
// zeros into `cut` when at least its header is there (it still tells by its header what it
// holds, and the rows a window reads lie before it), unless it flags deleted rows, whose
// flags may be lost with its end. Nothing when the page cannot be had.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> trailing_page(PageSource& source, const DatasetLayout& layout,
                                                                         std::uint64_t k, std::vector<std::uint8_t>& cut) {
  if (layout.page_size != 0 && k > (UINT64_MAX - layout.header_size) / layout.page_size) return std::nullopt;
  const std::uint64_t offset = layout.header_size + k * layout.page_size;
  if (const auto whole = source.page(offset)) return *whole;
  cut.assign(layout.page_size, 0);
  const auto got = source.read_at(offset, cut);
  if (!got || *got < layout.page_header_size) return std::nullopt;
  const auto fields = page_fields(cut, layout);
  if (!fields || (fields->type & kPageTypeDeletedRows) != 0) return std::nullopt;
  return std::span<const std::uint8_t>(cut);
}

}  // namespace

namespace pages_internal {

// Whether the file's pages make exactly the declared row count, as a regular uncompressed
// file lays its rows out: the part's pages as examined (a mix page at most, first, then data
// pages of one count, the last of them full), then that count on every page up to the file's
// last row page, whose rows close the count. Each row then stands on the page its number
// gives it, so the part's rows are the file's rows of those numbers: a page cut from the
// file, or lost, lowered or raised in the part, moves the last row page off the count. A part
// of the mix page alone takes the count of a data page from the page after it. The pages
// from the end are classified as the whole read classifies them where they stand: those that
// hold no row there (an empty data page of block count 0 too) are passed over, and the last
// row page must take exactly the rows left and hold no more. Any read or page that fails here
// only means no.
bool last_row_page_closes_count(const TableBuilder& builder, PageSource& source, const Dataset& dataset) {
  const DatasetLayout& layout = dataset.layout();
  const PageShape& shape = builder.shape();
  if (!shape.regular || shape.stage != PageShape::Stage::Rows) return false;
  // The part's last data page is not the file's last row page: rows are declared after it.
  if (shape.last_data_rows != shape.data_rows) return false;
  const std::uint64_t part_end = builder.next_page();  // the page after the part's last
  const std::uint64_t located = builder.table().located_rows;
  std::vector<std::uint8_t> cut;
  std::vector<RowSpan> spans;
  // Page k classified with `first_row` rows before it. Nothing when it cannot be had.
  struct Examined {
    std::uint32_t rows = 0;   // the rows the table takes from it
    bool run = false;         // a data page whose rows lie back to back
    bool holds_more = false;  // it holds rows beyond those
  };
  const auto examine = [&](std::uint64_t k, std::uint64_t first_row) -> std::optional<Examined> {
    const auto bytes = trailing_page(source, layout, k, cut);
    if (!bytes) return std::nullopt;
    const auto fields = page_fields(*bytes, layout);
    if (!fields) return std::nullopt;
    spans.clear();
    auto page = classify_page_rows(*bytes, dataset, k, first_row, fields->type, fields->block_count,
                                   fields->subheader_count, spans);
    if (!page) return std::nullopt;
    const auto held = rows_page_holds(*bytes, dataset, k, first_row, fields->type, fields->block_count,
                                      fields->subheader_count, spans);
    if (!held) return std::nullopt;
    return Examined{page->row_count,
                    page_class(fields->type) == PageClass::Data && page->storage == RowStorage::Contiguous,
                    *held > page->row_count};
  };
  std::uint64_t data_rows = shape.data_rows;
  if (data_rows == 0) {
    const auto first_data = examine(part_end, located);
    if (!first_data || !first_data->run) return false;
    data_rows = first_data->rows;
  }
  for (std::uint64_t k = layout.page_count; k > part_end && layout.page_count - k < kTrailingPagesLooked;) {
    --k;
    const std::uint64_t before = saturating_add(located, saturating_mul(k - part_end, data_rows));
    const auto last = examine(k, before);
    if (!last) return false;
    if (last->rows == 0 && !last->holds_more) continue;
    if (last->holds_more || !last->run || last->rows > data_rows) return false;
    return saturating_add(before, std::uint64_t{last->rows}) == layout.row_count;
  }
  return false;
}

}  // namespace pages_internal

namespace {

// Examines pages in order until every row is located or, before a page, `live_needed` live
// rows are; `complete` is false only in the second case. A part that stopped for rows is
// handed on only when its rows have the numbers the file gives them: when the part cannot
// show it (always for a compressed data set, whose pages have no fixed shape), every row of
// the file is counted first, from `whole_file`, keeping no page of the rest, and a row lost
// anywhere fails the part as it fails the whole table. `tail` gives the last pages.
[[nodiscard]] Result<PageDescriptorTable> build_from(const BuildSources& sources, std::uint64_t bytes_available,
                                                     const Dataset& dataset, std::uint64_t live_needed,
                                                     bool& complete, bool& trimmed) {
  const DatasetLayout& layout = dataset.layout();
  pages_internal::TableBuilder builder(dataset, live_needed);
  QUARRY_TRY(builder.start());
  builder.keep_spans_from(sources.window_start);
  builder.reserve_for(bytes_available);
  while (!builder.done()) {
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, builder.offset_of(builder.next_page()));
    PageSource& source =
        pages_internal::live_rows_of(builder.table()) < sources.window_start ? sources.before_window : sources.within;
    QUARRY_ASSIGN_OR_RETURN(const auto bytes, source.page(offset));
    QUARRY_TRY(builder.add_page(bytes));
  }
  complete = !builder.stopped_for_rows();
  trimmed = builder.trimmed();
  // A window of no rows hands on nothing whatever the numbers; a whole read is the table of
  // every row, as the pages give it.
  if (live_needed == 0) return builder.finish();
  if (complete) {
    QUARRY_TRY(builder.check_rows_past_count(
        [&](std::uint64_t, std::uint64_t offset) { return sources.count.page(offset); }));
    return builder.finish();
  }
  if (layout.compression == CompressionKind::None && last_row_page_closes_count(builder, sources.tail, dataset)) {
    return builder.finish();
  }
  PageDescriptorTable part = builder.take_pages();
  builder.need_every_row();
  while (!builder.done()) {
    QUARRY_ASSIGN_OR_RETURN(const std::uint64_t offset, builder.offset_of(builder.next_page()));
    QUARRY_ASSIGN_OR_RETURN(const auto bytes, sources.count.page(offset));
    builder.forget_pages();
    QUARRY_TRY(builder.add_page(bytes));
  }
  QUARRY_TRY(builder.check_rows_past_count(
        [&](std::uint64_t, std::uint64_t offset) { return sources.count.page(offset); }));
  QUARRY_TRY(builder.finish());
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
  if (held < declared) return fail(rows_held_error(dataset, table));
  return {};
}

Error rows_held_error(const Dataset& dataset, const PageDescriptorTable& table, std::uint64_t unlocated) {
  const DatasetLayout& layout = dataset.layout();
  const std::uint64_t declared = layout.row_count - std::min(layout.deleted_row_count, layout.row_count);
  return Error::corruption_other(fmt::format("data set declares {} rows but its pages hold {}", declared,
                                             saturating_add(live_rows_of(table), unlocated)));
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
  if (page_class == PageClass::Mix) {
    regular = regular && stage == Stage::Metadata;
  } else if (page_class == PageClass::Data) {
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
  if (layout.row_length == 0) return;
  // A part too: it may reach deep into the file, and growing the table page after page would
  // copy it and map in fresh memory for it several times over.
  table_.descriptors.reserve(static_cast<std::size_t>(std::min(layout.page_count, pages_present + 1)));
  // A part of a compressed data set has a span for each row it keeps them for, and no more
  // rows than pointers fit in the file.
  if (live_needed_ != UINT64_MAX && layout.compression != CompressionKind::None && layout.pointer_size != 0) {
    const std::uint64_t rows = std::min({layout.row_count, live_needed_, bytes_available / layout.pointer_size});
    table_.spans.reserve(static_cast<std::size_t>(rows - std::min(rows, spans_from_)));
  }
}

bool TableBuilder::at_natural_end() const noexcept {
  const DatasetLayout& layout = dataset_.layout();
  if (layout.row_length == 0 || next_ >= layout.page_count) return true;
  return next_ > 0 && table_.located_rows >= layout.row_count;
}

bool TableBuilder::counts_rows_past_count() const noexcept {
  const DatasetLayout& layout = dataset_.layout();
  if (layout.row_length == 0 || layout.columns.empty()) return false;
  return at_natural_end() && table_.located_rows >= layout.row_count;
}

Result<std::uint64_t> TableBuilder::held_after_count(std::span<const std::uint8_t> bytes, std::uint64_t k) {
  QUARRY_ASSIGN_OR_RETURN(const PageFields fields, page_fields(bytes, dataset_.layout()));
  return rows_page_holds(bytes, dataset_, k, table_.located_rows, fields.type, fields.block_count,
                         fields.subheader_count, scratch_);
}

bool TableBuilder::done() const noexcept { return at_natural_end() || live_rows_of(table_) >= live_needed_; }

bool TableBuilder::stopped_for_rows() const noexcept {
  return !at_natural_end() && live_rows_of(table_) >= live_needed_;
}

Result<std::uint64_t> TableBuilder::offset_of(std::uint64_t k) const {
  const DatasetLayout& layout = dataset_.layout();
  if (k != 0 && layout.page_size > (UINT64_MAX - layout.header_size) / k) return fail(page_end_usize_error());
  return layout.header_size + k * layout.page_size;
}

Result<const PageDescriptor*> TableBuilder::add_page(std::span<const std::uint8_t> bytes) {
  QUARRY_ASSIGN_OR_RETURN(const PageFields fields, page_fields(bytes, dataset_.layout()));
  const std::uint64_t located = table_.located_rows;
  QUARRY_ASSIGN_OR_RETURN(PageDescriptor descriptor,
                          classify_page_rows(bytes, dataset_, next_, located, fields.type, fields.block_count,
                                             fields.subheader_count, table_.spans));
  shape_.add(page_class(fields.type), fields.subheader_count, descriptor);
  if (descriptor.span_count != 0 &&
      saturating_add(live_rows_of(table_), descriptor.row_count - std::min(descriptor.deleted_rows, descriptor.row_count)) <=
          spans_from_) {
    table_.spans.resize(descriptor.first_span);
    descriptor.span_count = 0;
    trimmed_ = true;
  }
  table_.located_rows = saturating_add(located, std::uint64_t{descriptor.row_count});
  table_.deleted_rows += descriptor.deleted_rows;
  // The page that closes the declared count may hold more rows than the table takes from it:
  // they are counted now, with the page at hand, for the look past the count.
  const std::uint64_t declared = dataset_.layout().row_count;
  if ((located < declared || next_ == 0) && table_.located_rows >= declared) {
    const auto held = rows_page_holds(bytes, dataset_, next_, located, fields.type, fields.block_count,
                                      fields.subheader_count, scratch_);
    held_past_count_ = held && *held > descriptor.row_count ? *held - descriptor.row_count : 0;
  }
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
  // A part keeps the room reserved for the whole table: what it did not fill was never
  // touched, so it costs address space only, while giving it back would copy the part.
  if (stopped_for_rows()) return std::move(table_);
  QUARRY_TRY(check_rows_present(dataset_, table_));
  table_.descriptors.shrink_to_fit();
  table_.spans.shrink_to_fit();
  return std::move(table_);
}

}  // namespace pages_internal

Result<PageDescriptorTable> scan_page_headers(std::span<const std::uint8_t> file_bytes, const Dataset& dataset) {
  MemoryPages pages(file_bytes, dataset.layout().page_size);
  bool complete = true;
  bool trimmed = false;
  return build_from(BuildSources{pages, pages, pages, pages}, file_bytes.size(), dataset, UINT64_MAX, complete,
                    trimmed);
}

namespace pages_internal {

Result<PageDescriptorTable> build_table(const Dataset& dataset, MapPages map_pages) {
  bool complete = true;
  bool trimmed = false;
  return build_table_part(dataset, UINT64_MAX, 0, complete, trimmed, map_pages);
}

Result<PageDescriptorTable> build_table_part(const Dataset& dataset, std::uint64_t live_rows,
                                             std::uint64_t window_start, bool& complete, bool& trimmed,
                                             MapPages map_pages) {
  if (const auto memory = dataset.source().memory()) {
    const MappedFile* map = dataset.source().mapped();
    MemoryPages pages(*memory, dataset.layout().page_size, map);
    if (map == nullptr) {
      return build_from(BuildSources{pages, pages, pages, pages, window_start}, memory->size(), dataset, live_rows,
                        complete, trimmed);
    }
    // Through the map and kept there only the pages that the scan then reads through it
    // anyway: every row page of a whole table for a scan from the first row, a window's own
    // pages (and the file's last few). The pages a window passes over, the count of every row
    // behind a part and the look past the declared count by positioned reads, in large runs
    // and once, so that none of them becomes resident (a file that gained pages past its
    // rows, or whose pages were cut meanwhile, would otherwise cost memory for each of them).
    // The row pages of a whole table for anyone else through the map, released behind the
    // build: faults read only the page headers that a plain file's table needs, where
    // positioned reads would copy every byte of the file.
    MemoryPages released(*memory, dataset.layout().page_size, map, true);
    MappedFilePages file_pages(*map, dataset.layout());
    const BuildSources sources =
        live_rows != UINT64_MAX           ? BuildSources{file_pages, pages, pages, file_pages, window_start}
        : map_pages == MapPages::ThroughMap ? BuildSources{pages, pages, pages, file_pages}
                                            : BuildSources{released, released, released, file_pages};
    auto table = build_from(sources, memory->size(), dataset, live_rows, complete, trimmed);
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
  auto table = build_from(BuildSources{pages, pages, pages, pages, window_start}, size ? *size : 0, dataset, live_rows,
                          complete, trimmed);
  if (!table) return fail(opened.failure(std::move(table).error()));
  QUARRY_TRY(opened.check_unchanged());
  return table;
}

}  // namespace pages_internal

Result<PageDescriptorTable> build_page_descriptor_table(const Dataset& dataset) {
  // Every allocation here is bounded by the file's size, but a table of a huge file may still
  // not fit in memory: that is an error, never an exception across the library boundary.
  try {
    return pages_internal::build_table(dataset, pages_internal::MapPages::Released);
  } catch (const std::bad_alloc&) {
    return fail(Error::corruption_other("page table does not fit in memory"));
  } catch (const std::exception& e) {
    return fail(Error::corruption_other(fmt::format("page table build failed: {}", e.what())));
  }
}

}  // namespace quarry
