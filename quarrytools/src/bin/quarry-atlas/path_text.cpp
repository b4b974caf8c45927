/*
 * Implements the atlas's path rules on std::filesystem::path. final_name and extension_dot are
 * shared by the name, stem, extension and renaming functions, and components normalises both sides
 * of the prefix comparison in strip_root.
 */
#include "path_text.h"

#include <vector>

#include "text/utf8_text.h"

namespace quarry::tools::atlas {
namespace fs = std::filesystem;

namespace {

// The last component of the native text, and whether it names something.
[[nodiscard]] std::string final_name(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == "..") return {};
  return text;
}

[[nodiscard]] std::size_t extension_dot(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A dot at offset 0 starts the name rather than an extension, so such a name has no extension.
  return dot == std::string::npos || dot == 0 ? std::string::npos : dot;
}

// The components that carry meaning: repeated separators and "." steps drop out.
[[nodiscard]] std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    // Iterating a path that ends in a separator yields an empty final element, and "a/./b" yields
    // "."; both are skipped, so "a//b/" and "a/b" give the same components.
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::string file_name_text(const fs::path& path) { return to_utf8_lossy(final_name(path)); }

std::string file_stem_text(const fs::path& path) {
  const std::string name = final_name(path);
  const std::size_t dot = extension_dot(name);
  return to_utf8_lossy(dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, dot));
}

std::optional<std::string> file_extension(const fs::path& path) {
  const std::string name = final_name(path);
  const std::size_t dot = extension_dot(name);
  if (dot == std::string::npos) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root) {
  const std::vector<fs::path> parts = components(path);
  const std::vector<fs::path> prefix = components(root);
  // Example: "data/x/a.sas7bdat" under "./data" gives "x/a.sas7bdat"; a path equal to the root
  // gives an empty path rather than nothing.
  if (prefix.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (parts[i] != prefix[i]) return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = prefix.size(); i < parts.size(); ++i) rest /= parts[i];
  return rest;
}

fs::path with_extension(const fs::path& base, std::string_view extension) {
  const std::string name = final_name(base);
  if (name.empty()) return base;
  const std::size_t dot = extension_dot(name);
  // "a." has its dot at offset 1 and becomes "a.json"; ".hidden" has no extension and becomes
  // ".hidden.json".
  std::string replaced = dot == std::string::npos ? name : name.substr(0, dot);
  replaced.push_back('.');
  replaced.append(extension);
  return base.parent_path() / replaced;
}

}  // namespace quarry::tools::atlas
