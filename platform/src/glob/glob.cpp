/*
 * Compiles shell-style glob patterns into tokens, matches text against those tokens, and expands a
 * pattern against the file system. Patterns and texts are both decoded to 32-bit scalars, so
 * tokens compare whole characters and not bytes. expand_glob compiles the whole pattern once only
 * to catch syntax errors, then works through it one slash-separated component at a time. It keeps
 * a list in which each candidate is either a path or a read error. A literal component is joined
 * on without reading the disk, '**' pulls in whole subtrees through walk_directory, and any other
 * component is matched against sorted directory listings. At the end, candidates that do not exist
 * are dropped.
 */
#include "platform/glob.h"

#include <fmt/format.h>

#include "platform/os_error.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/walk.h"
#include "quarry/utf8.h"

namespace quarry::platform {
namespace fs = std::filesystem;

namespace {

// Messages for the three kinds of PatternError that compile can return.
constexpr std::string_view kStarError = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursiveError = "recursive wildcards must form a single path component";
constexpr std::string_view kRangeError = "invalid range pattern";

// A byte that is not part of well-formed UTF-8 becomes a value above the Unicode range, so it
// matches only itself (and the wildcards).
constexpr char32_t kRawByteBase = 0x110000;

// Decodes UTF-8 into scalars (well-formed sequences only; everything else byte by byte).
[[nodiscard]] std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const quarry::Utf8Step step = quarry::decode_utf8_step(text, i);
    if (!step.valid) {
      // For example, an invalid byte 0xFF becomes 0x1100FF, which no decoded scalar can equal.
      out.push_back(kRawByteBase + static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    out.push_back(step.value);
    i += step.length;
  }
  return out;
}

[[nodiscard]] char32_t fold(char32_t c, bool case_sensitive) noexcept {
  // Only ASCII letters are folded. Non-ASCII letters and raw bytes compare exactly even when
  // matching ignores case.
  if (!case_sensitive && c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
  return c;
}

}  // namespace

// One compiled pattern element: ch is used only by Char, while negated and ranges are used only by
// Class.
struct GlobPattern::Token {
  enum class Kind : std::uint8_t { Char, AnyChar, AnySequence, AnyRecursiveSequence, Class };
  Kind kind = Kind::Char;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
};

namespace {
[[nodiscard]] GlobPattern::Token make_token(GlobPattern::Token::Kind kind, char32_t ch = 0) {
  GlobPattern::Token token;
  token.kind = kind;
  token.ch = ch;
  return token;
}
}  // namespace

std::string PatternError::to_string() const {
  return fmt::format("Pattern syntax error near position {}: {}", position, message);
}

std::string GlobReadError::to_string() const {
  return fmt::format("attempting to read `{}` resulted in an error: {}", path.string(), message);
}

// Error positions index the decoded scalars, not the bytes of the pattern.
std::expected<GlobPattern, PatternError> GlobPattern::compile(std::string_view pattern) {
  using Kind = Token::Kind;
  const std::u32string chars = decode(pattern);
  const std::size_t n = chars.size();
  GlobPattern result;
  result.text_ = std::string(pattern);
  auto owned = std::make_shared<std::vector<Token>>();
  auto& tokens = *owned;

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back(make_token(Kind::AnyChar));
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - start;
      // For example, '***' gives a count of 3 and an error positioned at the third star.
      if (count > 2) return std::unexpected(PatternError{start + 2, kStarError});
      if (count == 1) {
        tokens.push_back(make_token(Kind::AnySequence));
        continue;
      }
      // "**" must stand between separators (or the ends of the pattern).
      if (start > 0 && chars[start - 1] != U'/') return std::unexpected(PatternError{start, kRecursiveError});
      if (i < n) {
        if (chars[i] != U'/') return std::unexpected(PatternError{i, kRecursiveError});
        ++i;  // the separator belongs to the recursive wildcard
      }
      // "**/**/" means the same as "**/".
      if (tokens.empty() || tokens.back().kind != Kind::AnyRecursiveSequence) tokens.push_back(make_token(Kind::AnyRecursiveSequence));
    } else if (c == U'[') {
      // '[!' negates the class, and the first member is always taken literally. So '[]a]' holds
      // ']' and 'a', and '[!]]' excludes only ']'.
      const bool negated = i + 1 < n && chars[i + 1] == U'!';
      const std::size_t first = i + (negated ? 2 : 1);  // the first member, even if it is "]"
      std::size_t close = first + 1;
      while (close < n && chars[close] != U']') ++close;
      // An unclosed class, or a '[' or '[!' at the very end, is a range error reported at the '['.
      if (first >= n || close >= n) return std::unexpected(PatternError{i, kRangeError});
      Token token = make_token(Kind::Class);
      token.negated = negated;
      for (std::size_t k = first; k < close;) {
        // A '-' forms a range only when a member follows it before the ']'. So '[a-cx]' gives a..c
        // and x..x, while in '[a-]' the '-' is a literal member.
        if (k + 2 < close && chars[k + 1] == U'-') {
          token.ranges.emplace_back(chars[k], chars[k + 2]);
          k += 3;
        } else {
          token.ranges.emplace_back(chars[k], chars[k]);
          ++k;
        }
      }
      tokens.push_back(std::move(token));
      i = close + 1;
    } else {
      tokens.push_back(make_token(Kind::Char, c));
      ++i;
    }
  }
  result.tokens_ = std::move(owned);
  return result;
}

