/*
 * Reports on the character columns of one data set. textstat_main parses the options, run_textstat
 * builds the JSON document, and textstat_main prints it. run_textstat opens the fixture and
 * records a StringColumnStats entry and a matching index selector for each string column, in the
 * same order. It runs one typed scan over the first sample_rows rows, in which
 * visit_string_sample_rows counts value k into entry k. Afterwards the same vector is folded into
 * per-width buckets and ranked twice. Every counter grows through the saturating add, so huge
 * inputs stop at the maximum instead of wrapping.
 */
#include "textstat.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "cli/standard_streams.h"
#include "corpus/ascii.h"
#include "corpus/fixture_profile.h"
#include "fs/file_identity.h"
#include "json/json_writer.h"
#include "text/utf8_text.h"
#include "quarry/plan.h"
#include "quarry/projection.h"
#include "quarry/saturating.h"
#include "quarry/scan.h"

namespace quarry::tools::textstat {
namespace {

// Saturates at the top of std::uint64_t rather than wrapping, so a summed bucket can never read
// lower than one of its columns.
inline void add(std::uint64_t& counter, std::uint64_t by = 1) noexcept { counter = saturating_add(counter, by); }

/// The totals of the character columns that share one declared width.
struct WidthBucketStats {
  std::uint32_t width = 0;
  std::uint64_t columns = 0;
  std::uint64_t sampled_cells = 0;
  std::uint64_t empty_cells = 0;
  std::uint64_t non_empty_cells = 0;
  std::uint64_t ascii_cells = 0;
  std::uint64_t total_trimmed_len = 0;
  std::uint64_t max_trimmed_len = 0;
};

/// The three derived figures of a column or bucket: raw ratios over all sampled cells (empty
/// ones included), 0.0 when nothing was sampled.
struct Ratios {
  double empty_ratio = 0.0;
  double ascii_ratio = 0.0;
  double avg_trimmed_len = 0.0;
};

// Works on both StringColumnStats and WidthBucketStats through their shared field names. For
// example, 10 sampled cells with 2 empty, 9 ASCII and 40 bytes in total give 0.2, 0.9 and 4.0.
template <class Stats>
Ratios ratios_of(const Stats& s) noexcept {
  if (s.sampled_cells == 0) return {};
  const auto sampled = static_cast<double>(s.sampled_cells);
  return {static_cast<double>(s.empty_cells) / sampled, static_cast<double>(s.ascii_cells) / sampled,
          static_cast<double>(s.total_trimmed_len) / sampled};
}

// Member order here fixes the key order of every column and bucket object.
void write_counts_and_ratios(JsonWriter& w, const auto& s) {
  w.member("sampled_cells", s.sampled_cells);
  w.member("empty_cells", s.empty_cells);
  w.member("non_empty_cells", s.non_empty_cells);
  const Ratios r = ratios_of(s);
  w.member("empty_ratio", r.empty_ratio);
  w.member("ascii_ratio", r.ascii_ratio);
  w.member("avg_trimmed_len", r.avg_trimmed_len);
  w.member("max_trimmed_len", s.max_trimmed_len);
}

void write_bucket(JsonWriter& w, const WidthBucketStats& b) {
  w.begin_object();
  w.member("width", b.width);
  w.member("columns", b.columns);
  write_counts_and_ratios(w, b);
  w.end_object();
}

void write_column(JsonWriter& w, const StringColumnStats& c) {
  w.begin_object();
  w.member("index", c.index);
  w.member("name", c.name);
  w.member("width", c.width);
  write_counts_and_ratios(w, c);
  w.end_object();
}

void write_column_list(JsonWriter& w, std::string_view key, std::span<const StringColumnStats* const> columns) {
  w.key(key);
  w.begin_array();
  for (const StringColumnStats* c : columns) write_column(w, *c);
  w.end_array();
}

/// The columns ranked by `before` (a total order, so the stable sort only keeps it honest),
/// cut to the first `top`.
template <class Before>
std::vector<const StringColumnStats*> ranked(const std::vector<StringColumnStats>& columns, std::uint64_t top,
                                             Before before) {
  std::vector<const StringColumnStats*> list;
  list.reserve(columns.size());
  for (const StringColumnStats& c : columns) list.push_back(&c);
  std::stable_sort(list.begin(), list.end(), [&](const auto* a, const auto* b) { return before(*a, *b); });
  // A top of 0 yields an empty list, and a top at or above the column count keeps every column.
  if (list.size() > top) list.resize(static_cast<std::size_t>(top));
  return list;
}

}  // namespace

void visit_string_sample_rows(std::span<const ValueRef> values, std::span<StringColumnStats> stats) noexcept {
  // Taking the smaller size keeps a short or long row from indexing past either span.
  const std::size_t count = std::min(values.size(), stats.size());
  for (std::size_t k = 0; k < count; ++k) {
    const auto* text = std::get_if<std::string_view>(&values[k].value);
    // A value that is not text counts in no counter, not even sampled_cells, so the ratios cover
    // only cells that held a string.
    if (text == nullptr) continue;
    StringColumnStats& s = stats[k];
    // The length is the byte size of the view as delivered, not a count of characters.
    const std::uint64_t length = text->size();
    add(s.sampled_cells);
    add(s.total_trimmed_len, length);
    s.max_trimmed_len = std::max(s.max_trimmed_len, length);
    // An empty cell counts as ASCII too, so ascii_ratio reaches 1.0 for a column of empty cells.
    if (length == 0) {
      add(s.empty_cells);
      add(s.ascii_cells);
    } else {
      add(s.non_empty_cells);
      if (corpus::is_all_ascii(*text)) add(s.ascii_cells);
    }
  }
}

std::expected<TextstatRequest, std::string> parse_textstat_args(ArgStream& args) {
  TextstatRequest request;
  TextstatOptions& options = request.options;
  std::string arg;
  // Repeated options are accepted and the last value wins. -h returns at once, so arguments after
  // it are never checked.
  while (args.next(arg)) {
    if (arg == "-h" || arg == "--help") {
      request.help = true;
      return request;
    }
    if (arg == "--fixture") {
      auto value = next_arg_bytes(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      options.fixture = std::move(*value);
    } else if (arg == "--sample-rows" || arg == "--top") {
      auto value = parse_usize_arg(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      (arg == "--top" ? options.top : options.sample_rows) = *value;
    } else {
      return std::unexpected("unexpected argument: " + arg);
    }
  }
  return request;
}

std::expected<std::string, std::string> run_textstat(const TextstatOptions& options) {
  if (!options.fixture) return std::unexpected(std::string("missing required --fixture"));
  // The report goes to standard output; sent into the fixture, it would extend the data set.
  const std::filesystem::path fixture(*options.fixture);
  // This check runs before the open, so a refused run reads nothing from the fixture.
  if (auto refused = standard_output_overwriting_inputs(std::span(&fixture, 1))) {
    return std::unexpected(std::move(*refused));
  }
  // The same open as the fixture profile: metadata, open, map, else positioned reads.
  auto dataset = corpus::open_profile_dataset(*options.fixture);
  if (!dataset) return std::unexpected(dataset.error().to_string());
  const DatasetLayout& layout = dataset->layout();

  std::vector<StringColumnStats> columns;
  std::vector<ColumnSelector> selectors;
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    const ColumnDescriptor& column = layout.columns[i];
    if (column.kind != LogicalKind::String) continue;
    // The columns and selectors are pushed in step, so entry k of columns matches projected value
    // k in the visitor.
    columns.push_back(StringColumnStats{.index = i, .name = column.name, .width = column.width});
    selectors.push_back(ColumnSelector::by_index(i));
  }
  // The requested size is capped at the row count. When it comes to 0, no scan runs and every
  // counter and ratio stays zero.
  const std::uint64_t sample_rows = std::min(options.sample_rows, layout.row_count);

  // Without character columns there is nothing to count: the pass is skipped rather than run
  // over every column, so a bad numeric cell cannot fail a report that would not show it.
  if (sample_rows > 0 && !columns.empty()) {
    auto projection = build_projection(std::move(selectors), *dataset);
    if (!projection) return std::unexpected(projection.error().to_string());
    ScanRequest request(*dataset);
    request.decode_mode = DecodeMode::Typed;
    request.projection = std::move(*projection);
    // The window covers rows 0 up to sample_rows; the end appears to be exclusive, given that the
    // count of rows sampled is reported.
    request.row_window = quarry::RowWindow::range(0, sample_rows);
    // The statistics stand for a file that reads to its end: damage past the sampled rows
    // still fails the run, so the walk goes on over every page (rows past the window are
    // neither expanded nor decoded).
    request.walk_every_page = true;
    auto scanned = visit_rows(request, [&](std::uint64_t, std::span<const ValueRef> values) -> VisitResult {
      visit_string_sample_rows(values, columns);
      return VisitFlow::Continue;
    });
    if (!scanned) return std::unexpected(scanned.error().to_string());
  }

  // An ordered map, so buckets are written by ascending width. Each bucket is default-constructed
  // on the first column of its width.
  std::map<std::uint32_t, WidthBucketStats> buckets;
  std::uint64_t total_cells = 0;
  for (const StringColumnStats& c : columns) {
    WidthBucketStats& b = buckets[c.width];
    b.width = c.width;
    add(b.columns);
    add(b.sampled_cells, c.sampled_cells);
    add(b.empty_cells, c.empty_cells);
    add(b.non_empty_cells, c.non_empty_cells);
    add(b.ascii_cells, c.ascii_cells);
    add(b.total_trimmed_len, c.total_trimmed_len);
    // A bucket's maximum is the largest of its columns' maxima, while the other figures are sums.
    b.max_trimmed_len = std::max(b.max_trimmed_len, c.max_trimmed_len);
    add(total_cells, c.sampled_cells);
  }

  // Sorts by most non-empty cells, then by most total length, then by lowest column index. Two
  // columns with 5 non-empty cells and lengths 30 and 12 rank 30 first.
  const auto by_non_empty = ranked(columns, options.top, [](const StringColumnStats& a, const StringColumnStats& b) {
    if (a.non_empty_cells != b.non_empty_cells) return a.non_empty_cells > b.non_empty_cells;
    if (a.total_trimmed_len != b.total_trimmed_len) return a.total_trimmed_len > b.total_trimmed_len;
    return a.index < b.index;
  });
  // Sorts by most empty cells, with ties going to the lower column index.
  const auto by_empty = ranked(columns, options.top, [](const StringColumnStats& a, const StringColumnStats& b) {
    if (a.empty_cells != b.empty_cells) return a.empty_cells > b.empty_cells;
    return a.index < b.index;
  });

  std::string document;
  JsonWriter w(document);
  w.begin_object();
  // The path bytes are kept as typed for opening and only converted lossily here for display.
  w.member("fixture", to_utf8_lossy(*options.fixture));
  w.member("sample_rows", sample_rows);
  w.member("total_string_columns", static_cast<std::uint64_t>(columns.size()));
  // This is the sum of sampled_cells over all string columns, so non-text values are not included.
  w.member("total_string_cells", total_cells);
  w.key("width_buckets");
  w.begin_array();
  for (const auto& [width, bucket] : buckets) write_bucket(w, bucket);
  w.end_array();
  write_column_list(w, "top_columns_by_non_empty", by_non_empty);
  write_column_list(w, "top_columns_by_empty", by_empty);
  w.end_object();
  w.end_document(JsonTarget::StandardOutput);
  return document;
}

int textstat_main(ArgStream args) {
  auto request = parse_textstat_args(args);
  // Parse errors and run errors both go to standard error with exit status 1.
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().c_str());
    return 1;
  }
  if (request->help) {
    // Usage text goes to standard error with status 0, leaving standard output empty.
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 0;
  }
  auto document = run_textstat(request->options);
  if (!document) {
    std::fprintf(stderr, "%s\n", document.error().c_str());
    return 1;
  }
  write_stdout_or_exit(*document);
  return 0;
}

}  // namespace quarry::tools::textstat
