#include "survey_cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>

#include "cli/run_error.h"
#include "csv/csv_reader.h"
#include "fs/collect.h"
#include "fs/file_identity.h"
#include "scan_dispatch.h"
#include "scan_run.h"
#include "structure_run.h"
#include "text/path_text.h"
#include "text/utf8_text.h"
#include "quarry/error.h"
#include "quarry/file.h"

namespace quarry::tools::survey {
namespace {

using Failure = std::unexpected<std::string>;

[[nodiscard]] Failure fail(std::string message) { return Failure(std::move(message)); }

// The value of a scan choice, or "invalid {option} value" (the value is not repeated).
template <class T, class Parse>
[[nodiscard]] std::expected<T, std::string> scan_choice(ArgStream& args, std::string_view option, Parse parse) {
  auto value = next_arg_value(args, option);
  if (!value) return fail(std::move(value.error()));
  if (const std::optional<T> parsed = parse(*value)) return *parsed;
  return fail("invalid " + std::string(option) + " value");
}

// Why the list could not be read: the system's words (a missing file, a directory, a failed
// read), or the words the data sets get for what is no regular file at all.
[[nodiscard]] std::string read_failure_reason(const Error& error) {
  const auto* io = error.get_if<IoError>();
  if (io == nullptr || io->message == kNotRegularFileText) return error.to_string();
  return io->message;
}

// The longest record a --failed-from list may hold. A row of the survey's CSV holds one path
// (at most PATH_MAX, 4096 bytes, where the system takes it; twice that with every quote
// doubled) and short fields beside it, so no list the survey wrote comes near 1 MiB; a file of
// zeros or one endless line stops there, at once, instead of being taken in whole.
constexpr std::size_t kMaxListRecordBytes = std::size_t{1} << 20;

// The list is opened as the data sets are, without waiting (a FIFO nobody writes would block
// the open for ever) and only when it is a regular file; it is read as a stream, record by
// record, up to the size its open descriptor reports, so a file that keeps growing cannot hold
// the run either.
class ListSource {
 public:
  [[nodiscard]] static std::expected<ListSource, std::string> open(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(read_failure_reason(file.error()));
    const auto size = file->size();
    if (!size) return fail(read_failure_reason(size.error()));
    return ListSource(std::move(*file), *size);
  }

  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> into) {
    if (offset_ >= size_) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - offset_));
    const auto read = file_.read_at(offset_, std::span(reinterpret_cast<std::uint8_t*>(into.data()), want));
    if (!read) return fail(read_failure_reason(read.error()));
    // A file cut short under the read ends where it now ends.
    offset_ = *read == 0 ? size_ : offset_ + *read;
    return *read;
  }

 private:
  ListSource(ReadFile file, std::uint64_t size) noexcept : file_(std::move(file)), size_(size) {}

  ReadFile file_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

[[nodiscard]] std::optional<std::size_t> column_named(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> select_files(const SurveyOptions& options) {
  if (options.failed_from) return read_failed_paths(*options.failed_from, options.inputs);
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& input : options.inputs) {
    if (auto walked = collect_sas7bdat_files(input, files); !walked) return fail(walked.error().text());
  }
  sort_unique_paths(files);
  return files;
}

// Every file the run will write, in the order it writes them: the report or CSV at --out and
// the CSV's summary; a scan run adds its structural CSV and that CSV's summary.
[[nodiscard]] std::vector<std::filesystem::path> planned_outputs(const SurveyOptions& options) {
  if (!options.out) return {};
  std::vector<std::filesystem::path> outputs = {*options.out};
  if (options.scan_mode) {
    const std::filesystem::path structural = structural_csv_path_for(*options.out);
    outputs.push_back(summary_path_for(*options.out));
    outputs.push_back(structural);
    outputs.push_back(summary_path_for(structural));
  } else if (options.format == ProfileOutputFormat::Csv) {
    outputs.push_back(summary_path_for(*options.out));
  }
  return outputs;
}

