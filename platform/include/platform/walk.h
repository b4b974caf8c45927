// A depth-first directory walker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace quarry::platform {

struct WalkEntry {
  std::filesystem::path path;  // the root joined with the entry's relative path
  std::size_t depth = 0;       // 0 for the root itself
  std::filesystem::file_type type = std::filesystem::file_type::unknown;  // without following links
};

struct WalkError {
  std::optional<std::filesystem::path> path;  // what was being read, when known
  std::string message;                        // the operating system's description
  /// "IO error for operation on {path}: {message}", or the message alone without a path.
  [[nodiscard]] std::string to_string() const;
};

struct WalkOptions {
  std::size_t min_depth = 1;  // 1: the root itself is not visited
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  /// Descend into symbolic links to directories (the root is always followed). A link back
  /// to a directory on the current path is not descended again.
  bool follow_links = false;
  /// Visit each directory's entries in name (byte) order; otherwise in listing order.
  bool sort_by_name = true;
  /// When set, a failure below the root — a directory that cannot be listed (in full or part
  /// way), an entry that cannot be read or has vanished since it was listed — is handed to
  /// this callback and skipped, and the walk goes on with the next entry. The root itself
  /// still fails the walk: a root that cannot be read or listed is never an empty tree.
  std::function<void(const WalkError&)> on_error;
  /// When set, an entry whose own information cannot be read once it has been listed (its
  /// path longer than the system takes, or gone since the listing) is handed to this
  /// callback instead of on_error and left out, at every depth, the root's own entries too.
  /// A directory that cannot be listed is still on_error's, or the walk's end.
  std::function<void(const WalkError&)> on_unreadable_entry;
};

/// Calls `visit` for every entry under `root` (and the root itself when min_depth is 0),
/// depth first, a directory before its contents. `visit` returns false to stop the walk.
/// Without `on_error`, the first directory that cannot be listed, or entry that cannot be
/// read, ends the walk with its error; with it, only a failure at the root does.
[[nodiscard]] std::expected<void, WalkError> walk_directory(const std::filesystem::path& root,
                                                            const WalkOptions& options,
                                                            const std::function<bool(const WalkEntry&)>& visit);

}  // namespace quarry::platform
