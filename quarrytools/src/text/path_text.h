// Path texts the programs print and compare: the final component, its stem and extension,
// the order in which corpus paths are sorted, and the text a path is displayed with.
//
// Both "\" and "/" separate components here, whatever the platform, so that a list of paths
// typed on one system sorts the same on another: "in\a" and "in/a" are the same path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::tools {

/// True for the two component separators, "\" and "/".
[[nodiscard]] constexpr bool is_path_separator(char c) noexcept { return c == '/' || c == '\\'; }

/// The final component of `path`, trailing separators ignored; none for an empty path, a path
/// of separators only, or a final component "..". "." is returned as ".".
[[nodiscard]] std::optional<std::string_view> path_file_name(std::string_view path) noexcept;

/// The extension of the final component: the text after its last ".", none when the component
/// is missing, is "..", has no "." or its only "." is its first character (".sas7bdat" has none).
[[nodiscard]] std::optional<std::string_view> path_extension(std::string_view path) noexcept;

/// The final component without its extension (and without the "." before it); none when there
/// is no final component. ".profile" is its own stem.
[[nodiscard]] std::optional<std::string_view> path_file_stem(std::string_view path) noexcept;

/// True when the extension is "sas7bdat" in any ASCII case.
[[nodiscard]] bool has_sas7bdat_extension(std::string_view path) noexcept;

/// Compares two paths component by component: a leading separator (a root) sorts before a
/// leading ".", which sorts before "..", which sorts before names; repeated separators and
/// every "." but a leading one are ignored; names compare by their bytes (unsigned); a path
/// that is a prefix of the other sorts first. Returns <0, 0 or >0.
[[nodiscard]] int compare_path_order(std::string_view a, std::string_view b) noexcept;

/// True when the components of `prefix` are the first components of `path`, compared as
/// compare_path_order compares them: "data\x\a" starts with "data" and with "data/", not
/// "data2\a"; a path with no components (the empty text) is a prefix of every path.
[[nodiscard]] bool path_starts_with(std::string_view path, std::string_view prefix) noexcept;

/// True when `a` and `b` are one entry of a path list: equal in path order, and not two
/// existing, different files (lexically one path, one file, or one spelling naming nothing,
/// as a path written on another platform does). Order alone is not enough: where "\\" is a file-name
/// character (POSIX), "d/a\\b" and "d/a/b" sort as one path but are two files, and dropping
/// one of them would lose it without a word.
[[nodiscard]] bool is_same_listed_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// Sorts `paths` in path order (stable) and removes every path that is the same listed path
/// (is_same_listed_path) as an earlier one, keeping the first text seen that names an
/// existing file, or the first text seen when none does.
void sort_unique_paths(std::vector<std::filesystem::path>& paths);

/// The text a path is shown with: its bytes as UTF-8, ill-formed parts replaced by U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

}  // namespace quarry::tools
