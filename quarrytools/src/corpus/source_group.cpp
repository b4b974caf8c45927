#include "corpus/source_group.h"

#include <cstddef>
#include <optional>

#include "text/path_text.h"
#include "text/utf8_text.h"

namespace quarry::tools::corpus {
namespace {

using Kind = PathComponent::Kind;

[[nodiscard]] constexpr bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

[[nodiscard]] constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// The end of the component that starts at `pos` (the next separator or the end).
[[nodiscard]] std::size_t component_end(std::string_view path, std::size_t pos) noexcept {
  while (pos < path.size() && !is_separator(path[pos])) ++pos;
  return pos;
}

/// Skips one separator and the name after it; returns where that name ends.
[[nodiscard]] std::size_t skip_named_part(std::string_view path, std::size_t pos) noexcept {
  if (pos < path.size() && is_separator(path[pos])) ++pos;
  return component_end(path, pos);
}

/// The length of the prefix at the start of `path`, 0 when there is none.
[[nodiscard]] std::size_t prefix_length(std::string_view path) noexcept {
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return 2;
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return 0;
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
    // Verbatim and device prefixes: "\\?\UNC\server\share", else up to the next separator.
    const std::size_t body = 4;
    const std::size_t first = component_end(path, body);
    if (path[2] == '?' && path.substr(body, first - body) == "UNC") {
      return skip_named_part(path, skip_named_part(path, first));
    }
    return first;
  }
  // "\\server\share": the server name must not be empty.
  const std::size_t server_end = component_end(path, 2);
  if (server_end == 2) return 0;
  return skip_named_part(path, server_end);
}

}  // namespace

std::vector<PathComponent> split_path_components(std::string_view path) {
  std::vector<PathComponent> components;
  std::size_t pos = prefix_length(path);
  if (pos > 0) components.push_back({Kind::Prefix, path.substr(0, pos)});
  if (pos < path.size() && is_separator(path[pos])) {
    components.push_back({Kind::Root, path.substr(pos, 1)});
    while (pos < path.size() && is_separator(path[pos])) ++pos;
  }
  const bool relative = components.empty();
  bool first = true;
  while (pos < path.size()) {
    const std::size_t end = component_end(path, pos);
    const std::string_view name = path.substr(pos, end - pos);
    if (name == ".") {
      if (first && relative) components.push_back({Kind::CurDir, name});
    } else if (name == "..") {
      components.push_back({Kind::ParentDir, name});
    } else if (!name.empty()) {
      components.push_back({Kind::Normal, name});
    }
    first = false;
    pos = end;
    while (pos < path.size() && is_separator(path[pos])) ++pos;
  }
  return components;
}

std::string report_file_name(std::string_view path) {
  const std::vector<PathComponent> components = split_path_components(path);
  if (components.empty() || components.back().kind != Kind::Normal) return {};
  return std::string(components.back().text);
}

std::string derive_source_group(std::string_view path) {
  const std::vector<PathComponent> components = split_path_components(path);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const PathComponent& c = components[i];
    if (c.kind != Kind::Prefix && c.kind != Kind::Normal) continue;
    if (c.text != "raw_data") continue;
    if (i + 1 == components.size()) return "raw_data";
    const PathComponent& next = components[i + 1];
    return next.kind == Kind::Root ? std::string("\\") : std::string(next.text);
  }
  // The parent is every component but the last; a path that is only a prefix and/or a root,
  // or has nothing before its last component, has no parent name.
  if (components.size() < 2) return "root";
  const PathComponent& parent_last = components[components.size() - 2];
  if (parent_last.kind != Kind::Normal) return "root";
  return std::string(parent_last.text);
}

std::string derive_source_group(const std::filesystem::path& path) {
  return derive_source_group(std::string_view(display_path(path)));
}

}  // namespace quarry::tools::corpus
