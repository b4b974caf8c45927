// A file that changes while a data set read from it is scanned: cut and filled again to its old
// size (its lost pages read as zeros, without any read failing), rewritten in place with another
// file of the same layout, or replaced at its path by another file. Every scan, and the page
// table's build, fails with one error instead of handing on rows the file never held; a file
// that was only read meanwhile scans as before, and so does one whose status alone changed (its
// mode, owner, links, access time or attributes), or that was renamed away or removed: every
// byte read is still the file's as it was opened. Also the rows a scan hands on around a cut:
// none of them read after the cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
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

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Compression;

constexpr const char* kChanged = "io error: the file changed while it was being read";
constexpr const char* kShrank = "io error: the file shrank while it was being read";
constexpr std::size_t kRows = 6000;

std::string name_of(char prefix, std::size_t i) { return prefix + std::to_string(i); }

// kRows rows of (x = i, name = "<prefix><i>") on 4 KiB pages after a 1 KiB header, so that SAS
// pages straddle memory pages; plain or RLE-compressed. The two prefixes give two files of one
// layout and one size.
Bytes fixture(Compression compression, char prefix = 'r') {
  testing::DatasetSpec spec;
  spec.columns = {testing::numeric_column("x"), testing::character_column("name", 24)};
  for (std::size_t i = 0; i < kRows; ++i) spec.rows.push_back({static_cast<double>(i), name_of(prefix, i)});
  if (compression != Compression::None) {
    spec.compression = compression;
    spec.placement = testing::RowPlacement::Subheaders;
    spec.compressor = [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(testing::rle_encode(row)); };
  }
  return testing::build(spec);
}

std::string error_text(const auto& result) { return result ? std::string("success") : result.error().to_string(); }

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The file's times set far back, so that any change of it shows in them even within one step of
// the system's clock.
void age(const fs::path& path) {
  const timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

enum class Source { Mapped, File };

Result<Dataset> open_as(Source source, const fs::path& path) {
  if (source == Source::Mapped) {
    auto map = MappedFile::open(path);
    if (!map) return fail(std::move(map).error());
    return open_in_memory(std::move(*map));
  }
  auto file = ReadFile::open(path);
  if (!file) return fail(std::move(file).error());
  return open_buffered(path, std::move(*file));
}

// How the file changes: its bytes, or its status alone.
enum class Change {
  None,
  ReadByOther,
  CutAndRefill,
  Overwrite,
  Replace,
  Cut,
  SameMode,
  SameOwner,
  Linked,
  Accessed,
  Attribute,
  RenamedAway,
  Removed
};

// The other names a change may give the file, removed with the test's file.
fs::path link_of(const fs::path& path) { return path.string() + ".link"; }
fs::path moved_of(const fs::path& path) { return path.string() + ".moved"; }

struct Changer {
  fs::path path;
  Bytes other;  // the other file of the same layout
  std::size_t size = 0;

  void apply(Change change) const {
    struct stat info {};
    switch (change) {
      case Change::None:
        return;
      case Change::Cut:
        fs::resize_file(path, size / 3);
        return;
      case Change::SameMode:
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        ASSERT_EQ(::chmod(path.c_str(), info.st_mode & 07777), 0);
        return;
      case Change::SameOwner:
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        ASSERT_EQ(::chown(path.c_str(), info.st_uid, info.st_gid), 0);
        return;
      case Change::Linked:
        fs::remove(link_of(path));
        fs::create_hard_link(path, link_of(path));
        return;
      case Change::Accessed: {
        const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return;
      }
      case Change::Attribute:
        // Where the file system keeps no attributes of users, nothing changes at all.
        (void)::setxattr(path.c_str(), "user.quarry.note", "x", 1, 0);
        return;
      case Change::RenamedAway:
        fs::rename(path, moved_of(path));
        return;
      case Change::Removed:
        fs::remove(path);
        return;
      case Change::ReadByOther: {
        // Another reader reads it whole: only its access time may move.
        std::ifstream in(path, std::ios::binary);
        std::vector<char> all(size);
        in.read(all.data(), static_cast<std::streamsize>(all.size()));
        return;
      }
      case Change::CutAndRefill:
        fs::resize_file(path, size / 3);
        fs::resize_file(path, size);
        return;
      case Change::Overwrite:
        write_file(path, other);
        return;
      case Change::Replace: {
        const fs::path next = path.string() + ".next";
        write_file(next, other);
        fs::rename(next, path);
        return;
      }
    }
  }
};

const char* change_name(Change change) {
  switch (change) {
    case Change::None: return "untouched";
    case Change::ReadByOther: return "read by another reader";
    case Change::CutAndRefill: return "cut and filled again";
    case Change::Overwrite: return "rewritten in place";
    case Change::Replace: return "replaced at its path";
    case Change::Cut: return "cut";
    case Change::SameMode: return "given the mode it has";
    case Change::SameOwner: return "given the owner it has";
    case Change::Linked: return "linked to another name";
    case Change::Accessed: return "given a new access time";
    case Change::Attribute: return "given an extended attribute";
    case Change::RenamedAway: return "renamed away";
    case Change::Removed: return "removed";
  }
  return "";
}

// What a scan of a file changed so says: a change of its bytes fails it, one of its status
// alone does not.
const char* outcome_of(Change change) {
  switch (change) {
    case Change::CutAndRefill:
    case Change::Overwrite:
    case Change::Replace: return kChanged;
    case Change::Cut: return kShrank;
    default: return "success";
  }
}

// A scan that changes the file from its visitor when it reaches row `at` (none: never).
using Scan = std::function<Result<ScanStats>(const Dataset&, std::uint64_t at, const std::function<void()>& change)>;

ScanRequest request_for(const Dataset& dataset, std::optional<RowWindow> window) {
  ScanRequest request(dataset);
  if (window) request.row_window = *window;
  return request;
}

Scan raw_scan(std::optional<RowWindow> window = {}) {
  return [window](const Dataset& d, std::uint64_t at, const std::function<void()>& change) {
    ScanRequest request = request_for(d, window);
    request.decode_mode = DecodeMode::Raw;
    return visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t>) -> VisitResult {
      if (row == at) change();
      return VisitFlow::Continue;
    });
  };
}

