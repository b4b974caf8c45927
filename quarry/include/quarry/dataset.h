// An opened SAS7BDAT data set: header, layout, column descriptors and the page-table cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarry/error.h"
#include "quarry/file.h"

namespace quarry {

/// Logical kind of a column; codes are stable (0..6). The reader assigns every kind but Integer.
enum class LogicalKind : std::uint8_t {
  Integer = 0,
  Float = 1,
  String = 2,
  Date = 3,
  DateTime = 4,
  Time = 5,
  Bytes = 6,
};

/// Lower-case name of a kind ("integer", "float", "string", "date", "datetime", "time", "bytes").
[[nodiscard]] std::string_view logical_kind_name(LogicalKind kind) noexcept;

/// Row compression of a data set, from the row size subheader's compression text.
enum class CompressionKind : std::uint8_t {
  None = 0,
  Rle = 1,  // "SASYZCRL"
  Rdc = 2,  // "SASYZCR2"
};

struct ColumnDescriptor {
  std::string name;  // never empty
  std::optional<std::string> format;
  std::optional<std::string> label;
  std::size_t index = 0;
  std::uint32_t offset = 0;
  std::uint32_t width = 0;
  LogicalKind kind = LogicalKind::Float;
};

/// The physical layout and the columns; immutable after open.
struct DatasetLayout {
  std::vector<ColumnDescriptor> columns;
  std::string sas_release;
  /// The header's host field, the 16 bytes after the release, cleaned as a text field (empty
  /// when blank): the host the writer names, such as "X64_7PRO" or "Linux". It tells the
  /// writers of mix pages apart where the release does not (see quarry/pages.h).
  std::string sas_host;
  std::uint64_t page_count = 0;
  std::size_t int_width = 4;
  std::uint64_t header_size = 0;
  std::uint32_t page_size = 0;
  std::uint32_t page_header_size = 24;
  std::uint32_t pointer_size = 12;
  bool big_endian = false;
  bool is_64bit = false;
  bool variant_magic = false;
  std::uint64_t row_count = 0;  // rows stored, deleted rows included: what locates rows
  /// Rows SAS has flagged as deleted (row size subheader, at 7 x int_width); never above
  /// row_count. Live rows, as a SAS user sees them, are row_count - deleted_row_count.
  std::uint64_t deleted_row_count = 0;
  std::uint64_t rows_per_mix_page = 0;
  std::uint32_t row_length = 0;
  CompressionKind compression = CompressionKind::None;
};

using TimePoint = std::chrono::system_clock::time_point;

/// The descriptive summary of the data set; immutable after open.
struct DatasetHeader {
  std::optional<std::string> table_name;
  std::optional<std::string> file_label;
  std::optional<std::string> encoding;  // canonical name from the SAS code table
  std::uint64_t page_count = 0;
  std::uint64_t row_count = 0;  // rows stored, deleted rows included
  std::uint64_t deleted_row_count = 0;
  std::optional<TimePoint> created;
  std::optional<TimePoint> modified;
  std::uint32_t page_size = 0;
  std::uint32_t row_length = 0;
  bool big_endian = false;
  CompressionKind compression = CompressionKind::None;
};

/// The caller's settings for one data set, stored unread in it: opening does not interpret any
/// field, and nothing in the library reads them back. They let a program keep with the data
/// set the choices it made when opening it (the one-byte fields are plain codes, so that the
/// record stays a small value).
struct OpenSettings {
  /// How many threads the caller means to spend on the data set; absent when it has no wish.
  std::optional<std::uint64_t> thread_hint;
  /// 1 when the caller accepts implausible dates (the converter without --strict-dates), else 0.
  std::uint8_t lenient_dates = 0;
  /// The caller's I/O backend code: 0 "auto", 1 "mmap-preferred", 2 "buffered-preferred",
  /// 3 "buffered-only" (the tools' IoBackend); 0 for every caller that did not choose one.
  std::uint8_t io_backend = 0;
  /// Kept for a later setting; always 0.
  std::uint8_t reserved = 0;

  friend constexpr bool operator==(const OpenSettings&, const OpenSettings&) = default;
};
/// The same record under the name the corpus tools use.
using DatasetOpenOptions = OpenSettings;

/// Where a data set's bytes come from.
struct DataSource {
  struct File {
    std::filesystem::path path;
    /// The file's stamp when the data set was opened. Every read checks that the path names
    /// that file, or nothing at all, and that the file is unchanged, when it starts and when
    /// it is done (Io "the file changed while it was being read" or "the file shrank while it
    /// was being read" otherwise). Without it, each read checks only that the file it opened
    /// stayed as it was.
    std::optional<FileStamp> stamp;
    /// The file the data set was opened from, kept open for its life: every read reads it, so
    /// that a file renamed away or removed meanwhile is still read to its end. Without it,
    /// each read opens the path again.
    std::shared_ptr<const ReadFile> file;
  };
  struct Bytes {
    std::shared_ptr<const std::vector<std::uint8_t>> buffer;
  };
  struct Mapped {
    std::shared_ptr<const MappedFile> map;
  };
  std::variant<File, Bytes, Mapped> value;

