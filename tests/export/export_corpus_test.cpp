// Every real file of the shared corpus through the program: the whole corpus folder is
// converted to CSV sequentially and with --jobs 4; both runs must write the same bytes, and
// for every file that has a reference in the corpus, each CSV cell must read back (by a parser
// and value readers of this test's own) as the value that the library's row scan decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export_fixtures.h"
#include "quarry/file.h"
#include "quarry/scan.h"
#include "support/process/subprocess.h"
#include "support/corpus/corpus_files.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;

const fs::path& kCorpus = kCorpusRoot;

// The corpus files that are damaged on purpose (and have the .sas7bdat extension).
const std::set<std::string>& kDamaged = kDamagedSas7bdatFiles;

// The data files that the corpus pairs with reference outputs (MANIFEST.tsv).
std::vector<std::string> referenced_files() { return manifest_data_files(DataFiles::Referenced); }

// RFC 4180 records as the writer makes them: "," separated, quoted fields with doubled
// quotes, every record ended by a line feed.
std::vector<std::vector<std::string>> parse_csv(const std::string& text, bool& well_formed) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  well_formed = true;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) {
          well_formed = false;
          return records;
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(text[i++]);
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n') well_formed = false;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '\n') {
      if (text[i] == '"' || text[i] == '\r') well_formed = false;
      field.push_back(text[i++]);
    }
    if (i >= text.size()) {
      well_formed = false;  // no line feed at the end
      return records;
    }
    record.push_back(std::move(field));
    field.clear();
    if (text[i++] == '\n') {
      records.push_back(std::move(record));
      record.clear();
    }
  }
  return records;
}

