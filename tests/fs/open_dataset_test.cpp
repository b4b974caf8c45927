// Opening by path: the Io errors the helper builds, both routes over a real file, short files,
// files cut after the first look at them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fs/open_dataset.h"
#include "support/corpus/corpus_files.h"
#include "support/cut_file.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::tools {
namespace {

namespace fs = std::filesystem;

const fs::path kReal = quarry::testing::kCorpusRoot / "pyreadstat/test_data/basic/dates.sas7bdat";

std::string outcome(const Result<Dataset>& opened) { return opened ? "ok" : opened.error().to_string(); }

TEST(OpenDatasetAtPath, BothRoutesReadTheSameFile) {
  QUARRY_NEED_CORPUS();
  OpenedFileIdentity identity;
  const auto mapped = open_dataset_at_path(kReal, OpenRoute::Map, {}, &identity);
  ASSERT_TRUE(mapped.has_value()) << outcome(mapped);
  EXPECT_TRUE(mapped->source().memory().has_value());
  EXPECT_NE(identity.inode, 0u);

  OpenSettings settings;
  settings.io_backend = 3;
  const auto buffered = open_dataset_at_path(kReal, OpenRoute::Buffered, settings);
  ASSERT_TRUE(buffered.has_value()) << outcome(buffered);
  ASSERT_NE(buffered->source().path(), nullptr);
  EXPECT_EQ(*buffered->source().path(), kReal);
  EXPECT_EQ(buffered->settings().io_backend, 3u);
  EXPECT_EQ(buffered->header().row_count, mapped->header().row_count);
  EXPECT_EQ(buffered->layout().columns.size(), mapped->layout().columns.size());
}

TEST(OpenDatasetAtPath, ErrorTexts) {
  const testing::TempDir temp("quarry-open");
  const fs::path& dir = temp.path();
  const fs::path empty = dir / "empty.sas7bdat";
  const fs::path short_file = dir / "short.sas7bdat";
  std::ofstream(empty).flush();
  std::ofstream(short_file) << std::string(163, 'x');
  const fs::path unreadable = dir / "unreadable.sas7bdat";
  std::ofstream(unreadable) << "x";
  fs::permissions(unreadable, fs::perms::none);
  const bool root = ::geteuid() == 0;

  for (const OpenRoute route : {OpenRoute::Map, OpenRoute::Buffered}) {
    EXPECT_EQ(outcome(open_dataset_at_path(dir / "absent.sas7bdat", route)),
              "io error: No such file or directory (os error 2)");
    EXPECT_EQ(outcome(open_dataset_at_path(empty, route)), "metadata error: failed to fill whole buffer");
    EXPECT_EQ(outcome(open_dataset_at_path(short_file, route)), "metadata error: failed to fill whole buffer");
    if (!root) {
      EXPECT_EQ(outcome(open_dataset_at_path(unreadable, route)), "io error: Permission denied (os error 13)");
    }
  }
  const auto missing = open_dataset_at_path(dir / "absent.sas7bdat");
  ASSERT_FALSE(missing.has_value());
  const auto* io = missing.error().get_if<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, dir / "absent.sas7bdat");
}

// The small-file routes: a small file is read whole into memory or with positioned reads, with
// the same facts as over a map and the same error texts.
TEST(OpenDatasetAtPath, SmallFileRoutes) {
  const testing::TempDir temp("quarry-open-small");
  const fs::path& dir = temp.path();
  const fs::path short_file = dir / "short.sas7bdat";
  std::ofstream(short_file) << std::string(163, 'x');
  for (const OpenRoute route : {OpenRoute::SmallInMemory, OpenRoute::SmallPositioned}) {
    EXPECT_EQ(outcome(open_dataset_at_path(dir / "absent.sas7bdat", route)),
              "io error: No such file or directory (os error 2)");
    EXPECT_EQ(outcome(open_dataset_at_path(short_file, route)), "metadata error: failed to fill whole buffer");
  }

  QUARRY_NEED_CORPUS();
  ASSERT_LE(fs::file_size(kReal), kSmallFileBytes);
  const auto mapped = open_dataset_at_path(kReal, OpenRoute::Map);
  ASSERT_TRUE(mapped.has_value()) << outcome(mapped);
  const auto in_memory = open_dataset_at_path(kReal, OpenRoute::SmallInMemory);
  ASSERT_TRUE(in_memory.has_value()) << outcome(in_memory);
  EXPECT_TRUE(in_memory->source().memory().has_value());
  const auto positioned = open_dataset_at_path(kReal, OpenRoute::SmallPositioned);
  ASSERT_TRUE(positioned.has_value()) << outcome(positioned);
  ASSERT_NE(positioned->source().path(), nullptr);
  for (const Dataset* opened : {&*in_memory, &*positioned}) {
    EXPECT_EQ(opened->header().row_count, mapped->header().row_count);
    EXPECT_EQ(opened->layout().columns.size(), mapped->layout().columns.size());
  }
}

