// Test-side SAS7BDAT writer: builds small data set files as bytes from a description, so
// that every rule of the reader can be shown with a fixture made in the test itself.
//
// Two levels:
//  * FileSpec  — the file as it is stored: header fields and a list of pages, each page with
//                its header fields, subheader pointers, subheaders, packed rows and raw
//                patches. Every stored field has a default (what a valid file holds) and a raw
//                override. build(FileSpec) lays the bytes out and never validates: it writes
//                exactly what it is told, hostile values included.
//  * DatasetSpec — a table: columns and rows, and how the rows are stored. to_file_spec()
//                lowers it to a complete, valid FileSpec, which a test may then damage field
//                by field before build(); build(DatasetSpec) does both steps.
//
// Numbers are written in the file's byte order unless a field says otherwise. Offsets inside
// a page count from the page start. The writer throws std::invalid_argument when an automatic
// layout cannot be made (e.g. a subheader larger than a page): that is a bug in the test, not
// a fixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarry::testing {

using Bytes = std::vector<std::uint8_t>;

enum class Endian : std::uint8_t { Little, Big };

/// Page type values as stored in the page header.
namespace page_type {
inline constexpr std::uint16_t meta = 0x0000;
inline constexpr std::uint16_t data = 0x0100;
inline constexpr std::uint16_t mix = 0x0200;
inline constexpr std::uint16_t amd = 0x0400;
inline constexpr std::uint16_t metc = 0x4000;
inline constexpr std::uint16_t comp = 0x9000;
}  // namespace page_type

/// Subheader signatures (the 32-bit values; see SignatureForm for how they are stored).
namespace signature {
inline constexpr std::uint32_t row_size = 0xF7F7F7F7;
inline constexpr std::uint32_t column_size = 0xF6F6F6F6;
inline constexpr std::uint32_t subheader_counts = 0xFFFFFC00;
inline constexpr std::uint32_t column_text = 0xFFFFFFFD;
inline constexpr std::uint32_t column_names = 0xFFFFFFFF;
inline constexpr std::uint32_t column_attrs = 0xFFFFFFFC;
inline constexpr std::uint32_t format_label = 0xFFFFFBFE;
inline constexpr std::uint32_t column_list = 0xFFFFFFFE;
// Kept by SAS on the amended page of a data set with an integrity constraint (a primary key).
inline constexpr std::uint32_t constraint_fb = 0xFFFFFFFB;
inline constexpr std::uint32_t constraint_fa = 0xFFFFFFFA;
}  // namespace signature

/// Compression byte values of a subheader pointer.
namespace pointer_compression {
inline constexpr std::uint8_t stored = 0;      // subheader stored as is
inline constexpr std::uint8_t truncated = 1;   // ignored by readers
inline constexpr std::uint8_t compressed = 4;  // one compressed row
inline constexpr std::uint8_t deleted = 5;     // a deleted compressed row (1 | 4)
}  // namespace pointer_compression

/// Byte sizes that follow from the layout byte and the byte order.
struct Geometry {
  bool is_64bit = false;
  Endian order = Endian::Little;

  std::size_t int_width() const { return is_64bit ? 8 : 4; }
  std::size_t page_header_size() const { return is_64bit ? 40 : 24; }
  std::size_t pointer_size() const { return is_64bit ? 24 : 12; }
  /// Page offset of the 16-bit page type; block count and subheader count follow it.
  std::size_t page_type_offset() const { return page_header_size() - 8; }
};

/// How a header number is stored.
enum class NumberForm : std::uint8_t {
  Native,    // in the file's byte order
  Swapped,   // in the other byte order (a reader must fall back to it)
  JunkHigh,  // 64-bit page count only: the value in the low 32 bits, `junk_high` in the high 32
};

/// Bytes written at an offset (of the file, a page, or a subheader) after everything else:
/// the override of last resort for any stored field.
struct Patch {
  std::size_t offset = 0;
  Bytes bytes;
};

