// A file that another program cuts short while it is mapped. A read of a page past the new end of
// the file would end the process by SIGBUS; instead the open, the page table and every scan of the
// map fail with one error, and no scan reports success over a file that shrank. Faults that are not
// reads of a watched map still end the process as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quarry/dataset.h"
#include "quarry/file.h"
#include "quarry/pages.h"
#include "quarry/scan.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"

namespace quarry {
namespace {

using testing::Bytes;
using testing::DatasetSpec;

constexpr const char* kShrank = "io error: the file shrank while it was being read";
constexpr std::size_t kRows = 6000;

// 6000 rows of (x = i, name = "r<i>") on 4 KiB pages after a 1 KiB header, so that SAS pages
// straddle memory pages; plain or RLE-compressed.
Bytes fixture(testing::Compression compression) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("x"), testing::character_column("name", 24)};
  for (std::size_t i = 0; i < kRows; ++i) spec.rows.push_back({static_cast<double>(i), "r" + std::to_string(i)});
  if (compression != testing::Compression::None) {
    spec.compression = compression;
    spec.placement = testing::RowPlacement::Subheaders;
    spec.compressor = [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(testing::rle_encode(row)); };
  }
  return testing::build(spec);
}

std::string error_text(const auto& result) { return result ? std::string("success") : result.error().to_string(); }

Result<ScanStats> raw_scan(const Dataset& dataset, std::optional<RowWindow> window = {}) {
  ScanRequest request(dataset);
  request.decode_mode = DecodeMode::Raw;
  if (window) request.row_window = *window;
  return visit_raw_rows(
      request, [](std::uint64_t, std::span<const std::uint8_t>) -> VisitResult { return VisitFlow::Continue; });
}

Result<ScanStats> row_scan(const Dataset& dataset) {
  ScanRequest request(dataset);
  return visit_rows(request,
                    [](std::uint64_t, std::span<const ValueRef>) -> VisitResult { return VisitFlow::Continue; });
}

Result<ScanStats> batch_scan(const Dataset& dataset) {
  ScanRequest request(dataset);
  return visit_batches(request, [](const DecodedBatch&) -> VisitResult { return VisitFlow::Continue; });
}

class ShrinkingMap : public ::testing::TestWithParam<testing::Compression> {
 protected:
  void SetUp() override {
    bytes_ = fixture(GetParam());
    file_ = std::make_unique<testing::TempFile>(bytes_);
  }
  [[nodiscard]] Result<Dataset> open_mapped() const {
    auto map = MappedFile::open(file_->path());
    if (!map) return fail(std::move(map).error());
    return open_in_memory(std::move(*map));
  }
  void cut_to(std::uint64_t size) const { ASSERT_EQ(::truncate(file_->path().c_str(), static_cast<off_t>(size)), 0); }
  [[nodiscard]] std::uint64_t size() const { return bytes_.size(); }

  Bytes bytes_;
  std::unique_ptr<testing::TempFile> file_;
};

