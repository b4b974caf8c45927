// The real files written by SAS, judged by the references that came with them: every cell of
// every data set that has a CSV or TSV reference is decoded by visit_rows, over the memory map
// and over the buffered file, and must agree with its reference cell for cell. Rows deleted in
// SAS must not appear. Where a reference is itself wrong, the faults table below says so for
// that one cell, with the reason and what the cell should say; nothing else is excused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "formatted_text.h"
#include "quarry/dataset.h"
#include "quarry/file.h"
#include "quarry/scan.h"
#include "reference_table.h"
#include "support/corpus/corpus_files.h"

namespace quarry::testing::refs {
namespace {

const std::filesystem::path& kCorpus = kCorpusRoot;

// --- Faults of the references ------------------------------------------------------------

// A cell that its reference gets wrong: what it says, what it should say (in the reference's
// own notation, read the same way as every other cell), and why.
struct ReferenceFault {
  std::string_view reference;  // path under the corpus folder
  std::size_t row;             // zero-based data row
  std::string_view column;
  std::string_view says;
  std::string_view should_say;
  std::string_view why;
};

constexpr ReferenceFault kCellFaults[] = {
    {"parso/src/test/resources/csv/date_formats.csv", 0, "weekday", "2", "3",
     "the writer counts weekdays from Monday; SAS's WEEKDAY counts Sunday as 1, so Tuesday "
     "2017-03-14 is 3 (the weekday TSV that SAS wrote shows Thursday 1959-12-31 as 5)"},
    {"parso/src/test/resources/csv/date_formats.csv", 0, "julian", "201773", "2017073",
     "the writer drops the zero padding of the day of the year: JULIAN7 shows year and a "
     "three-digit day, 2017073 (the julian TSV that SAS wrote shows 1582001)"},
};

// A header name that its reference gets wrong.
struct HeaderFault {
  std::string_view reference;
  std::size_t column;
  std::string_view says;
  std::string_view why;
};

constexpr HeaderFault kHeaderFaults[] = {
    {"parso/src/test/resources/csv/chinese_column_fails.csv", 0,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xCB\xBF\xEF\xBF\xBD\xEF\xBF\xBD",
     "the writer lost the GB18030 column name to U+FFFD; its own metadata file names the "
     "column \xE6\x9F\xAF\xE5\xA6\xAE\xE4\xB8\x9D\xE9\xBA\x97, as we decode it"},
    {"parso/src/test/resources/csv/chinese_column_works.csv", 0,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     "the writer lost the GB18030 column name to U+FFFD; its own metadata file names the "
     "column \xE6\xB5\x8B\xE8\xAF\x95, as we decode it"},
};

// --- Decoded cells ----------------------------------------------------------------------------

// One decoded cell, owned, so that a whole data set can be compared after its scan.
struct Cell {
  ValueRef::Code code = ValueRef::Code::Null;
  double number = 0;  // every numeric variant, temporal ones as their count
  std::string text;   // Str and Bytes
};

Cell own(const ValueRef& v) {
  Cell c;
  c.code = v.code();
  switch (v.code()) {
    case ValueRef::Code::Null: break;
    case ValueRef::Code::Int32: c.number = std::get<std::int32_t>(v.value); break;
    case ValueRef::Code::Int64: c.number = static_cast<double>(std::get<std::int64_t>(v.value)); break;
    case ValueRef::Code::Float64: c.number = std::get<double>(v.value); break;
    case ValueRef::Code::Str: c.text = std::string(std::get<std::string_view>(v.value)); break;
    case ValueRef::Code::Bytes: {
      const auto bytes = std::get<std::span<const std::uint8_t>>(v.value);
      c.text.assign(bytes.begin(), bytes.end());
      break;
    }
    case ValueRef::Code::Date: c.number = std::get<SasDate>(v.value).days_since_sas_epoch; break;
    case ValueRef::Code::DateTime:
      c.number = static_cast<double>(std::get<SasDateTime>(v.value).seconds_since_sas_epoch);
      break;
    case ValueRef::Code::Time: c.number = std::get<SasTime>(v.value).seconds_since_midnight; break;
  }
  return c;
}

std::string describe(const Cell& c) {
  switch (c.code) {
    case ValueRef::Code::Null: return "null";
    case ValueRef::Code::Int32: return fmt::format("Int32 {}", c.number);
    case ValueRef::Code::Int64: return fmt::format("Int64 {}", c.number);
    case ValueRef::Code::Float64: return fmt::format("Float64 {:.17g}", c.number);
    case ValueRef::Code::Str: return fmt::format("text \"{}\"", c.text);
    case ValueRef::Code::Bytes: return fmt::format("{} bytes", c.text.size());
    case ValueRef::Code::Date: return fmt::format("Date {} days", c.number);
    case ValueRef::Code::DateTime: return fmt::format("DateTime {} s", c.number);
    case ValueRef::Code::Time: return fmt::format("Time {} s", c.number);
  }
  return "?";
}

bool is_number(const Cell& c) {
  return c.code != ValueRef::Code::Null && c.code != ValueRef::Code::Str && c.code != ValueRef::Code::Bytes;
}

struct Decoded {
  std::size_t columns = 0;
  std::vector<Cell> cells;  // row-major
  std::vector<std::uint64_t> row_numbers;
  ScanStats stats;

