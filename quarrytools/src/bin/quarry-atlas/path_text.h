// Paths as the atlas writes them: lossy UTF-8 text with the platform's separators, the file
// name and stem rules, and removal of the root's leading components.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::tools::atlas {

/// The path's text; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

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