template <class Int>
bool read_int(std::string_view text, Int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Day number since 1960-01-01 of a proleptic Gregorian date (the inverse direction of the
// writer's conversion, by the days-from-civil formula).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 3653;
}

bool read_date(std::string_view text, std::int64_t& days) {
  // [+-]YYYY-MM-DD with at least four year digits.
  std::size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  const std::size_t dash = text.find('-', pos);
  if (dash == std::string_view::npos || dash - pos < 4 || text.size() != dash + 6) return false;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  if (!read_int(text.substr(pos, dash - pos), year) || text[dash + 3] != '-' ||
      !read_int(text.substr(dash + 1, 2), month) || !read_int(text.substr(dash + 4, 2), day)) {
    return false;
  }
  if (negative) year = -year;
  days = days_from_civil(year, month, day);
  return true;
}

bool read_clock(std::string_view text, std::int64_t& seconds, bool hours_unbounded) {
  bool negative = false;
  if (hours_unbounded && text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2 || text.size() != colon + 6 || text[colon + 3] != ':') return false;
  std::int64_t h = 0, m = 0, s = 0;
  if (!read_int(text.substr(0, colon), h) || !read_int(text.substr(colon + 1, 2), m) ||
      !read_int(text.substr(colon + 4, 2), s) || m > 59 || s > 59 || (!hours_unbounded && (colon != 2 || h > 23))) {
    return false;
  }
  seconds = h * 3600 + m * 60 + s;
  if (negative) seconds = -seconds;
  return true;
}

// A clock text with an optional fraction of a second ("12:30:16.616", at most six digits, no
// trailing zero), as microseconds.
bool read_clock_micros(std::string_view text, std::int64_t& micros, bool hours_unbounded) {
  std::int64_t fraction = 0;
  if (const std::size_t point = text.find('.'); point != std::string_view::npos) {
    const std::string_view digits = text.substr(point + 1);
    if (digits.empty() || digits.size() > 6 || digits.back() == '0' || !read_int(digits, fraction)) return false;
    for (std::size_t i = digits.size(); i < 6; ++i) fraction *= 10;
    text = text.substr(0, point);
  }
  std::int64_t seconds = 0;
  if (!read_clock(text, seconds, hours_unbounded)) return false;
  const bool negative = text.starts_with('-');
  micros = seconds * 1'000'000 + (negative ? -fraction : fraction);
  return true;
}

// A double of a date, datetime or time column, which the library leaves a number when it has
// a fraction: the writer puts it on the calendar or clock. The expected day and microsecond
// count are computed here in extended precision, apart from the writer's own arithmetic.
std::string temporal_disagreement(LogicalKind kind, double x, const std::string& text) {
  const auto bad = [&](const char* what) { return std::string(what) + " with a fraction written as '" + text + "'"; };
  if (!std::isfinite(x)) return "";  // left to the number check
  if (kind == LogicalKind::Date) {
    std::int64_t days = 0;
    return read_date(text, days) && days == static_cast<std::int64_t>(std::floor(x)) ? "" : bad("date");
  }
  const auto want = static_cast<std::int64_t>(std::llroundl(static_cast<long double>(x) * 1'000'000.0L));
  std::int64_t micros = 0;
  if (kind == LogicalKind::Time) {
    return read_clock_micros(text, micros, true) && micros == want ? "" : bad("time");
  }
  std::int64_t days = 0;
  const std::size_t blank = text.find(' ');
  const bool ok = blank != std::string::npos && read_date(std::string_view(text).substr(0, blank), days) &&
                  read_clock_micros(std::string_view(text).substr(blank + 1), micros, false);
  return ok && days * 86'400'000'000 + micros == want ? "" : bad("datetime");
}

// Empty when the text is what `value` reads back as; else what went wrong.
std::string disagreement(const ValueRef& value, const std::string& text, LogicalKind kind) {
  const auto bad = [&](const char* kind) { return std::string(kind) + " cell written as '" + text + "'"; };
  if (value.code() == ValueRef::Code::Float64 &&
      (kind == LogicalKind::Date || kind == LogicalKind::DateTime || kind == LogicalKind::Time) &&
      std::isfinite(std::get<double>(value.value))) {
    return temporal_disagreement(kind, std::get<double>(value.value), text);
  }
  switch (value.code()) {
    case ValueRef::Code::Null:
      return text.empty() ? "" : bad("null");
    case ValueRef::Code::Int32: {
      std::int32_t v = 0;
      return read_int(text, v) && v == std::get<std::int32_t>(value.value) ? "" : bad("int32");
    }
    case ValueRef::Code::Int64: {
      std::int64_t v = 0;
      return read_int(text, v) && v == std::get<std::int64_t>(value.value) ? "" : bad("int64");
    }
    case ValueRef::Code::Float64: {
      const double x = std::get<double>(value.value);
      if (std::isnan(x)) return text == "NaN" ? "" : bad("NaN");
      if (std::isinf(x)) return text == (x < 0 ? "-inf" : "inf") ? "" : bad("infinite");
      if (text.find_first_of("eE") != std::string::npos) return bad("float64 (exponent)");
      char* end = nullptr;
      const double back = std::strtod(text.c_str(), &end);
      const bool exact = end == text.c_str() + text.size() && std::memcmp(&back, &x, sizeof x) == 0;
      return exact ? "" : bad("float64");
    }
    case ValueRef::Code::Str:
      return text == std::get<std::string_view>(value.value) ? "" : bad("text");
    case ValueRef::Code::Bytes: {
      const auto bytes = std::get<std::span<const std::uint8_t>>(value.value);
      std::string hex = "0x";
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::uint8_t b : bytes) hex += {kHex[b >> 4], kHex[b & 15]};
      return text == hex ? "" : bad("bytes");
    }
    case ValueRef::Code::Date: {
      std::int64_t days = 0;
      return read_date(text, days) && days == std::get<SasDate>(value.value).days_since_sas_epoch ? "" : bad("date");
    }
    case ValueRef::Code::DateTime: {
      std::int64_t days = 0, second = 0;
      const std::size_t blank = text.find(' ');
      const bool ok = blank != std::string::npos && read_date(std::string_view(text).substr(0, blank), days) &&
                      read_clock(std::string_view(text).substr(blank + 1), second, false);
      return ok && days * 86400 + second == std::get<SasDateTime>(value.value).seconds_since_sas_epoch ? ""
                                                                                                      : bad("datetime");
    }
    case ValueRef::Code::Time: {
      std::int64_t seconds = 0;
      return read_clock(text, seconds, true) && seconds == std::get<SasTime>(value.value).seconds_since_midnight
                 ? ""
                 : bad("time");
    }
  }
  return bad("unknown");
}

