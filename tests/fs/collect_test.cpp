// The corpus walk over real temporary trees: extensions, joining, a missing root, link loops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/collect.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::tools {
namespace {

namespace fs = std::filesystem;

// A temporary tree with the walk's helpers.
class TempTree {
 public:
  [[nodiscard]] const fs::path& root() const { return dir_.path(); }
  void file(const std::string& rel) const { dir_.write(rel); }

 private:
  testing::TempDir dir_{"quarry-collect"};
};

// Sorting the native strings makes the comparison independent of the walk order. Byte order puts
// "/B.SAS7BDAT" before "/a.sas7bdat".
std::vector<std::string> sorted_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.native());
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(CollectSas7bdat, FindsFilesAtEveryDepthByExtensionInAnyCase) {
  TempTree tree;
  for (const char* name : {"a.sas7bdat", "B.SAS7BDAT", "sub/c.Sas7Bdat", "sub/deep/d.sas7bdat", ".sas7bdat",
                           "x.sas7bdat.bak", "x.sas7bda", "data.csv", "sub/deep/noext"}) {
    tree.file(name);
  }
  std::vector<fs::path> files;
  ASSERT_TRUE(collect_sas7bdat_files(tree.root(), files).has_value());
  const std::string r = tree.root().native();
  // Only names ending in the extension, in any case and after a non-empty stem, are found.
  // ".sas7bdat", "x.sas7bdat.bak" and "x.sas7bda" are left out.
  EXPECT_EQ(sorted_texts(files), (std::vector<std::string>{r + "/B.SAS7BDAT", r + "/a.sas7bdat", r + "/sub/c.Sas7Bdat",
                                                           r + "/sub/deep/d.sas7bdat"}));

  std::vector<fs::path> with_slash;
  ASSERT_TRUE(collect_sas7bdat_files(fs::path(r + "/sub/"), with_slash).has_value());
  EXPECT_EQ(sorted_texts(with_slash), (std::vector<std::string>{r + "/sub/c.Sas7Bdat", r + "/sub/deep/d.sas7bdat"}))
      << "no separator is added after a root that ends with one";
}

TEST(CollectSas7bdat, RootFilesAndEmptyResults) {
  TempTree tree;
  tree.file("DATA.SAS7BDAT");
  tree.file("data.csv");
  tree.file("only/other.txt");
  std::vector<fs::path> files;
  // A root that is a file is collected only if it has the extension. A file root without it, and a
  // folder holding no matches, add nothing and still succeed.
  ASSERT_TRUE(collect_sas7bdat_files(tree.root() / "DATA.SAS7BDAT", files).has_value());
  ASSERT_TRUE(collect_sas7bdat_files(tree.root() / "data.csv", files).has_value());
  ASSERT_TRUE(collect_sas7bdat_files(tree.root() / "only", files).has_value());
  // Results add to the same vector across calls rather than replacing it, so three calls leave one
  // file.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], tree.root() / "DATA.SAS7BDAT");
}

TEST(CollectSas7bdat, MissingRootAndBrokenLinkGiveTheSystemError) {
  TempTree tree;
  std::vector<fs::path> files;
  const auto missing = collect_sas7bdat_files(tree.root() / "absent", files);
  ASSERT_FALSE(missing.has_value());
  // At the root the text is the system message alone; below the root the entry is named, as the
  // next check shows.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  tree.file("a.sas7bdat");
  // A dangling link ends the whole walk with ENOENT instead of being skipped.
  fs::create_symlink(tree.root() / "nowhere", tree.root() / "broken");
  const auto broken = collect_sas7bdat_files(tree.root(), files);
  ASSERT_FALSE(broken.has_value());
  // Below the root the entry is named.
  EXPECT_EQ(broken.error().text(), (tree.root() / "broken").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(broken.error().error, OsError{ENOENT});
}

TEST(CollectSas7bdat, FollowsLinksToDirectories) {
  TempTree tree;
  tree.file("real/a.sas7bdat");
  fs::create_directories(tree.root() / "top");
  fs::create_directory_symlink(tree.root() / "real", tree.root() / "top" / "link");
  std::vector<fs::path> files;
  ASSERT_TRUE(collect_sas7bdat_files(tree.root() / "top", files).has_value());
  ASSERT_EQ(files.size(), 1u);
  // The result keeps the path through the link rather than the resolved "real" path.
  EXPECT_EQ(files[0], tree.root() / "top" / "link" / "a.sas7bdat");
}

TEST(CollectSas7bdat, ALinkToAnAncestorEndsTheWalkWithAnError) {
  TempTree tree;
  tree.file("loop/a.sas7bdat");
  // "again" leads back to its own parent, so following it would repeat loop's contents without
  // end.
  fs::create_directory_symlink(tree.root() / "loop", tree.root() / "loop" / "again");
  std::vector<fs::path> files;
  const auto walked = collect_sas7bdat_files(tree.root(), files);
  ASSERT_FALSE(walked.has_value());
  // The error names the first link into the repeat, not some deeper spelling of it.
  EXPECT_EQ(walked.error().text(),
            (tree.root() / "loop" / "again").string() + ": Too many levels of symbolic links (os error 40)");
  // a.sas7bdat may or may not be collected before the error, depending on the order entries are
  // read.
  EXPECT_LE(files.size(), 1u) << "no endless output";

  // A link that leads to itself, which the system refuses to follow, is named the same way; at
  // the root it is the system's message alone.
  TempTree loops;
  fs::create_symlink(loops.root() / "b", loops.root() / "a");
  // Two links that point at each other cannot be resolved by the system at all. Which one the walk
  // meets first depends on the directory order, hence AnyOf.
  fs::create_symlink(loops.root() / "a", loops.root() / "b");
  files.clear();
  const auto kernel = collect_sas7bdat_files(loops.root(), files);
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(kernel.error().error, OsError{ELOOP});
  EXPECT_THAT(kernel.error().text(), ::testing::AnyOf((loops.root() / "a").string() + ": Too many levels of symbolic links (os error 40)",
                                                      (loops.root() / "b").string() + ": Too many levels of symbolic links (os error 40)"));
  const auto at_root = collect_sas7bdat_files(loops.root() / "a", files);
  ASSERT_FALSE(at_root.has_value());
  EXPECT_EQ(at_root.error().text(), "Too many levels of symbolic links (os error 40)");
}

TEST(CollectSas7bdat, NestingBeyondTheCapIsRefused) {
  TempTree tree;
  // A chain of links that never repeats a directory but nests without end: each level links to
  // a fresh directory that links on. Built as real directories up to just beyond the cap.
  std::string rel;
  // This builds kMaxWalkDepth + 2 nested "d" folders, one more than the level that the cap
  // refuses.
  for (std::size_t i = 0; i <= kMaxWalkDepth + 1; ++i) {
    rel += "d/";
  }
  std::error_code ec;
  fs::create_directories(tree.root() / rel, ec);
  // Path-length limits may stop a tree this deep from being created; the test is then skipped
  // rather than failed.
  if (ec) GTEST_SKIP() << "cannot build the deep tree here: " << ec.message();
  std::vector<fs::path> files;
  const auto walked = collect_sas7bdat_files(tree.root(), files);
  ASSERT_FALSE(walked.has_value());
  // The entry named is the directory one level past the cap.
  std::string past = tree.root().string();
  // That is kMaxWalkDepth + 1 components, the first depth refused. The refusal reuses the ELOOP
  // text.
  for (std::size_t i = 0; i <= kMaxWalkDepth; ++i) past += "/d";
  EXPECT_EQ(walked.error().text(), past + ": Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace quarry::tools
