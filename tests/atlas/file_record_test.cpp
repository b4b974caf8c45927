// File records and discovery in-process: read and failed records with their fields, the
// walk's choice of files, warnings for unreadable folders, and the bounded worker pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "atlas_command.h"
#include "export_fixtures.h"
#include "file_record.h"
#include "support/unprivileged.h"

namespace quarry::tools::atlas {
namespace {

namespace fs = std::filesystem;
using quarry::testing::TempDir;
using quarry::testing::write_dataset;
using quarry::testing::write_whole;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The table is named POP and holds two rows. age has format F and a label, born has DATE9, and
// name is a 12-byte character column.
quarry::testing::DatasetSpec labelled_spec() {
  quarry::testing::DatasetSpec spec;
  spec.header.table_name = "POP";
  spec.columns = {quarry::testing::numeric_column("age", 8, "F", "Age in years"),
                  quarry::testing::numeric_column("born", 8, "DATE9"),
                  quarry::testing::character_column("name", 12)};
  spec.rows = {{1.0, 0.0, std::string("x")}, {2.0, 1.0, std::string("y")}};
  return spec;
}

TEST(FileRecord, AReadableFile) {
  TempDir dir;
  write_dataset(dir / "sub/pop_2019.sas7bdat", labelled_spec());
  // The third argument asks for paths relative to the root. The year 2019 comes from the file
  // name.
  const FileEntry e = extract_file_record(dir / "sub/pop_2019.sas7bdat", dir.path(), true);
  EXPECT_EQ(e.error, std::nullopt);
  EXPECT_EQ(e.path, "sub/pop_2019.sas7bdat");
  EXPECT_EQ(e.file_name, "pop_2019.sas7bdat");
  EXPECT_EQ(e.size_bytes, fs::file_size(dir / "sub/pop_2019.sas7bdat"));
  EXPECT_EQ(e.year, 2019);
  EXPECT_EQ(e.table_name, "POP");
  EXPECT_EQ(e.encoding, "UTF-8");
  EXPECT_EQ(e.compression, "none");
  EXPECT_EQ(e.row_count, 2u);
  EXPECT_EQ(e.column_count, 3u);
  // The column type texts are derived: a numeric column with DATE9 is "date", another numeric one
  // (format F here) is "float", and a character column is "string".
  EXPECT_EQ(e.columns, (std::vector<FileColumn>{{"age", "float", 8, "Age in years", "F"},
                                                {"born", "date", 8, std::nullopt, "DATE9"},
                                                {"name", "string", 12, std::nullopt, std::nullopt}}));
  // Without relative paths the path stays as the walk formed it.
  EXPECT_EQ(extract_file_record(dir / "sub/pop_2019.sas7bdat", dir.path(), false).path,
            (dir / "sub/pop_2019.sas7bdat").string());
  // A path that does not lie under the root keeps its whole text.
  EXPECT_EQ(extract_file_record(dir / "sub/pop_2019.sas7bdat", "/elsewhere", true).path,
            (dir / "sub/pop_2019.sas7bdat").string());
}

TEST(FileRecord, LargeFilesReadThroughAMapGiveTheSameRecord) {
  TempDir dir;
  quarry::testing::DatasetSpec big = labelled_spec();
  // The file passes 1 MiB, as the assertion below checks.
  big.extra_pages = 300;  // past the size from which files are mapped
  write_dataset(dir / "small_2019.sas7bdat", labelled_spec());
  write_dataset(dir / "large_2019.sas7bdat", big);
  ASSERT_GE(fs::file_size(dir / "large_2019.sas7bdat"), std::uint64_t{1} << 20);
  FileEntry small = extract_file_record(dir / "small_2019.sas7bdat", dir.path(), true);
  FileEntry large = extract_file_record(dir / "large_2019.sas7bdat", dir.path(), true);
  ASSERT_EQ(large.error, std::nullopt) << *large.error;
  EXPECT_EQ(large.size_bytes, fs::file_size(dir / "large_2019.sas7bdat"));
  // Path, name and size depend on the file name and the extra pages, so they are copied over.
  // Everything else in the two records must be equal.
  small.path = large.path;
  small.file_name = large.file_name;
  small.size_bytes = large.size_bytes;
  EXPECT_EQ(large, small);
}

TEST(FileRecord, AFileThatCannotBeOpenedKeepsItsSize) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_dataset(dir / "secret_2019.sas7bdat", labelled_spec());
  ::chmod((dir / "secret_2019.sas7bdat").c_str(), 0);
  FileEntry e;
  {
    // Extraction runs while the guard is held. The test skips when privileges cannot be dropped.
    const quarry::testing::Unprivileged guard;
    if (!guard.effective()) GTEST_SKIP() << "cannot drop privileges";
    e = extract_file_record(dir / "secret_2019.sas7bdat", dir.path(), true);
  }
  // The size still comes through although opening fails, and compression falls back to "unknown".
  EXPECT_EQ(e.error, "io error: Permission denied (os error 13)");
  EXPECT_EQ(e.size_bytes, fs::file_size(dir / "secret_2019.sas7bdat"));
  EXPECT_EQ(e.year, 2019);
  EXPECT_EQ(e.compression, "unknown");
}

TEST(FileRecord, CompressionTextsAndSubstituteNames) {
  TempDir dir;
  const std::pair<quarry::testing::Compression, const char*> kinds[] = {
      {quarry::testing::Compression::None, "none"},
      {quarry::testing::Compression::Rle, "rle_row"},
      {quarry::testing::Compression::Rdc, "rle_binary"}};
  // The three codecs map to "none", "rle_row" and "rle_binary".
  for (const auto& [kind, text] : kinds) {
    quarry::testing::DatasetSpec spec;
    // A column with an empty name is given a substitute name built from its 1-based position,
    // "COL1".
    spec.columns = {quarry::testing::numeric_column(""), quarry::testing::numeric_column("b")};
    spec.rows = {{1.0, 2.0}};
    spec.placement = quarry::testing::RowPlacement::Subheaders;
    spec.compression = kind;
    write_dataset(dir / "c.sas7bdat", spec);
    const FileEntry e = extract_file_record(dir / "c.sas7bdat", dir.path(), true);
    ASSERT_EQ(e.error, std::nullopt) << *e.error;
    EXPECT_EQ(e.compression, text);
    ASSERT_EQ(e.columns.size(), 2u);
    EXPECT_EQ(e.columns[0].name, "COL1");
  }
}

// Every failed record shares this shape: no table name or encoding, compression "unknown", zero
// counts and no columns.
void expect_failed_fields(const FileEntry& e) {
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(e.table_name, std::nullopt);
  EXPECT_EQ(e.encoding, std::nullopt);
  EXPECT_EQ(e.compression, "unknown");
  EXPECT_EQ(e.row_count, 0u);
  EXPECT_EQ(e.column_count, 0u);
  EXPECT_TRUE(e.columns.empty());
}

TEST(FileRecord, FailedRecordsKeepPathNameSizeAndYear) {
  TempDir dir;
  write_whole(dir / "empty_2019.sas7bdat", "");
  write_whole(dir / "short_2020.sas7bdat", std::string(163, 'x'));
  write_whole(dir / "text_2021.sas7bdat", std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint16_t year;
    const char* error_start;
  };
  // Empty and 163-byte files end before a full read, giving "failed to fill whole buffer". 4096
  // bytes of 'x' is enough to be judged a bad header. A missing file gives an io error with size
  // 0.
  const Case cases[] = {
      {"empty_2019.sas7bdat", 0, 2019, "metadata error: failed to fill whole buffer"},
      {"short_2020.sas7bdat", 163, 2020, "metadata error: failed to fill whole buffer"},
      {"text_2021.sas7bdat", 4096, 2021, "header error: "},
      {"gone_2022.sas7bdat", 0, 2022, "io error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileEntry e = extract_file_record(dir / c.name, dir.path(), true);
    expect_failed_fields(e);
    EXPECT_EQ(e.path, c.name);
    EXPECT_EQ(e.file_name, c.name);
    EXPECT_EQ(e.size_bytes, c.size);
    EXPECT_EQ(e.year, c.year);
    EXPECT_THAT(*e.error, StartsWith(c.error_start));
  }
}

// A FIFO must be refused as not being a regular file, and the call must return without waiting for
// a writer.
TEST(FileRecord, AFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe_2020.sas7bdat").c_str(), 0600), 0);
  const FileEntry e = extract_file_record(dir / "pipe_2020.sas7bdat", dir.path(), true);
  expect_failed_fields(e);
  EXPECT_EQ(e.error, "io error: not a regular file");
  EXPECT_EQ(e.year, 2020);
}

// Collects the found paths relative to the root with "/" and sorts them, so the walk's own order
// does not matter. Any discovery failure fails the test and gives an empty list.
std::vector<std::string> discovered(const fs::path& root, std::vector<std::string>* warnings = nullptr) {
  std::vector<std::string> found;
  const auto paths = discover_data_files(root, [&](const std::string& line) {
    if (warnings != nullptr) warnings->push_back(line);
  });
  EXPECT_TRUE(paths.has_value()) << paths.error();
  if (!paths) return found;
  for (const fs::path& p : *paths) found.push_back(p.lexically_relative(root).generic_string());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Discovery, WhichEntriesAreTaken) {
  TempDir dir;
  // The extension matches in any case. A ".bak" suffix, a bare ".sas7bdat" name and a folder named
  // x.sas7bdat are not taken, though that folder is walked. Neither the file link nor the folder
  // link is followed by the walk.
  for (const char* name : {"A.SAS7BDAT", "b.sas7bdat", "c.Sas7Bdat", "a.sas7bdat.bak", ".sas7bdat", "notes.txt",
                           "x.sas7bdat/inner.sas7bdat", "deep/er/d.sas7bdat"}) {
    write_whole(dir / name, "x");
  }
  fs::create_symlink(dir / "b.sas7bdat", dir / "link.sas7bdat");
  fs::create_directory_symlink(dir / "deep", dir / "deep-link");
  EXPECT_EQ(discovered(dir.path()), (std::vector<std::string>{"A.SAS7BDAT", "b.sas7bdat", "c.Sas7Bdat",
                                                               "deep/er/d.sas7bdat", "x.sas7bdat/inner.sas7bdat"}));
  // A root that is itself a data file is found; through a link too.
  const auto single = discover_data_files(dir / "b.sas7bdat", [](const std::string&) {});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, std::vector<fs::path>{dir / "b.sas7bdat"});
  const auto linked = discover_data_files(dir / "link.sas7bdat", [](const std::string&) {});
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, std::vector<fs::path>{dir / "link.sas7bdat"});
}

