// Option values that name one of a fixed list: an enumeration whose codes are the positions
// of its table of texts ({"parquet", "csv", "tsv"}, {"auto", "mmap-preferred", ...}).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::tools {

/// The enumerator whose code is the position of `text` in `texts`, compared exactly (case
/// included); none when the text is not in the table.
template <class Enum>
[[nodiscard]] constexpr std::optional<Enum> choice_of(std::span<const std::string_view> texts,
                                                      std::string_view text) noexcept {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

/// The table as owned texts in its order, the form a command-line declaration of the choice
/// takes (cli::Command::add_choice).
[[nodiscard]] inline std::vector<std::string> choice_list(std::span<const std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace quarry::tools
