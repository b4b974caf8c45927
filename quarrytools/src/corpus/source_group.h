// Path texts of the fixture profile: the components of a path under the rules of the platform
// the archives come from ("\" and "/" both separate; a drive or share prefix, the root, ".",
// ".." and names are components), the report's file name and the source group. The display
// text of a path is the shared one (text/path_text.h, display_path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::tools::corpus {

struct PathComponent {
  enum class Kind : std::uint8_t { Prefix, Root, CurDir, ParentDir, Normal };
  Kind kind = Kind::Normal;
  std::string_view text;

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

/// The components of `path`. Repeated separators are one; a "." is a component only at the
/// start of a relative path (elsewhere it is dropped); a trailing separator adds nothing.
/// Prefixes: "X:" (a drive letter), "\\server\share", "\\?\..." and "\\.\..." (up to the next
/// separator, or "\\?\UNC\server\share"). The views point into `path`.
[[nodiscard]] std::vector<PathComponent> split_path_components(std::string_view path);

/// The path's last component when it is a name, else the empty text. Unlike the shared
/// path_file_name (text/path_text.h), which knows no prefixes and keeps a final ".", a drive or
/// share prefix is no name here ("C:" has none) and an inner "." is passed over ("a/." is "a").
[[nodiscard]] std::string report_file_name(std::string_view path);

/// The group a file belongs to. With a component exactly "raw_data" (case-sensitive; the
/// root, "." and ".." are passed over): the component after the first one ("\" for a root,
/// "." and ".." as they are), or "raw_data" when it is the last. Without: the name of the
/// directory holding the file, or "root" when there is none (a bare name, a root, a parent
/// ending in "..").
[[nodiscard]] std::string derive_source_group(std::string_view path);
[[nodiscard]] std::string derive_source_group(const std::filesystem::path& path);

}  // namespace quarry::tools::corpus
