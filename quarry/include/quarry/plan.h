// Scan requests and the batch plans compiled from them. Every scan compiles its request into a
// BatchPlan before any page is read; the drivers, the row decoder and the batch kernels read
// only the plan, so every per-column decision is made once per scan, never per row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarry/dataset.h"
#include "quarry/encoding.h"
#include "quarry/error.h"
#include "quarry/projection.h"
#include "quarry/scan_types.h"

namespace quarry {

/// How many rows one batch holds.
struct BatchRows {
  enum class Kind : std::uint8_t {
    Auto = 0,         // the data set's rows per mixed page when above 4,096, else 4,096
    FixedRows = 1,    // `count` rows (at least 1)
    TargetBytes = 2,  // `count` bytes divided by the row length (at least 1 row)
  };

  Kind kind = Kind::Auto;
  std::uint64_t count = 0;  // rows for FixedRows, bytes for TargetBytes

  [[nodiscard]] static constexpr BatchRows automatic() noexcept { return {}; }
  [[nodiscard]] static constexpr BatchRows fixed_rows(std::uint64_t rows) noexcept { return {Kind::FixedRows, rows}; }
  [[nodiscard]] static constexpr BatchRows target_bytes(std::uint64_t bytes) noexcept {
    return {Kind::TargetBytes, bytes};
  }
};

/// Which owned string columns get a string dictionary.
enum class DictionaryMode : std::uint8_t {
  Auto = 0,
  Never = 1,
  Always = 2,
};

/// What a caller asks of a scan. Read once, by compile_batch_plan.
///
/// The defaults of the text and temporal fields are the settings every program uses:
/// repair on, trailing blanks trimmed, lossy text, automatic dictionaries, temporal columns
/// decoded to their SAS types; the decode mode defaults to Typed.
struct ScanRequest {
  explicit ScanRequest(Dataset scanned) : dataset(std::move(scanned)) {}

  /// At most this many rows are handed to visitors.
  std::optional<std::uint64_t> row_limit;
  /// Carried for callers; the library does not read it.
  std::optional<std::size_t> parse_threads;
  BatchRows batch_rows;
  RowWindow row_window;
  /// A scan ends once its window and limit can hand over no further row, and passes unread
  /// over the pages wholly before a Range. Set, it walks every page of the file instead (rows
  /// outside the window are still neither expanded nor decoded), so that damage anywhere in
  /// the file fails it: for callers whose result stands for the whole file.
  bool walk_every_page = false;
  Dataset dataset;
  /// The selected columns; none means every column in file order.
  std::optional<ColumnProjection> projection;
  /// Called by the drivers after each page.
  SharedProgressCallback progress;
  /// 0: text decoded through a single-byte encoding is repaired; non-zero: no repair.
  std::uint8_t repair_off = 0;
  /// 0 keeps every byte, 1 trims trailing blanks, any other value both ends.
  std::uint8_t trim_mode = 1;
  /// Exactly 1: strict text validation; any other value: lossy.
  std::uint8_t strict_text = 0;
  DictionaryMode dictionary_mode = DictionaryMode::Auto;
  bool temporal_dates = true;
  bool temporal_datetimes = true;
  bool temporal_times = true;
  DecodeMode decode_mode = DecodeMode::Typed;
};

/// How the cells of one column are decoded. Codes are stable.
enum class CellKernel : std::uint8_t {
  Utf8 = 0,            // text
  RawBytes = 1,        // the cell's bytes unchanged
  Date = 2,            // a SAS day number
  DateNumber = 3,      // a plain number (Date column without temporal dates)
  DateTime = 4,        // a SAS second count
  DateTimeNumber = 5,  // a plain number
  Time = 6,            // seconds since midnight
  TimeNumber = 7,      // a plain number
  Integer = 8,         // an integer
  Float = 9,           // a floating-point number
  Number = 10,         // a floating-point number with the stored bits (every numeric kind, TypedLossless)
};

/// True for the kernels that assemble a double from the cell (every kernel but Utf8 and RawBytes).
[[nodiscard]] constexpr bool is_numeric_kernel(CellKernel kernel) noexcept {
  return kernel != CellKernel::Utf8 && kernel != CellKernel::RawBytes;
}

/// The kind into which a numeric column's staged numbers are narrowed when a batch is finished.
enum class StagedTarget : std::uint8_t {
  Float64 = 0,
  Int64 = 1,
  Date = 2,
  DateTime = 3,
  Time = 4,
};

/// The decoded column variant a column's builder is made for. Codes are stable; the
/// converter builds its Arrow schema from them.
enum class OutputKind : std::uint8_t {
  Int32 = 0,
  Int64 = 1,
  Float64 = 2,
  Date = 3,
  DateTime = 4,
  Time = 5,
  Utf8 = 6,
  Binary = 7,
};

/// The batch kernel that decodes a column.
enum class KernelFamily : std::uint8_t {
  StagedNumeric = 0,   // every column with a staged target
  RawBytes = 1,        // kernel RawBytes
  SingleByteUtf8 = 2,  // text columns of width 1 in a compressed data set
  BorrowedUtf8 = 3,    // other text columns under StrictUtf8
  OwnedUtf8 = 4,       // other text columns under every other text class
};
inline constexpr std::size_t kKernelFamilyCount = 5;

/// "staged numeric", "raw-bytes", "single-byte utf8", "borrowed utf8", "owned utf8".
[[nodiscard]] std::string_view kernel_family_text(KernelFamily family) noexcept;

/// The Unsupported error of a family that meets a builder of another kind:
/// "compiled {family text} batch plan did not match column builder".
[[nodiscard]] Error plan_mismatch_error(KernelFamily family);

/// How a scan treats string bytes. Codes are stable.
enum class TextClass : std::uint8_t {
  StrictUtf8 = 0,
  LossyUtf8 = 1,
  StrictEncoded = 2,
  LossyEncoded = 3,
};

/// The decoder of the owned string family.
enum class OwnedDecoder : std::uint8_t {
  Utf8Lossy = 0,
  EncodingStrict = 1,
  EncodingLossy = 2,
};

/// One column of a plan.
struct PlanColumn {
  std::uint64_t offset = 0;  // first byte of the cell in the row
  std::uint64_t end = 0;     // offset + width
  std::uint32_t width = 0;
  CellKernel kernel = CellKernel::RawBytes;
  std::optional<StagedTarget> staged;
  KernelFamily family = KernelFamily::RawBytes;
};

/// A staged numeric column: its position in the plan and its cell's place in the row.
struct StagedCell {
  std::size_t position = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};

/// A compiled scan; immutable and fixed for the scan. Holds the data set's geometry by value
/// and shares the column names, so it stays valid on its own.
///
/// Invariants: every column belongs to exactly one family; the family lists, `staged_cells`
/// and `dictionary_columns` hold valid positions in plan order; a staged column's output kind
/// is never Utf8 or Binary; owned columns exist only under a text class other than
/// StrictUtf8, borrowed ones only under StrictUtf8; no numeric kernel has a width above 8.
struct BatchPlan {
  // From the request.
  std::optional<std::uint64_t> row_limit;
  RowWindow row_window;
  bool walk_every_page = false;