/// The fixed file header. Fields marked "layout" decide where things go; the "stored_" raw
/// overrides change only the bytes written, not the layout.
struct HeaderSpec {
  bool is_64bit = false;           // layout: 8-byte integers, 40-byte page headers, 24-byte pointers
  Endian byte_order = Endian::Little;
  std::optional<bool> aligned;     // layout: fields from 164 on 4 bytes later; default = is_64bit

  bool variant_magic = false;                 // byte 15 = 0x63 instead of 0x60
  std::optional<Bytes> magic;                 // raw: the 32 bytes at 0 (shorter is zero-padded)
  std::optional<std::uint8_t> layout_byte;    // raw byte 32; default 0x33 when is_64bit, else 0x22
  std::optional<std::uint8_t> alignment_byte; // raw byte 35; default 0x33 when aligned, else 0x32
  std::optional<std::uint8_t> endian_byte;    // raw byte 37; default 1 little, 0 big
  std::uint8_t encoding_code = 20;            // byte 70 (20 = UTF-8)

  std::string table_name = "FIXTURE";  // raw bytes at 92, padded with blanks (cut at 32)
  std::string release = "9.0401M0";    // raw bytes at the release offset, blank-padded (cut at 8)
  std::string host;                    // raw bytes right after the release, blank-padded (cut at 16); none when empty
  // The four timestamp doubles: creation, modification and their corrections.
  double created = 1.8e9;
  double modified = 1.8e9;
  double created_correction = 0.0;
  double modified_correction = 0.0;

  std::uint32_t header_size = 1024;  // layout: bytes before the first page
  std::uint32_t page_size = 4096;    // layout: bytes per page
  NumberForm header_size_form = NumberForm::Native;
  NumberForm page_size_form = NumberForm::Native;
  std::optional<std::uint32_t> stored_header_size;  // raw value (written per header_size_form)
  std::optional<std::uint32_t> stored_page_size;
  // Page count: default = number of pages written. 32-bit, or 64-bit in the 64-bit layout.
  std::optional<std::uint64_t> stored_page_count;
  NumberForm page_count_form = NumberForm::Native;
  std::uint32_t junk_high = 1;  // high 32 bits written with NumberForm::JunkHigh

  std::vector<Patch> patches;  // at file offsets inside the header, applied last

  Geometry geometry() const { return Geometry{is_64bit, byte_order}; }
  bool is_aligned() const { return aligned.value_or(is_64bit); }
  /// Offset of the first timestamp: 164, or 168 when aligned.
  std::size_t timestamps_offset() const { return is_aligned() ? 168 : 164; }
  std::size_t header_size_offset() const { return timestamps_offset() + 32; }
  std::size_t page_size_offset() const { return timestamps_offset() + 36; }
  std::size_t page_count_offset() const { return timestamps_offset() + 40; }
  /// Offset of the release text (after the page count and 8 skipped bytes).
  std::size_t release_offset() const { return page_count_offset() + (is_64bit ? 8 : 4) + 8; }
};

/// A reference into the column text: block index, offset in the block, byte length.
struct TextRef {
  std::uint16_t block = 0;
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
  friend bool operator==(const TextRef&, const TextRef&) = default;
};

/// How a subheader's signature is stored in its first int_width bytes.
enum class SignatureForm : std::uint8_t {
  Sas,         // what SAS writes: 0xFFFFxxxx values sign-extended to int_width bytes in file
               // order (so a big-endian 64-bit file gets FF FF FF FF before the value), the
               // others (row size, column size) as 4 bytes in file order followed by zeros
  ZeroPadded,  // the 4 bytes in file order, then zeros
  Prefixed,    // 64-bit layout: FF FF FF FF, then the value big-endian (whatever the byte order)
};

enum class SubheaderKind : std::uint8_t {
  RowSize, ColumnSize, ColumnText, ColumnNames, ColumnAttrs, FormatLabel, Unknown, Row, CompressedRow,
};