Scan row_scan(std::optional<RowWindow> window = {}) {
  return [window](const Dataset& d, std::uint64_t at, const std::function<void()>& change) {
    return visit_rows(request_for(d, window), [&](std::uint64_t row, std::span<const ValueRef>) -> VisitResult {
      if (row == at) change();
      return VisitFlow::Continue;
    });
  };
}

Scan batch_scan(std::optional<RowWindow> window = {}) {
  return [window](const Dataset& d, std::uint64_t at, const std::function<void()>& change) {
    ScanRequest request = request_for(d, window);
    request.batch_rows = BatchRows::fixed_rows(100);
    return visit_batches(request, [&](const DecodedBatch& batch) -> VisitResult {
      if (at >= batch.first_row && at - batch.first_row < batch.row_count) change();
      return VisitFlow::Continue;
    });
  };
}

class ChangingFile : public ::testing::TestWithParam<Compression> {
 protected:
  void SetUp() override {
    bytes_ = fixture(GetParam());
    other_ = fixture(GetParam(), 'o');
    ASSERT_EQ(bytes_.size(), other_.size());
    file_ = std::make_unique<testing::TempFile>(bytes_);
  }
  void TearDown() override {
    fs::remove(link_of(file_->path()));
    fs::remove(moved_of(file_->path()));
  }
  // The fixture afresh, aged, and a changer for it.
  [[nodiscard]] Changer fresh() const {
    fs::remove(link_of(file_->path()));
    fs::remove(file_->path());  // a new file: the one a change removed may still be open
    write_file(file_->path(), bytes_);
    age(file_->path());
    return Changer{file_->path(), other_, bytes_.size()};
  }

  Bytes bytes_;
  Bytes other_;
  std::unique_ptr<testing::TempFile> file_;
};