// A slip of the keyboard (--out naming a data set of the corpus, or a shell redirection of
// the report into one) must not replace or extend the data: the run stops before it profiles
// or writes anything. The --failed-from list is read too.
[[nodiscard]] std::optional<std::string> outputs_over_inputs(const SurveyOptions& options,
                                                             std::span<const std::filesystem::path> files) {
  // Without --out the report (or the scan CSV) goes to standard output, and nothing else is
  // written.
  if (!options.out) {
    if (auto refused = standard_output_overwriting_inputs(files)) return refused;
    if (!options.failed_from) return std::nullopt;
    return standard_output_overwriting_inputs(std::span(&*options.failed_from, 1));
  }
  std::vector<std::filesystem::path> inputs(files.begin(), files.end());
  if (options.failed_from) inputs.push_back(*options.failed_from);
  return outputs_overwriting_inputs(planned_outputs(options), inputs);
}

}  // namespace

std::expected<SurveyOptions, std::string> parse_survey_options(ArgStream& args) {
  SurveyOptions o;
  std::string arg;
  while (args.next(arg)) {
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--failed-from") {
      auto value = next_arg_value(args, arg);
      if (!value) return fail(std::move(value.error()));
      o.failed_from = std::filesystem::path(std::move(*value));
    } else if (arg == "--sample-rows") {
      auto value = parse_usize_arg(args, arg);
      if (!value) return fail(std::move(value.error()));
      o.sample_rows = *value;
    } else if (arg == "--format") {
      auto value = next_arg_value(args, arg);
      if (!value) return fail(std::move(value.error()));
      if (*value == "json") {
        o.format = ProfileOutputFormat::Json;
      } else if (*value == "csv") {
        o.format = ProfileOutputFormat::Csv;
      } else {
        return fail("unsupported --format value: " + *value);
      }
      o.format_given = true;
    } else if (arg == "--summary-only") {
      o.summary_only = true;
    } else if (arg == "--out") {
      // The file is created by the bytes typed; only messages show the name lossily.
      auto value = next_arg_bytes(args, arg);
      if (!value) return fail(std::move(value.error()));
      o.out = std::filesystem::path(std::move(*value));
    } else if (arg == "--scan-mode" || arg == "--mode") {
      auto value = scan_choice<ScanMode>(args, arg, parse_scan_mode);
      if (!value) return fail(std::move(value.error()));
      o.scan_mode = *value;
    } else if (arg == "--scan-projection" || arg == "--projection") {
      auto value = scan_choice<ScanProjection>(args, arg, parse_scan_projection);
      if (!value) return fail(std::move(value.error()));
      o.scan_projection = *value;
    } else if (arg == "--scan-batch-rows" || arg == "--batch-rows") {
      auto value = parse_usize_arg(args, arg);
      if (!value) return fail(std::move(value.error()));
      o.scan_batch_rows = *value;
    } else if (arg == "--scan-io-backend" || arg == "--io-backend") {
      auto value = scan_choice<IoBackend>(args, arg, parse_io_backend);
      if (!value) return fail(std::move(value.error()));
      o.scan_io_backend = *value;
    } else if (arg == "--scan-limit" || arg == "--limit") {
      auto value = parse_usize_arg(args, arg);
      if (!value) return fail(std::move(value.error()));
      o.scan_limit = *value > 0 ? std::optional<std::uint64_t>(*value) : std::nullopt;
    } else if (arg.starts_with("--")) {
      return fail("unexpected argument: " + to_utf8_lossy(arg));
    } else {
      o.inputs.emplace_back(std::move(arg));
    }
    arg.clear();
  }
  return o;
}

std::string root_label(const std::filesystem::path& path) {
  std::string text = display_path(path);
  if (text.size() >= 2) {
    while (!text.empty() && is_path_separator(text.back())) text.pop_back();
  }
  return text;
}

