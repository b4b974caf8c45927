#include "atlas_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "atlas_json.h"
#include "atlas_markdown.h"
#include "atlas_report.h"
#include "cli/decimal.h"
#include "exec/pool.h"
#include "fs/file_identity.h"
#include "fs/output_file.h"
#include "text/utf8_text.h"
#include "path_text.h"
#include "text/path_text.h"
#include "platform/os_error.h"
#include "platform/walk.h"

namespace quarry::tools::atlas {
namespace fs = std::filesystem;

namespace {

// Threads per core: metadata reads wait on the disk more than they compute, so a few more
// threads than cores keep a cold disk busy; beyond that they only cost memory.
constexpr std::size_t kThreadsPerCore = 4;

// One line on standard error. Formatted first and written with plain stdio, which tells of a
// failed write by its result (fmt::print would throw): a line that cannot be written, on a
// standard error redirected to a full disk or past the file-size limit, must not end the
// program by an abort.
template <class... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

[[nodiscard]] std::expected<std::uint64_t, std::string> parse_count(std::string_view option, std::string_view text) {
  const auto value = cli::parse_unsigned_decimal(text);
  if (!value) return std::unexpected(fmt::format("{} must be a number", option));
  return *value;
}

[[nodiscard]] bool is_data_file_name(const fs::path& path) {
  auto extension = file_extension(path);
  if (!extension) return false;
  std::transform(extension->begin(), extension->end(), extension->begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return *extension == "sas7bdat";
}

// Creates or truncates `path` and writes `text` whole. A file that cannot be created or
// written is named ("cannot create output {path}: {reason}", "cannot write output {path}:
// {reason}"): the system's reason alone would read as if an input had failed.
[[nodiscard]] std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(output_not_created_message(path, std::error_code(errno, std::generic_category())));
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(output_not_written_message(path, platform::os_error_text(code)));
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(output_not_written_message(path, platform::os_error_text(errno)));
  }
  return {};
}

// The files the run writes, in the order it writes them.
[[nodiscard]] std::vector<fs::path> output_paths(const AtlasOptions& options) {
  const fs::path base = options.out.value_or(fs::path("dir_map"));
  std::vector<fs::path> outputs;
  if (options.format != MapOutputFormat::Markdown) outputs.push_back(with_extension(base, "json"));
  if (options.format != MapOutputFormat::Json) outputs.push_back(with_extension(base, "md"));
  return outputs;
}

[[nodiscard]] std::expected<void, std::string> write_outputs(const AtlasOptions& options, const AtlasReport& report) {
  const fs::path base = options.out.value_or(fs::path("dir_map"));
  if (options.format != MapOutputFormat::Markdown) {
    auto text = write_atlas_json(report);
    if (!text) return std::unexpected(std::move(text.error()));
    const fs::path target = with_extension(base, "json");
    if (auto written = write_file(target, *text); !written) return written;
    note("JSON written to {}", display_path(target));
  }
  if (options.format != MapOutputFormat::Json) {
    const fs::path target = with_extension(base, "md");
    if (auto written = write_file(target, render_atlas_markdown(report)); !written) return written;
    note("Markdown written to {}", display_path(target));
  }
  return {};
}

}  // namespace

std::expected<std::variant<AtlasOptions, HelpRequested>, std::string> parse_atlas_args(
    std::span<const char* const> args) {
  AtlasOptions options;
  bool have_root = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = to_utf8_lossy(args[i]);
    const auto next = [&](std::string_view option) -> std::expected<const char*, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} requires a value", option));
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") return HelpRequested{};
    if (arg == "--out") {
      auto value = next(arg);
      if (!value) return std::unexpected(std::move(value.error()));
      options.out = fs::path(*value);
    } else if (arg == "--format") {
      auto value = next(arg);
      if (!value) return std::unexpected(std::move(value.error()));
      const std::string text = to_utf8_lossy(*value);
      if (text == "json") {
        options.format = MapOutputFormat::Json;
      } else if (text == "md" || text == "markdown") {
        options.format = MapOutputFormat::Markdown;
      } else if (text == "both") {
        options.format = MapOutputFormat::Both;
      } else {
        return std::unexpected(fmt::format("unknown --format value: {}", text));
      }
    } else if (arg == "--jobs" || arg == "--min-group-size") {
      auto value = next(arg);
      if (!value) return std::unexpected(std::move(value.error()));
      auto count = parse_count(arg, to_utf8_lossy(*value));
      if (!count) return std::unexpected(std::move(count.error()));
      if (arg == "--jobs") {
        options.jobs = *count;
      } else {
        options.min_group_size = *count;
      }
    } else if (arg == "--no-relative-paths") {
      options.relative_paths = false;
    } else if (arg.size() >= 2 && arg.starts_with("--")) {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    } else {
      if (have_root) return std::unexpected(std::string("only one root directory supported"));
      // The root is walked by the bytes the user typed; only its display is lossy.
      options.root_dir = fs::path(args[i]);
      have_root = true;
    }
  }
  if (!have_root) return std::unexpected(std::string("usage: quarry-atlas <root_dir> [options]"));
  return options;
}

