/*
 * Tests the glob module at three levels: compiling a pattern, matching a compiled pattern against
 * whole texts under MatchOptions, and expand_glob walking a real directory tree. The GlobExpand
 * fixture builds a fixed temporary tree of files, directories and one directory symlink, and
 * removes it after each test. Its expand helper turns each result into a root-relative generic
 * path or an "error: " string, so whole result lists can be compared in order. An expansion result
 * is an outer expected whose failure is a pattern error; on success it holds entries that are each
 * either a path or a per-entry error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/glob.h"

namespace quarry::platform {
namespace {

namespace fs = std::filesystem;

// Error positions count characters, not bytes: "***" is reported at 2, the third star, and with a
// two-byte character before "[" the position is 1, not 2.
TEST(GlobPatternSyntax, ErrorsNameThePositionAndTheProblem) {
  struct Case {
    const char* pattern;
    const char* error;  // empty: the pattern is valid
  };
  const Case cases[] = {
      {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"a/****", "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`"},
      {"a**", "Pattern syntax error near position 1: recursive wildcards must form a single path component"},
      {"**a", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
      {"x/**y/z", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
      {"[", "Pattern syntax error near position 0: invalid range pattern"},
      {"[]", "Pattern syntax error near position 0: invalid range pattern"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
      {"\xC3\xA9[ab", "Pattern syntax error near position 1: invalid range pattern"},  // characters, not bytes
      {"**", ""},
      {"a/**/b", ""},
      {"**/**/x", ""},
      {"[]]", ""},
      {"[!]]", ""},
      {"*.sas7bdat", ""},
      {"data[1].sas7bdat", ""},
  };
  for (const Case& c : cases) {
    const auto compiled = GlobPattern::compile(c.pattern);
    // An empty expected message marks a pattern that must compile.
    if (*c.error == '\0') {
      // The streamed message is only evaluated when the expectation fails, so error() is called
      // only when there is no value.
      EXPECT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error().to_string();
    } else {
      // ASSERT ends the test on an unexpected success, so error() on the next line is never
      // reached without an error.
      ASSERT_FALSE(compiled.has_value()) << c.pattern;
      EXPECT_EQ(compiled.error().to_string(), c.error);
    }
  }
}

TEST(GlobPatternMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool expected;
    // Defaults to true so most rows can omit it; rows with a fourth field of false test case
    // folding.
    bool case_sensitive = true;
  };
  // A "]" right after "[" or "[!" is a member of the set rather than its end, and brackets always
  // form a class, so "data[1]" never matches its own literal text.
  const Case cases[] = {
      {"*.sas7bdat", "a.sas7bdat", true},
      {"*.SAS7BDAT", "a.sas7bdat", false},
      {"*.SAS7BDAT", "a.sas7bdat", true, false},
      {"*", ".hidden", true},  // a leading dot needs no literal match
      {"*", "", true},
      {"?", "", false},
      {"?", "\xC3\xA9", true},  // one character of two bytes
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"data[1].sas7bdat", "data1.sas7bdat", true},
      {"data[1].sas7bdat", "data[1].sas7bdat", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[A-C]", "b", true, false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[-a]", "-", true},
      {"[*?]", "?", true},
      {"a*b*c*d", "aXXbYcZZZd", true},
      {"a*b*c*d", "aXXbYcZZZ", false},
      {"a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // no blow-up
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "a/bx", false},
      {"a/**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"*", "a/b", true},  // "*" may cross "/" in a whole-path match
      {"caf\xC3\xA9*", "caf\xC3\xA9-2024", true},
      {"\xFF*", "\xFF" "abc", true},  // bytes that are not UTF-8 match themselves
  };
  for (const Case& c : cases) {
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    // Only case sensitivity changes per row; the default options let "*" cross "/" and match a
    // leading dot, as the rows show.
    MatchOptions options;
    options.case_sensitive = c.case_sensitive;
    EXPECT_EQ(pattern->matches(c.text, options), c.expected) << c.pattern << " ~ " << c.text;
  }
  // With both strict flags, "*" neither crosses "/" nor matches a leading "."; a pattern that
  // starts with a literal "." still matches a dotted name.
  MatchOptions strict;
  strict.require_literal_separator = true;
  strict.require_literal_leading_dot = true;
  EXPECT_FALSE(GlobPattern::compile("*")->matches("a/b", strict));
  EXPECT_FALSE(GlobPattern::compile("*")->matches(".hidden", strict));
  EXPECT_TRUE(GlobPattern::compile(".*")->matches(".hidden", strict));
}