std::vector<std::string> root_labels(const SurveyOptions& options) {
  std::vector<std::string> labels;
  labels.reserve(options.inputs.size() + 1);
  for (const std::filesystem::path& input : options.inputs) labels.push_back(root_label(input));
  if (options.failed_from) labels.push_back("failed-from:" + root_label(*options.failed_from));
  return labels;
}

std::expected<std::vector<std::filesystem::path>, std::string> read_failed_paths(
    const std::filesystem::path& csv_path, std::span<const std::filesystem::path> inputs) {
  const std::string shown = display_path(csv_path);
  // A failed read of the list is said as a failed open is; a malformed list in the words of
  // the part that is malformed.
  const auto failure = [&](std::string_view malformed, const CsvError& error) {
    if (error.read_failed) return fail("failed to read " + shown + ": " + error.message);
    return fail(std::string(malformed) + shown + ": " + error.message);
  };
  auto source = ListSource::open(csv_path);
  if (!source) return fail("failed to read " + shown + ": " + source.error());
  CsvReader reader([&](std::span<char> into) { return source->read(into); }, kMaxListRecordBytes);
  auto header = reader.header();
  if (!header) return failure("failed to read CSV headers from ", header.error());
  const auto status_column = column_named(*header, "status");
  if (!status_column) return fail(shown + " does not contain a status column");
  const auto path_column = column_named(*header, "path");
  if (!path_column) return fail(shown + " does not contain a path column");

  std::vector<std::filesystem::path> paths;
  std::vector<std::string> fields;
  for (;;) {
    auto more = reader.next_record(fields);
    if (!more) return failure("failed to read CSV row from ", more.error());
    if (!*more) break;
    const std::string& status = fields[*status_column];
    const std::string& path = fields[*path_column];
    if (status != "error" || path.empty()) continue;
    if (!inputs.empty()) {
      bool under_input = false;
      for (const std::filesystem::path& input : inputs) {
        if (path_starts_with(path, input.native())) {
          under_input = true;
          break;
        }
      }
      if (!under_input) continue;
    }
    paths.emplace_back(path);
  }
  sort_unique_paths(paths);
  return paths;
}

SurveyStatus run_survey(ArgStream args, RunSettings settings) {
  auto parsed = parse_survey_options(args);
  if (!parsed) return fail(std::move(parsed.error()));
  const SurveyOptions& options = *parsed;
  if (options.help) {
    std::string usage(kSurveyUsage);
    usage.push_back('\n');
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    std::fflush(stderr);
    return {};
  }
  if (options.inputs.empty() && !options.failed_from) return fail("usage requires at least one input path");
  const std::vector<std::string> roots = root_labels(options);
  auto files = select_files(options);
  if (!files) return fail(std::move(files.error()));
  if (files->empty()) return fail("no files selected for profiling");

  if (!options.scan_mode) {
    if (auto refused = outputs_over_inputs(options, *files)) return fail(std::move(*refused));
    return run_structure_profile(options, *files, roots, std::move(settings));
  }
  if (options.format_given && options.format == ProfileOutputFormat::Json) {
    return fail("scan profiling currently supports only --format csv");
  }
  if (options.summary_only) return fail("--summary-only is not supported with --scan-mode");
  if (auto refused = outputs_over_inputs(options, *files)) return fail(std::move(*refused));
  ScanChoices choices;
  choices.limit = options.scan_limit;
  choices.batch_rows = options.scan_batch_rows;
  choices.projection = options.scan_projection;
  choices.io_backend = options.scan_io_backend;
  choices.mode = *options.scan_mode;
  return run_scan_profile_dispatch(*files, roots, options.out, choices, std::move(settings));
}

SurveyStatus run_survey_cli(int argc, const char* const* argv) { return run_survey(ArgStream(argc, argv)); }

int survey_main(int argc, const char* const* argv) {
  auto result = run_survey_cli(argc, argv);
  if (result) return 0;
  report_failure(RunError(std::move(result.error())));
  return 1;
}

}  // namespace quarry::tools::survey