// Each way of changing the file, at each moment of each scan, over a map and over the file: a
// change of the bytes fails the scan, one of the status alone leaves it as it was.
TEST_P(ChangingFile, EveryReadOfAChangedFileFails) {
  struct ScanCase {
    const char* name;
    Scan scan;
    std::uint64_t at;  // the row whose visit changes the file
    // The scan builds the whole table before its first row: a window to the last row that
    // passes rows over finds their numbers first, so its table is of the file before the change.
    bool table_before_rows = false;
  };
  const ScanCase scans[] = {
      {"raw rows", raw_scan(), kRows / 2},
      {"typed rows", row_scan(), kRows / 2},
      {"batches", batch_scan(), kRows / 2},
      {"raw rows, first rows", raw_scan(RowWindow::first(200)), 100},
      {"typed rows, a window", row_scan(RowWindow::range(2000, 2400)), 2100},
      {"batches, a window", batch_scan(RowWindow::range(1000, 3000)), 1500},
      {"raw rows, changed at the first row", raw_scan(), 0},
      {"batches, last rows", batch_scan(RowWindow::range(kRows - 500, kRows)), kRows - 450, true},
  };
  const Change changes[] = {Change::None,     Change::ReadByOther, Change::CutAndRefill, Change::Overwrite,
                            Change::Replace,  Change::Cut,         Change::SameMode,     Change::SameOwner,
                            Change::Linked,   Change::Accessed,    Change::Attribute,    Change::RenamedAway,
                            Change::Removed};
  std::map<std::tuple<bool, bool, std::string>, std::uint64_t> untouched_rows;
  for (const Source source : {Source::Mapped, Source::File}) {
    for (const Change change : changes) {
      const std::string outcome = outcome_of(change);
      for (const bool table_first : {false, true}) {
        for (const ScanCase& c : scans) {
          SCOPED_TRACE(std::string(source == Source::Mapped ? "map, " : "file, ") + change_name(change) +
                       (table_first ? ", table first, " : ", ") + c.name);
          const Changer changer = fresh();
          auto dataset = open_as(source, changer.path);
          ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
          if (table_first) {
            ASSERT_TRUE(dataset->page_descriptor_table().has_value());
          }
          bool changed = false;
          auto stats = c.scan(*dataset, c.at, [&] {
            if (changed) return;
            changed = true;
            changer.apply(change);
          });
          EXPECT_EQ(error_text(stats), outcome);
          if (stats && change == Change::None) {
            untouched_rows[{source == Source::File, table_first, c.name}] = stats->rows_emitted;
          } else if (stats) {
            // As many rows as over the untouched file: the scan read on to its end.
            EXPECT_TRUE(changed);
            EXPECT_EQ(stats->rows_emitted, (untouched_rows[{source == Source::File, table_first, c.name}]));
          }
          if (source == Source::File && !table_first && !c.table_before_rows && changed) {
            // The page table built from the changed file fails the same way (a map's was
            // built, and kept, before the change), and one from a file whose status alone
            // changed, or that the path no longer names, builds from the file as it was opened.
            auto table = dataset->page_descriptor_table();
            EXPECT_EQ(error_text(table), outcome);
            if (table) {
              EXPECT_EQ((*table)->located_rows, kRows);
            }
          }
        }
      }
    }
  }
}

// A change before the first read: an open of the path finds another file, or the same file
// changed, and fails at once; a read that takes the page table from the changed file too.
TEST_P(ChangingFile, ABuildOrAScanThatReopensAChangedFileFailsAtOnce) {
  for (const Change change : {Change::CutAndRefill, Change::Overwrite, Change::Replace}) {
    SCOPED_TRACE(change_name(change));
    const Changer changer = fresh();
    auto dataset = open_as(Source::File, changer.path);
    ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
    changer.apply(change);
    EXPECT_EQ(error_text(page_descriptor_table_for_rows(*dataset, 10)), kChanged);
    std::uint64_t rows = 0;
    ScanRequest request(*dataset);
    request.decode_mode = DecodeMode::Raw;
    auto stats = visit_raw_rows(request, [&](std::uint64_t, std::span<const std::uint8_t>) -> VisitResult {
      ++rows;
      return VisitFlow::Continue;
    });
    EXPECT_EQ(error_text(stats), kChanged);
    EXPECT_EQ(rows, 0u);
  }
}

// A change between the open and the first read: one of the status alone, or the path naming
// nothing any more, leaves every read of the data set as it was (the table, the rows); a file
// that is shorter than it was opened fails its reads with the cut, not with the error of the
// page it lost, which would read as a damaged file.
TEST_P(ChangingFile, AReadAfterAChangeReadsTheFileAsItWasOpened) {
  const Change changes[] = {Change::SameMode, Change::SameOwner, Change::Linked,      Change::Accessed,
                            Change::Attribute, Change::RenamedAway, Change::Removed, Change::Cut};
  for (const Source source : {Source::Mapped, Source::File}) {
    for (const Change change : changes) {
      SCOPED_TRACE(std::string(source == Source::Mapped ? "map, " : "file, ") + change_name(change));
      const Changer changer = fresh();
      auto dataset = open_as(source, changer.path);
      ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
      changer.apply(change);
      auto table = dataset->page_descriptor_table();
      std::uint64_t rows = 0;
      ScanRequest request(*dataset);
      request.decode_mode = DecodeMode::Raw;
      auto stats = visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
        double x = 0;
        std::memcpy(&x, bytes.data() + dataset->layout().columns[0].offset, sizeof x);
        if (x == static_cast<double>(row)) ++rows;
        return VisitFlow::Continue;
      });
      if (change == Change::Cut) {
        // A map's table was built at the open; a file's is built now from the shorter file.
        if (source == Source::File) {
          EXPECT_EQ(error_text(table), kShrank);
        }
        EXPECT_EQ(error_text(stats), kShrank);
        EXPECT_LT(rows, kRows);
      } else {
        ASSERT_TRUE(table.has_value()) << table.error().to_string();
        EXPECT_EQ((*table)->located_rows, kRows);
        EXPECT_EQ(error_text(stats), "success");
        EXPECT_EQ(rows, kRows);
      }
    }
  }
}

