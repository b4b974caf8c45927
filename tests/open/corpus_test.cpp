// The real files written by SAS: every one opens through every source with the same result
// and agrees with the facts the corpus manifest and the reference metadata record; the
// deliberately damaged ones fail fast with bounded memory.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_meter.h"
#include "open_harness.h"
#include "support/corpus/corpus_files.h"

namespace quarry::testing {
namespace {

// Root of the corpus; every path below is relative to it.
const std::filesystem::path kData = QUARRY_SHARED_DATA;

// getline drops a trailing empty field, so one is added when the line ends in sep: "a\tb\t" gives
// a, b and an empty string. An empty line gives no fields.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// One row of MANIFEST.tsv, by its header names.
using ManifestRow = std::map<std::string, std::string>;

// The first line supplies the column names, and each later line becomes a name-to-field map.
// Fields beyond the names, and names beyond the fields, are dropped. Only rows whose kind is
// sas7bdat or sas7bdat-variant are kept.
std::vector<ManifestRow> data_set_rows() {
  std::ifstream in(kData / "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = split(line, '\t');
  std::vector<ManifestRow> rows;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line, '\t');
    ManifestRow row;
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) row[names[i]] = fields[i];
    if (row["kind"] == "sas7bdat" || row["kind"] == "sas7bdat-variant") rows.push_back(std::move(row));
  }
  return rows;
}

// The files the corpus README names as damaged on purpose, with what opening them must say.
const std::map<std::string, std::string> kDamaged = {
    {"parso/src/test/resources/bugs/invalid_lengths.sas7bdat", "corruption error: failed to fill whole buffer"},
    {"parso/src/test/resources/bugs/sas_infinite_loop.sas7bdat", "corruption error: failed to fill whole buffer"},
    {"parso/src/test/resources/bugs/mixed_data_one.sas7bdat.oom", "header error: page size outside expected range"},
};

TEST(Corpus, ManifestListsTheDataSets) {
  QUARRY_NEED_CORPUS();
  const auto rows = data_set_rows();
  // Also requires every path in kDamaged to exist on disk.
  EXPECT_EQ(rows.size(), 145u) << "144 data sets and one damaged variant";
  for (const auto& [path, error] : kDamaged) EXPECT_TRUE(std::filesystem::exists(kData / path)) << path;
}

TEST(Corpus, EveryDataSetOpensAlikeThroughEverySource) {
  QUARRY_NEED_CORPUS();
  std::size_t opened = 0;
  for (const ManifestRow& row : data_set_rows()) {
    const std::string& rel = row.at("rel_path");
    // Damaged files are tested apart, in DamagedFilesFailFastWithBoundedMemory.
    if (kDamaged.contains(rel)) continue;
    SCOPED_TRACE(rel);
    std::optional<std::string> first;
    for (SourceKind kind : kAllSources) {
      SCOPED_TRACE(std::string(source_name(kind)));
      const Result<Dataset> d = open_path_as(kind, kData / rel);
      ASSERT_TRUE(d.has_value()) << d.error().to_string();
      // The first source's fingerprint becomes the baseline, and every later source must match it
      // exactly.
      const std::string print = fingerprint(*d);
      if (!first) {
        first = print;
      } else {
        EXPECT_EQ(print, *first);
      }
      // Header facts are checked only on the Map pass, so opened counts data sets, not opens.
      if (kind != SourceKind::Map) continue;
      // The manifest's facts were read from each header by other means.
      const DatasetLayout& l = d->layout();
      EXPECT_EQ(l.is_64bit, row.at("bits") == "64");
      EXPECT_EQ(l.big_endian, row.at("endianness") == "big");
      EXPECT_EQ(std::to_string(l.page_size), row.at("page_size"));
      EXPECT_EQ(std::to_string(l.page_count), row.at("page_count"));
      EXPECT_EQ(l.sas_release, row.at("sas_release"));
      EXPECT_EQ(l.sas_host, row.at("host"));
      EXPECT_EQ(d->header().table_name.value_or(""), row.at("dataset_name"));
      // RLE wins when both manifest columns say yes; with neither, the file must be uncompressed.
      const CompressionKind expected = row.at("rle_SASYZCRL") == "yes"   ? CompressionKind::Rle
                                       : row.at("rdc_SASYZCR2") == "yes" ? CompressionKind::Rdc
                                                                         : CompressionKind::None;
      EXPECT_EQ(l.compression, expected);
      EXPECT_FALSE(l.columns.empty());
      // Every file of the corpus was written between 1990 and 2030.
      using namespace std::chrono;
      const TimePoint earliest = sys_days(year(1990) / January / 1);
      const TimePoint latest = sys_days(year(2030) / January / 1);
      // Both timestamps must be present, and each must fall strictly between the bounds.
      for (const auto& stamp : {d->header().created, d->header().modified}) {
        ASSERT_TRUE(stamp.has_value());
        EXPECT_TRUE(*stamp > earliest && *stamp < latest) << unix_seconds(*stamp);
      }
      ++opened;
    }
  }
  EXPECT_EQ(opened, 142u);
  std::printf("[ corpus ] %zu real data sets opened through map, buffered file and bytes\n", opened);
}

