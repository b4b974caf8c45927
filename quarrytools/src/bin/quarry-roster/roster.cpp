#include "roster.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "cli/standard_streams.h"
#include "corpus/fixture_json.h"
#include "corpus/fixture_profile.h"
#include "fs/collect.h"
#include "fs/file_identity.h"
#include "fs/os_error.h"
#include "fs/output_file.h"
#include "json/json_writer.h"
#include "text/path_text.h"
#include "text/utf8_text.h"

namespace quarry::tools::roster {
namespace {

/// Writes `bytes` to a new (or truncated) file; the operating system's error text on failure,
/// after "cannot create output {path}: " when the file cannot be created and "cannot write
/// output {path}: " when it cannot be written.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return std::unexpected(
        output_not_created_message(path, std::error_code(OsError::last().code, std::generic_category())));
  }
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  const OsError write_error = OsError::last();
  const bool closed = std::fclose(file) == 0;
  if (written != bytes.size()) return std::unexpected(output_not_written_message(path, write_error.text()));
  if (!closed) return std::unexpected(output_not_written_message(path, OsError::last().text()));
  return {};
}

/// Parses, walks, profiles and writes; the error message when the run fails.
std::expected<void, std::string> catalog(ArgStream& args) {
  auto request = parse_catalog_args(args);
  if (!request) return std::unexpected(std::move(request.error()));
  if (request->help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return {};
  }
  const CatalogOptions& options = request->options;

  std::vector<std::string> roots = options.paths;
  if (roots.empty()) roots.assign(std::begin(kDefaultRoots), std::end(kDefaultRoots));

  std::vector<std::filesystem::path> files;
  for (const std::string& root : roots) {
    if (auto walked = collect_sas7bdat_files(root, files); !walked) return std::unexpected(walked.error().text());
  }
  sort_unique_paths(files);
  // An --out that names one of the data sets would replace it with the catalogue, and a
  // standard output sent into one would extend it: refused before anything is profiled or
  // written.
  if (options.out) {
    const std::filesystem::path outputs[] = {std::filesystem::path(*options.out)};
    if (auto refused = outputs_overwriting_inputs(outputs, files)) return std::unexpected(std::move(*refused));
  } else if (auto refused = standard_output_overwriting_inputs(files)) {
    return std::unexpected(std::move(*refused));
  }

  // One file at a time: each data set is opened, profiled and released before the next.
  std::vector<corpus::FixtureReport> reports;
  reports.reserve(files.size());
  for (const std::filesystem::path& file : files) {
    reports.push_back(corpus::profile_fixture(file, options.sample_rows));
    // The report keeps its zero sample counts; the warning says they come from a failure.
    if (const auto warning = corpus::sample_failure_warning(reports.back())) {
      std::fprintf(stderr, "%s\n", warning->c_str());
    }
  }

  std::string document;
  JsonWriter w(document);
  w.begin_object();
  std::vector<std::string> root_texts;
  root_texts.reserve(roots.size());
  for (const std::string& root : roots) root_texts.push_back(to_utf8_lossy(root));
  w.member("roots", root_texts);
  w.member("sample_rows", options.sample_rows);
  w.key("fixtures");
  w.begin_array();
  for (const corpus::FixtureReport& report : reports) corpus::write_fixture_report_json(w, report);
  w.end_array();
  w.end_object();

  if (options.out) {
    w.end_document(JsonTarget::File);
    return write_file(*options.out, document);
  }
  w.end_document(JsonTarget::StandardOutput);
  write_stdout_or_exit(document);
  return {};
}

}  // namespace

std::expected<CatalogRequest, std::string> parse_catalog_args(ArgStream& args) {
  CatalogRequest request;
  CatalogOptions& options = request.options;
  std::string arg;
  while (args.next(arg)) {
    if (arg == "-h" || arg == "--help") {
      request.help = true;
      return request;
    }
    if (arg == "--out") {
      auto value = next_arg_bytes(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      options.out = std::move(*value);
    } else if (arg == "--sample-rows") {
      auto value = parse_usize_arg(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      options.sample_rows = *value;
    } else {
      options.paths.push_back(arg);
    }
  }
  return request;
}

int run_catalog(ArgStream args) {
  if (auto ran = catalog(args); !ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quarry::tools::roster
