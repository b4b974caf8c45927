// File-name patterns and their expansion against the file system.
//
// Syntax: "?" matches one character, "*" any run of characters, "[abc]" / "[a-z]" one
// character of a class and "[!abc]" one outside it ("]" right after "[" or "[!" is a member,
// so "[]]" matches "]"); "**" forming a whole path component matches any number of
// directories, including none. Everything else matches itself. Characters are Unicode
// scalars; bytes that are not UTF-8 match only themselves, "?" and "*".
//
// Errors use the matcher's fixed wording:
//   Pattern syntax error near position {}: wildcards are either regular `*` or recursive `**`
//   Pattern syntax error near position {}: recursive wildcards must form a single path component
//   Pattern syntax error near position {}: invalid range pattern
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::platform {

struct PatternError {
  std::size_t position;      // character (scalar) position in the pattern
  std::string_view message;  // one of the three texts above
  [[nodiscard]] std::string to_string() const;
};

struct MatchOptions {
  bool case_sensitive = true;                // false: ASCII letters match either case
  bool require_literal_separator = false;    // true: "*", "?" and classes never match "/"
  bool require_literal_leading_dot = false;  // true: a leading "." of a name must be matched by "."
};

class GlobPattern {
 public:
  [[nodiscard]] static std::expected<GlobPattern, PatternError> compile(std::string_view pattern);

  /// True when the whole of `text` matches.
  [[nodiscard]] bool matches(std::string_view text, const MatchOptions& options = {}) const;
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  /// True when the pattern has no wildcard at all (it can only match its own text).
  [[nodiscard]] bool is_literal() const noexcept;

  struct Token;  // defined in the source

 private:
  std::string text_;
  std::shared_ptr<const std::vector<Token>> tokens_;
};

/// A directory that could not be read while expanding a pattern.
struct GlobReadError {
  std::filesystem::path path;
  std::string message;  // the operating system's description
  /// "attempting to read `{path}` resulted in an error: {message}"
  [[nodiscard]] std::string to_string() const;
};

using GlobEntry = std::expected<std::filesystem::path, GlobReadError>;

/// Expands `pattern` against the file system, component by component: each directory's
/// entries in name (byte) order, "**" descending into subdirectories without following
/// symbolic links. Paths are the pattern's literal components joined with what matched
/// ("data/*/x.sas7bdat" gives "data/2019/x.sas7bdat"). A pattern ending in "/" matches only
/// directories. A directory that cannot be read becomes an error entry in the sequence.
[[nodiscard]] std::expected<std::vector<GlobEntry>, PatternError> expand_glob(std::string_view pattern,
                                                                              const MatchOptions& options = {});

}  // namespace quarry::platform
