// Opening a data set: the header, then the metadata pages until the column metadata is
// complete. Memory sources (a map, a shared buffer) and a file read with positioned reads
// share one implementation, so their checks, results and error texts cannot drift apart.
#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <utility>

#include "internal/byte_reader.h"
#include "internal/header.h"
#include "layout/metadata.h"
#include "quarry/dataset.h"

namespace quarry {
namespace {

// The text of a failure as the I/O layer gave it, to be rewrapped in the kind of the phase.
std::string failure_text(const Error& error) {
  if (const auto* io = error.get_if<IoError>()) return io->message;
  return error.to_string();
}

Error page_short_read() { return metadata_page_read_error(std::string(kShortReadText)); }

// The error of an open of the file on `fd`, stamped `stamp` before its first read, that failed
// with `own` before its end: the cut when the file is shorter now. What the open made of bytes
// that the file lost meanwhile (a header or a page cut short) would read as a file damaged from
// the start; a file that was short when the stamp was taken keeps its own error.
Error cut_or(Error own, int fd, const Result<FileStamp>& stamp) {
  if (!stamp) return own;
  Status now = check_unchanged(fd, *stamp);
  if (now) return own;
  const auto* io = now.error().get_if<IoError>();
  if (io == nullptr || io->message != kFileShrankText) return own;
  return std::move(now).error();
}

// Pages of a source that is wholly in memory: views, nothing copied.
class MemoryPages {
 public:
  explicit MemoryPages(std::span<const std::uint8_t> data) noexcept : data_(data) {}
  Result<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint32_t size) {
    if (!internal::range_fits(offset, size, data_.size())) return fail(page_short_read());
    return data_.subspan(static_cast<std::size_t>(offset), size);
  }

 private:
  std::span<const std::uint8_t> data_;
};

// Pages of a file: one page buffer, reused for every page. A page that ends early is the
// same error as in memory; a read the system fails is an I/O error of the file.
class FilePages {
 public:
  FilePages(const ReadFile& file, const std::filesystem::path& path, std::uint64_t length) noexcept
      : file_(file), path_(path), length_(length) {}
  Result<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint32_t size) {
    // A page past the end of the file fails here, before a buffer is sized for it.
    if (!internal::range_fits(offset, size, length_)) return fail(page_short_read());
    buffer_.resize(size);
    const Result<std::size_t> got = file_.read_at(offset, buffer_);
    if (!got) return fail(Error::io(failure_text(got.error()), path_));
    if (*got != buffer_.size()) return fail(page_short_read());
    return std::span<const std::uint8_t>(buffer_);
  }

 private:
  const ReadFile& file_;
  const std::filesystem::path& path_;
  std::uint64_t length_;
  std::vector<std::uint8_t> buffer_;
};

// The page types whose subheaders carry metadata: by the high byte h of the type, h < 0x80
// and either h >= 0x40 or its low four bits 0 (meta), 2 (mix) or 4 (amended meta).
bool holds_metadata(std::uint16_t page_type) noexcept {
  const unsigned high = page_type >> 8;
  const unsigned low_bits = high & 0x0Fu;
  return high < 0x80 && (high >= 0x40 || low_bits == 0 || low_bits == 2 || low_bits == 4);
}

DatasetLayout layout_from_header(const internal::FileHeader& h) {
  DatasetLayout layout;
  layout.sas_release = h.sas_release;
  layout.sas_host = h.sas_host;
  layout.page_count = h.page_count;
  layout.int_width = h.geometry.int_width;
  layout.header_size = h.header_size;
  layout.page_size = h.page_size;
  layout.page_header_size = h.geometry.page_header_size;
  layout.pointer_size = h.geometry.pointer_size;
  layout.big_endian = h.geometry.big_endian;
  layout.is_64bit = h.geometry.is_64bit;
  layout.variant_magic = h.variant_magic;
  return layout;
}

