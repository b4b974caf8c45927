/*
 * Finds SAS7BDAT files by a depth-first walk: walk stats each path, following links, keeps a
 * matching file, and for a directory lists its entries and calls itself on each. One ancestors
 * stack of device and inode pairs is shared by every level: a directory is pushed before its
 * listing and popped after it. The stack finds link cycles, bounds the depth, and when empty marks
 * the root, whose failures carry no entry path.
 */
#include "fs/collect.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "text/path_text.h"

namespace quarry::tools {
namespace {

struct DirectoryId {
  dev_t device;
  ino_t inode;
};

class DirectoryHandle {
 public:
  explicit DirectoryHandle(DIR* dir) noexcept : dir_(dir) {}
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  // Closes the listing on every return, the failing ones included.
  ~DirectoryHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] DIR* get() const noexcept { return dir_; }

 private:
  DIR* dir_;
};

// Adds "/" only when `dir` is non-empty and does not already end in a separator: "data/" and
// "a.sas7bdat" give "data/a.sas7bdat", "" and "x" give "x".
std::filesystem::path join(const std::filesystem::path& dir, std::string_view name) {
  std::string text = dir.native();
  if (!text.empty() && !is_path_separator(text.back())) text.push_back('/');
  text.append(name);
  return std::filesystem::path(std::move(text));
}

// The walk's failure at `path`; the root's own failure carries no entry.
std::unexpected<WalkError> failed_at(const std::filesystem::path& path, const std::vector<DirectoryId>& ancestors,
                                     OsError error) {
  return std::unexpected(WalkError{error, ancestors.empty() ? std::filesystem::path() : path});
}

std::expected<void, WalkError> walk(const std::filesystem::path& path, std::vector<std::filesystem::path>& files,
                                    std::vector<DirectoryId>& ancestors) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failed_at(path, ancestors, OsError::last());
  if (!S_ISDIR(info.st_mode)) {
    if (has_sas7bdat_extension(path.native())) files.push_back(path);
    return {};
  }
  // A directory already on the path below the root is a cycle of links; following it again
  // would never end.
  for (const DirectoryId& seen : ancestors) {
    if (seen.device == info.st_dev && seen.inode == info.st_ino) return failed_at(path, ancestors, OsError{ELOOP});
  }
  // The stack holds the directories above this one, so the root has 0 and a directory 513 levels
  // below it is refused.
  if (ancestors.size() > kMaxWalkDepth) return failed_at(path, ancestors, OsError{ELOOP});

  DirectoryHandle dir(::opendir(path.c_str()));
  if (dir.get() == nullptr) {
    if (errno == ENOENT) return {};
    return failed_at(path, ancestors, OsError::last());
  }
  ancestors.push_back({info.st_dev, info.st_ino});
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno set by the call tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        const OsError error = OsError::last();
        // Popped before failed_at, so a failed listing of the root itself reports no entry.
        ancestors.pop_back();
        return failed_at(path, ancestors, error);
      }
      break;
    }
    const std::string_view name(entry->d_name);
    // These name the directory itself and its parent; following them would never end.
    if (name == "." || name == "..") continue;
    auto nested = walk(join(path, name), files, ancestors);
    // The first failure below ends the whole walk; files found so far stay in `files`.
    if (!nested) return nested;
  }
  ancestors.pop_back();
  return {};
}

}  // namespace

std::string WalkError::text() const {
  if (entry.empty()) return error.text();
  return display_path(entry) + ": " + error.text();
}

std::expected<void, WalkError> collect_sas7bdat_files(const std::filesystem::path& path,
                                                      std::vector<std::filesystem::path>& files) {
  std::vector<DirectoryId> ancestors;
  return walk(path, files, ancestors);
}

}  // namespace quarry::tools
