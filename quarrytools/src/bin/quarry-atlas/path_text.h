// The atlas's own path rules: the file name and stem of a file found on disk, removal of the
// root's leading components, and the output files' extension. Paths are shown with the shared
// display_path (text/path_text.h). These rules differ from the shared path texts on purpose:
// the atlas names files it walked on this system, so only the platform's separator separates
// (on POSIX "a\b.sas7bdat" is one file name, and its stem is "a\b", not "b"), and a path
// ending in a separator, "." or ".." names no file; the shared ones read lists of paths typed on
// any system, where "\" and "/" both separate and "a/" names "a".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::tools::atlas {

/// The final component, or empty when the path ends in no name ("", "/", "a/..", "a/.").
[[nodiscard]] std::string file_name_text(const std::filesystem::path& path);

/// The final component without its last extension; the extension is the text after the last
/// "." when that "." is not the first character (".sas7bdat" is all stem, "a." has stem "a").
[[nodiscard]] std::string file_stem_text(const std::filesystem::path& path);

/// The extension as above (without the "."), or nothing.
[[nodiscard]] std::optional<std::string> file_extension(const std::filesystem::path& path);

/// `path` without the leading components of `root`, compared one by one (repeated
/// separators and "." components are ignored); nothing when `path` does not begin with them.
[[nodiscard]] std::optional<std::filesystem::path> strip_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root);

/// `base` with its extension replaced by `extension`, or with "." and `extension` appended
/// when it has none (`report.txt` → `report.json`, `dir_map` → `dir_map.json`). A base
/// without a final name is returned unchanged.
[[nodiscard]] std::filesystem::path with_extension(const std::filesystem::path& base, std::string_view extension);

}  // namespace quarry::tools::atlas
