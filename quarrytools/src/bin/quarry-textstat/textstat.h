// quarry-textstat: samples the first rows of one file and reports, for its character columns,
// how many cells are empty, how many are plain ASCII and how long the trimmed values are:
// totals, one bucket per declared width, and the columns ranked by non-empty and by empty
// cells, as one JSON document on standard output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "quarry/value.h"

namespace quarry::tools::textstat {

inline constexpr std::string_view kUsage = "usage: quarry-textstat --fixture PATH [--sample-rows N] [--top N]\n";

struct TextstatOptions {
  std::optional<std::string> fixture;  // the bytes as typed: opened as they are, shown lossily
  std::uint64_t sample_rows = 2048;
  std::uint64_t top = 20;
};

/// The running counters of one character column.
struct StringColumnStats {
  std::uint64_t index = 0;  // position among all columns of the data set
  std::string name;
  std::uint32_t width = 0;
  std::uint64_t sampled_cells = 0;
  std::uint64_t empty_cells = 0;
  std::uint64_t non_empty_cells = 0;
  std::uint64_t ascii_cells = 0;  // the empty ones included
  std::uint64_t total_trimmed_len = 0;
  std::uint64_t max_trimmed_len = 0;
};

/// The row visitor of the sampling pass: value k (a string value) counts into entry k.
/// Never allocates.
void visit_string_sample_rows(std::span<const ValueRef> values, std::span<StringColumnStats> stats) noexcept;

/// The option loop; `help` set when `-h`/`--help` ended it.
struct TextstatRequest {
  bool help = false;
  TextstatOptions options;
};
[[nodiscard]] std::expected<TextstatRequest, std::string> parse_textstat_args(ArgStream& args);

/// The JSON document for `options` (with its trailing line feed), or the error message
/// ("standard output: output is one of the input files" when standard output, where the
/// document goes, is the fixture itself; nothing is read then).
[[nodiscard]] std::expected<std::string, std::string> run_textstat(const TextstatOptions& options);

/// The program: parse, run, print. Returns the exit status.
[[nodiscard]] int textstat_main(ArgStream args);

}  // namespace quarry::tools::textstat