// True when there is no wildcard or class; an empty pattern also counts as literal.
bool GlobPattern::is_literal() const noexcept {
  return std::all_of(tokens_->begin(), tokens_->end(), [](const Token& t) { return t.kind == Token::Kind::Char; });
}

// Matches by recursion over pairs of token index and text index, recording each failed pair so it
// is never retried. This keeps runs of stars from backtracking exponentially.
bool GlobPattern::matches(std::string_view text_bytes, const MatchOptions& options) const {
  using Kind = Token::Kind;
  const std::u32string text = decode(text_bytes);
  const auto& tokens = *tokens_;
  const std::size_t nt = tokens.size();
  const std::size_t nx = text.size();
  // failed[t * (nx + 1) + x]: tokens t.. were already found not to match text x..
  std::vector<char> failed((nt + 1) * (nx + 1), 0);

  const auto at_name_start = [&](std::size_t x) { return x == 0 || text[x - 1] == U'/'; };
  // Whether a wildcard or class may consume the scalar at x. It may not take a '/' when separators
  // must be literal, nor a '.' that starts a name when leading dots must be literal.
  const auto single_ok = [&](std::size_t x) {
    if (options.require_literal_separator && text[x] == U'/') return false;
    if (options.require_literal_leading_dot && text[x] == U'.' && at_name_start(x)) return false;
    return true;
  };
  // When case is ignored, both the scalar and the range ends are folded, so '[A-C]' accepts 'b'.
  const auto in_class = [&](const Token& token, char32_t c) {
    const char32_t folded = fold(c, options.case_sensitive);
    for (const auto& [lo, hi] : token.ranges) {
      if (c >= lo && c <= hi) return true;
      if (!options.case_sensitive && folded >= fold(lo, false) && folded <= fold(hi, false)) return true;
    }
    return false;
  };

  const auto match = [&](auto&& self, std::size_t t, std::size_t x) -> bool {
    if (t == nt) return x == nx;
    char& memo = failed[t * (nx + 1) + x];
    if (memo != 0) return false;
    const Token& token = tokens[t];
    bool ok = false;
    switch (token.kind) {
      case Kind::Char:
        // A literal character skips the single_ok test, so '/' and a leading '.' can still be
        // matched by writing them out.
        ok = x < nx && fold(text[x], options.case_sensitive) == fold(token.ch, options.case_sensitive) &&
             self(self, t + 1, x + 1);
        break;
      case Kind::AnyChar:
        ok = x < nx && single_ok(x) && self(self, t + 1, x + 1);
        break;
      case Kind::Class:
        ok = x < nx && single_ok(x) && in_class(token, text[x]) != token.negated && self(self, t + 1, x + 1);
        break;
      case Kind::AnySequence:
        // Tries every end from x, starting with the empty match. It stops at the text end or at
        // the first scalar the star may not take, so with literal separators '*' never crosses a
        // '/'.
        for (std::size_t end = x; !ok; ++end) {
          if (self(self, t + 1, end)) {
            ok = true;
          } else if (end == nx || !single_ok(end)) {
            break;
          }
        }
        break;
      case Kind::AnyRecursiveSequence:
        // Zero or more whole components: resume after any separator from here on.
        if (options.require_literal_leading_dot && x < nx && text[x] == U'.') {
          ok = self(self, t + 1, x);
          break;
        }
        ok = self(self, t + 1, x);
        for (std::size_t end = x; !ok && end < nx; ++end) {
          if (text[end] == U'/') ok = self(self, t + 1, end + 1);
        }
        if (!ok && t + 1 == nt) ok = true;  // a trailing "**" takes everything left
        break;
    }
    // Only failures are stored; a success returns straight up to the caller.
    if (!ok) memo = 1;
    return ok;
  };
  return match(match, 0, 0);
}