  [[nodiscard]] std::size_t rows() const { return row_numbers.size(); }
  [[nodiscard]] const Cell& at(std::size_t row, std::size_t column) const { return cells[row * columns + column]; }
};

enum class Source { Mapped, Buffered };
const char* source_name(Source s) { return s == Source::Mapped ? "memory map" : "buffered file"; }

Result<Dataset> open_as(Source source, const std::filesystem::path& path) {
  if (source == Source::Mapped) {
    QUARRY_ASSIGN_OR_RETURN(auto map, MappedFile::open(path));
    return open_in_memory(std::move(map));
  }
  QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path));
  return open_buffered(path, std::move(file));
}

// Every cell through visit_rows with the programs' defaults (ScanRequest's, Typed).
Result<Decoded> decode_all(const Dataset& dataset) {
  Decoded out;
  out.columns = dataset.layout().columns.size();
  ScanRequest request(dataset);
  request.decode_mode = DecodeMode::Typed;
  QUARRY_ASSIGN_OR_RETURN(out.stats, visit_rows(request, [&](std::uint64_t row, std::span<const ValueRef> values) -> VisitResult {
    out.row_numbers.push_back(row);
    for (const ValueRef& v : values) out.cells.push_back(own(v));
    return VisitFlow::Continue;
  }));
  return out;
}

// --- Comparing one cell ---------------------------------------------------------------------

// The variants a column of each kind may decode to under Typed (a temporal number that is not
// a whole count stays a Float64).
std::string kind_disagreement(const ColumnDescriptor& column, const Cell& cell) {
  using Code = ValueRef::Code;
  const auto temporal = [&](Code whole) -> std::string {
    if (cell.code == Code::Null || cell.code == whole) return "";
    if (cell.code != Code::Float64) return fmt::format("a {} column decoded to {}", logical_kind_name(column.kind), describe(cell));
    const bool whole_count = std::nearbyint(cell.number) == cell.number &&
                             (whole == Code::DateTime || std::fabs(cell.number) <= 2147483647.0);
    if (whole_count) return fmt::format("a whole {} count decoded as {}", logical_kind_name(column.kind), describe(cell));
    return "";
  };
  switch (column.kind) {
    case LogicalKind::String:
      return cell.code == Code::Str ? "" : fmt::format("a string column decoded to {}", describe(cell));
    case LogicalKind::Bytes:
      return cell.code == Code::Bytes ? "" : fmt::format("a bytes column decoded to {}", describe(cell));
    case LogicalKind::Date: return temporal(Code::Date);
    case LogicalKind::DateTime: return temporal(Code::DateTime);
    case LogicalKind::Time: return temporal(Code::Time);
    case LogicalKind::Integer:
    case LogicalKind::Float:
      if (cell.code == Code::Null || cell.code == Code::Int32 || cell.code == Code::Int64 || cell.code == Code::Float64) {
        return "";
      }
      return fmt::format("a numeric column decoded to {}", describe(cell));
  }
  return "unknown kind";
}