// Everything after the header: the metadata pages, finishing, assembling. `data_length` is
// the length of the whole file; it bounds what the metadata may make us allocate.
template <class Pages>
Result<Dataset> open_from(internal::FileHeader file_header, std::uint64_t data_length, Pages& pages,
                          DataSource source, OpenSettings settings) {
  const internal::PageGeometry& g = file_header.geometry;

  layout::MetadataBuilder builder(file_header.encoding, layout::MetadataLimits::for_file(data_length, g));
  for (std::uint64_t k = 0; k < file_header.page_count; ++k) {
    const std::uint64_t offset = file_header.header_size + k * std::uint64_t{file_header.page_size};
    QUARRY_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> page, pages.read(offset, file_header.page_size));
    const auto page_type = internal::ByteReader(page, g.big_endian).u16(g.page_header_size - 8);
    if (!page_type) return fail(field_bounds_error("page type"));
    if (holds_metadata(*page_type)) QUARRY_TRY(layout::parse_metadata_subheaders(page, g, builder));
    if (layout::metadata_complete(builder)) break;
  }

  QUARRY_ASSIGN_OR_RETURN(layout::FinishedMetadata finished,
                          layout::finish_metadata(builder, layout_from_header(file_header)));

  auto header = std::make_shared<DatasetHeader>();
  header->table_name = std::move(file_header.table_name);
  header->file_label = std::move(finished.file_label);
  header->encoding = std::move(file_header.encoding_name);
  header->page_count = file_header.page_count;
  header->row_count = finished.layout.row_count;
  header->deleted_row_count = finished.layout.deleted_row_count;
  header->created = file_header.created;
  header->modified = file_header.modified;
  header->page_size = file_header.page_size;
  header->row_length = finished.layout.row_length;
  header->big_endian = g.big_endian;
  header->compression = finished.layout.compression;

  return Dataset(std::make_shared<const DataSource>(std::move(source)), settings, std::move(header),
                 std::make_shared<const DatasetLayout>(std::move(finished.layout)));
}

Result<Dataset> open_memory(std::span<const std::uint8_t> data, DataSource source, OpenSettings settings) {
  const auto prefix = data.first(std::min(data.size(), internal::kHeaderPrefixBytes));
  QUARRY_ASSIGN_OR_RETURN(internal::FileHeader header, internal::parse_header(prefix));
  MemoryPages pages(data);
  return open_from(std::move(header), data.size(), pages, std::move(source), settings);
}

}  // namespace

Result<Dataset> open_in_memory(std::shared_ptr<const MappedFile> map, OpenSettings settings) {
  const std::span<const std::uint8_t> data = map ? map->bytes() : std::span<const std::uint8_t>{};
  const std::shared_ptr<const MappedFile> held = map;
  Result<Dataset> dataset = open_memory(data, DataSource{DataSource::Mapped{std::move(map)}}, settings);
  // Whatever the open made of bytes that the file lost meanwhile (zeros), the loss is the error.
  if (held) QUARRY_TRY(held->check_intact());
  return dataset;
}

Result<Dataset> open_in_memory(std::shared_ptr<const std::vector<std::uint8_t>> bytes, OpenSettings settings) {
  const std::span<const std::uint8_t> data = bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>{};
  return open_memory(data, DataSource{DataSource::Bytes{std::move(bytes)}}, settings);
}

Result<Dataset> open_buffered(std::filesystem::path path, ReadFile file, OpenSettings settings) {
  // The stamp before the first read, so that every byte read is read after it. It goes with
  // the source: every later read of the path checks that it still names this file as it was.
  const Result<FileStamp> stamp = file.stamp();
  // Positioned reads stand in for the sequential reads of the header: the header's fields
  // are read from the bytes at the offsets the file position would have reached, so the
  // file position is never moved and never needs rewinding.
  std::array<std::uint8_t, internal::kHeaderPrefixBytes> prefix{};
  // A failed read is the file's I/O error; a file too short for the header is the header
  // error of any source. Either is the cut instead when the file is shorter than at the stamp.
  const Result<std::size_t> got = file.read_at(0, prefix);
  if (!got) return fail(cut_or(Error::io(failure_text(got.error()), path), file.fd(), stamp));
  Result<internal::FileHeader> parsed = internal::parse_header(std::span<const std::uint8_t>(prefix).first(*got));
  if (!parsed) return fail(cut_or(std::move(parsed).error(), file.fd(), stamp));
  internal::FileHeader header = std::move(*parsed);

  // The length is needed only for the page loop; it is told once the header has passed.
  if (!stamp) return fail(Error::io(failure_text(stamp.error()), path));
  const std::uint64_t length = stamp->size;

  // The file stays open with the data set: its reads read it, whatever the path names later.
  const int fd = file.fd();
  std::shared_ptr<const ReadFile> held;
  try {
    held = std::make_shared<const ReadFile>(std::move(file));
  } catch (const std::bad_alloc&) {
    return fail(Error::io("Cannot allocate memory (os error 12)", path));
  }
  FilePages pages(*held, path, length);
  Result<Dataset> dataset =
      open_from(std::move(header), length, pages, DataSource{DataSource::File{path, *stamp, held}}, settings);
  // Whatever the open made of the bytes of a file that changed meanwhile, the change is the
  // error: a file that is shorter now fails with the cut, also when the open failed at the
  // page it no longer holds, whose short read would read as a file damaged from the start.
  Status unchanged = check_unchanged(fd, *stamp);
  if (unchanged) unchanged = check_path_names(path, *stamp);
  if (!unchanged) return fail(std::move(unchanged).error());
  return dataset;
}

}  // namespace quarry
