// Path texts and path order: both separators, repeated separators, inner ".", stable de-dup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir/temp_dir.h"
#include "text/path_text.h"

namespace quarry::tools {
namespace {

TEST(PathText, NameStemExtension) {
  struct Case {
    std::string path;
    std::optional<std::string_view> name, stem, ext;
  };
  const std::vector<Case> cases = {
      {"in/a.sas7bdat", "a.sas7bdat", "a", "sas7bdat"},
      {"in\\b.SAS7BDAT", "b.SAS7BDAT", "b", "SAS7BDAT"},
      {"x.sas7bdat.bak", "x.sas7bdat.bak", "x.sas7bdat", "bak"},
      {".sas7bdat", ".sas7bdat", ".sas7bdat", std::nullopt},
      {"dir/", "dir", "dir", std::nullopt},
      {"a/..", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"noext", "noext", "noext", std::nullopt},
      {"trailing.", "trailing.", "trailing", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_file_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
  }
  EXPECT_TRUE(has_sas7bdat_extension("x.Sas7Bdat"));
  EXPECT_FALSE(has_sas7bdat_extension("x.sas7bda"));
  EXPECT_FALSE(has_sas7bdat_extension(".sas7bdat"));
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(PathText, OrderTable) {
  struct Case {
    std::string a, b;
    int order;
  };
  const std::vector<Case> cases = {
      {"in\\a", "in/a", 0},
      {"in//a", "in/a", 0},
      {"in/./a", "in/a", 0},
      {"in/a/", "in/a", 0},
      {".\\data", "data", -1},  // a leading "." is a component of its own, before names
      {"./data", ".\\data", 0},
      {"/data", "./data", -1},  // a root before "."
      {"../a", "a", -1},
      {"a", "a/b", -1},
      {"a/b", "a-b", -1},  // component order, not text order ('-' < '/')
      {"B", "a", -1},      // bytes
      {"z", "\xC3\xA9", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_path_order(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare_path_order(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(PathText, SortUniqueKeepsTheFirstText) {
  std::vector<std::filesystem::path> paths = {"in/b.sas7bdat", "in/a.sas7bdat", "in/b.sas7bdat", "in/a.sas7bdat"};
  sort_unique_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"in/a.sas7bdat", "in/b.sas7bdat"}));
  EXPECT_EQ(display_path("a\xff.sas7bdat"), "a\xEF\xBF\xBD.sas7bdat");
}

// Paths that sort as one are one entry unless they name two existing files: on POSIX "in\\a"
// is a file of its own beside "in/a", and both must stay; other spellings of one file, and a
// spelling that names nothing, go.
TEST(PathText, SortUniqueDropsOnlySpellingsOfOneFile) {
  quarry::testing::TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directory(dir.path() / "in");
  for (const char* name : {"in/a.sas7bdat", "in/b.sas7bdat", "in\\a.sas7bdat"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  std::vector<std::filesystem::path> paths = {root + "/in/b.sas7bdat", root + "/in\\a.sas7bdat",
                                              root + "/in/a.sas7bdat", root + "/in/./a.sas7bdat",
                                              root + "/in//b.sas7bdat", "missing/q.sas7bdat", "missing\\q.sas7bdat"};
  EXPECT_TRUE(is_same_listed_path(paths[2], paths[3]));
  EXPECT_FALSE(is_same_listed_path(paths[1], paths[2]));
  sort_unique_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{root + "/in\\a.sas7bdat", root + "/in/a.sas7bdat",
                                                       root + "/in/b.sas7bdat", "missing/q.sas7bdat"}));
}

}  // namespace
}  // namespace quarry::tools
