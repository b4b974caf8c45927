#include "file_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "group_key.h"
#include "path_text.h"
#include "platform/os_error.h"
#include "quarry/file.h"

namespace quarry::tools::atlas {
namespace fs = std::filesystem;

namespace {

// Files below this size are read with a few positioned reads instead of a memory map. Mapping
// and unmapping take the process's address-space lock and make the kernel flush the other
// threads' TLBs on every unmap: with thousands of small files on many threads that serialises
// the pool. Only the header and metadata pages are read either way, with the same result.
constexpr std::uint64_t kMapThreshold = std::uint64_t{1} << 20;

// Reads the header and metadata of one file: over a memory map when the file can be mapped,
// else with positioned reads of the same open file.
[[nodiscard]] quarry::Result<Dataset> open_metadata(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(Error::io(platform::os_error_text(errno), path));
  // Opening a FIFO or a device for reading can block forever or never end; a data set is
  // always a regular file.
  if (!S_ISREG(info.st_mode)) return fail(Error::io("not a regular file", path));
  QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path));
  if (static_cast<std::uint64_t>(info.st_size) < kMapThreshold) return open_buffered(path, std::move(file));
  auto map = MappedFile::map(file, path);
  if (map) {
    file.close();
    return open_in_memory(std::move(*map));
  }
  return open_buffered(path, std::move(file));
}

}  // namespace

std::string_view compression_text(CompressionKind kind) noexcept {
  switch (kind) {
    case CompressionKind::None: return "none";
    case CompressionKind::Rle: return "rle_row";
    case CompressionKind::Rdc: return "rle_binary";
  }
  return "unknown";
}

FileEntry extract_file_record(const fs::path& path, const fs::path& root, bool relative_paths) {
  FileEntry entry;
  if (relative_paths) {
    const auto relative = strip_root(path, root);
    entry.path = path_text(relative ? *relative : path);
  } else {
    entry.path = path_text(path);
  }
  entry.file_name = file_name_text(path);
  if (const auto match = detect_year(file_stem_text(path))) entry.year = match->year;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) entry.size_bytes = static_cast<std::uint64_t>(info.st_size);

  auto opened = open_metadata(path);
  if (!opened) {
    entry.error = opened.error().to_string();
    return entry;
  }
  const Dataset& dataset = *opened;
  const DatasetHeader& header = dataset.header();
  entry.table_name = header.table_name;
  entry.encoding = header.encoding;
  entry.compression = std::string(compression_text(header.compression));
  // Live rows, as quarry-probe reports them: rows flagged as deleted are not part of the data.
  entry.row_count = header.row_count - header.deleted_row_count;
  const auto& columns = dataset.layout().columns;
  entry.column_count = columns.size();
  entry.columns.reserve(columns.size());
  for (const ColumnDescriptor& column : columns) {
    entry.columns.push_back(FileColumn{column.name, std::string(logical_kind_name(column.kind)), column.width,
                                       column.label, column.format});
  }
  return entry;
}

}  // namespace quarry::tools::atlas