namespace {

// Adds '/' unless the base is empty or already ends in '/'. So '' + 'a' gives 'a', and '/' + 'etc'
// gives '/etc', not '//etc'.
[[nodiscard]] std::string join(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

// An empty candidate stands for the current directory, and a status error counts as "not a
// directory".
[[nodiscard]] bool is_directory_path(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path.empty() ? fs::path(".") : fs::path(path), ec);
}

// Sorted entry names of a directory, or the error that prevented listing it.
[[nodiscard]] std::expected<std::vector<std::string>, GlobReadError> list_names(const std::string& dir) {
  // Names are sorted so results come out in a stable order. A listing that breaks off partway
  // returns only the error.
  const fs::path where = dir.empty() ? fs::path(".") : fs::path(dir);
  std::error_code ec;
  fs::directory_iterator it(where, ec);
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return std::unexpected(GlobReadError{where, os_error_text(ec)});
  std::sort(names.begin(), names.end());
  return names;
}

using Candidates = std::vector<std::expected<std::string, GlobReadError>>;

// The directory itself and every directory below it (and, when `with_files`, every entry).
void expand_recursive(const std::string& base, bool with_files, Candidates& out) {
  // The base itself is the zero-component match of '**'. Links are not followed, so a linked
  // directory is never entered, and it is added only when files are included.
  out.emplace_back(base);
  const fs::path root = base.empty() ? fs::path(".") : fs::path(base);
  WalkOptions options;
  options.follow_links = false;
  const auto walked = walk_directory(root, options, [&](const WalkEntry& entry) {
    if (with_files || entry.type == fs::file_type::directory) {
      // Rebuild the text from the base so that "" stays relative without a "./" in front.
      const fs::path relative = entry.path.lexically_relative(root);
      out.emplace_back(join(base, relative.generic_string()));
    }
    return true;
  });
  // A failed walk adds one error after the entries already collected, using the root as the path
  // when the error has none.
  if (!walked) {
    out.emplace_back(std::unexpected(
        GlobReadError{walked.error().path.value_or(root), walked.error().message}));
  }
}

}  // namespace

std::expected<std::vector<GlobEntry>, PatternError> expand_glob(std::string_view pattern, const MatchOptions& options) {
  // Once the whole pattern compiles, each component compiles too, so the components need no check
  // of their own.
  if (auto whole = GlobPattern::compile(pattern); !whole) return std::unexpected(whole.error());

  // Splits on every '/' and keeps empty pieces: '/a//b/' gives '', 'a', '', 'b', ''.
  std::vector<std::string_view> components;
  for (std::size_t start = 0;;) {
    const std::size_t slash = pattern.find('/', start);
    components.push_back(pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  Candidates candidates;
  std::size_t first = 0;
  // An absolute pattern seeds '/' and skips the empty first piece. Otherwise '' stands for the
  // current directory, so results stay relative without a './' prefix.
  if (pattern.starts_with('/')) {
    candidates.emplace_back("/");
    first = 1;
  } else {
    candidates.emplace_back("");
  }
  // A trailing '/' keeps only directories, but a lone '/' does not count as one.
  const bool directories_only = pattern.size() > 1 && pattern.ends_with('/');

  for (std::size_t c = first; c < components.size(); ++c) {
    const std::string_view component = components[c];
    if (component.empty()) continue;  // "a//b" and a trailing "/"
    // A component followed only by a trailing empty piece is also last. A last '**' includes files
    // as well; any other '**' yields only directories.
    const bool last = c + 1 == components.size() || (c + 2 == components.size() && components.back().empty());
    Candidates next;
    // Errors pass through unchanged, and a candidate that is not a directory yields nothing under
    // '**'.
    if (component == "**") {
      for (auto& candidate : candidates) {
        if (!candidate) {
          next.push_back(std::move(candidate));
        } else if (candidate->empty() || is_directory_path(*candidate)) {
          expand_recursive(*candidate, last, next);
        }
      }
      candidates = std::move(next);
      continue;
    }
    auto compiled = GlobPattern::compile(component);
    const GlobPattern& part = *compiled;  // valid: the whole pattern compiled
    // A literal component is joined on without reading the directory; whether the path exists is
    // checked only at the end. When case is ignored, the directory must be listed instead.
    if (part.is_literal() && options.case_sensitive) {
      for (auto& candidate : candidates) {
        if (candidate) {
          next.emplace_back(join(*candidate, component));
        } else {
          next.push_back(std::move(candidate));
        }
      }
      candidates = std::move(next);
      continue;
    }
    MatchOptions name_options = options;
    // A single name never holds '/', but setting this keeps wildcards in line with path matching.
    // The caller's case and leading-dot settings carry over.
    name_options.require_literal_separator = true;
    for (auto& candidate : candidates) {
      if (!candidate) {
        next.push_back(std::move(candidate));
        continue;
      }
      // Non-directory candidates, such as files matched by an earlier component, are dropped,
      // while an unreadable directory becomes an error.
      if (!is_directory_path(*candidate)) continue;
      auto names = list_names(*candidate);
      if (!names) {
        next.emplace_back(std::unexpected(std::move(names.error())));
        continue;
      }
      for (const std::string& name : *names) {
        if (part.matches(name, name_options)) next.emplace_back(join(*candidate, name));
      }
    }
    candidates = std::move(next);
  }

  std::vector<GlobEntry> results;
  for (auto& candidate : candidates) {
    if (!candidate) {
      results.emplace_back(std::unexpected(std::move(candidate.error())));
      continue;
    }
    if (candidate->empty()) continue;  // a pattern of only "**" still names "."
    std::error_code ec;
    const auto status = fs::symlink_status(*candidate, ec);
    // symlink_status does not follow links, so a dangling link is kept. Paths that are missing, or
    // whose status cannot be read, are dropped without an error.
    if (ec || status.type() == fs::file_type::not_found) continue;
    // is_directory follows links, so a link to a directory still passes the directories-only test.
    if (directories_only && !is_directory_path(*candidate)) continue;
    results.emplace_back(fs::path(*candidate));
  }
  return results;
}

}  // namespace quarry::platform