struct RowSizeFields {
  std::uint64_t row_length = 0;
  std::uint64_t row_count = 0;
  std::uint64_t rows_per_mix_page = 0;
  TextRef label;
  TextRef compression;
  std::optional<std::uint64_t> deleted_row_count;  // at 7 × int_width, written only when set
  std::size_t length = 0;  // subheader length; 0 = SAS's (480 in the 32-bit layout, 808 in 64-bit)
  std::vector<Patch> patches;  // at subheader offsets, applied last
  SignatureForm form = SignatureForm::Sas;
};

struct ColumnAttr {
  std::uint64_t offset = 0;
  std::uint32_t width = 0;
  std::uint8_t type_code = 1;  // 1 numeric, 2 character
};

// Subheader byte builders. Each returns the whole subheader, signature included.
Bytes signature_bytes(const Geometry& g, std::uint32_t value, SignatureForm form = SignatureForm::Sas);
Bytes row_size_subheader(const Geometry& g, const RowSizeFields& f);
/// `length` 0 = 3 × int_width.
Bytes column_size_subheader(const Geometry& g, std::uint64_t column_count, std::size_t length = 0,
                            SignatureForm form = SignatureForm::Sas);
/// Signature, then the block bytes (TextRef offsets count from the first block byte).
Bytes column_text_subheader(const Geometry& g, std::span<const std::uint8_t> block,
                            SignatureForm form = SignatureForm::Sas);
/// Length 2w + 12 + 8n; entry j at w + 8 + 8j.
Bytes column_names_subheader(const Geometry& g, std::span<const TextRef> names,
                             SignatureForm form = SignatureForm::Sas);
/// Length 2w + 12 + n(w + 8); entry j at w + 8 + j(w + 8).
Bytes column_attrs_subheader(const Geometry& g, std::span<const ColumnAttr> attrs,
                             SignatureForm form = SignatureForm::Sas);
/// `length` 0 = 52 (32-bit) or 64 (64-bit); format ref at 34/46, label ref at 40/52.
Bytes format_label_subheader(const Geometry& g, TextRef format, TextRef label, std::size_t length = 0,
                             SignatureForm form = SignatureForm::Sas);
/// A subheader of `length` bytes (at least int_width) with the given signature, zeros after it.
Bytes unknown_subheader(const Geometry& g, std::uint32_t sig, std::size_t length,
                        SignatureForm form = SignatureForm::Sas);

/// One subheader pointer and the bytes it points to.
struct SubheaderSpec {
  SubheaderKind kind = SubheaderKind::Unknown;  // a tag for tests that look subheaders up
  Bytes bytes;                                  // written at the subheader's offset
  std::optional<std::uint64_t> offset;  // pointer offset; default: placed automatically, packed
                                        // down from the page end in pointer order
  std::optional<std::uint64_t> length;  // pointer length; default bytes.size()
  std::uint8_t compression = pointer_compression::stored;
  std::uint8_t type = 0;                // 0 metadata; 1 a subheader holding rows
  bool write_bytes = true;              // false: only the pointer is written
  Bytes pointer_tail;                   // raw bytes of the pointer after the type byte (2 or 6)
};

inline SubheaderSpec make_subheader(SubheaderKind kind, Bytes bytes, std::uint8_t type = 0) {
  SubheaderSpec s;
  s.kind = kind;
  s.bytes = std::move(bytes);
  s.type = type;
  return s;
}

/// One page as stored.
struct PageSpec {
  std::uint16_t type = page_type::meta;
  std::optional<std::uint16_t> block_count;      // default: subheaders + row_count
  std::optional<std::uint16_t> subheader_count;  // default: subheaders.size()
  std::vector<SubheaderSpec> subheaders;

  // Packed rows (data and mix pages): written at data_start. row_count says how many rows
  // the bytes hold (for the block count and the deleted-row flags).
  Bytes rows;
  std::uint32_t row_count = 0;
  std::optional<std::size_t> data_start;  // default: page header for data pages, else after the
                                          // pointer table rounded up to a multiple of 8