// Which decoded variants may stand for a number in this measure.
bool variant_fits_measure(ValueRef::Code code, Measure measure) {
  switch (code) {
    case ValueRef::Code::Date: return measure == Measure::Days;
    case ValueRef::Code::DateTime: return measure == Measure::Seconds || measure == Measure::TimeOfDay;
    case ValueRef::Code::Time: return measure == Measure::Duration || measure == Measure::TimeOfDay;
    default: return true;
  }
}

// How one reference reads a numeric cell: a printed number, a percentage, or a text shown
// through a display format with the measure of its number.
struct NumericReader {
  enum class Way { Number, Percent, Formatted } way = Way::Number;
  TextParser parse = nullptr;
  Measure measure = Measure::Days;
  std::string format;
  std::optional<double> rounding_step;  // seconds; known for the columns of the SAS-written texts
};

// The decimals of a column's format, where the column's name tells them: the data sets behind
// the SAS-written texts name each column after its format, width and decimals (TIME10_3 is
// TIME10.3, HHMM5 is HHMM5., TIME is TIME. with no decimals).
std::optional<int> decimals_from_name(std::string_view name, std::string_view format) {
  if (!name.starts_with(format)) return std::nullopt;
  std::string_view rest = name.substr(format.size());
  std::size_t width_digits = 0;
  while (width_digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[width_digits]))) ++width_digits;
  rest.remove_prefix(width_digits);
  if (rest.empty()) return 0;
  if (rest.size() < 2 || rest.front() != '_' || width_digits == 0) return std::nullopt;
  rest.remove_prefix(1);
  for (const char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::stoi(std::string(rest));
}

NumericReader numeric_reader(const ColumnDescriptor& column, Writer writer) {
  NumericReader reader;
  reader.format = column.format.value_or("");
  if (writer == Writer::PyreadstatCsv) {
    // ISO 8601 for every date, datetime and time, whatever the format.
    switch (column.kind) {
      case LogicalKind::Date: return {NumericReader::Way::Formatted, read_iso_date, Measure::Days, reader.format};
      case LogicalKind::DateTime:
        return {NumericReader::Way::Formatted, read_iso_datetime, Measure::Seconds, reader.format};
      case LogicalKind::Time: return {NumericReader::Way::Formatted, read_clock, Measure::Duration, reader.format};
      default: return reader;
    }
  }
  if (reader.format == "PERCENT") {
    reader.way = NumericReader::Way::Percent;
    return reader;
  }
  if (const DisplayFormat* format = find_display_format(reader.format)) {
    reader.way = NumericReader::Way::Formatted;
    reader.parse = format->parse;
    reader.measure = format->measure;
    // The Java reader writes every time format as hours:minutes:seconds (HOUR and MMSS too).
    const bool clock = format->measure == Measure::Duration || format->measure == Measure::TimeOfDay;
    if (writer == Writer::ParsoCsv && clock) reader.parse = read_clock;
    if (writer == Writer::SasFormatted && format->last_field_seconds > 0) {
      if (const auto decimals = decimals_from_name(column.name, format->name)) {
        reader.rounding_step = format->last_field_seconds * std::pow(10.0, -*decimals);
      }
    }
  }
  return reader;
}

// The distance from a printed number within which a value still prints as that text.
double number_tolerance(const PrintedNumber& printed, Writer writer, bool percent) {
  // Half a unit of the last printed digit, widened by a few units of the double's own precision
  // for the binary value behind the decimal text.
  const double binary = 4 * 2.220446049250313e-16 * std::fabs(printed.value);
  if (percent) return printed.tolerance * (1 + 1e-9) + binary;  // rounded by the format's decimals
  switch (writer) {
    case Writer::PyreadstatCsv:
      return 0;  // printed to round-trip: the text reads back as exactly the double
    case Writer::ParsoCsv: {
      // At most 15 significant digits with trailing zeros dropped: "1" may stand for
      // 1.0000000000000002 but never for 1.4, and "0" only for 0.
      if (printed.zero) return 0;
      const double fifteen = 0.5 * std::pow(10.0, printed.leading_exponent - 14);
      return std::min(printed.tolerance, fifteen) * (1 + 1e-9) + binary;
    }
    case Writer::SasFormatted: break;
  }
  return printed.tolerance * (1 + 1e-9) + binary;
}