  // Scan geometry of the data set.
  std::uint32_t row_length = 0;
  std::uint32_t page_size = 0;    // bytes read per page
  std::uint64_t page_stride = 0;  // distance between pages; equals page_size
  std::uint64_t header_size = 0;  // file offset of page 0
  CompressionKind compression = CompressionKind::None;
  bool big_endian = false;

  // Columns, in plan order (the projection's order, or file order without one).
  std::vector<PlanColumn> columns;
  std::vector<OutputKind> output_kinds;
  std::shared_ptr<const std::vector<std::string>> column_names;

  // Text.
  TextEncoding encoding = TextEncoding::utf8();
  bool encoding_is_utf8 = true;
  bool encoding_is_single_byte = false;  // eligible for the double-encoding repair
  /// An all-ASCII cell decodes to itself (false for stateful encodings such as ISO-2022-JP,
  /// whose escape sequences are ASCII bytes): only then may a kernel copy ASCII unconverted.
  bool encoding_is_ascii_transparent = true;
  bool encoding_is_windows_1252 = false;

  /// Every row handed to the row or batch decoder must be at least this long: the largest
  /// column end (0 without columns).
  std::uint64_t min_row_length = 0;

  // The request's text settings and decode mode, and what they resolve to.
  std::uint8_t repair_off = 0;
  std::uint8_t trim_mode = 1;
  std::uint8_t strict_text = 0;
  DictionaryMode dictionary_mode = DictionaryMode::Auto;
  DecodeMode decode_mode = DecodeMode::Typed;
  TextClass text_class = TextClass::LossyUtf8;
  std::optional<OwnedDecoder> owned_decoder;  // none when no column is owned

  /// Positions of each family's columns, in plan order, indexed by KernelFamily.
  std::array<std::vector<std::size_t>, kKernelFamilyCount> families;
  std::vector<StagedCell> staged_cells;
  /// Positions of the owned columns that get a string dictionary, in plan order.
  std::vector<std::size_t> dictionary_columns;

  /// The rows the window and the limit can select, counted against the data set's row count
  /// (may be 0).
  std::uint64_t selectable_rows = 0;
  /// Rows per batch, at least 1.
  std::uint64_t batch_rows = 1;
  /// Rows each builder reserves room for: at least 1, at most `batch_rows`, at most the
  /// selectable rows, and at most what the data set's pages can physically hold, so a row
  /// count read from a damaged file never sizes a reservation by itself.
  std::uint64_t batch_capacity = 1;

  [[nodiscard]] std::span<const std::size_t> columns_of(KernelFamily family) const noexcept {
    return families[static_cast<std::size_t>(family)];
  }
  [[nodiscard]] std::size_t family_count(KernelFamily family) const noexcept {
    return families[static_cast<std::size_t>(family)].size();
  }
};

/// Compiles `request` into its plan. The request and its data set are only read.
/// Errors: Unsupported "numeric column {name} has width {w}; numeric cells wider than 8 bytes
/// cannot be decoded" when a typed mode meets such a column (a Raw plan delivers its bytes);
/// Unsupported "unknown decode mode {}" for a mode outside the enumeration;
/// out_of_memory_error() when the column lists cannot be allocated.
[[nodiscard]] Result<BatchPlan> compile_batch_plan(const ScanRequest& request);

/// An upper bound on the rows the data set's pages can hold, whatever its row count claims:
/// each page holds at most two page-fulls of row-length rows (the located subheader rows and
/// the contiguous rows after them) plus one row per subheader pointer slot. For a source in
/// memory only the pages inside it count. 0 when the row length is 0.
[[nodiscard]] std::uint64_t physical_row_bound(const Dataset& dataset) noexcept;

}  // namespace quarry