// A page of a map that faults while the file keeps its size and stamp is one the device could
// not read. The system tells a reader so by the same signal as a cut: here it is sent to the
// reading thread with the fault's own code and address, as the system would.
TEST_P(ChangingFile, AMappedPageTheDeviceCannotReadIsAReadError) {
  const Changer changer = fresh();
  auto map = MappedFile::open(changer.path);
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  const std::shared_ptr<const MappedFile> held = *map;
  auto dataset = open_in_memory(std::move(*map));
  ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
  siginfo_t info{};
  info.si_signo = SIGBUS;
  info.si_code = BUS_ADRERR;
  info.si_addr = const_cast<std::uint8_t*>(held->bytes().data() + held->size() / 2);
  ASSERT_EQ(::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGBUS, &info), 0);
  ASSERT_FALSE(held->intact());
  EXPECT_EQ(error_text(raw_scan()(*dataset, kRows, [] {})), "io error: Input/output error (os error 5)");
  EXPECT_EQ(error_text(held->check_intact()), "io error: Input/output error (os error 5)");
  // Cut as well: the cut is what is told.
  fs::resize_file(changer.path, changer.size / 2);
  EXPECT_EQ(error_text(held->check_intact()), kShrank);
}

INSTANTIATE_TEST_SUITE_P(PlainAndRle, ChangingFile, ::testing::Values(Compression::None, Compression::Rle),
                         [](const auto& info) { return info.param == Compression::None ? "plain" : "rle"; });

// What a stamp comparison tells, field by field.
TEST(FileStamps, OnlyTheSameFileAsItWasPasses) {
  const FileStamp opened{.device = 1, .inode = 2, .size = 100, .modified_seconds = 10, .modified_nanoseconds = 5};
  struct Case {
    const char* name;
    FileStamp now;
    const char* error;
  };
  const auto with = [&](auto edit) {
    FileStamp now = opened;
    edit(now);
    return now;
  };
  const Case cases[] = {
      {"the same", opened, "success"},
      {"shorter", with([](FileStamp& s) { s.size = 99; }), kShrank},
      {"shorter and newer", with([](FileStamp& s) { s.size = 50, s.modified_seconds = 20; }), kShrank},
      {"longer", with([](FileStamp& s) { s.size = 101; }), kChanged},
      {"rewritten", with([](FileStamp& s) { s.modified_nanoseconds = 7; }), kChanged},
      {"rewritten within the same second", with([](FileStamp& s) { s.modified_nanoseconds = 6; }), kChanged},
      {"rewritten a second later", with([](FileStamp& s) { s.modified_seconds = 11; }), kChanged},
      {"another inode, shorter", with([](FileStamp& s) { s.inode = 3, s.size = 10; }), kChanged},
      {"another device", with([](FileStamp& s) { s.device = 4; }), kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(check_stamp(c.now, opened)), c.error);
  }
}