std::string number_disagreement(const PrintedNumber& printed, const Cell& cell, Writer writer, bool percent) {
  const double slack = number_tolerance(printed, writer, percent);
  if (std::fabs(cell.number - printed.value) <= slack) return "";
  return fmt::format("{:.17g} differs from the printed {:.17g} by more than {:.3g}", cell.number, printed.value, slack);
}

struct Counts {
  std::size_t cells = 0;
  std::size_t overflow = 0;  // SAS printed asterisks: only "not missing" could be checked
  std::size_t excused = 0;   // compared against the corrected text of a reference fault
  std::size_t disagree = 0;
};

// Empty when the decoded cell agrees with the reference text, else why not.
std::string cell_disagreement(const ColumnDescriptor& column, const NumericReader& reader, Writer writer,
                              std::string_view text, const Cell& cell, Counts& counts) {
  if (std::string why = kind_disagreement(column, cell); !why.empty()) return why;
  if (column.kind == LogicalKind::String || column.kind == LogicalKind::Bytes) {
    if (cell.text == text) return "";
    return fmt::format("text \"{}\" but the reference says \"{}\"", cell.text, text);
  }
  const bool missing_text = writer == Writer::SasFormatted ? text.find_first_not_of(' ') == std::string_view::npos ||
                                                                 text.substr(text.find_first_not_of(' ')) == "."
                                                           : text.empty();
  if (missing_text) return cell.code == ValueRef::Code::Null ? "" : fmt::format("{} where the reference has a missing value", describe(cell));
  if (!is_number(cell)) return fmt::format("{} where the reference says \"{}\"", describe(cell), text);
  switch (reader.way) {
    case NumericReader::Way::Number: {
      const auto printed = read_printed_number(text);
      if (!printed) return fmt::format("reference text \"{}\" is not a number", text);
      return number_disagreement(*printed, cell, writer, false);
    }
    case NumericReader::Way::Percent: {
      const auto printed = read_percent(text);
      if (!printed) return fmt::format("reference text \"{}\" is not a percentage", text);
      return number_disagreement(*printed, cell, writer, true);
    }
    case NumericReader::Way::Formatted: break;
  }
  const auto reading = reader.parse(text);
  if (!reading) return fmt::format("reference text \"{}\" is not a {} text", text, reader.format);
  switch (reading->kind) {
    case Reading::Kind::Missing: return fmt::format("{} where the reference has a missing value", describe(cell));
    case Reading::Kind::Overflow: ++counts.overflow; return "";
    case Reading::Kind::Value: break;
  }
  if (reading->shown.empty()) return fmt::format("reference text \"{}\" shows nothing", text);
  if (!variant_fits_measure(cell.code, reader.measure)) {
    return fmt::format("{} for a {} column whose format counts another unit", describe(cell), reader.format);
  }
  std::string why = disagreement(reading->shown, reader.measure, cell.number, reader.rounding_step);
  if (!why.empty()) why = fmt::format("{} (reference \"{}\", {})", why, text, describe(cell));
  return why;
}

// --- The whole file ------------------------------------------------------------------------

// The cells of one decoded data set against its reference.
struct Judgement {
  Counts counts;
  std::vector<std::string> failures;  // the first few, to read
  std::size_t faults_used = 0;
  std::size_t faults_named = 0;
  std::vector<std::string> stale_faults;  // faults whose cell no longer says what they say
};