TEST(Corpus, DamagedFilesFailFastWithBoundedMemory) {
  QUARRY_NEED_CORPUS();
  for (const auto& [rel, error] : kDamaged) {
    SCOPED_TRACE(rel);
    for (SourceKind kind : kAllSources) {
      SCOPED_TRACE(std::string(source_name(kind)));
      const auto start = std::chrono::steady_clock::now();
      std::size_t peak = 0;
      std::string outcome;
      {
        // The meter lives only around the open and its outcome text, so the peak excludes the
        // test's own bookkeeping. 20 << 20 is 20971520 bytes.
        AllocationPeak meter;
        outcome = outcome_text(open_path_as(kind, kData / rel));
        peak = meter.peak_bytes();
      }
      // The elapsed time covers the meter and the open; two seconds is the bound for failing fast.
      const auto elapsed = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(outcome, error);
      EXPECT_LT(peak, std::size_t{20} << 20) << "bytes allocated at the peak";
      EXPECT_LT(elapsed, std::chrono::seconds(2));
    }
  }
}

// The reference metadata beside the files: the column table, a blank line, then "Key: value" lines.
struct ReferenceColumn {
  std::string name, type, length, format, label;
};
struct ReferenceMeta {
  std::vector<ReferenceColumn> columns;
  std::map<std::string, std::string> facts;
};

ReferenceMeta read_reference(const std::filesystem::path& path) {
  ReferenceMeta meta;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // Number,Name,Type,Data length,Format,Label
  // Column rows come first. The first line that is not one switches to facts for the rest of the
  // file and is itself read as a fact.
  bool in_columns = true;
  while (std::getline(in, line)) {
    if (in_columns) {
      std::vector<std::string> f;
      std::size_t start = 0;
      // At most five fields are split off. The label is everything after the fifth comma, so a
      // label may hold commas. A line is a column only with five fields and a leading digit.
      for (int i = 0; i < 5; ++i) {
        const std::size_t comma = line.find(',', start);
        if (comma == std::string::npos) break;
        f.push_back(line.substr(start, comma - start));
        start = comma + 1;
      }
      if (f.size() == 5 && !f[0].empty() && std::isdigit(static_cast<unsigned char>(f[0][0]))) {
        meta.columns.push_back({f[1], f[2], f[3], f[4], line.substr(start)});
        continue;
      }
      in_columns = false;
    }
    const std::size_t colon = line.find(": ");
    // A fact splits at the first ": ", so "Row Count: 10" stores 10 under Row Count. A line ending
    // in a colon stores an empty value, and blank lines are ignored.
    if (colon != std::string::npos) meta.facts[line.substr(0, colon)] = line.substr(colon + 2);
    else if (!line.empty() && line.back() == ':') meta.facts[line.substr(0, line.size() - 1)] = "";
  }
  return meta;
}