TEST(Discovery, AnUnreadableFolderIsNamedAndSkipped) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_whole(dir / "a/one.sas7bdat", "x");
  write_whole(dir / "locked/two.sas7bdat", "x");
  write_whole(dir / "z/three.sas7bdat", "x");
  fs::permissions(dir / "locked", fs::perms::none);
  std::vector<std::string> warnings;
  std::vector<std::string> found;
  {
    const quarry::testing::Unprivileged guard;
    if (!guard.effective()) GTEST_SKIP() << "cannot drop privileges";
    found = discovered(dir.path(), &warnings);
  }
  // The walk goes on past the locked folder, so both a/ and z/ are found. The warning names the
  // full path and the system error.
  EXPECT_EQ(found, (std::vector<std::string>{"a/one.sas7bdat", "z/three.sas7bdat"}));
  EXPECT_EQ(warnings, std::vector<std::string>{"warning: skipped " + (dir / "locked").string() +
                                               ": Permission denied (os error 13)"});
}

TEST(Discovery, AnUnreadableRootIsAnError) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir / "root");
  write_whole(dir / "root/one.sas7bdat", "x");
  fs::permissions(dir / "root", fs::perms::none);
  std::expected<std::vector<fs::path>, std::string> result;
  {
    const quarry::testing::Unprivileged guard;
    if (!guard.effective()) GTEST_SKIP() << "cannot drop privileges";
    // A root that cannot be read is an error rather than a warning.
    result = discover_data_files(dir / "root", [](const std::string&) {});
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "cannot read root directory " + (dir / "root").string() + ": Permission denied (os error 13)");
}