Judgement judge(const ReferencedFile& file, const ReferenceTable& reference, const std::vector<ColumnDescriptor>& columns,
                const Decoded& decoded) {
  Judgement j;
  std::map<std::pair<std::size_t, std::string>, const ReferenceFault*> faults;
  for (const ReferenceFault& fault : kCellFaults) {
    if (fault.reference == file.reference) faults[{fault.row, std::string(fault.column)}] = &fault;
  }
  j.faults_named = faults.size();
  std::vector<NumericReader> readers;
  for (const ColumnDescriptor& column : columns) readers.push_back(numeric_reader(column, file.writer));
  const std::size_t rows = std::min(reference.rows.size(), decoded.rows());
  for (std::size_t r = 0; r < rows; ++r) {
    const std::vector<std::string>& row = reference.rows[r];
    for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) {
      ++j.counts.cells;
      std::string_view text = row[c];
      const auto fault = faults.find({r, columns[c].name});
      if (fault != faults.end()) {
        if (text != fault->second->says) {
          j.stale_faults.push_back(fmt::format("row {} {} ({})", r, columns[c].name, fault->second->why));
        }
        text = fault->second->should_say;
        ++j.faults_used;
        ++j.counts.excused;
      }
      const std::string why = cell_disagreement(columns[c], readers[c], file.writer, text, decoded.at(r, c), j.counts);
      if (why.empty()) continue;
      ++j.counts.disagree;
      if (j.failures.size() < 20) {
        j.failures.push_back(fmt::format("row {} column {} ({}): {}", r, columns[c].name,
                                         columns[c].format.value_or("no format"), why));
      }
    }
  }
  return j;
}

struct Totals {
  std::size_t files = 0;
  Counts counts;
};
Totals& totals() {
  static Totals t;
  return t;
}

class ReferenceFiles : public ::testing::TestWithParam<ReferencedFile> {};

TEST_P(ReferenceFiles, EveryCellAgreesOverBothSources) {
  const ReferencedFile& file = GetParam();
  SCOPED_TRACE(file.data_set);
  const ReferenceTable reference = read_reference(kCorpus / file.reference, file.writer);
  ASSERT_FALSE(reference.rows.empty()) << file.reference;

  Counts counts;
  for (const Source source : {Source::Mapped, Source::Buffered}) {
    SCOPED_TRACE(source_name(source));
    const Result<Dataset> dataset = open_as(source, kCorpus / file.data_set);
    ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
    const std::vector<ColumnDescriptor>& columns = dataset->layout().columns;
    const Result<Decoded> decoded = decode_all(*dataset);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();

    // Exactly the reference's rows: deleted rows never come back, and rows are numbered as
    // the SAS user sees them.
    ASSERT_EQ(decoded->rows(), reference.rows.size()) << "rows against " << file.reference;
    EXPECT_EQ(decoded->stats.rows_emitted, reference.rows.size());
    for (std::size_t r = 0; r < decoded->rows(); ++r) ASSERT_EQ(decoded->row_numbers[r], r);
    for (std::size_t r = 0; r < reference.rows.size(); ++r) {
      ASSERT_EQ(reference.rows[r].size(), columns.size()) << "cells in reference row " << r;
    }

    if (file.writer != Writer::SasFormatted) {
      ASSERT_EQ(reference.header.size(), columns.size()) << "columns against the header of " << file.reference;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const HeaderFault* fault = nullptr;
        for (const HeaderFault& f : kHeaderFaults) {
          if (f.reference == file.reference && f.column == c) fault = &f;
        }
        if (fault != nullptr) {
          EXPECT_EQ(reference.header[c], fault->says) << "the header fault no longer describes the reference";
        } else {
          EXPECT_EQ(columns[c].name, reference.header[c]) << "column " << c;
        }
      }
    }

    const Judgement j = judge(file, reference, columns, *decoded);
    for (const std::string& failure : j.failures) ADD_FAILURE() << failure;
    EXPECT_EQ(j.counts.disagree, 0u) << j.counts.disagree << " of " << j.counts.cells << " cells disagree";
    EXPECT_EQ(j.faults_used, j.faults_named) << "a fault of the table names no cell of this reference";
    EXPECT_TRUE(j.stale_faults.empty()) << "faults no longer describe the reference: " << fmt::format("{}", fmt::join(j.stale_faults, ", "));
    counts = j.counts;  // both sources are judged in full; the counts are those of one
  }
  Totals& t = totals();
  ++t.files;
  t.counts.cells += counts.cells;
  t.counts.overflow += counts.overflow;
  t.counts.excused += counts.excused;
  t.counts.disagree += counts.disagree;
  RecordProperty("cells", static_cast<int>(counts.cells));
  RecordProperty("disagree", static_cast<int>(counts.disagree));
}

std::string test_name(const ::testing::TestParamInfo<ReferencedFile>& info) { return info.param.test_name; }