// Each test gets a fresh tree named after the process id, removed first in case an earlier run
// left one behind; "link" points to "sub", so a walk can reach the same files by two routes.
class GlobExpand : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarry-glob-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* dir : {"sub/deep", "other", "empty"}) fs::create_directories(root_ / dir);
    // "A.SAS7BDAT" next to "a.sas7bdat" shows that expansion is case-sensitive, and
    // "data[1].sas7bdat" exists so the bracket pattern's miss on its literal name is visible.
    for (const char* file : {"a.sas7bdat", "A.SAS7BDAT", ".hidden.sas7bdat", "b.txt", "data1.sas7bdat",
                             "data[1].sas7bdat", "sub/x.sas7bdat", "sub/deep/x.sas7bdat", "other/x.sas7bdat"}) {
      std::ofstream(root_ / file) << "x";
    }
    fs::create_directory_symlink(root_ / "sub", root_ / "link");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Prefixes the root so every pattern is absolute; a pattern error fails the test and yields an
  // empty list, and error entries stay in place so their position in the order can be checked.
  std::vector<std::string> expand(const std::string& pattern_below_root) {
    const auto expanded = expand_glob(root_.string() + "/" + pattern_below_root);
    EXPECT_TRUE(expanded.has_value());
    std::vector<std::string> out;
    if (!expanded) return out;
    for (const auto& entry : *expanded) {
      if (!entry) {
        out.push_back("error: " + entry.error().to_string());
        continue;
      }
      out.push_back(entry->lexically_relative(root_).generic_string());
    }
    return out;
  }

  fs::path root_;
};

// Names come in byte order within a directory, so ".hidden" sorts before "a"; with "**", a
// directory's own matches come before those in its subdirectories.
TEST_F(GlobExpand, MatchesNamesInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand("*.sas7bdat"), (V{".hidden.sas7bdat", "a.sas7bdat", "data1.sas7bdat", "data[1].sas7bdat"}));
  EXPECT_EQ(expand("*.SAS7BDAT"), (V{"A.SAS7BDAT"}));
  EXPECT_EQ(expand("data[1].sas7bdat"), (V{"data1.sas7bdat"}));
  // A single "*" component does follow the symlink, so "link/x.sas7bdat" appears here, while the
  // "**" case below skips it.
  EXPECT_EQ(expand("*/x.sas7bdat"), (V{"link/x.sas7bdat", "other/x.sas7bdat", "sub/x.sas7bdat"}));
  // "**" does not descend through the link, so the linked files are found once.
  EXPECT_EQ(expand("**/x.sas7bdat"), (V{"other/x.sas7bdat", "sub/x.sas7bdat", "sub/deep/x.sas7bdat"}));
  // A trailing "/" keeps only directories, including the link to one, and the results carry no
  // trailing slash.
  EXPECT_EQ(expand("*/"), (V{"empty", "link", "other", "sub"}));
  EXPECT_EQ(expand("s?b/*"), (V{"sub/deep", "sub/x.sas7bdat"}));
  EXPECT_EQ(expand("nothing*"), V{});
  // A missing directory gives an empty list, not an error entry.
  EXPECT_EQ(expand("missing/*.sas7bdat"), V{});
  EXPECT_EQ(expand("b.txt/*"), V{});  // a file is not listed as a directory
}

// Relative patterns give relative paths, with no "./" added and a given one kept.
TEST_F(GlobExpand, RelativePatternsStayRelative) {
  // Relative patterns resolve against the process working directory, so it is moved to the root
  // here and put back afterwards.
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  std::vector<std::string> plain;
  std::vector<std::string> dotted;
  std::vector<std::string> recursive;
  for (const auto& [pattern, out] : {std::pair{"*.txt", &plain}, std::pair{"./s*/x.sas7bdat", &dotted},
                                     std::pair{"**/x.sas7bdat", &recursive}}) {
    const auto expanded = expand_glob(pattern);
    ASSERT_TRUE(expanded.has_value());
    for (const auto& entry : *expanded) out->push_back(entry ? entry->string() : "error");
  }
  fs::current_path(previous);
  EXPECT_EQ(plain, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(dotted, std::vector<std::string>{"./sub/x.sas7bdat"});
  EXPECT_EQ(recursive, (std::vector<std::string>{"other/x.sas7bdat", "sub/x.sas7bdat", "sub/deep/x.sas7bdat"}));
}

// The "a**" component is rejected when the pattern is compiled, so the outer result is an error
// rather than a list holding error entries.
TEST_F(GlobExpand, SyntaxErrorComesBeforeAnyMatching) {
  const auto expanded = expand_glob(root_.string() + "/a**");
  ASSERT_FALSE(expanded.has_value());
  EXPECT_THAT(expanded.error().to_string(), ::testing::HasSubstr("recursive wildcards must form a single path component"));
}

TEST_F(GlobExpand, UnreadableDirectoryIsAnErrorEntry) {
  // Root bypasses permission checks, so listing would succeed and no error entry would appear.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  // With every permission removed from "other", listing it fails; the permissions are restored
  // before the assertions so that TearDown can remove the tree.
  fs::permissions(root_ / "other", fs::perms::none);
  const auto entries = expand("*/x.sas7bdat");
  fs::permissions(root_ / "other", fs::perms::owner_all);
  // The unreadable directory takes the place of its match: three entries in name order "link",
  // "other", "sub", with the error in the middle.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_THAT(entries[1], ::testing::StartsWith("error: attempting to read `"));
  EXPECT_THAT(entries[1], ::testing::HasSubstr("Permission denied"));
}

}  // namespace
}  // namespace quarry::platform