  // Deleted-row flags: one bit per row on the page, 8 rows per byte, most significant bit
  // first, set = deleted. Written only when some flag is set or `write_deleted_flags` holds.
  // Default position: sas_deleted_flags_offset(row area end, row_capacity), where the row
  // area ends at the page end on data pages and at the lowest subheader on other pages.
  std::vector<bool> deleted;
  bool write_deleted_flags = false;
  std::optional<std::size_t> deleted_flags_offset;
  std::optional<std::size_t> row_capacity;  // rows the page has room for; default row_count

  std::uint8_t fill = 0;           // bytes not otherwise written
  std::optional<Bytes> raw;        // the whole page as is (cut or zero-padded to the page size);
                                   // everything above is then ignored except patches
  std::vector<Patch> patches;      // at page offsets, applied last
};

/// The whole file.
struct FileSpec {
  HeaderSpec header;
  std::vector<PageSpec> pages;
  Bytes trailing;                        // appended after the last page (garbage, a partial page)
  // Missing pages: set header.stored_page_count above pages.size(), or truncate.
  std::optional<std::size_t> truncate_at;  // cut the finished file to this many bytes
  std::vector<Patch> patches;            // at file offsets, applied after everything else
};

/// Where SAS puts a page's deleted-row flags: ceil(capacity / 8) bytes that end where the
/// page's row area ends (`area_end`: the page end on a data page, the lowest subheader on a
/// mix page), sized for the page's row capacity, not for the rows actually on it.
std::size_t sas_deleted_flags_offset(std::size_t area_end, std::size_t row_capacity);

/// Rows of `row_length` bytes that SAS fits into `area` bytes when it keeps one flag bit per
/// row: floor(8 × area / (8 × row_length + 1)).
std::size_t sas_row_capacity(std::size_t area, std::size_t row_length);

/// Set on a page's type by SAS when the page holds deleted rows (0x0180, 0x0280, 0x0080).
inline constexpr std::uint16_t page_type_deleted_bit = 0x0080;

/// Data start of a page: the page header for data pages, else after `pointers` pointers,
/// rounded up to a multiple of 8.
std::size_t data_start_for(const Geometry& g, std::uint16_t page_type, std::size_t pointers);

/// The subheaders SAS keeps beside an integrity constraint (a primary key): constraint_fb, then
/// constraint_fa (twice in the 64-bit layout, as SAS writes some), stored as is with type byte
/// 1 at the lengths SAS gives them (42 and 34 bytes in the 32-bit layout, 56 and 44 in the
/// 64-bit one), each with a 1 after its signature. `first` replaces the first one's signature.
std::vector<SubheaderSpec> constraint_subheaders(const Geometry& g, SignatureForm form = SignatureForm::Sas,
                                                 std::uint32_t first = signature::constraint_fb);
/// The amended page SAS writes last in a data set with an integrity constraint: the column
/// text naming the key, two empty truncated pointers, the constraint's subheaders (as above),
/// and a truncated pointer over stale bytes.
PageSpec constraint_page(const Geometry& g, SignatureForm form = SignatureForm::Sas,
                         std::uint32_t first = signature::constraint_fb);

/// Lays out the file; never validates (see the top of this header).
Bytes build(const FileSpec& spec);

// ---------------------------------------------------------------------------------------------
// Table level.

enum class ColumnType : std::uint8_t { Numeric, Character };

struct ColumnSpec {
  std::string name;
  ColumnType type = ColumnType::Numeric;
  std::uint32_t width = 8;  // numeric widths 3..8 store the double's high-order bytes
  std::string format;       // empty = no format
  std::string label;        // empty = no label
  std::optional<std::uint64_t> offset;     // raw: cell offset in the row; default packed in order
  std::optional<std::uint8_t> type_code;   // raw: default 1 numeric, 2 character
};

