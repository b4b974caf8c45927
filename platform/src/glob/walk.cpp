#include "platform/walk.h"

#include <fmt/format.h>

#include "platform/os_error.h"
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace quarry::platform {
namespace fs = std::filesystem;

std::string WalkError::to_string() const {
  if (!path) return message;
  return fmt::format("IO error for operation on {}: {}", path->string(), message);
}

namespace {

struct DirId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const DirId&, const DirId&) = default;
};

[[nodiscard]] std::optional<DirId> dir_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return DirId{info.st_dev, info.st_ino};
}

struct Frame {
  std::vector<WalkEntry> children;  // still to visit, in reverse order (next at the back)
  std::optional<DirId> id;
};

[[nodiscard]] WalkError error_for(const fs::path& path, const std::error_code& ec) {
  return WalkError{path, os_error_text(ec)};
}

// The entries of one directory, ordered as the options say. With `report` set, failures are
// handed to it and skipped: a directory that cannot be opened gives no entries, one whose
// listing breaks off gives the entries read so far, an entry that cannot be read is left out.
// Without it the first failure is the result. An entry that cannot be read goes to
// on_unreadable_entry first, when the options have one.
[[nodiscard]] std::expected<std::vector<WalkEntry>, WalkError> list(
    const fs::path& dir, std::size_t depth, const WalkOptions& options,
    const std::function<void(const WalkError&)>* report) {
  std::vector<WalkEntry> entries;
  const auto failed = [&](const fs::path& where, const std::error_code& ec) -> bool {
    if (report == nullptr) return true;
    (*report)(error_for(where, ec));
    return false;
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (failed(dir, ec)) return std::unexpected(error_for(dir, ec));
    return entries;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (ec) {
      if (options.on_unreadable_entry) {
        options.on_unreadable_entry(error_for(it->path(), ec));
        ec.clear();
        continue;
      }
      if (failed(it->path(), ec)) return std::unexpected(error_for(it->path(), ec));
      ec.clear();
      continue;
    }
    entries.push_back({it->path(), depth, status.type()});
  }
  if (ec && failed(dir, ec)) return std::unexpected(error_for(dir, ec));
  if (options.sort_by_name) {
    std::sort(entries.begin(), entries.end(),
              [](const WalkEntry& a, const WalkEntry& b) { return a.path.filename().native() < b.path.filename().native(); });
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace

std::expected<void, WalkError> walk_directory(const fs::path& root, const WalkOptions& options,
                                              const std::function<bool(const WalkEntry&)>& visit) {
  std::error_code ec;
  const auto root_status = fs::status(root, ec);  // the root is followed when it is a link
  if (ec) return std::unexpected(error_for(root, ec));
  WalkEntry root_entry{root, 0, fs::symlink_status(root, ec).type()};
  if (options.min_depth == 0 && !visit(root_entry)) return {};
  if (root_status.type() != fs::file_type::directory || options.max_depth == 0) return {};

  std::vector<Frame> stack;
  // The root is listed strictly: a root that cannot be listed is an error, not an empty tree.
  auto children = list(root, 1, options, nullptr);
  if (!children) return std::unexpected(std::move(children.error()));
  stack.push_back({std::move(*children), options.follow_links ? dir_id(root) : std::nullopt});

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.children.empty()) {
      stack.pop_back();
      continue;
    }
    WalkEntry entry = std::move(frame.children.back());
    frame.children.pop_back();
    if (entry.depth >= options.min_depth && !visit(entry)) return {};
    if (entry.depth >= options.max_depth) continue;

    bool descend = entry.type == fs::file_type::directory;
    std::optional<DirId> id;
    if (entry.type == fs::file_type::symlink && options.follow_links) {
      descend = fs::is_directory(entry.path, ec);
      ec.clear();
    }
    if (!descend) continue;
    if (options.follow_links) {
      // Do not enter a directory that is already on the current path (a link cycle).
      id = dir_id(entry.path);
      const bool cycle = id && std::any_of(stack.begin(), stack.end(), [&](const Frame& f) { return f.id == id; });
      if (cycle) continue;
    }
    auto grandchildren = list(entry.path, entry.depth + 1, options, options.on_error ? &options.on_error : nullptr);
    if (!grandchildren) return std::unexpected(std::move(grandchildren.error()));
    stack.push_back({std::move(*grandchildren), id});
  }
  return {};
}

}  // namespace quarry::platform
