// The page-table cache: one table per data set, shared; failures not cached; exceptions
// poison it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "page_fixtures.h"
#include "pages/build_internal.h"

namespace quarry::testing {
namespace {

TEST(PageTableCache, ConcurrentFirstCallersShareOneTable) {
  const FixtureFile file(build(numeric_table(2000, 2)));
  for (const auto kind : {SourceKind::Mapped, SourceKind::File}) {
    SCOPED_TRACE(source_name(kind));
    const OpenedFixture opened = file.open(kind);
    ASSERT_TRUE(opened.dataset) << opened.open_error;
    const Dataset& dataset = *opened.dataset;
    std::vector<std::shared_ptr<const PageDescriptorTable>> seen(8);
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const Dataset copy = dataset;  // copies share the cache
        auto table = copy.page_descriptor_table();
        if (table) seen[t] = *table;
        else errors[t] = table.error().to_string();
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < 8; ++t) {
      ASSERT_TRUE(seen[t]) << errors[t];
      EXPECT_EQ(seen[t].get(), seen[0].get());
    }
    EXPECT_EQ(seen[0]->located_rows, 2000u);
    EXPECT_EQ(dataset.page_descriptor_table()->get(), seen[0].get());
  }
}

void overwrite(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A build that failed is tried again next time. The file written shorter fails the first build
// with the cut (not with the error of the page it lost), and written again whole it is still
// not the file that was opened: the second build reads it afresh and fails with the change.
TEST(PageTableCache, FailedBuildIsNotCached) {
  const Bytes whole = build(numeric_table(1200));
  const FixtureFile file(whole);
  const OpenedFixture opened = file.open(SourceKind::File);
  ASSERT_TRUE(opened.dataset) << opened.open_error;

  overwrite(file.path(), Bytes(whole.begin(), whole.end() - 1000));
  auto failed = opened.dataset->page_descriptor_table();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "io error: the file shrank while it was being read");

  overwrite(file.path(), whole);
  auto retried = opened.dataset->page_descriptor_table();
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().to_string(), "io error: the file changed while it was being read");

  // A data set opened from the file as it is now builds its table.
  const OpenedFixture reopened = file.open(SourceKind::File);
  ASSERT_TRUE(reopened.dataset) << reopened.open_error;
  auto built = reopened.dataset->page_descriptor_table();
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ((*built)->located_rows, 1200u);
}

// A File source over `path`.
Result<Dataset> open_buffered_path(const std::filesystem::path& path) {
  auto reader = ReadFile::open(path);
  if (!reader) return fail(std::move(reader).error());
  return open_buffered(path, std::move(*reader));
}

// A File source keeps the file it was opened from: removed from its folder, it is still read.
TEST(PageTableCache, RemovedFileIsStillReadFromWhatWasOpened) {
  const auto path = write_temp_file(build(numeric_table(3)), "vanishing");
  auto dataset = open_buffered_path(path);
  ASSERT_TRUE(dataset) << dataset.error().to_string();
  std::filesystem::remove(path);
  auto table = dataset->page_descriptor_table();
  ASSERT_TRUE(table) << table.error().to_string();
  EXPECT_EQ((*table)->located_rows, 3u);
}

// A source that keeps no file opens its path for each read: a path that names nothing is an
// Io error with the path.
TEST(PageTableCache, VanishedFileOfASourceWithoutItsFileIsAnIoErrorWithItsPath) {
  const auto path = write_temp_file(build(numeric_table(3)), "vanishing");
  auto dataset = open_buffered_path(path);
  ASSERT_TRUE(dataset) << dataset.error().to_string();
  const auto* file = std::get_if<DataSource::File>(&dataset->source().value);
  ASSERT_NE(file, nullptr);
  auto source = std::make_shared<DataSource>(DataSource{DataSource::File{path, file->stamp, nullptr}});
  const Dataset unheld(source, dataset->settings(), std::make_shared<const DatasetHeader>(dataset->header()),
                       std::make_shared<const DatasetLayout>(dataset->layout()));
  std::filesystem::remove(path);
  auto table = unheld.page_descriptor_table();
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().kind(), ErrorKind::Io);
  const auto* io = table.error().get_if<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, path);
}

// An exception inside the first build never leaves the library: that caller and every later
// one get the cache's error, while other data sets are unaffected.
TEST(PageTableCache, ExceptionInsideTheBuildPoisonsTheCache) {
  const FixtureFile file(build(numeric_table(5)));
  const OpenedFixture opened = file.open(SourceKind::Mapped);
  ASSERT_TRUE(opened.dataset);
  pages_internal::first_build_hook = [] { throw std::bad_alloc(); };
  auto first = opened.dataset->page_descriptor_table();
  pages_internal::first_build_hook = nullptr;
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "unsupported: descriptor cache poisoned");
  auto later = opened.dataset->page_descriptor_table();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "unsupported: descriptor cache poisoned");
  EXPECT_FALSE(row_producers(*opened.dataset));

  const OpenedFixture fresh = file.open(SourceKind::Mapped);
  ASSERT_TRUE(fresh.dataset);
  EXPECT_TRUE(fresh.dataset->page_descriptor_table());
}

}  // namespace
}  // namespace quarry::testing