// Builders for the common cases. (g++ 12 warns under -Wextra on designated initialisers that
// leave members out, so prefer these or member-by-member assignment.)
inline ColumnSpec numeric_column(std::string name, std::uint32_t width = 8, std::string format = {},
                                 std::string label = {}) {
  ColumnSpec c;
  c.name = std::move(name);
  c.width = width;
  c.format = std::move(format);
  c.label = std::move(label);
  return c;
}
inline ColumnSpec character_column(std::string name, std::uint32_t width, std::string format = {},
                                   std::string label = {}) {
  ColumnSpec c = numeric_column(std::move(name), width, std::move(format), std::move(label));
  c.type = ColumnType::Character;
  return c;
}

/// A cell's bytes written exactly (zero-padded or cut to the column width).
struct RawCell {
  Bytes bytes;
};
/// A numeric cell is a double, a character cell a string (blank-padded, cut to the width).
using Cell = std::variant<double, std::string, RawCell>;

enum class Compression : std::uint8_t { None, Rle, Rdc };

enum class RowPlacement : std::uint8_t {
  DataPages,   // metadata pages, then rows packed on data pages (0x0100)
  MixPage,     // the last metadata page is a mix page (0x0200) holding the first rows after its
               // pointer table; the other rows on data pages
  Subheaders,  // each row its own subheader pointer: compressed (byte 4) when a compressed
               // payload is given for it, else stored as is (byte 0, type 1)
};

/// Returns the compressed form of one row, or nothing to store that row uncompressed.
using RowCompressor = std::function<std::optional<Bytes>(std::span<const std::uint8_t> row)>;

struct DatasetSpec {
  HeaderSpec header;
  std::vector<ColumnSpec> columns;
  std::vector<std::vector<Cell>> rows;
  std::vector<Bytes> raw_rows;  // when not empty: the stored rows as is, instead of `rows`

  RowPlacement placement = RowPlacement::DataPages;
  Compression compression = Compression::None;   // the row size subheader's compression text
  std::optional<std::string> compression_text;   // raw text instead of "SASYZCRL"/"SASYZCR2"
  std::optional<std::string> file_label;

  // Row size subheader values; defaults follow from the columns, rows and layout.
  std::optional<std::uint64_t> row_length;
  std::optional<std::uint64_t> row_count;          // default: rows stored (deleted included)
  std::optional<std::uint64_t> rows_per_mix_page;  // default: the rows that fit the mix page,
                                                   // or max_rows_per_page on a MixPage layout
                                                   // when that is fewer
  std::optional<std::uint64_t> column_count;       // column size subheader; default columns.size()

  // Compressed rows (RowPlacement::Subheaders). Per row, the first of: compressed_rows[i] when
  // present, compressor(row); nothing = stored uncompressed. The test encoders plug in as
  //   spec.compressor = [](auto row) { return std::optional<Bytes>(rle_encode(row)); };
  // A raw malformed stream goes into compressed_rows.
  RowCompressor compressor;
  std::vector<std::optional<Bytes>> compressed_rows;

  // Deleted rows, by stored row number. On data and mix pages they set the page's flag bits;
  // a deleted compressed row gets compression byte 5 (an uncompressed row subheader has no
  // deleted form and stays as is). Counted in the default row_count.
  std::vector<bool> deleted;
  bool write_deleted_flags = false;   // write flags on every row page, even with none set
  bool mark_deleted_pages = true;     // set page_type_deleted_bit on pages with deleted rows
  // Flag position on each page: SAS's (sas_deleted_flags_offset), or right after the page's
  // packed rows; then moved by deleted_flags_shift bytes.
  enum class FlagsAt : std::uint8_t { Sas, AfterRows } deleted_flags_at = FlagsAt::Sas;
  std::ptrdiff_t deleted_flags_shift = 0;
  // Deleted row count in the row size subheader (at 7 × int_width): default the number of
  // deleted rows, written when any row is deleted.
  std::optional<std::uint64_t> deleted_row_count;