void print_usage() {
  note("usage: quarry-atlas <root_dir> [--out PATH] [--format json|md|both] [--jobs N] [--min-group-size N] "
       "[--no-relative-paths]");
}

std::size_t worker_count(std::size_t files, std::optional<std::uint64_t> jobs, unsigned cores) noexcept {
  const std::size_t per_core = std::max<std::size_t>(cores, 1);
  const std::uint64_t requested = jobs && *jobs > 0 ? *jobs : per_core;
  std::uint64_t count = std::min<std::uint64_t>(requested, per_core * kThreadsPerCore);
  count = std::min<std::uint64_t>(count, files);
  return static_cast<std::size_t>(count);
}

std::expected<std::vector<FileEntry>, std::string> extract_records(std::span<const fs::path> paths,
                                                                   const fs::path& root, bool relative_paths,
                                                                   std::size_t threads) {
  // Each record lands at its path's index, so the result does not depend on the threads; a
  // pool that cannot start its threads runs the records on this one, and a record that runs
  // out of memory names its file.
  std::optional<std::size_t> ran_out;
  auto records = map_indexed_noting_out_of_memory<FileEntry>(
      threads, paths.size(), [&](std::size_t i) { return extract_file_record(paths[i], root, relative_paths); },
      ran_out);
  if (!records) return std::unexpected(fmt::format("worker pool of {} threads failed: {}", threads, records.error().text()));
  if (ran_out) return std::unexpected(fmt::format("{}: out of memory", tools::display_path(paths[*ran_out])));
  return std::move(*records);
}

std::expected<std::vector<fs::path>, std::string> discover_data_files(
    const fs::path& root, const std::function<void(const std::string&)>& warn) {
  std::vector<fs::path> found;
  platform::WalkOptions walk;
  walk.min_depth = 0;
  walk.follow_links = false;
  walk.sort_by_name = false;
  walk.on_error = [&](const platform::WalkError& error) {
    if (error.path) {
      warn(fmt::format("warning: skipped {}: {}", display_path(*error.path), error.message));
    } else {
      warn(fmt::format("warning: skipped an entry: {}", error.message));
    }
  };
  const auto walked = platform::walk_directory(root, walk, [&](const platform::WalkEntry& entry) {
    fs::file_type type = entry.type;
    if (entry.depth == 0) {
      // The root is followed when it is a link.
      std::error_code ec;
      type = fs::status(entry.path, ec).type();
    }
    if (type != fs::file_type::directory && type != fs::file_type::symlink && is_data_file_name(entry.path)) {
      found.push_back(entry.path);
    }
    return true;
  });
  if (!walked) {
    return std::unexpected(fmt::format("cannot read root directory {}: {}", display_path(root), walked.error().message));
  }
  return found;
}

std::expected<void, std::string> run_atlas(const AtlasOptions& options) {
  const std::string root_text = display_path(options.root_dir);
  struct stat info {};
  if (::stat(options.root_dir.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("root path does not exist: {}", root_text));
  }
  note("Discovering .sas7bdat files in {} ...", root_text);
  auto paths = discover_data_files(options.root_dir, [](const std::string& line) { note("{}", line); });
  if (!paths) return std::unexpected(std::move(paths.error()));
  // An output that is a link to one of the data sets would replace it with the map: refused
  // before any metadata is read or anything written.
  if (auto refused = outputs_overwriting_inputs(output_paths(options), *paths)) {
    return std::unexpected(std::move(*refused));
  }
  note("Found {} files. Extracting metadata in parallel...", paths->size());

  const std::size_t threads = worker_count(paths->size(), options.jobs, std::thread::hardware_concurrency());
  auto records = extract_records(*paths, options.root_dir, options.relative_paths, threads);
  if (!records) return std::unexpected(std::move(records.error()));
  note("Metadata extraction complete. Grouping...");

  AtlasReport report =
      build_atlas_report(std::move(*records), options.root_dir, options.relative_paths, options.min_group_size);
  report.generated_at = utc_timestamp(std::chrono::system_clock::now());
  report.root = root_text;
  note("Done. {} groups, {} singletons, {} errors.", report.register_groups.size(), report.singleton_files.size(),
       report.total_errors);
  return write_outputs(options, report);
}

int atlas_main(std::span<const char* const> args) {
  auto parsed = parse_atlas_args(args);
  if (!parsed) {
    note("error: {}", parsed.error());
    return 1;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    print_usage();
    return 0;
  }
  if (auto run = run_atlas(std::get<AtlasOptions>(*parsed)); !run) {
    note("error: {}", run.error());
    return 1;
  }
  return 0;
}

}  // namespace quarry::tools::atlas
