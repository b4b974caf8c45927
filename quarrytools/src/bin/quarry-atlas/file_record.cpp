/*
 * Builds one FileEntry per data file. The path text, file name, year and size come from the file
 * system and the stem, and only then is the dataset opened for its header and column layout. Every
 * field set before the open survives a failed open, so a failed record still carries them next to
 * its error text.
 */
#include "file_record.h"

#include <sys/stat.h>

#include "fs/open_dataset.h"
#include "group_key.h"
#include "path_text.h"
#include "text/path_text.h"

namespace quarry::tools::atlas {
namespace fs = std::filesystem;

std::string_view compression_text(CompressionKind kind) noexcept {
  switch (kind) {
    case CompressionKind::None: return "none";
    case CompressionKind::Rle: return "rle_row";
    case CompressionKind::Rdc: return "rle_binary";
  }
  // Reached only for a value outside the listed enumerators; it matches the default compression
  // text of a FileEntry.
  return "unknown";
}

FileEntry extract_file_record(const fs::path& path, const fs::path& root, bool relative_paths) {
  FileEntry entry;
  if (relative_paths) {
    const auto relative = strip_root(path, root);
    // When the path does not begin with the root's components, the full path is shown instead.
    entry.path = display_path(relative ? *relative : path);
  } else {
    entry.path = display_path(path);
  }
  entry.file_name = file_name_text(path);
  if (const auto match = detect_year(file_stem_text(path))) entry.year = match->year;
  struct stat info {};
  // A failed stat leaves size_bytes at 0, and the record still goes on to the open.
  if (::stat(path.c_str(), &info) == 0) entry.size_bytes = static_cast<std::uint64_t>(info.st_size);

  // Only the header and metadata are read, of many files on a pool.
  auto opened = open_dataset_at_path(path, OpenRoute::SmallPositioned);
  if (!opened) {
    entry.error = opened.error().to_string();
    // Table name, encoding, compression and columns keep their defaults on this path.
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