  // Spreading metadata and rows: 0 = as many as fit.
  std::size_t max_text_block = 0;              // bytes per column text subheader
  std::size_t max_names_per_subheader = 0;
  std::size_t max_attrs_per_subheader = 0;
  std::size_t max_subheaders_per_meta_page = 0;
  std::size_t max_rows_per_page = 0;           // rows per data page / row subheaders per page
  // The mix page as some other writers make it: its rows start right after the pointer table,
  // not on the next 8-byte boundary, and fill it up to its lowest subheader (no room kept for
  // deleted-row flags).
  bool mix_rows_after_pointers = false;
  // Type of the pages holding row subheaders. Default: meta (0x0000) in a compressed data set,
  // as SAS writes them; amd (0x0400) otherwise, since readers take no rows from meta pages of
  // an uncompressed data set and a mix page would add contiguous rows after the subheaders.
  std::optional<std::uint16_t> row_subheader_page_type;
  // Subheaders: row subheaders may share the last metadata page, which then takes the row
  // page type.
  bool rows_on_metadata_page = true;
  // SAS ends each page of subheaders with a zero-length pointer of compression byte 1.
  bool truncated_tail_pointer = false;
  // Type byte of metadata pointers: default 1 in a compressed data set (as SAS writes), else 0.
  std::optional<std::uint8_t> metadata_pointer_type;
  SignatureForm signature_form = SignatureForm::Sas;  // of every metadata subheader

  std::size_t extra_pages = 0;  // empty data pages (0x0100, no rows) after the row pages
  Bytes trailing;               // as FileSpec::trailing
};

/// The geometry of the column text written by to_file_spec: where each text landed.
struct TextLayout {
  std::vector<Bytes> blocks;
  std::vector<TextRef> names, formats, labels;
  TextRef compression, file_label;
};

/// Lowers a table to a complete, valid file description; `text` (optional) receives where
/// each text landed in the column text blocks.
FileSpec to_file_spec(const DatasetSpec& spec, TextLayout* text = nullptr);
Bytes build(const DatasetSpec& spec);

/// The cell offsets and row length that to_file_spec uses.
std::vector<std::uint64_t> column_offsets(const DatasetSpec& spec);
std::uint64_t row_length_of(const DatasetSpec& spec);

/// One cell / row as stored (numbers in the header's byte order).
Bytes encode_cell(const Geometry& g, const ColumnSpec& column, const Cell& cell);
Bytes encode_row(const DatasetSpec& spec, std::size_t row_index);

/// The nth subheader of `kind` in page order (nullptr when there is none), for tests that
/// damage one; `page` (optional) receives its page index.
SubheaderSpec* find_subheader(FileSpec& file, SubheaderKind kind, std::size_t nth = 0,
                              std::size_t* page = nullptr);
/// Indices of the pages that hold rows (packed rows or row subheaders), in page order.
std::vector<std::size_t> row_pages(const FileSpec& file);
/// Removes every subheader of `kind`; returns how many.
std::size_t erase_subheaders(FileSpec& file, SubheaderKind kind);

/// Little helpers for hand-made fields.
Bytes encode_u16(Endian e, std::uint16_t v);
Bytes encode_u32(Endian e, std::uint32_t v);
Bytes encode_u64(Endian e, std::uint64_t v);
Bytes encode_int(const Geometry& g, std::uint64_t v);  // int_width bytes
Bytes encode_double(Endian e, double v);

/// A file in the system temp folder, removed when this goes away.
class TempFile {
 public:
  explicit TempFile(std::span<const std::uint8_t> bytes, std::string_view stem = "fixture");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Writes bytes to a new uniquely named .sas7bdat file in the temp folder; the caller removes it.
std::filesystem::path write_temp_file(std::span<const std::uint8_t> bytes, std::string_view stem = "fixture");

}  // namespace quarry::testing