TEST_P(ShrinkingMap, EveryScanFailsWithTheLoss) {
  struct Case {
    const char* name;
    bool table_first;  // the page table was built before the cut
    std::function<Result<ScanStats>(const Dataset&)> scan;
  };
  const Case cases[] = {
      {"raw rows", false, [](const Dataset& d) { return raw_scan(d); }},
      {"typed rows", false, row_scan},
      {"batches", false, batch_scan},
      {"raw rows, table first", true, [](const Dataset& d) { return raw_scan(d); }},
      {"batches, table first", true, batch_scan},
      {"window past the cut, table first", true,
       [](const Dataset& d) { return raw_scan(d, RowWindow::range(kRows - 10, kRows)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto dataset = open_mapped();
    ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
    if (c.table_first) {
      ASSERT_TRUE(dataset->page_descriptor_table().has_value());
    }
    cut_to(size() / 2);
    EXPECT_EQ(error_text(c.scan(*dataset)), kShrank);
    // The map now reads zeros where the file was lost: asking again gives the same answer.
    EXPECT_EQ(error_text(c.scan(*dataset)), kShrank);
    if (!c.table_first) {
      EXPECT_EQ(error_text(dataset->page_descriptor_table()), kShrank);
    }
  }
}

TEST_P(ShrinkingMap, ACutThatFaultsNowhereIsStillFound) {
  // The last SAS page ends 1 KiB into a memory page: cutting 100 bytes off it leaves that memory
  // page in the file, so the bytes past the end read as zeros without any fault.
  auto dataset = open_mapped();
  ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
  ASSERT_EQ(size() % 4096, 1024u);
  cut_to(size() - 100);
  EXPECT_EQ(error_text(raw_scan(*dataset)), kShrank);
  EXPECT_EQ(error_text(batch_scan(*dataset)), kShrank);
}

TEST_P(ShrinkingMap, AnOpenThatMeetsTheCutFailsWithIt) {
  auto map = MappedFile::open(file_->path());
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  // Into the first metadata page: the header stays, the metadata it needs is gone.
  cut_to(1024 + 200);
  EXPECT_EQ(error_text(open_in_memory(*map)), kShrank);
}

TEST_P(ShrinkingMap, AFileThatKeepsItsSizeReadsAsBefore) {
  auto dataset = open_mapped();
  ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
  auto stats = raw_scan(*dataset);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->rows_emitted, kRows);
  // Growing loses no mapped byte, but a file written to while it is read is no longer the
  // file that was opened: not a loss, a change.
  std::filesystem::resize_file(file_->path(), size() + 8192);
  EXPECT_EQ(error_text(raw_scan(*dataset)), "io error: the file changed while it was being read");
}

INSTANTIATE_TEST_SUITE_P(PlainAndRle, ShrinkingMap,
                         ::testing::Values(testing::Compression::None, testing::Compression::Rle),
                         [](const auto& info) { return info.param == testing::Compression::None ? "plain" : "rle"; });

// Several maps at once, each cut or not: only the maps whose file shrank fail, and a map made after
// one was released is watched afresh.
TEST(ShrinkingMaps, EachMapKeepsItsOwnMark) {
  const Bytes bytes = fixture(testing::Compression::None);
  std::vector<std::unique_ptr<testing::TempFile>> files;
  std::vector<Dataset> datasets;
  for (int i = 0; i < 300; ++i) {  // more than one chunk of watches
    files.push_back(std::make_unique<testing::TempFile>(bytes));
    auto map = MappedFile::open(files.back()->path());
    ASSERT_TRUE(map.has_value());
    auto dataset = open_in_memory(std::move(*map));
    ASSERT_TRUE(dataset.has_value());
    datasets.push_back(std::move(*dataset));
  }
  for (std::size_t i = 0; i < files.size(); i += 7) {
    ASSERT_EQ(::truncate(files[i]->path().c_str(), static_cast<off_t>(bytes.size() / 3)), 0);
  }
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    SCOPED_TRACE(i);
    auto stats = raw_scan(datasets[i]);
    if (i % 7 == 0) {
      EXPECT_EQ(error_text(stats), kShrank);
    } else {
      ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
      EXPECT_EQ(stats->rows_emitted, kRows);
    }
  }
  datasets.clear();
  testing::TempFile again(bytes);
  auto map = MappedFile::open(again.path());
  ASSERT_TRUE(map.has_value());
  auto dataset = open_in_memory(std::move(*map));
  ASSERT_TRUE(dataset.has_value());
  EXPECT_TRUE(raw_scan(*dataset).has_value());
}

// A bus error that is no read of a watched map ends the process as it always did: sent by another
// process, or a fault in a mapping the library did not make.
TEST(ShrinkingMapsDeathTest, OtherBusErrorsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes bytes = fixture(testing::Compression::None);
  testing::TempFile file(bytes);
  // A watched map first, so that the handler is in place.
  auto map = MappedFile::open(file.path());
  ASSERT_TRUE(map.has_value());
  EXPECT_DEATH(::raise(SIGBUS), "");
  EXPECT_DEATH(
      {
        testing::TempFile other(bytes);
        const int fd = ::open(other.path().c_str(), O_RDONLY);
        void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        if (::truncate(other.path().c_str(), 0) != 0) std::abort();
        const auto* p = static_cast<const volatile std::uint8_t*>(mapped);
        std::fprintf(stderr, "%d\n", p[bytes.size() - 1]);
      },
      "");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EXIT(::raise(SIGBUS), ::testing::KilledBySignal(SIGBUS), "");
#endif
}

// A SIGBUS that is sent while the process ignores SIGBUS (as a parent may have set it before
// the program started) stays ignored once a map is watched; a fault outside a watched map still
// ends the process, since a fault cannot be ignored.
TEST(ShrinkingMapsDeathTest, ASentBusErrorThatWasIgnoredStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes bytes = fixture(testing::Compression::None);
  testing::TempFile file(bytes);
  // Each statement runs in a process of its own, so the handler is installed over SIG_IGN.
  const auto ignore_then_watch = [&] {
    ::signal(SIGBUS, SIG_IGN);
    auto map = MappedFile::open(file.path());
    if (!map) std::abort();
    return *map;
  };
  EXPECT_EXIT(
      {
        const auto map = ignore_then_watch();
        ::raise(SIGBUS);
        ::kill(::getpid(), SIGBUS);
        sigval value{};
        ::sigqueue(::getpid(), SIGBUS, value);
        // The map still reads and is still watched.
        auto dataset = open_in_memory(map);
        if (!dataset || !raw_scan(*dataset)) std::_Exit(2);
        std::_Exit(map->intact() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_DEATH(
      {
        const auto map = ignore_then_watch();
        testing::TempFile other(bytes);
        const int fd = ::open(other.path().c_str(), O_RDONLY);
        void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        if (::truncate(other.path().c_str(), 0) != 0) std::abort();
        const auto* p = static_cast<const volatile std::uint8_t*>(mapped);
        std::fprintf(stderr, "%d\n", p[bytes.size() - 1]);
      },
      "");
}

}  // namespace
}  // namespace quarry
