// The reference outputs that came with the real SAS files: which data set each one belongs to,
// who wrote it, and its cells as text.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::testing::refs {

/// Who wrote a reference, which decides how its cells are to be read.
enum class Writer {
  /// SAS itself, as formatted text: one tab-separated line per row, no header; every cell shows
  /// the value through the column's display format, right-aligned, "." for a missing value.
  SasFormatted,
  /// A Java reader: comma-separated with a header row; numbers to at most 15 significant
  /// digits, dates and datetimes after the column's format, every time format as h:mm:ss.
  ParsoCsv,
  /// A Python reader: comma-separated with a header row (after a byte-order mark); numbers
  /// printed to round-trip, dates, datetimes and times in ISO 8601 whatever the format.
  PyreadstatCsv,
};

[[nodiscard]] std::string_view writer_name(Writer writer);

/// One real data set and the reference of its cells.
struct ReferencedFile {
  std::string data_set;   // path of the .sas7bdat under the corpus folder
  std::string reference;  // path of its cell reference under the corpus folder
  Writer writer = Writer::SasFormatted;
  std::string test_name;  // unique, letters, digits and underscores only
};

inline void PrintTo(const ReferencedFile& file, std::ostream* os) { *os << file.data_set; }

/// Every data set of the corpus manifest that names a CSV or TSV reference of its cells
/// (a `*_meta.csv` holds column metadata, not cells), in manifest order.
[[nodiscard]] std::vector<ReferencedFile> referenced_files(const std::filesystem::path& corpus);

/// A reference read whole: the header (empty for SAS-formatted text) and the rows of cells.
struct ReferenceTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

/// Reads a reference as its writer wrote it: RFC 4180 fields (quotes, doubled quotes) for the
/// CSV writers after dropping a UTF-8 byte-order mark, plain tab-separated lines for SAS.
/// A missing final newline is accepted; an empty last line is not a row.
[[nodiscard]] ReferenceTable read_reference(const std::filesystem::path& path, Writer writer);

/// Splits CSV text into records of fields. Exposed for its own tests.
[[nodiscard]] std::vector<std::vector<std::string>> parse_csv(std::string_view text);

}  // namespace quarry::testing::refs
