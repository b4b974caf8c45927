#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quarry/scan.h"
#include "support/corpus/corpus_files.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;

const fs::path& kData = testing::kCorpusRoot;

// Files damaged on purpose (the corpus README lists them); they must fail, not scan.
const std::set<std::string>& kDamaged = testing::kDamagedSas7bdatFiles;

std::vector<std::string> corpus_files() { return testing::manifest_data_files(testing::DataFiles::Intact); }

Result<Dataset> open_as(const fs::path& path, bool mapped) {
  if (mapped) {
    auto map = MappedFile::open(path);
    if (!map) return fail(std::move(map).error());
    return open_in_memory(*map);
  }
  auto file = ReadFile::open(path);
  if (!file) return fail(std::move(file).error());
  return open_buffered(path, std::move(*file));
}

TEST(RealFiles, EveryFileScansToItsLiveRowCount) {
  QUARRY_NEED_CORPUS();
  const auto files = corpus_files();
  ASSERT_GT(files.size(), 130u);
  for (const auto& rel : files) {
    for (bool mapped : {true, false}) {
      SCOPED_TRACE(rel + (mapped ? " (mapped)" : " (file)"));
      auto ds = open_as(kData / rel, mapped);
      ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
      ScanRequest request(*ds);
      request.decode_mode = DecodeMode::Raw;
      std::uint64_t rows = 0;
      std::uint64_t expected_row = 0;
      const std::uint32_t row_length = ds->layout().row_length;
      auto stats = visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
        EXPECT_EQ(row, expected_row++);
        EXPECT_EQ(bytes.size(), row_length);
        ++rows;
        return VisitFlow::Continue;
      });
      ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
      const auto& layout = ds->layout();
      EXPECT_EQ(rows, layout.row_count - layout.deleted_row_count);
      EXPECT_EQ(stats->rows_emitted, rows);
      EXPECT_EQ(stats->rows_seen, layout.row_count);
    }
  }
}

TEST(RealFiles, DeletedRowCountsMatchTheReferences) {
  QUARRY_NEED_CORPUS();
  // Stored rows and the rows their references (which leave deleted rows out) hold.
  const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> cases = {
      {"parso/src/test/resources/sas7bdat/all_rand_normal_with_deleted.sas7bdat", {37, 36}},
      {"parso/src/test/resources/sas7bdat/all_rand_normal_with_deleted2.sas7bdat", {37, 32}},
      {"parso/src/test/resources/sas7bdat/data_page_with_deleted.sas7bdat", {998, 997}},
      {"parso/src/test/resources/sas7bdat/comp_deleted.sas7bdat", {4, 3}},
      {"parso/src/test/resources/sas7bdat/all_rand_normal.sas7bdat", {37, 37}},
  };
  for (const auto& [rel, counts] : cases) {
    SCOPED_TRACE(rel);
    auto ds = open_as(kData / rel, true);
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    EXPECT_EQ(ds->header().row_count, counts.first);
    EXPECT_EQ(ds->header().row_count - ds->header().deleted_row_count, counts.second);
  }
}

TEST(RealFiles, DamagedFilesFailFast) {
  QUARRY_NEED_CORPUS();
  for (const auto& rel : kDamaged) {
    SCOPED_TRACE(rel);
    auto ds = open_as(kData / rel, true);
    if (!ds) continue;  // the open refused it: that is the expected outcome
    ScanRequest request(*ds);
    request.decode_mode = DecodeMode::Raw;
    auto stats = visit_raw_rows(request, [](std::uint64_t, std::span<const std::uint8_t>) -> VisitResult {
      return VisitFlow::Continue;
    });
    EXPECT_FALSE(stats.has_value());
  }
}

}  // namespace
}  // namespace quarry