// Compares one converted file with the library's decoded rows; the first disagreement.
std::string compare_with_rows(const fs::path& input, const std::string& csv, std::uint64_t& cells,
                              std::uint64_t& temporal_doubles) {
  bool well_formed = false;
  const auto records = parse_csv(csv, well_formed);
  if (!well_formed) return "malformed CSV";
  auto map = MappedFile::open(input);
  if (!map) return map.error().to_string();
  auto dataset = open_in_memory(std::move(*map));
  if (!dataset) return dataset.error().to_string();
  const auto& columns = dataset->layout().columns;
  std::string problem;
  std::size_t row_index = 0;
  ScanRequest request(*dataset);
  const auto scanned = visit_rows(request, [&](std::uint64_t, std::span<const ValueRef> values) -> VisitResult {
    if (row_index == 0) {
      if (records.empty()) {
        problem = "rows decoded but the CSV is empty";
        return VisitFlow::Stop;
      }
      std::vector<std::string> names;
      for (const auto& c : columns) names.push_back(c.name);
      if (records[0] != names) {
        problem = "header differs";
        return VisitFlow::Stop;
      }
    }
    ++row_index;
    if (row_index >= records.size()) {
      problem = "CSV has fewer rows than the scan";
      return VisitFlow::Stop;
    }
    const auto& record = records[row_index];
    // A record of one empty field is written as "" (one field either way).
    if (record.size() != values.size()) {
      problem = "row " + std::to_string(row_index - 1) + " has " + std::to_string(record.size()) + " fields";
      return VisitFlow::Stop;
    }
    cells += values.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const LogicalKind kind = columns[i].kind;
      if (values[i].code() == ValueRef::Code::Float64 &&
          (kind == LogicalKind::Date || kind == LogicalKind::DateTime || kind == LogicalKind::Time)) {
        ++temporal_doubles;
      }
      if (auto d = disagreement(values[i], record[i], kind); !d.empty()) {
        problem = "row " + std::to_string(row_index - 1) + " column " + columns[i].name + ": " + d;
        return VisitFlow::Stop;
      }
    }
    return VisitFlow::Continue;
  });
  if (!scanned) return "scan failed: " + scanned.error().to_string();
  if (!problem.empty()) return problem;
  const std::size_t expected_records = row_index == 0 ? 0 : row_index + 1;
  if (records.size() != expected_records) return "CSV has more records than the scan";
  return "";
}

std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportCorpus, EveryRealFileToCsvSequentialAndPooled) {
  QUARRY_NEED_CORPUS();
  const std::vector<std::string> referenced = referenced_files();
  ASSERT_GE(referenced.size(), 100u);

  TempDir dir;
  const auto run = [&](const char* out_dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--sink", "csv", "-q", "--out-dir", (dir / out_dir).string(), kCorpus.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.timeout_seconds = 600;
    return run_process(built_program("quarry-export"), args, options);
  };
  const ProcessResult sequential = run("seq", {});
  const ProcessResult pooled = run("pool", {"--jobs", "4"});

  // Only the damaged files fail, with a message each, in input order, in both runs.
  for (const ProcessResult* r : {&sequential, &pooled}) {
    ASSERT_FALSE(r->timed_out);
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->signal, 0);
    std::vector<std::string> lines;
    std::istringstream err(r->err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), kDamaged.size() + 1) << r->err;
    std::size_t i = 0;
    for (const std::string& damaged : kDamaged) {
      EXPECT_TRUE(lines[i++].starts_with((kCorpus / damaged).string() + ": ")) << r->err;
    }
    EXPECT_EQ(lines.back(), "completed with 2 failures");
  }

  // Both runs wrote the same files with the same bytes.
  const auto files = listing(dir / "seq");
  EXPECT_GE(files.size(), 140u);
  ASSERT_EQ(files, listing(dir / "pool"));
  for (const std::string& file : files) {
    EXPECT_EQ(read_whole(dir / "seq" / file), read_whole(dir / "pool" / file)) << file;
  }

  std::uint64_t cells = 0;
  std::uint64_t temporal_doubles = 0;
  for (const std::string& rel : referenced) {
    SCOPED_TRACE(rel);
    fs::path csv = dir / "seq" / rel;
    csv.replace_extension(".csv");
    ASSERT_TRUE(fs::exists(csv));
    EXPECT_EQ(compare_with_rows(kCorpus / rel, read_whole(csv), cells, temporal_doubles), "");
  }
  // The corpus holds some hundred thousand cells with references; all of them were compared.
  EXPECT_GT(cells, 100000u);
  // Datetimes and times with fractions of a second are common in the corpus; each was
  // written on the calendar or clock and compared to the microsecond.
  EXPECT_GT(temporal_doubles, 1000u);
  std::printf("compared %llu cells, %llu of them temporal values with fractions\n",
              static_cast<unsigned long long>(cells), static_cast<unsigned long long>(temporal_doubles));
}

