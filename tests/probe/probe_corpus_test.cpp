// Every real file of the shared corpus, probed in both report forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarry/dataset.h"
#include "support/process/subprocess.h"
#include "support/corpus/corpus_files.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;

const fs::path& kCorpus = kCorpusRoot;

// Damaged on purpose (README of the corpus): they must fail with a message, quickly.
const std::set<std::string>& kDamaged = kDamagedDataSets;

// Walks the corpus recursively and keeps regular files with ".sas7bdat" anywhere in the name.
// Sorting makes the order stable across runs. A missing corpus yields an empty list.
std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  if (!fs::is_directory(kCorpus)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpus)) {
    if (entry.is_regular_file() && entry.path().filename().string().find(".sas7bdat") != std::string::npos) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// getline drops each newline, and a final newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProbeCorpus, EveryRealFileProbesInBothForms) {
  QUARRY_NEED_CORPUS();
  const auto files = corpus_files();
  EXPECT_GE(files.size(), 140u);
  std::size_t damaged_seen = 0;
  for (const fs::path& file : files) {
    const std::string rel = file.lexically_relative(kCorpus).generic_string();
    SCOPED_TRACE(rel);
    const ProcessResult text = run_process(built_program("quarry-probe"), {file.string()});
    const ProcessResult json = run_process(built_program("quarry-probe"), {file.string(), "--json"});
    // A hang stops the whole test rather than being reported file by file.
    ASSERT_FALSE(text.timed_out || json.timed_out);

    // Damaged files must fail the same way in both forms: exit 1, empty output, one line of a
    // header, metadata or corruption error, and under five seconds.
    if (kDamaged.count(rel) != 0) {
      ++damaged_seen;
      for (const ProcessResult* r : {&text, &json}) {
        EXPECT_EQ(r->status, 1);
        EXPECT_EQ(r->out, "");
        EXPECT_THAT(r->err, ::testing::MatchesRegex("(header|metadata|corruption) error: [^\n]+\n"));
        EXPECT_LT(r->seconds, 5.0);
      }
      EXPECT_EQ(text.err, json.err);
      continue;
    }

    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(text.err + json.err, "");
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(json.out));
    // The check requires the JSON report to end with a newline after its closing brace.
    ASSERT_TRUE(json.out.ends_with("}\n"));

    // The two forms agree on the counts; without a selection every column is reported.
    const auto lines = lines_of(text.out);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "File: " + file.string());
    EXPECT_EQ(lines[1], "Rows: " + std::to_string(doc["row_count"].get<std::uint64_t>()));
    const auto columns = doc["column_count"].get<std::size_t>();
    EXPECT_EQ(lines[2], "Columns: " + std::to_string(columns));
    EXPECT_EQ(doc["columns"].size(), columns);
    // 20 is the default of --max-columns.
    const std::size_t shown = std::min<std::size_t>(columns, 20);
    // For 25 columns, 20 are shown: 3 + 1 + 3 + 1 + 2 + 20 + 1 = 31 lines. For 5 columns: 3 + 0 +
    // 3 + 1 + 2 + 5 + 0 = 14 lines. With no columns the count falls to the minimum of 9 asserted
    // above.
    const std::size_t expected_lines = 3 + (shown != columns ? 1 : 0) + 3 + 1 + 2 + shown + (shown != columns ? 1 : 0);
    EXPECT_EQ(lines.size(), expected_lines);
    for (std::size_t i = 0; i < columns; ++i) {
      const auto& column = doc["columns"][i];
      EXPECT_EQ(column["index"].get<std::size_t>(), i);
      EXPECT_FALSE(column["name"].get<std::string>().empty());
      EXPECT_THAT(column["kind"].get<std::string>(),
                  ::testing::AnyOf("integer", "float", "string", "date", "datetime", "time", "bytes"));
    }
  }
  // The count also proves that every listed damaged file exists in the corpus.
  EXPECT_EQ(damaged_seen, kDamaged.size());
}

// Parse one line of a parso *_meta.csv reference (fields may be quoted).
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back().push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// The corpus carries column metadata written by another reader for many files; the JSON
// report must agree with it on names, types, widths and labels.
TEST(ProbeCorpus, JsonAgreesWithReferenceColumnMetadata) {
  QUARRY_NEED_CORPUS();
  const std::vector<ManifestRow> rows = manifest_rows();
  std::size_t compared = 0;
  for (const ManifestRow& row : rows) {
    const std::vector<std::string>& cols = row.fields;
    // Only manifest rows with at least 18 fields are used, whose first field names a *_meta.csv
    // file and whose third field is csv-reference. The 18th field names the data file it
    // describes.
    if (cols.size() < 18 || !cols[0].ends_with("_meta.csv") || cols[2] != "csv-reference") continue;
    const fs::path reference = kCorpus / cols[0];
    const fs::path data = kCorpus / cols[17];
    SCOPED_TRACE(cols[17]);
    const ProcessResult json = run_process(built_program("quarry-probe"), {data.string(), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out);

    std::ifstream meta(reference);
    std::string header;
    // The first line of the reference is a header and is skipped.
    std::getline(meta, header);
    std::size_t i = 0;
    std::map<std::string, std::string> facts;  // the "Key: value" lines after the columns
    for (std::string entry; std::getline(meta, entry);) {
      if (!entry.empty() && entry.back() == '\r') entry.pop_back();
      if (entry.empty()) continue;
      // Column rows start with a digit, and the rows follow in column order. Any other line is a
      // "Key: value" fact, kept for the count checks below.
      if (!std::isdigit(static_cast<unsigned char>(entry.front()))) {
        const std::size_t colon = entry.find(": ");
        if (colon != std::string::npos) facts[entry.substr(0, colon)] = entry.substr(colon + 2);
        continue;
      }
      const auto fields = csv_fields(entry);
      ASSERT_GE(fields.size(), 6u) << entry;
      ASSERT_LT(i, doc["columns"].size());
      const auto& column = doc["columns"][i];
      EXPECT_EQ(column["name"].get<std::string>(), fields[1]);
      // Of the reference's fields, the code uses 1 (name), 2 (type), 3 (width) and 5 (label). Only
      // the character/non-character split of the kind can be compared, and a null label counts as
      // empty.
      EXPECT_EQ(column["kind"].get<std::string>() == "string", fields[2] == "Character") << fields[1];
      EXPECT_EQ(std::to_string(column["width"].get<std::uint32_t>()), fields[3]) << fields[1];
      EXPECT_EQ(column["label"].is_null() ? std::string() : column["label"].get<std::string>(), fields[5])
          << fields[1];
      ++i;
    }
    // The reference counts the rows stored; the report counts live rows, leaving out the rows
    // SAS flagged as deleted (the data set's deleted-row count).
    auto opened = quarry::open_in_memory(*quarry::MappedFile::open(data));
    ASSERT_TRUE(opened.has_value());
    // For example, a reference Row Count of 100 with 3 deleted rows expects the report to show 97.
    EXPECT_EQ(std::to_string(doc["row_count"].get<std::uint64_t>() + opened->header().deleted_row_count),
              facts["Row Count"]);
    EXPECT_EQ(std::to_string(doc["column_count"].get<std::size_t>()), facts["Columns Count"]);
    // Equal counts mean no JSON column was left unmatched.
    EXPECT_EQ(i, doc["columns"].size());
    ++compared;
  }
  // Requiring more than 50 files keeps an empty or misread manifest from passing.
  EXPECT_GT(compared, 50u);
}

}  // namespace
}  // namespace quarry::testing
