// The real corpus the suites read in place (never copied): its folder, whether it is there,
// the data files its MANIFEST.tsv lists, and the files in it that are damaged on purpose.
// Header only: the folder comes from each test target's QUARRY_SHARED_DATA.
//
// The corpus is test data beside the project, not part of it: a clone without it still builds,
// lists and runs every suite. A test that reads real files starts with QUARRY_NEED_CORPUS(),
// which skips it when the corpus is missing, or fails it on CI, so that a CI run can never
// pass without the real files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarry::testing {

/// The corpus folder.
inline const std::filesystem::path kCorpusRoot = QUARRY_SHARED_DATA;

/// Whether the corpus is there: its folder with its manifest.
[[nodiscard]] inline bool corpus_present() {
  std::error_code error;
  return std::filesystem::is_regular_file(kCorpusRoot / "MANIFEST.tsv", error);
}

/// Whether a missing corpus fails rather than skips: on CI (the variable CI set to anything
/// but "", "0" or "false"; scripts/test.sh reads it the same way).
[[nodiscard]] inline bool corpus_required() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

/// What a skipped or failed real-file test says.
[[nodiscard]] inline std::string missing_corpus_message() {
  return "the real-file suites need the test corpus at " + kCorpusRoot.string() + " (no MANIFEST.tsv there)";
}

/// For a test whose real files are some cases among writer fixtures: whether to add them. When
/// the corpus is missing the fixtures still run (and on CI the test fails).
[[nodiscard]] inline bool corpus_cases_run() {
  if (corpus_present()) return true;
  if (corpus_required()) ADD_FAILURE() << missing_corpus_message();
  return false;
}

/// The files damaged on purpose that carry the .sas7bdat extension (a directory walk collects
/// them); each must give an error, never a crash or a hang.
inline const std::set<std::string> kDamagedSas7bdatFiles = {
    "parso/src/test/resources/bugs/invalid_lengths.sas7bdat",
    "parso/src/test/resources/bugs/sas_infinite_loop.sas7bdat",
};

/// Every file damaged on purpose: the two above and a variant named ".sas7bdat.oom".
inline const std::set<std::string> kDamagedDataSets = {
    "parso/src/test/resources/bugs/invalid_lengths.sas7bdat",
    "parso/src/test/resources/bugs/sas_infinite_loop.sas7bdat",
    "parso/src/test/resources/bugs/mixed_data_one.sas7bdat.oom",
};

/// One line of MANIFEST.tsv split at its tabs (a trailing empty field is dropped): rel_path,
/// size_bytes, kind, …, reference_files (the 18th field).
struct ManifestRow {
  std::vector<std::string> fields;

  [[nodiscard]] const std::string& rel_path() const { return fields.front(); }
  [[nodiscard]] std::string_view kind() const { return fields.size() > 2 ? std::string_view(fields[2]) : ""; }
  /// The data file a reference output belongs to; empty when none is named.
  [[nodiscard]] std::string_view reference_files() const {
    return fields.size() > 17 ? std::string_view(fields[17]) : "";
  }
  [[nodiscard]] bool is_data_set() const { return kind() == "sas7bdat"; }
  [[nodiscard]] bool is_variant() const { return kind() == "sas7bdat-variant"; }
};

/// Skips the calling test when the corpus is missing; fails it there on CI.
#define QUARRY_NEED_CORPUS()                                                       \
  do {                                                                             \
    if (!::quarry::testing::corpus_present()) {                                    \
      if (::quarry::testing::corpus_required()) {                                  \
        GTEST_FAIL() << ::quarry::testing::missing_corpus_message();               \
      }                                                                            \
      GTEST_SKIP() << ::quarry::testing::missing_corpus_message();                 \
    }                                                                              \
  } while (false)

/// The manifest's rows after its header line, in its order; none when there is no manifest.
[[nodiscard]] inline std::vector<ManifestRow> manifest_rows() {
  std::vector<ManifestRow> rows;
  std::ifstream in(kCorpusRoot / "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    ManifestRow row;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) row.fields.push_back(field);
    if (!row.fields.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

/// Which of the manifest's data files a suite reads.
enum class DataFiles {
  DataSets,             // kind "sas7bdat"
  DataSetsAndVariants,  // also "sas7bdat-variant" (variants of data sets made for the tests)
  Referenced,           // kind "sas7bdat" with reference outputs named in the manifest
  Intact,               // kind "sas7bdat" less kDamagedSas7bdatFiles
};

/// The relative paths of the manifest's data files of `which`, in manifest order.
[[nodiscard]] inline std::vector<std::string> manifest_data_files(DataFiles which) {
  std::vector<std::string> files;
  for (const ManifestRow& row : manifest_rows()) {
    bool take = false;
    switch (which) {
      case DataFiles::DataSets: take = row.is_data_set(); break;
      case DataFiles::DataSetsAndVariants: take = row.is_data_set() || row.is_variant(); break;
      case DataFiles::Referenced: take = row.is_data_set() && !row.reference_files().empty(); break;
      case DataFiles::Intact: take = row.is_data_set() && !kDamagedSas7bdatFiles.contains(row.rel_path()); break;
    }
    if (take) files.push_back(row.rel_path());
  }
  return files;
}

}  // namespace quarry::testing
