/*
 * Exercises walk_directory on a small temporary tree that holds files, a directory symlink and a
 * symlink back to the root. The fixture rebuilds the tree for each test. Its walk helper flattens
 * every visited entry into a "depth relative-path" string, with / marking directories and @
 * marking symlinks, so order and depth compare as plain vectors. The error tests drop privileges
 * through Unprivileged to make directories unreadable. They then check which failures end the
 * walk, which go to on_error or on_unreadable_entry, and what is skipped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/walk.h"
#include "support/temp_dir/directory_chain.h"
#include "support/unprivileged.h"

namespace quarry::platform {
namespace {

namespace fs = std::filesystem;

using quarry::testing::Unprivileged;

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and remove_all clears whatever a
    // crashed earlier run left behind.
    root_ = fs::temp_directory_path() / ("quarry-walk-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "b/inner");
    fs::create_directories(root_ / "a");
    for (const char* file : {"z.txt", "a/1.sas7bdat", "b/2.sas7bdat", "b/inner/3.sas7bdat"}) {
      std::ofstream(root_ / file) << "x";
    }
    // c-link points at b, so following it repeats b's contents under another path.
    fs::create_directory_symlink(root_ / "b", root_ / "c-link");
    fs::create_directory_symlink(root_, root_ / "b/inner/loop");  // a cycle when followed
  }
  void TearDown() override { fs::remove_all(root_); }

  // An empty start means the root. The visitor always returns true, so the walk only stops on its
  // own.
  std::vector<std::string> walk(const WalkOptions& options, const fs::path& start = {}) {
    std::vector<std::string> seen;
    const auto walked = walk_directory(start.empty() ? root_ : start, options, [&](const WalkEntry& entry) {
      std::string rel = entry.path.lexically_relative(root_).generic_string();
      if (entry.type == fs::file_type::directory) rel += "/";
      if (entry.type == fs::file_type::symlink) rel += "@";
      seen.push_back(std::to_string(entry.depth) + " " + rel);
      return true;
    });
    EXPECT_TRUE(walked.has_value()) << walked.error().to_string();
    return seen;
  }

  fs::path root_;
};

// With default options the root itself is not listed, siblings come in name order, and each
// directory is followed at once by its contents. Symlinks are listed as links and never entered.
TEST_F(Walk, DepthFirstInNameOrderWithoutFollowingLinks) {
  EXPECT_EQ(walk({}), (std::vector<std::string>{"1 a/", "2 a/1.sas7bdat", "1 b/", "2 b/2.sas7bdat", "2 b/inner/",
                                                "3 b/inner/3.sas7bdat", "3 b/inner/loop@", "1 c-link@", "1 z.txt"}));
}

TEST_F(Walk, DepthLimitsAndTheRoot) {
  WalkOptions options;
  options.min_depth = 0;
  options.max_depth = 1;
  // min_depth 0 adds the root, which lexically_relative turns into ".", and max_depth 1 keeps the
  // walk out of a and b.
  EXPECT_EQ(walk(options), (std::vector<std::string>{"0 ./", "1 a/", "1 b/", "1 c-link@", "1 z.txt"}));
}

TEST_F(Walk, FollowingLinksStopsAtCycles) {
  WalkOptions options;
  options.follow_links = true;
  const auto seen = walk(options);
  // The linked directory is walked like a real one ...
  EXPECT_THAT(seen, ::testing::Contains("2 c-link/2.sas7bdat"));
  // ... and the link back to the root is listed but not entered again.
  EXPECT_THAT(seen, ::testing::Contains("3 b/inner/loop@"));
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::HasSubstr("loop/"))));
}

TEST_F(Walk, StopsWhenTheVisitorSaysSo) {
  int visits = 0;
  // The third call returns false (3 < 3), so the walk stops after exactly three visits and still
  // reports success.
  const auto walked = walk_directory(root_, {}, [&](const WalkEntry&) { return ++visits < 3; });
  EXPECT_TRUE(walked.has_value());
  EXPECT_EQ(visits, 3);
}

TEST_F(Walk, MissingRootAndUnreadableDirectory) {
  // A missing root fails with the form "IO error for operation on <path>: <message> (os error N)".
  const auto missing = walk_directory(root_ / "nope", {}, [](const WalkEntry&) { return true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().to_string(), ::testing::StartsWith("IO error for operation on "));
  EXPECT_THAT(missing.error().to_string(), ::testing::HasSubstr("No such file or directory (os error 2)"));

  // A file as the root is no error: there is nothing below it.
  EXPECT_EQ(walk({}, root_ / "z.txt"), std::vector<std::string>{});

  // When privileges cannot be dropped, the directory would stay readable anyway. Its mode is
  // restored before skipping so that TearDown can still delete it.
  fs::permissions(root_ / "b", fs::perms::none);
  // The result is declared outside the block so that privileges are back before the assertions
  // run.
  std::expected<void, WalkError> denied;
  {
    const Unprivileged guard;
    if (!guard.effective()) {
      fs::permissions(root_ / "b", fs::perms::owner_all);
      GTEST_SKIP() << "cannot drop privileges";
    }
    denied = walk_directory(root_, {}, [](const WalkEntry&) { return true; });
  }
  // The mode is restored before any ASSERT can return early, so the tree stays removable.
  fs::permissions(root_ / "b", fs::perms::owner_all);
  // Without on_error, an unreadable directory below the root ends the whole walk.
  ASSERT_FALSE(denied.has_value());
  EXPECT_THAT(denied.error().to_string(), ::testing::HasSubstr("Permission denied"));
}

// With on_error set, the same failure is reported once, and the walk carries on with b's siblings.
TEST_F(Walk, ReportedErrorsBelowTheRootAreSkipped) {
  fs::permissions(root_ / "b/inner", fs::perms::none);
  std::vector<std::string> seen;
  std::vector<std::string> errors;
  WalkOptions options;
  options.on_error = [&](const WalkError& error) { errors.push_back(error.to_string()); };
  std::expected<void, WalkError> walked;
  {
    const Unprivileged guard;
    if (!guard.effective()) {
      fs::permissions(root_ / "b/inner", fs::perms::owner_all);
      GTEST_SKIP() << "cannot drop privileges";
    }
    walked = walk_directory(root_, options, [&](const WalkEntry& entry) {
      seen.push_back(entry.path.lexically_relative(root_).generic_string());
      return true;
    });
  }
  fs::permissions(root_ / "b/inner", fs::perms::owner_all);
  ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
  // The unreadable folder is listed itself, its contents are not, and the walk goes on past it.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/1.sas7bdat", "b", "b/2.sas7bdat", "b/inner", "c-link", "z.txt"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "IO error for operation on " + (root_ / "b/inner").string() +
                           ": Permission denied (os error 13)");
}

// A directory whose path grows longer than the system takes can be listed up to the last
// directory that still fits; the entry beyond cannot be looked at. It ends a walk without a
// callback for it, and goes to on_unreadable_entry with one, the walk going on.
TEST_F(Walk, AnEntryTooLongToReadGoesToItsOwnCallback) {
  fs::create_directory(root_ / "deep");
  const quarry::testing::DirectoryChain chain(root_ / "deep", (root_ / "deep").string(), PATH_MAX + 300);
  ASSERT_TRUE(chain.ok());
  const std::string too_long = chain.first_too_long();
  const std::string expected = "IO error for operation on " + too_long + ": File name too long (os error 36)";

  // With no callbacks, the entry that is too long fails the whole walk with exactly that error.
  const auto strict = walk_directory(root_, {}, [](const WalkEntry&) { return true; });
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().to_string(), expected);

  std::vector<std::string> unreadable;
  std::vector<std::string> listing_errors;
  WalkOptions options;
  options.on_unreadable_entry = [&](const WalkError& error) { unreadable.push_back(error.to_string()); };
  // on_error is set as well, to show that the too-long entry goes only to on_unreadable_entry,
  // never to both callbacks.
  options.on_error = [&](const WalkError& error) { listing_errors.push_back(error.to_string()); };
  std::vector<std::string> seen;
  const auto walked = walk_directory(root_, options, [&](const WalkEntry& entry) {
    seen.push_back(entry.path.string());
    return true;
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
  EXPECT_EQ(unreadable, std::vector<std::string>{expected});
  EXPECT_EQ(listing_errors, std::vector<std::string>{});
  // Every directory of the chain up to the one too long is visited, and the rest of the tree.
  const auto& chain_dirs = chain.shown();
  // readable is the position of the first too-long path in the chain. Every directory before it
  // must be seen once, and it and everything after it not at all.
  const std::size_t readable = static_cast<std::size_t>(
      std::find(chain_dirs.begin(), chain_dirs.end(), too_long) - chain_dirs.begin());
  for (std::size_t i = 0; i < chain_dirs.size(); ++i) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), chain_dirs[i]), i < readable ? 1 : 0) << i;
  }
  EXPECT_THAT(seen, ::testing::Contains((root_ / "b/inner/3.sas7bdat").string()));
  EXPECT_THAT(seen, ::testing::Contains((root_ / "z.txt").string()));
}

// Unlike directories below it, the root cannot be skipped.
TEST_F(Walk, AnUnreadableRootFailsEvenWithAnErrorCallback) {
  fs::permissions(root_, fs::perms::none);
  int reported = 0;
  WalkOptions options;
  options.on_error = [&](const WalkError&) { ++reported; };
  std::expected<void, WalkError> walked;
  {
    const Unprivileged guard;
    if (!guard.effective()) {
      fs::permissions(root_, fs::perms::owner_all);
      GTEST_SKIP() << "cannot drop privileges";
    }
    walked = walk_directory(root_, options, [](const WalkEntry&) { return true; });
  }
  // The mode is restored before the assertions so that TearDown can remove the tree even if one of
  // them fails.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().to_string(), "IO error for operation on " + root_.string() + ": Permission denied (os error 13)");
  // A count of zero shows the root's failure bypasses on_error entirely.
  EXPECT_EQ(reported, 0);
}

}  // namespace
}  // namespace quarry::platform