// Without the corpus there is nothing to judge (the plain tests below say why they skip), and
// its listing must not fail for want of the manifest.
std::vector<ReferencedFile> files_to_judge() {
  return corpus_present() ? referenced_files(kCorpus) : std::vector<ReferencedFile>{};
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReferenceFiles, ::testing::ValuesIn(files_to_judge()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReferenceFiles);

// The totals, when the whole suite runs in one process.
class TotalsReport : public ::testing::Environment {
 public:
  void TearDown() override {
    const Totals& t = totals();
    if (t.files == 0) return;
    std::printf(
        "[references] %zu files, %zu cells compared per source, %zu disagree, %zu read from a corrected "
        "reference text, %zu shown by SAS as asterisks (checked as not missing)\n",
        t.files, t.counts.cells, t.counts.disagree, t.counts.excused, t.counts.overflow);
  }
};
const auto* const kTotalsReport = ::testing::AddGlobalTestEnvironment(new TotalsReport);

// --- The judge itself ---------------------------------------------------------------------

// A data set decoded over the memory map, with its reference, for the tests of the judge.
struct Loaded {
  ReferencedFile file;
  ReferenceTable reference;
  std::vector<ColumnDescriptor> columns;
  Decoded decoded;
};

Loaded load(std::string_view data_set_suffix) {
  for (const ReferencedFile& file : referenced_files(kCorpus)) {
    if (!file.data_set.ends_with(data_set_suffix)) continue;
    Result<Dataset> dataset = open_as(Source::Mapped, kCorpus / file.data_set);
    if (!dataset) throw std::runtime_error(dataset.error().to_string());
    Result<Decoded> decoded = decode_all(*dataset);
    if (!decoded) throw std::runtime_error(decoded.error().to_string());
    return Loaded{file, read_reference(kCorpus / file.reference, file.writer), dataset->layout().columns, std::move(*decoded)};
  }
  throw std::runtime_error("no referenced data set ends with " + std::string(data_set_suffix));
}

// The judge would pass anything if its readers saw nothing: each case spoils every decoded cell
// in one small way and counts the cells that must then disagree.
struct Spoiling {
  std::string_view data_set;
  std::string_view change;
  void (*spoil)(Cell&);
  // Whether the spoiled cell at this reference text must disagree.
  bool (*must_disagree)(std::string_view text);
};

bool any_value(std::string_view text) {
  const auto start = text.find_first_not_of(' ');
  return start != std::string_view::npos && text.substr(start) != "." && text.find('*') == std::string_view::npos;
}
bool shows_seconds(std::string_view text) { return any_value(text) && std::count(text.begin(), text.end(), ':') == 2; }
bool nonzero_number(std::string_view text) {
  const auto printed = read_printed_number(text);
  return printed && !printed->zero;
}

const Spoiling kSpoilings[] = {
    {"sas7bdat/all_rand_normal.sas7bdat", "a number off by 3e-14 of itself",
     [](Cell& c) { c.number *= 1 + 3e-14; }, nonzero_number},
    {"basic/sample.sas7bdat", "a number one step of the double away",
     [](Cell& c) {
       if (c.code == ValueRef::Code::Float64) c.number = std::nextafter(c.number, 1e300);
     },
     [](std::string_view text) { return text.find('.') != std::string_view::npos && nonzero_number(text); }},
    {"sas7bdat/int_only_partmissing.sas7bdat", "every number missing",
     [](Cell& c) { c = Cell{}; }, [](std::string_view text) { return !text.empty(); }},
    {"sas7bdat/mix_data_misc.sas7bdat", "a character more in every text",
     [](Cell& c) {
       if (c.code == ValueRef::Code::Str) c.text += 'x';
     },
     [](std::string_view text) { return !text.empty() && !read_printed_number(text); }},
    {"sas7bdat/date_format_date.sas7bdat", "a date one day later", [](Cell& c) { c.number += 1; }, any_value},
    {"sas7bdat/date_format_date.sas7bdat", "a whole day count as a Float64",
     [](Cell& c) {
       if (c.code == ValueRef::Code::Date) c.code = ValueRef::Code::Float64;
     },
     any_value},
    // Two seconds: a reading may be the value cut or rounded, so one second can hide.
    {"sas7bdat/date_format_datetime.sas7bdat", "a datetime two seconds later", [](Cell& c) { c.number += 2; },
     [](std::string_view text) { return any_value(text) && std::count(text.begin(), text.end(), ':') == 3; }},
    {"sas7bdat/date_format_time.sas7bdat", "a time two seconds later", [](Cell& c) { c.number += 2; }, shows_seconds},
    {"sas7bdat/date_format_weekdate.sas7bdat", "a date one day later", [](Cell& c) { c.number += 1; }, any_value},
    {"sas7bdat/date_format_julian.sas7bdat", "a date one day later", [](Cell& c) { c.number += 1; }, any_value},
};

TEST(TheJudge, SeesEverySmallFault) {
  QUARRY_NEED_CORPUS();
  for (const Spoiling& spoiling : kSpoilings) {
    SCOPED_TRACE(fmt::format("{}: {}", spoiling.data_set, spoiling.change));
    Loaded loaded = load(spoiling.data_set);
    for (Cell& cell : loaded.decoded.cells) spoiling.spoil(cell);
    const Judgement j = judge(loaded.file, loaded.reference, loaded.columns, loaded.decoded);
    std::size_t must = 0;
    for (const auto& row : loaded.reference.rows) {
      for (const std::string& text : row) must += spoiling.must_disagree(text) ? 1 : 0;
    }
    ASSERT_GT(must, 0u);
    EXPECT_GE(j.counts.disagree, must);
  }
}

// The data sets in which SAS deleted rows: the scans deliver the live rows only (their values
// are judged with every other file above), yet see the deleted ones.
TEST(DeletedRows, NeverComeBack) {
  QUARRY_NEED_CORPUS();
  const struct {
    std::string_view data_set;
    std::uint64_t live;
    std::uint64_t stored;
  } kFiles[] = {
      {"parso/src/test/resources/sas7bdat/all_rand_normal_with_deleted.sas7bdat", 36, 37},
      {"parso/src/test/resources/sas7bdat/all_rand_normal_with_deleted2.sas7bdat", 32, 37},
      {"parso/src/test/resources/sas7bdat/data_page_with_deleted.sas7bdat", 997, 998},
      {"parso/src/test/resources/sas7bdat/comp_deleted.sas7bdat", 3, 4},
  };
  for (const auto& f : kFiles) {
    for (const Source source : {Source::Mapped, Source::Buffered}) {
      SCOPED_TRACE(fmt::format("{} over the {}", f.data_set, source_name(source)));
      const Result<Dataset> dataset = open_as(source, kCorpus / f.data_set);
      ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
      EXPECT_EQ(dataset->layout().row_count, f.stored);
      const Result<Decoded> decoded = decode_all(*dataset);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
      EXPECT_EQ(decoded->rows(), f.live);
      EXPECT_EQ(decoded->stats.rows_emitted, f.live);
      EXPECT_EQ(decoded->stats.rows_seen, f.stored);
    }
  }
}

TEST(ReferenceCorpus, EveryDataSetWithAReferenceIsJudged) {
  QUARRY_NEED_CORPUS();
  const std::vector<ReferencedFile> files = referenced_files(kCorpus);
  EXPECT_EQ(files.size(), 133u);
  std::map<Writer, std::size_t> by_writer;
  for (const ReferencedFile& file : files) {
    EXPECT_TRUE(std::filesystem::exists(kCorpus / file.data_set)) << file.data_set;
    EXPECT_TRUE(std::filesystem::exists(kCorpus / file.reference)) << file.reference;
    ++by_writer[file.writer];
  }
  EXPECT_EQ(by_writer[Writer::SasFormatted], 43u);
  EXPECT_EQ(by_writer[Writer::PyreadstatCsv], 3u);
  EXPECT_EQ(by_writer[Writer::ParsoCsv], 87u);
  // The faults tables name references that are judged.
  for (const ReferenceFault& fault : kCellFaults) {
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const ReferencedFile& f) { return f.reference == fault.reference; }))
        << fault.reference;
  }
}

}  // namespace
}  // namespace quarry::testing::refs