// The rows a scan of a map hands on when the file is cut while a page's rows are read: the cut
// comes from inside the scan, at the first row of a page, either inside that page's last memory
// page (the rows past it read as zeros without any fault) or at the page's start (they fault).
// Every row handed on is a row of the file, and the scan fails with the cut.
class RowsAroundACut : public ::testing::TestWithParam<Compression> {
 protected:
  void SetUp() override {
    bytes_ = fixture(GetParam());
    file_ = std::make_unique<testing::TempFile>(bytes_);
  }
  struct Cut {
    const char* name;
    std::int64_t from_end;  // the cut, in bytes before the end of the middle page with rows
  };
  // The first row of the cut page, and the file's size after the cut.
  void plan(const Dataset& dataset, const Cut& cut, std::uint64_t& first_row, std::uint64_t& size) const {
    auto table = dataset.page_descriptor_table();
    ASSERT_TRUE(table.has_value());
    std::uint64_t pages = 0;
    for (const PageDescriptor& d : (*table)->descriptors) pages += d.row_count != 0 ? 1 : 0;
    std::uint64_t row = 0;
    std::uint64_t seen = 0;
    for (const PageDescriptor& d : (*table)->descriptors) {
      if (d.row_count == 0) continue;
      if (seen++ == pages / 2) {
        first_row = row;
        const std::uint64_t end = dataset.layout().header_size + (d.page_index + 1) * dataset.layout().page_size;
        size = end - static_cast<std::uint64_t>(cut.from_end);
        return;
      }
      row += d.row_count;
    }
    FAIL() << "no such page";
  }
  [[nodiscard]] bool real(const Dataset& dataset, std::uint64_t row, std::span<const std::uint8_t> bytes) const {
    const auto& columns = dataset.layout().columns;
    double x = 0;
    std::memcpy(&x, bytes.data() + columns[0].offset, sizeof x);
    std::string name(reinterpret_cast<const char*>(bytes.data() + columns[1].offset), columns[1].width);
    name.erase(name.find_last_not_of(' ') + 1);
    return x == static_cast<double>(row) && name == name_of('r', row);
  }

  Bytes bytes_;
  std::unique_ptr<testing::TempFile> file_;
};

TEST_P(RowsAroundACut, NoRowReadAfterTheCutIsHandedOn) {
  const Cut cuts[] = {
      {"inside the page's last memory page", 100},
      {"at the page's start", 4096},
  };
  for (const Cut& cut : cuts) {
    for (const bool batches : {false, true}) {
      SCOPED_TRACE(std::string(cut.name) + (batches ? ", batches" : ", raw rows"));
      write_file(file_->path(), bytes_);
      auto map = MappedFile::open(file_->path());
      ASSERT_TRUE(map.has_value());
      const std::shared_ptr<const MappedFile> held = *map;
      auto dataset = open_in_memory(std::move(*map));
      ASSERT_TRUE(dataset.has_value());
      std::uint64_t first_row = 0;
      std::uint64_t size = 0;
      plan(*dataset, cut, first_row, size);
      const auto cut_now = [&](std::uint64_t row) {
        if (row == first_row) fs::resize_file(file_->path(), size);
      };
      std::uint64_t handed = 0;
      std::vector<std::uint64_t> unreal;
      Result<ScanStats> stats;
      if (batches) {
        ScanRequest request(*dataset);
        request.batch_rows = BatchRows::fixed_rows(7);  // batches fill in the middle of pages
        const RowObserver observer = [&](std::uint64_t row, std::span<const std::uint8_t>) { cut_now(row); };
        stats = visit_batches(
            request,
            [&](const DecodedBatch& batch) -> VisitResult {
              for (std::uint64_t r = 0; r < batch.row_count; ++r) {
                const double x = std::visit(
                    [&](const auto& column) -> double {
                      if constexpr (requires { column.values; }) {
                        return static_cast<double>(column.values[r]);
                      } else {
                        return -1;
                      }
                    },
                    batch.columns[0]);
                const auto& names = std::get<Utf8Column>(batch.columns[1]);
                const std::uint64_t row = batch.first_row + r;
                if (x != static_cast<double>(row) || names.text(r) != name_of('r', row)) unreal.push_back(row);
                ++handed;
              }
              return VisitFlow::Continue;
            },
            &observer);
      } else {
        ScanRequest request(*dataset);
        request.decode_mode = DecodeMode::Raw;
        stats = visit_raw_rows(request, [&](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
          cut_now(row);
          // A view of the map is checked after it is read, as a visitor that writes rows does;
          // an expanded row comes checked.
          const bool is_real = real(*dataset, row, bytes);
          if (held->holds(bytes)) QUARRY_TRY(held->check_part(bytes));
          if (!is_real) unreal.push_back(row);
          ++handed;
          return VisitFlow::Continue;
        });
      }
      EXPECT_EQ(error_text(stats), kShrank);
      EXPECT_TRUE(unreal.empty()) << unreal.size() << " rows not the file's, the first " << unreal.front();
      EXPECT_GE(handed, first_row - 7);
      EXPECT_LT(handed, first_row + 200);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndRle, RowsAroundACut, ::testing::Values(Compression::None, Compression::Rle),
                         [](const auto& info) { return info.param == Compression::None ? "plain" : "rle"; });

}  // namespace
}  // namespace quarry
