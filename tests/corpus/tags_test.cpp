/*
 * Tests the tag rules that label a fixture and the path rules that group it. fixture_tags combines
 * compression, encoding, size, width, content, categorical, row and benchmark tags from TagInputs
 * into one ordered list. The single-rule functions are each probed at their thresholds.
 * derive_source_group and report_file_name pick names out of paths split by split_path_components.
 * That splitter accepts both separators, drive prefixes, UNC and verbatim paths, and dot
 * components.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corpus/fixture_tags.h"
#include "corpus/source_group.h"
#include "text/path_text.h"

namespace quarry::tools::corpus {
namespace {

// A narrow, tiny, uncompressed UTF-8 file of 4 Float columns and 100 rows on one page.
TagInputs base() {
  // One page of 4096 bytes is "tiny", 4 columns with 32-byte rows is "narrow", and all-Float
  // columns are "numeric-heavy". 100 rows stays below every benchmark threshold, so the file is
  // "correctness-only".
  TagInputs in;
  in.encoding = "UTF-8";
  in.page_size = 4096;
  in.page_count = 1;
  in.column_count = 4;
  in.row_len = 32;
  in.row_count = 100;
  in.types.float_ = 4;
  return in;
}

std::string joined(const std::vector<std::string>& tags) {
  std::string out;
  // The separator is added only once out is non-empty, so no leading comma appears.
  for (const std::string& tag : tags) out += (out.empty() ? "" : ",") + tag;
  return out;
}

TEST(FixtureTags, WholeListsInTheirOrder) {
  // The order is compression, encoding, size, width, content, categorical (when it applies), rows,
  // then benchmark.
  EXPECT_EQ(joined(fixture_tags(base())), "uncompressed,utf8,tiny,narrow,numeric-heavy,correctness,correctness-only");

  // No columns and no rows: "empty" twice.
  TagInputs empty = base();
  empty.column_count = 0;
  empty.types = {};
  empty.row_count = 0;
  empty.row_len = 0;
  empty.encoding.reset();
  empty.compression = CompressionKind::Rdc;
  // Zero columns and zero rows each give "empty", the missing encoding gives "encoding-unknown",
  // and Rdc gives "compressed-binary" where Rle (below) gives "compressed".
  EXPECT_EQ(joined(fixture_tags(empty)), "compressed-binary,encoding-unknown,tiny,narrow,empty,empty,correctness-only");

  // Categorical-heavy takes the sixth place.
  TagInputs categorical = base();
  categorical.compression = CompressionKind::Rle;
  categorical.encoding = "WINDOWS-1252";
  categorical.column_count = 5;
  categorical.types = {};
  categorical.types.string = 3;
  categorical.types.float_ = 2;
  categorical.sampled_string_cells = 10;
  // 40 trimmed bytes over 10 sampled cells average exactly 4.0, which still passes, and 3 string
  // columns outnumber 2 float ones.
  categorical.sampled_trimmed_len = 40;
  EXPECT_EQ(joined(fixture_tags(categorical)),
            "compressed,legacy-encoding,tiny,narrow,mixed,categorical-heavy,correctness,correctness-only");
}

TEST(FixtureTags, GroupEdges) {
  // size_tag multiplies page size by page count. Its limits sit at 1, 16, 256 and 1024 MiB, and
  // each limit itself falls in the larger group.
  constexpr std::uint64_t kMiB = 1ULL << 20;
  struct SizeCase {
    std::uint32_t page_size;
    std::uint64_t pages;
    const char* tag;
  };
  const SizeCase sizes[] = {
      {1, kMiB - 1, "tiny"},        {1, kMiB, "small"},          {1, 16 * kMiB - 1, "small"},
      {1, 16 * kMiB, "medium"},     {1, 256 * kMiB - 1, "medium"}, {1, 256 * kMiB, "large"},
      {1, 1024 * kMiB - 1, "large"}, {1, 1024 * kMiB, "huge"},     {16 * kMiB, 64, "huge"},
      {0xFFFFFFFF, ~std::uint64_t{0}, "huge"},  // the product overflows
      {0, 5, "tiny"},
  };
  // 16 MiB times 64 pages is exactly 1024 MiB, so it is "huge". An overflowing product also gives
  // "huge", and a zero page size gives "tiny".
  for (const SizeCase& c : sizes) EXPECT_EQ(size_tag(c.page_size, c.pages), c.tag) << c.page_size << "x" << c.pages;

  struct WidthCase {
    std::uint64_t columns;
    std::uint32_t row_len;
    const char* tag;
  };
  // A file is narrow up to 16 columns and 64-byte rows, medium up to 64 and 256, wide up to 1024
  // and 4096, and ultra-wide beyond. Passing either limit moves it up a group.
  const WidthCase widths[] = {
      {1024, 4096, "wide"}, {1025, 10, "ultra-wide"}, {10, 4097, "ultra-wide"}, {64, 256, "medium"},
      {16, 64, "narrow"},   {17, 64, "medium"},        {16, 65, "medium"},       {65, 10, "wide"},
      {10, 257, "wide"},    {0, 0, "narrow"},
  };
  for (const WidthCase& c : widths) EXPECT_EQ(width_tag(c.columns, c.row_len), c.tag) << c.columns << "/" << c.row_len;

  struct ContentCase {
    std::uint64_t strings, bytes, floats, dates, times;
    const char* tag;
  };
  // Over 10 columns, string plus bytes columns at 7 or more is string-heavy. Floats, dates and
  // times at 7 or more are numeric-heavy. Anything else, such as 6 strings with 4 dates, is mixed.
  const ContentCase contents[] = {
      {7, 0, 3, 0, 0, "string-heavy"},  // exactly 0.7
      {6, 1, 3, 0, 0, "string-heavy"},  {6, 0, 0, 4, 0, "mixed"},     {0, 0, 0, 4, 3, "numeric-heavy"},
      {3, 0, 7, 0, 0, "numeric-heavy"}, {4, 0, 6, 0, 0, "mixed"},
  };
  for (const ContentCase& c : contents) {
    LogicalTypeCounts t;
    t.string = c.strings;
    t.bytes = c.bytes;
    t.float_ = c.floats;
    t.date = c.dates;
    t.time = c.times;
    EXPECT_EQ(content_tag(10, t), c.tag) << c.strings << " " << c.bytes << " " << c.floats;
  }
  EXPECT_EQ(content_tag(0, LogicalTypeCounts{}), "empty");

  EXPECT_EQ(encoding_tag(std::nullopt), "encoding-unknown");
  EXPECT_EQ(encoding_tag("UTF-8"), "utf8");
  // The match is case-sensitive, so only "UTF-8" exactly gives "utf8".
  EXPECT_EQ(encoding_tag("utf-8"), "legacy-encoding");
  EXPECT_EQ(encoding_tag("WINDOWS-1252"), "legacy-encoding");

  EXPECT_EQ(rows_tag(0), "empty");
  EXPECT_EQ(rows_tag(1), "correctness");

  // These cases give "benchmark-macro" when the first argument reaches 4096 or the second reaches
  // 1024. They give "benchmark-standard" when the first reaches 64, the second 16 or the third
  // 10000, and "correctness-only" otherwise.
  EXPECT_EQ(benchmark_tag(4096, 1, 1), "benchmark-macro");
  EXPECT_EQ(benchmark_tag(4095, 1, 1), "benchmark-standard");
  EXPECT_EQ(benchmark_tag(1, 1024, 1), "benchmark-macro");
  EXPECT_EQ(benchmark_tag(64, 1, 1), "benchmark-standard");
  EXPECT_EQ(benchmark_tag(63, 15, 9999), "correctness-only");
  EXPECT_EQ(benchmark_tag(63, 15, 10000), "benchmark-standard");
  EXPECT_EQ(benchmark_tag(63, 16, 9999), "benchmark-standard");
}

TEST(FixtureTags, CategoricalHeavyRule) {
  LogicalTypeCounts three_two;
  three_two.string = 3;
  three_two.float_ = 2;
  // String columns must outnumber integer and float ones, and the average trimmed length must not
  // pass 4.0. When nothing is sampled, the length test passes.
  EXPECT_TRUE(is_categorical_heavy(three_two, 100, 400));   // average exactly 4.0
  EXPECT_FALSE(is_categorical_heavy(three_two, 100, 401));  // 4.01
  EXPECT_TRUE(is_categorical_heavy(three_two, 0, 0));       // nothing sampled
  LogicalTypeCounts three_three;
  three_three.string = 3;
  three_three.integer = 3;
  EXPECT_FALSE(is_categorical_heavy(three_three, 0, 0));
  // Dates, times and bytes do not weigh against the text columns.
  LogicalTypeCounts with_dates;
  with_dates.string = 1;
  with_dates.date = 5;
  with_dates.bytes = 5;
  EXPECT_TRUE(is_categorical_heavy(with_dates, 1, 1));
}

TEST(SourceGroup, Table) {
  // A path under a lowercase "raw_data" marker takes the component after it; "RAW_DATA" does not
  // match, so its plain parent name is used. A missing parent, a bare root, a drive, a share or a
  // ".." parent gives "root".
  const std::pair<const char*, const char*> cases[] = {
      {"fixtures\\raw_data\\ahs\\2013\\ahs.sas7bdat", "ahs"},
      {"fixtures/raw_data/x.sas7bdat", "x.sas7bdat"},
      {"data\\2019\\a.sas7bdat", "2019"},
      {"a.sas7bdat", "root"},
      {"x\\raw_data\\g\\a.sas7bdat", "g"},
      {"x\\RAW_DATA\\g\\a.sas7bdat", "g"},
      {"x\\RAW_DATA\\g\\h\\a.sas7bdat", "h"},
      {"x\\raw_data\\g\\h\\a.sas7bdat", "g"},
      {"raw_data\\..\\a.sas7bdat", ".."},
      {"x/raw_data", "raw_data"},
      {"x/raw_data/", "raw_data"},
      {"raw_data/./g/a.sas7bdat", "g"},  // an inner "." is no component
      {"x//raw_data//g//a.sas7bdat", "g"},
      {"a/raw_data/b/raw_data/c.sas7bdat", "b"},  // the first marker counts
      {"/data/a.sas7bdat", "data"},
      {"/a.sas7bdat", "root"},
      {"C:\\a.sas7bdat", "root"},
      {"C:a.sas7bdat", "root"},
      {"C:\\x\\a.sas7bdat", "x"},
      {"\\\\server\\share\\a.sas7bdat", "root"},
      {"\\\\server\\share\\dir\\a.sas7bdat", "dir"},
      {"\\\\?\\C:\\x\\a.sas7bdat", "x"},
      {"../a.sas7bdat", "root"},  // the parent ends in ".."
      {"./a.sas7bdat", "root"},
      {"", "root"},
  };
  // The argument is wrapped in std::string_view so the string_view form of derive_source_group is
  // called.
  for (const auto& [path, group] : cases) EXPECT_EQ(derive_source_group(std::string_view(path)), group) << path;
}

TEST(SourceGroup, FileNamesAndComponents) {
  EXPECT_EQ(report_file_name("fixtures/raw_data\\a.sas7bdat"), "a.sas7bdat");
  EXPECT_EQ(report_file_name("a/b/"), "b");
  // A trailing separator is skipped, but a path ending in "..", a root or a lone drive has no file
  // name and gives "".
  EXPECT_EQ(report_file_name("a/.."), "");
  EXPECT_EQ(report_file_name("/"), "");
  EXPECT_EQ(report_file_name("C:"), "");
  EXPECT_EQ(report_file_name(""), "");

  using K = PathComponent::Kind;
  // The inner "." is dropped while ".." is kept, and the drive and the root become separate
  // components; a leading "." stays as CurDir.
  const std::vector<PathComponent> components = split_path_components("C:\\x\\.\\..\\y");
  const std::vector<PathComponent> expected = {
      {K::Prefix, "C:"}, {K::Root, "\\"}, {K::Normal, "x"}, {K::ParentDir, ".."}, {K::Normal, "y"}};
  EXPECT_EQ(components, expected);
  EXPECT_EQ(split_path_components("./a").front().kind, K::CurDir);

  // A path that is not valid UTF-8 is shown with U+FFFD.
  EXPECT_EQ(display_path(std::filesystem::path("d/\xFF.sas7bdat")), "d/\xEF\xBF\xBD.sas7bdat");
}

}  // namespace
}  // namespace quarry::tools::corpus