// The reference writes a format with its width and decimals after the name ("DATE11.",
// "PERCENT7.1", "$7."); we keep the name alone.
bool same_format(const std::optional<std::string>& ours, const std::string& reference) {
  // An empty reference means no format. Otherwise the reference must begin with our name, followed
  // by digits, a dot and digits, where either run of digits may be empty. For example, ours DATE
  // against DATE11. leaves 11 and an empty tail, which matches.
  if (reference.empty()) return !ours.has_value();
  const std::string name = ours.value_or("");
  if (reference.compare(0, name.size(), name) != 0) return false;
  const std::string rest = reference.substr(name.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string::npos) return false;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(std::string_view(rest).substr(0, dot)) && digits(std::string_view(rest).substr(dot + 1));
}

TEST(Corpus, AgreesWithTheReferenceMetadata) {
  QUARRY_NEED_CORPUS();
  const std::filesystem::path resources = kData / "parso/src/test/resources";
  std::size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(resources / "csv")) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with("_meta.csv")) continue;
    // For example, demo_meta.csv gives the stem demo and the data set demo.sas7bdat. A meta file
    // with no matching data set is skipped.
    const std::string stem = file.substr(0, file.size() - std::string_view("_meta.csv").size());
    const std::filesystem::path data_set = resources / "sas7bdat" / (stem + ".sas7bdat");
    if (!std::filesystem::exists(data_set)) continue;
    SCOPED_TRACE(stem);
    const ReferenceMeta ref = read_reference(entry.path());
    // Only the Map and Buffered sources are compared with the reference here.
    for (SourceKind kind : {SourceKind::Map, SourceKind::Buffered}) {
      SCOPED_TRACE(std::string(source_name(kind)));
      const Result<Dataset> d = open_path_as(kind, data_set);
      ASSERT_TRUE(d.has_value()) << d.error().to_string();
      const auto& columns = d->layout().columns;
      ASSERT_EQ(columns.size(), ref.columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const ColumnDescriptor& c = columns[i];
        const ReferenceColumn& r = ref.columns[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(c.name, r.name);
        // The reference has two types, so every non-string kind must read Numeric. A Bytes kind is
        // flagged on its own.
        EXPECT_EQ(c.kind == LogicalKind::String ? "Character" : "Numeric", r.type);
        EXPECT_NE(c.kind, LogicalKind::Bytes);
        EXPECT_EQ(std::to_string(c.width), r.length);
        EXPECT_TRUE(same_format(c.format, r.format)) << "ours " << c.format.value_or("<none>") << ", reference " << r.format;
        EXPECT_EQ(c.label.value_or(""), r.label);
      }
      const DatasetHeader& h = d->header();
      const DatasetLayout& l = d->layout();
      // An absent key yields "<missing>", so a mismatch names the gap instead of throwing.
      const auto fact = [&](const char* key) { return ref.facts.count(key) ? ref.facts.at(key) : "<missing>"; };
      EXPECT_EQ(std::to_string(columns.size()), fact("Columns Count"));
      EXPECT_EQ(std::to_string(h.row_count), fact("Row Count"));
      EXPECT_EQ(std::to_string(h.row_length), fact("Row Length"));
      EXPECT_EQ(std::to_string(l.rows_per_mix_page), fact("Mix Page Row Count"));
      EXPECT_EQ(std::to_string(l.header_size), fact("Header Length"));
      EXPECT_EQ(std::to_string(h.page_size), fact("Page Length"));
      EXPECT_EQ(std::to_string(h.page_count), fact("Page Count"));
      EXPECT_EQ(l.sas_release, fact("SAS release"));
      EXPECT_EQ(h.table_name.value_or(""), fact("Name"));
      EXPECT_EQ(h.file_label.value_or(""), fact("File label"));
      EXPECT_EQ(l.is_64bit ? "x64" : "x86", fact("Bitness"));
      EXPECT_EQ(h.big_endian ? "BIG_ENDIANNESS" : "LITTLE_ENDIANNESS", fact("Endianness"));
      const char* compression = h.compression == CompressionKind::Rle   ? "SASYZCRL"
                                : h.compression == CompressionKind::Rdc ? "SASYZCR2"
                                                                        : "null";
      EXPECT_EQ(compression, fact("Compressed"));
    }
    // Counts each stem once, after both sources have passed.
    ++compared;
  }
  EXPECT_EQ(compared, 87u);
}

}  // namespace
}  // namespace quarry::testing
