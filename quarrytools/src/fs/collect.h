// The corpus walk: every SAS7BDAT file at or under a path, in discovery order.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/os_error.h"

namespace quarry::tools {

/// The deepest directory nesting the walk enters below its root.
inline constexpr std::size_t kMaxWalkDepth = 512;

/// A failed walk: the system's error and the entry below the root it was met at (empty when it
/// was met at the root itself).
struct WalkError {
  OsError error;
  std::filesystem::path entry;

  /// The system's text, after "{entry}: " when the failure lies below the root (the root is
  /// the path the caller gave, so its error needs no name): "data/gone.sas7bdat: No such file
  /// or directory (os error 2)".
  [[nodiscard]] std::string text() const;
};

/// Appends to `files` every file at or under `path` whose extension is "sas7bdat" in any ASCII
/// case (text/path_text.h), depth first, each directory's entries in listing order, entry paths
/// formed as `path` + "/" + name (no separator added when `path` ends with one). Links are
/// followed. The first failure ends the walk and is returned (entries found so far stay):
/// the metadata of the path or of an entry (a missing root, a broken link), a directory that
/// cannot be listed (one that vanished after its metadata was read counts as empty), a failed
/// read of the next entry. A directory that is already on the current path (a link to an
/// ancestor) or nesting deeper than kMaxWalkDepth ends the walk with ELOOP,
/// "Too many levels of symbolic links (os error 40)". The error names the entry it was met at
/// (the directory whose listing failed, for a failed read of its next entry).
[[nodiscard]] std::expected<void, WalkError> collect_sas7bdat_files(const std::filesystem::path& path,
                                                                    std::vector<std::filesystem::path>& files);

}  // namespace quarry::tools