// A file cut after the first look at it, which gave its size and chose the route, and before the
// route reads it: the map, the whole read and the positioned reads are all of the shorter file,
// so none of their own checks sees a change. The open that fails on what the file lost says that
// it shrank, on every route; a file that short from the start keeps the short read's error.
TEST(OpenDatasetAtPath, AFileCutAfterTheFirstLookSaysItShrank) {
  const std::string shrank = "io error: the file shrank while it was being read";
  const std::string short_header = "metadata error: failed to fill whole buffer";
  const std::string short_page = "corruption error: failed to fill whole buffer";
  testing::DatasetSpec spec;
  spec.columns = {testing::numeric_column("n"), testing::character_column("s", 8)};
  spec.rows = {{1.0, std::string("ab")}, {2.0, std::string("cd")}};
  const testing::Bytes bytes = testing::build(spec);
  {
    // The lengths below are of this layout.
    const testing::TempFile whole(bytes);
    const auto opened = open_dataset_at_path(whole.path());
    ASSERT_TRUE(opened.has_value()) << outcome(opened);
    ASSERT_EQ(opened->layout().header_size, 1024u);
    ASSERT_EQ(opened->layout().page_size, 4096u);
  }
  const struct {
    const char* name;
    std::uint64_t length;  // what the file keeps
    bool cut;              // false: the file is that short from the start
    std::string error;
  } cases[] = {
      {"cut to nothing", 0, true, shrank},
      {"empty from the start", 0, false, short_header},
      {"cut inside the header", 163, true, shrank},
      {"short of the header from the start", 163, false, short_header},
      {"cut inside the metadata page", 1024 + 200, true, shrank},
      {"short inside the metadata page from the start", 1024 + 200, false, short_page},
  };
  const struct {
    const char* name;
    OpenRoute route;
  } routes[] = {
      {"map", OpenRoute::Map},
      {"buffered", OpenRoute::Buffered},
      {"small, in memory", OpenRoute::SmallInMemory},
      {"small, positioned", OpenRoute::SmallPositioned},
  };
  ASSERT_LT(bytes.size(), kSmallFileBytes);
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ", " + c.name);
      testing::Bytes written = bytes;
      ASSERT_GT(written.size(), c.length);
      if (!c.cut) written.resize(c.length);
      const testing::TempFile file(written);
      std::optional<testing::CutFile> cut_file;
      // The first stamp is the first look's: the route has not read the file yet.
      if (c.cut) cut_file.emplace(file.path(), c.length, testing::CutMoment{.at_stamp = 1});
      const auto opened = open_dataset_at_path(file.path(), route.route);
      EXPECT_EQ(outcome(opened), c.error);
      EXPECT_EQ(cut_file.has_value() && cut_file->done(), c.cut) << "the cut never landed";
      EXPECT_EQ(fs::file_size(file.path()), c.length);
    }
  }
}

// What is not a regular file is refused on every route before anything reads (or blocks on)
// it, with the same texts the library's open gives.
TEST(OpenDatasetAtPath, OnlyRegularFilesOnEveryRoute) {
  const testing::TempDir temp("quarry-open-kinds");
  const fs::path fifo = temp.path() / "p.sas7bdat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {fifo, "io error: not a regular file"},
      {"/dev/zero", "io error: not a regular file"},
      {temp.path(), "io error: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    for (const OpenRoute route : {OpenRoute::Map, OpenRoute::Buffered, OpenRoute::SmallInMemory, OpenRoute::SmallPositioned}) {
      SCOPED_TRACE(c.path.string() + " route " + std::to_string(static_cast<int>(route)));
      const auto opened = open_dataset_at_path(c.path, route);
      EXPECT_EQ(outcome(opened), c.error);
      if (!opened) {
        ASSERT_NE(opened.error().get_if<IoError>(), nullptr);
        EXPECT_EQ(opened.error().get_if<IoError>()->path, c.path);
      }
    }
  }
}

}  // namespace
}  // namespace quarry::tools