TEST(WorkerPool, ThreadCountIsBounded) {
  // Arguments are file count, --jobs and core count. The result is at most the file count. A
  // --jobs of 0 or none means one thread per core, capped at four per core (8 × 4 = 32). With a
  // core count of 0, even a huge --jobs gives 4.
  EXPECT_EQ(worker_count(0, 8, 8), 0u);
  EXPECT_EQ(worker_count(3, 8, 8), 3u);       // no more threads than files
  EXPECT_EQ(worker_count(100, 5, 8), 5u);     // --jobs
  EXPECT_EQ(worker_count(100, std::nullopt, 8), 8u);  // one per core by default
  EXPECT_EQ(worker_count(100, 0, 8), 8u);     // 0 is the default too
  EXPECT_EQ(worker_count(100000, 1000000000, 8), 32u);  // a few per core at most
  EXPECT_EQ(worker_count(100, std::uint64_t{18446744073709551615u}, 0), 4u);  // unknown core count
}

TEST(WorkerPool, RecordsKeepThePathOrderForAnyThreadCount) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 40; ++i) {
    // Years repeat every 30 files, but the index keeps every name distinct. Every third file is
    // broken.
    const fs::path p = dir / ("f_" + std::to_string(2000 + i % 30) + "_" + std::to_string(i) + ".sas7bdat");
    if (i % 3 == 0) {
      write_whole(p, "broken");
    } else {
      write_dataset(p, labelled_spec());
    }
    paths.push_back(p);
  }
  // With one thread the records follow the input order, which the name check below confirms.
  const auto one = extract_records(paths, dir.path(), true, 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*one)[i].file_name, paths[i].filename().string());
  // Any thread count must give records equal to the one-thread run, in the same order, failed
  // records included.
  for (const std::size_t threads : {2u, 7u, 32u}) {
    const auto many = extract_records(paths, dir.path(), true, threads);
    ASSERT_TRUE(many.has_value()) << many.error();
    EXPECT_EQ(*many, *one) << threads;
  }
}

}  // namespace
}  // namespace quarry::tools::atlas
