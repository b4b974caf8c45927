#include "text/path_text.h"

#include <algorithm>
#include <cstdint>

#include "text/utf8_text.h"

namespace quarry::tools {
namespace {

// One path component, ordered as the kinds are: the root before "." before ".." before names.
struct Component {
  enum class Kind : std::uint8_t { Root, Current, Parent, Name };
  Kind kind = Kind::Name;
  std::string_view name;
};

int compare_components(const Component& a, const Component& b) noexcept {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind != Component::Kind::Name) return 0;
  const int c = a.name.compare(b.name);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Walks the components of a path one at a time, without allocating.
class ComponentReader {
 public:
  explicit ComponentReader(std::string_view text) noexcept : text_(text) {}

  std::optional<Component> next() noexcept {
    if (pos_ == 0 && !text_.empty() && is_path_separator(text_.front())) {
      pos_ = 1;
      first_ = false;
      return Component{Component::Kind::Root, {}};
    }
    while (pos_ < text_.size()) {
      std::size_t end = pos_;
      while (end < text_.size() && !is_path_separator(text_[end])) ++end;
      const std::string_view name = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (name.empty()) continue;
      const bool first = first_;
      first_ = false;
      if (name == ".") {
        if (first) return Component{Component::Kind::Current, {}};
        continue;
      }
      if (name == "..") return Component{Component::Kind::Parent, {}};
      return Component{Component::Kind::Name, name};
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool first_ = true;
};

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) noexcept {
  while (!path.empty() && is_path_separator(path.back())) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  std::size_t start = path.size();
  while (start > 0 && !is_path_separator(path[start - 1])) --start;
  const std::string_view name = path.substr(start);
  if (name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> path_extension(std::string_view path) noexcept {
  const auto name = path_file_name(path);
  if (!name || *name == ".") return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string_view> path_file_stem(std::string_view path) noexcept {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const auto ext = path_extension(path);
  if (!ext) return name;
  return name->substr(0, name->size() - ext->size() - 1);
}

bool has_sas7bdat_extension(std::string_view path) noexcept {
  const auto ext = path_extension(path);
  constexpr std::string_view kWanted = "sas7bdat";
  if (!ext || ext->size() != kWanted.size()) return false;
  for (std::size_t i = 0; i < kWanted.size(); ++i) {
    char c = (*ext)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWanted[i]) return false;
  }
  return true;
}

int compare_path_order(std::string_view a, std::string_view b) noexcept {
  ComponentReader ra(a);
  ComponentReader rb(b);
  for (;;) {
    const auto ca = ra.next();
    const auto cb = rb.next();
    if (!ca || !cb) {
      if (!ca && !cb) return 0;
      return ca ? 1 : -1;
    }
    if (const int c = compare_components(*ca, *cb); c != 0) return c;
  }
}

bool path_starts_with(std::string_view path, std::string_view prefix) noexcept {
  ComponentReader rp(path);
  ComponentReader rq(prefix);
  for (;;) {
    const auto cq = rq.next();
    if (!cq) return true;
    const auto cp = rp.next();
    if (!cp || compare_components(*cp, *cq) != 0) return false;
  }
}

void sort_unique_paths(std::vector<std::filesystem::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const std::filesystem::path& x, const std::filesystem::path& y) {
    return compare_path_order(x.native(), y.native()) < 0;
  });
  // Paths equal in order stand together; each is checked against the kept ones of its run.
  std::vector<std::filesystem::path> kept;
  kept.reserve(paths.size());
  std::size_t run_start = 0;
  for (std::filesystem::path& path : paths) {
    if (!kept.empty() && compare_path_order(kept.back().native(), path.native()) != 0) run_start = kept.size();
    bool duplicate = false;
    for (std::size_t i = run_start; i < kept.size() && !duplicate; ++i) {
      if (!is_same_listed_path(kept[i], path)) continue;
      duplicate = true;
      // Of two spellings of one entry, the one that names a file is the one that can be
      // opened; the other was written for another platform and would fail for nothing.
      std::error_code error;
      if (!std::filesystem::exists(kept[i], error) && std::filesystem::exists(path, error)) kept[i] = std::move(path);
    }
    if (!duplicate) kept.push_back(std::move(path));
  }
  paths = std::move(kept);
}

bool is_same_listed_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (compare_path_order(a.native(), b.native()) != 0) return false;
  // Equal once "/" runs and "." components are folded the way this platform folds them.
  if (a.lexically_normal() == b.lexically_normal()) return true;
  // Otherwise two spellings stay apart only when both name existing files that differ: a
  // spelling that names nothing is the other one written for another platform.
  std::error_code error;
  if (!std::filesystem::exists(a, error) || !std::filesystem::exists(b, error)) return true;
  const bool same = std::filesystem::equivalent(a, b, error);
  return same || error;
}

std::string display_path(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace quarry::tools
