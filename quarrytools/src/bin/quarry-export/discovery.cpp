#include "discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/glob.h"
#include "platform/os_error.h"
#include "platform/walk.h"
#include "text/path_text.h"
#include "text/utf8_text.h"

namespace quarry::exporter {
namespace {

namespace fs = std::filesystem;

// Following symbolic links, as every test of discovery does; the error number when the
// path's information cannot be read.
enum class Found : std::uint8_t { Nothing, File, Directory };

std::expected<Found, int> what_is(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return Found::Directory;
  if (S_ISREG(info.st_mode)) return Found::File;
  return Found::Nothing;
}

bool is_pattern(std::string_view text) {
  return tools::is_well_formed_utf8(text) && text.find_first_of("*?[") != std::string_view::npos;
}

// The parent a file is rooted at: "." when the path has no parent at all, the empty path for
// a bare file name.
fs::path parent_root(const fs::path& path) {
  if (path.empty() || path == path.root_path()) return ".";
  return path.parent_path();
}

void take_file(const fs::path& path, std::vector<InputFile>& out) {
  if (tools::has_sas7bdat_extension(path.native())) out.push_back({parent_root(path), path});
}

// An entry of a walked directory whose information cannot be read (a path longer than the
// system takes, a link to nothing) is passed over and the others still convert; it is said,
// as a file of another extension is, and leaves the exit status alone.
void skip_unreadable(const fs::path& entry, std::string_view reason, DiscoveredInputs& out) {
  out.notices.push_back({fmt::format("{}: skipped: {}", tools::display_path(entry), reason), false});
}

// Takes the walked entry when it is a file (a link to a file counts) with our extension.
void take_entry(const fs::path& root, const fs::path& entry, DiscoveredInputs& out) {
  if (!tools::has_sas7bdat_extension(entry.native())) return;
  const auto found = what_is(entry);
  if (!found) {
    skip_unreadable(entry, platform::os_error_text(found.error()), out);
  } else if (*found == Found::File) {
    out.files.push_back({root, entry});
  }
}

tools::RunStatus walk_directory_input(const fs::path& dir, DirTraversal traversal, DiscoveredInputs& out) {
  if (traversal == DirTraversal::Recursive) {
    platform::WalkOptions options;
    options.follow_links = false;  // links met inside the walk are not descended into
    // An entry the walker cannot look at may be a directory, so it is said whatever its name.
    options.on_unreadable_entry = [&](const platform::WalkError& error) {
      skip_unreadable(error.path.value_or(dir), error.message, out);
    };
    // A directory below the root that cannot be listed is passed over the same way: the files
    // of the rest of the tree still convert. The root itself still fails the walk.
    options.on_error = options.on_unreadable_entry;
    const auto walked = platform::walk_directory(dir, options, [&](const platform::WalkEntry& entry) {
      if (entry.type != fs::file_type::directory) take_entry(dir, entry.path, out);
      return true;
    });
    if (!walked) return std::unexpected(tools::RunError(walked.error().to_string()));
    return {};
  }
  // One level: the directory's own entries, "." and ".." excluded (the iterator never shows them).
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(tools::RunError::from_os(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) take_entry(dir, it->path(), out);
  if (ec) return std::unexpected(tools::RunError::from_os(ec));
  return {};
}

tools::RunStatus expand_pattern(const std::string& pattern, DirTraversal traversal, DiscoveredInputs& out) {
  platform::MatchOptions options;
  options.case_sensitive = true;
  options.require_literal_leading_dot = false;  // "*" also matches names that begin with "."
  auto matches = platform::expand_glob(pattern, options);
  if (!matches) return std::unexpected(tools::RunError(matches.error().to_string()));
  for (const platform::GlobEntry& match : *matches) {
    if (!match) return std::unexpected(tools::RunError(match.error().to_string()));
    // A match whose information cannot be read is passed over; what the matcher itself could
    // not read has failed the run above.
    switch (what_is(*match).value_or(Found::Nothing)) {
      case Found::Directory: {
        auto walked = walk_directory_input(*match, traversal, out);
        if (!walked) return walked;
        break;
      }
      case Found::File:
        take_file(*match, out.files);
        break;
      case Found::Nothing:
        break;
    }
  }
  return {};
}

// One path component of strip_root: the root, ".", ".." or a name.
struct Component {
  enum class Kind : std::uint8_t { Root, Current, Parent, Name } kind;
  std::string_view name;

  friend bool operator==(const Component&, const Component&) = default;
};

// Splits at "/" (the separator of this platform; "\" is an ordinary name character here).
// Empty components vanish, and so does every "." but a leading one.
std::vector<Component> components_of(std::string_view text) {
  std::vector<Component> parts;
  std::size_t pos = 0;
  if (text.starts_with('/')) {
    parts.push_back({Component::Kind::Root, {}});
    pos = 1;
  }
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view name = text.substr(pos, slash - pos);
    if (name == ".") {
      if (parts.empty()) parts.push_back({Component::Kind::Current, {}});
    } else if (name == "..") {
      parts.push_back({Component::Kind::Parent, {}});
    } else if (!name.empty()) {
      parts.push_back({Component::Kind::Name, name});
    }
    pos = slash + 1;
  }
  return parts;
}

}  // namespace

tools::RunResult<DiscoveredInputs> discover_inputs(std::span<const fs::path> inputs, DirTraversal traversal) {
  DiscoveredInputs discovered;
  for (const fs::path& input : inputs) {
    const std::string& text = input.native();
    if (is_pattern(text)) {
      auto expanded = expand_pattern(text, traversal, discovered);
      if (!expanded) return std::unexpected(std::move(expanded.error()));
      continue;
    }
    // Named outright: a typing mistake or a vanished file must not pass unnoticed while the
    // other inputs convert.
    struct stat info {};
    if (::stat(input.c_str(), &info) != 0) {
      const int code = errno;
      discovered.notices.push_back(
          {fmt::format("{}: {}", tools::to_utf8_lossy(text), platform::os_error_text(code)), true});
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      auto walked = walk_directory_input(input, traversal, discovered);
      if (!walked) return std::unexpected(std::move(walked.error()));
    } else if (!tools::has_sas7bdat_extension(input.native())) {
      // Shell globs bring such files along; saying so is enough.
      discovered.notices.push_back(
          {fmt::format("{}: skipped: not a .sas7bdat file", tools::to_utf8_lossy(text)), false});
    } else if (S_ISREG(info.st_mode)) {
      take_file(input, discovered.files);
    }
  }
  return discovered;
}

void order_inputs(std::vector<InputFile>& inputs) {
  const auto order = [](const InputFile& a, const InputFile& b) {
    const int by_root = tools::compare_path_order(a.root.native(), b.root.native());
    if (by_root != 0) return by_root < 0;
    return tools::compare_path_order(a.path.native(), b.path.native()) < 0;
  };
  std::stable_sort(inputs.begin(), inputs.end(), order);
  // An entry equal in order to a kept one of its run is dropped only when it is the same
  // listed path: two files that merely sort as one ("a\\b" and "a/b" on POSIX) both stay.
  const auto same = [](const InputFile& a, const InputFile& b) {
    return tools::compare_path_order(a.root.native(), b.root.native()) == 0 &&
           tools::is_same_listed_path(a.path, b.path);
  };
  std::vector<InputFile> kept;
  kept.reserve(inputs.size());
  std::size_t run_start = 0;
  for (InputFile& input : inputs) {
    if (!kept.empty() && order(kept.back(), input)) run_start = kept.size();
    bool duplicate = false;
    for (std::size_t i = run_start; i < kept.size() && !duplicate; ++i) duplicate = same(kept[i], input);
    if (!duplicate) kept.push_back(std::move(input));
  }
  inputs = std::move(kept);
}

fs::path strip_root(const fs::path& path, const fs::path& root) {
  const std::string& text = path.native();
  const auto cp = components_of(text);
  const auto cr = components_of(root.native());
  if (cr.size() > cp.size()) return path;
  for (std::size_t i = 0; i < cr.size(); ++i) {
    if (cp[i] != cr[i]) return path;
  }
  fs::path rel;
  for (std::size_t i = cr.size(); i < cp.size(); ++i) {
    switch (cp[i].kind) {
      case Component::Kind::Root:
        rel /= "/";
        break;
      case Component::Kind::Current:
        rel /= ".";
        break;
      case Component::Kind::Parent:
        rel /= "..";
        break;
      case Component::Kind::Name:
        rel /= fs::path(std::string(cp[i].name));
        break;
    }
  }
  return rel;
}

}  // namespace quarry::exporter