  /// The whole file when it is in memory (Bytes, Mapped); empty for a File source.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> memory() const noexcept;
  [[nodiscard]] const std::filesystem::path* path() const noexcept;
  /// The memory map of a Mapped source, to check that the file still holds what was read.
  [[nodiscard]] const MappedFile* mapped() const noexcept;
  /// Whether every byte read from the source so far was the file's as it was opened, by one
  /// look at the file's stamp: for a Mapped source MappedFile::check_intact without the look
  /// at its path; for a File source with its file kept open, that file's stamp against the
  /// stamp of the open (check_unchanged). Nothing for bytes in memory. A reader that writes
  /// out what it read checks it before the write, so that what it wrote after a change holds
  /// only what was read before it.
  [[nodiscard]] Status check_unchanged() const;
};

struct PageDescriptorTable;
struct PageTablePart;

namespace detail {
/// The page-table cache of one data set: filled once under the mutex. An exception inside the
/// first build marks it poisoned, and later callers get an error instead of a retry; a build
/// that returns an error is not cached, so the next caller tries again.
struct PageTableCache {
  std::mutex mutex;
  bool poisoned = false;
  std::shared_ptr<const PageDescriptorTable> table;
  // The longest leading part of the table built for a windowed scan, and how many live rows
  // it locates; unused once the whole table is built.
  std::shared_ptr<const PageDescriptorTable> prefix;
  std::uint64_t prefix_live_rows = 0;
  // The prefix keeps no row spans of the pages whose live rows all lie before this many:
  // only a window that passes at least as many rows over may read it.
  std::uint64_t prefix_window_start = 0;
  bool prefix_complete = false;  // the prefix reaches the table's end (kept as a prefix for its spans)
  // A read found the file's pages to make exactly the declared count without keeping a table
  // (a file read by positioned reads is counted as it is read): later reads of the same file,
  // which each check that it is unchanged, need not count it again.
  bool count_proven = false;
};
struct PageTableCacheAccess;
}  // namespace detail

/// An opened data set. Copies share their parts; everything is released with the last copy.
/// Safe to share between threads: all parts are read-only except the page-table cache,
/// which is guarded by its mutex.
class Dataset {
 public:
  Dataset(std::shared_ptr<const DataSource> source, OpenSettings settings,
          std::shared_ptr<const DatasetHeader> header, std::shared_ptr<const DatasetLayout> layout);

  [[nodiscard]] const DatasetHeader& header() const noexcept { return *header_; }
  [[nodiscard]] const DatasetLayout& layout() const noexcept { return *layout_; }
  [[nodiscard]] const DataSource& source() const noexcept { return *source_; }
  [[nodiscard]] const OpenSettings& settings() const noexcept { return settings_; }

  /// The page table, built on first use and cached (see quarry/pages.h). Wanted on its own,
  /// the table of a mapped file keeps none of the map's pages resident: they are released
  /// behind the build, as its caller may read only some of them. A scan from the first row
  /// builds it through the map and keeps them, as it reads them anyway.
  [[nodiscard]] Result<std::shared_ptr<const PageDescriptorTable>> page_descriptor_table() const;
  /// A leading part of the page table, for scans that need only the first rows (quarry/pages.h).
  friend Result<PageTablePart> page_descriptor_table_for_rows(const Dataset& dataset, std::uint64_t live_rows,
                                                              std::uint64_t rows_passed_over);
  /// The cached whole table, without building it (quarry/pages.h).
  friend Result<std::shared_ptr<const PageDescriptorTable>> cached_page_descriptor_table(const Dataset& dataset);
  friend struct detail::PageTableCacheAccess;

 private:
  std::shared_ptr<const DataSource> source_;
  OpenSettings settings_;
  std::shared_ptr<const DatasetHeader> header_;
  std::shared_ptr<const DatasetLayout> layout_;
  std::shared_ptr<detail::PageTableCache> page_table_cache_;
};

/// Opens a data set over a read-only memory map of the whole file (source `Mapped`). Reads the
/// header and the metadata pages from the map only; never touches the file again and never
/// falls back to another source. Errors:
///   Metadata "failed to fill whole buffer" — fewer than 164 bytes (an empty map included), or
///     a header field beyond the end of the map;
///   Header — a bad magic number, byte order, header size, page size, page count or release;
///   Unsupported "character set code {}" — an encoding code missing from the code table;
///   Metadata / Corruption — the metadata pages (Corruption "failed to fill whole buffer" for a
///     metadata page cut short by the end of the map);
///   Io "the file shrank while it was being read" — the file lost bytes of the map before the
///     open was done (in place of whatever the zeros read instead would have caused);
///   Io "the file changed while it was being read" — the file is no longer as it was mapped
///     (MappedFile::check_intact), in place of whatever its changed bytes caused.
[[nodiscard]] Result<Dataset> open_in_memory(std::shared_ptr<const MappedFile> map, OpenSettings settings = {});
/// Opens a data set over a shared buffer holding the whole file (source `Bytes`); the same
/// reading and errors as the map overload.
[[nodiscard]] Result<Dataset> open_in_memory(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                             OpenSettings settings = {});
/// Opens a data set from `file` (open for reading, at its start) with positioned reads; the
/// file is closed before the call returns, on success and on failure. The source is `File`
/// with `path`; scans reopen it. The same checks and errors as open_in_memory: a short read of
/// the header (an empty file, one shorter than 164 bytes) is Metadata "failed to fill whole
/// buffer", a metadata page cut short is Corruption "failed to fill whole buffer"; a read that
/// the system fails (of the header or of a metadata page) is Io with `path` and the system's
/// text, "{message} (os error {code})". The source keeps the file's stamp from before the first
/// read; a file whose stamp is another by the end of the open fails with Io "the file changed
/// while it was being read", or "the file shrank while it was being read" when it is shorter,
/// in place of whatever the open made of it: an open that failed on the bytes the file lost
/// (its header or a metadata page cut short) fails with the shrinking too. A file that was
/// already short when the open began keeps the errors of a short read above.
[[nodiscard]] Result<Dataset> open_buffered(std::filesystem::path path, ReadFile file, OpenSettings settings = {});

}  // namespace quarry