// A real file of times with milliseconds (TIME12.3 and the like): every column is written to
// the millisecond it holds, never as a bare number of seconds ("71581.321", "0.001").
TEST(ExportCorpus, TimesWithMillisecondsOfARealFile) {
  QUARRY_NEED_CORPUS();
  const fs::path input = kCorpus / "parso/src/test/resources/dates/sas7bdat/date_format_time.sas7bdat";
  TempDir dir;
  const ProcessResult r = run_process(built_program("quarry-export"),
                                      {"--sink", "csv", "-q", "--out", (dir / "t.csv").string(), input.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  bool well_formed = false;
  const auto records = parse_csv(read_whole(dir / "t.csv"), well_formed);
  ASSERT_TRUE(well_formed);
  ASSERT_GE(records.size(), 5u);
  const std::pair<std::size_t, std::string> rows[] = {{1, "19:53:01.321"}, {3, "00:00:00"}, {4, "00:00:00.001"}};
  for (const auto& [row, text] : rows) {
    ASSERT_EQ(records[row].size(), records[0].size());
    for (const std::string& field : records[row]) EXPECT_EQ(field, text) << "record " << row;
  }
}

// A real file with one value under many date, time and datetime formats: the datetime formats
// whose names read like a date (DATEAMPM) are written as the datetime they hold, not as
// 1.8 billion days; formats no rule names (TOD, MDYAMPM) keep their plain number.
TEST(ExportCorpus, DatetimeFormatsOfARealFileAreWrittenAsDatetimes) {
  const fs::path input = kCorpus / "parso/src/test/resources/sas7bdat/date_formats.sas7bdat";
  QUARRY_NEED_CORPUS();
  TempDir dir;
  const ProcessResult r = run_process(built_program("quarry-export"),
                                      {"--sink", "csv", "-q", "--out", (dir / "d.csv").string(), input.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  bool well_formed = false;
  const auto records = parse_csv(read_whole(dir / "d.csv"), well_formed);
  ASSERT_TRUE(well_formed);
  ASSERT_EQ(records.size(), 2u);
  const auto cell = [&](std::string_view name) -> std::string {
    const auto& header = records[0];
    const auto at = std::find(header.begin(), header.end(), name);
    if (at == header.end()) return "<no column " + std::string(name) + ">";
    return records[1][static_cast<std::size_t>(at - header.begin())];
  };
  const std::pair<const char*, const char*> expected[] = {
      {"dateampm", "2017-03-14 15:36:56.546"}, {"datetime", "2017-03-14 15:36:56.546"},
      {"date", "2017-03-14"},                  {"e8601dt", "2017-03-14 15:36:56.546"},
      {"tod", "1805125016.546"},               {"mdyampm", "1805125016.546"},
  };
  for (const auto& [name, text] : expected) EXPECT_EQ(cell(name), text) << name;
}

}  // namespace
}  // namespace quarry::testing
