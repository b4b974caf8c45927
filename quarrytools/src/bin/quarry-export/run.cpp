#include "run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "catalog/catalog.h"
#include "convert.h"
#include "exec/pool.h"
#include "fs/file_identity.h"
#include "fs/output_file.h"
#include "platform/progress.h"
#include "platform/terminal.h"
#include "quarry/file.h"
#include "quarry/scan.h"
#include "text/path_text.h"

namespace quarry::exporter {
namespace {

namespace fs = std::filesystem;

// Two output paths name one file when they agree after the existing part of each has been
// resolved (links, "." and ".." included); the part that does not exist yet is compared as
// written.
fs::path output_key(const fs::path& output) {
  std::error_code ec;
  fs::path absolute = fs::absolute(output, ec);
  if (ec) absolute = output;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

// The value labels, and the file they came from: no output of the run may be written over it.
struct LoadedCatalog {
  tools::ValueLabelCatalog labels;
  std::optional<tools::OpenedFileIdentity> file;
};

std::optional<LoadedCatalog> load_catalog(const fs::path& path, tools::RunStatus& status) {
  auto file = ReadFile::open(path);
  if (!file) {
    status = std::unexpected(tools::RunError::wrap(fmt::format("failed to open catalog {}", tools::display_path(path)),
                                                   tools::RunError(file.error())));
    return std::nullopt;
  }
  // The identity of the file that was read, not of whatever the path names later.
  const std::optional<tools::OpenedFileIdentity> identity = tools::identity_of_descriptor(file->fd());
  auto catalog = tools::read_value_label_catalog(*file);
  file->close();
  if (!catalog) {
    status = std::unexpected(tools::RunError(catalog.error().to_string()));
    return std::nullopt;
  }
  return LoadedCatalog{std::move(*catalog), identity};
}

std::unique_ptr<platform::ProgressBar> make_bar(const UiOptions& ui, std::size_t length) {
  if (ui.quiet) return nullptr;
  switch (ui.progress) {
    case ProgressMode::Never:
      return nullptr;
    case ProgressMode::Auto:
      if (!platform::is_terminal(platform::StdStream::Err)) return nullptr;
      break;
    case ProgressMode::Always:
      break;
  }
  // The draw target shows nothing when standard error is not a terminal; the bar still
  // exists then (only with "always"), so no success lines are printed either.
  auto bar = std::make_unique<platform::ProgressBar>(length, platform::ProgressDrawTarget::standard_error(20));
  auto style = platform::ProgressStyle::from_template("{spinner} {msg} {bar} {pos}/{len} files ({eta})");
  if (style) {
    style->progress_chars("=>-").tick_chars("-\\|/");
    bar->set_style(std::move(*style));
  }
  bar->set_message("Converting");
  return bar;
}

// One whole line on standard error, in one locked write.
void write_error_line(const std::string& line) {
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

// convert_file, with the refusals of the plan, and without letting an exception (an
// allocation failure deep in a writer) escape a worker thread.
tools::RunStatus convert_planned(const InputFile& input, const PlannedInput& plan, const ConvertArgs& args,
                                 const LoadedCatalog* catalog, platform::ProgressBar* bar) {
  if (plan.refusal) {
    if (bar != nullptr) bar->set_message(tools::display_path(input.path));
    return std::unexpected(tools::RunError(*plan.refusal));
  }
  try {
    const tools::ValueLabelCatalog* labels = catalog != nullptr ? &catalog->labels : nullptr;
    const std::optional<tools::OpenedFileIdentity> catalog_file = catalog != nullptr ? catalog->file : std::nullopt;
    return convert_file(input.root, input.path, args, labels, catalog_file, bar);
  } catch (const std::bad_alloc&) {
    return std::unexpected(tools::RunError("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(tools::RunError(e.what()));
  }
}

// The success lines go to standard output; when that is a file the run reads (`>> x.sas7bdat`,
// or the catalog), each line would be written into it. Checked once, before the catalog is
// read or anything converted. An --out that is standard output itself prints no success
// lines, and its conversion refuses an input there on its own.
std::optional<std::string> success_lines_over_inputs(const std::vector<InputFile>& inputs, const ConvertArgs& args) {
  if (!prints_success_lines(args.ui)) return std::nullopt;
  if (args.output.out && tools::is_standard_output(*args.output.out)) return std::nullopt;
  std::vector<fs::path> read;
  read.reserve(inputs.size() + 1);
  for (const InputFile& input : inputs) read.push_back(input.path);
  if (args.catalog) read.push_back(*args.catalog);
  return tools::standard_output_overwriting_inputs(read);
}

std::string failure_line(const InputFile& input, const tools::RunError& error) {
  return fmt::format("{}: {}", tools::display_path(input.path), error.message());
}

}  // namespace

void drop_repeated_files(std::vector<InputFile>& inputs, const ConvertArgs& args) {
  // The files already kept for each output; a file whose identity cannot be read is kept
  // (its conversion reports why) and never matches another.
  std::map<fs::path, std::vector<tools::OpenedFileIdentity>> kept;
  std::erase_if(inputs, [&](const InputFile& input) {
    const auto id = tools::identity_of(input.path);
    if (!id) return false;
    std::vector<tools::OpenedFileIdentity>& files = kept[output_key(output_path_for(input.root, input.path, args))];
    if (std::find(files.begin(), files.end(), *id) != files.end()) return true;
    files.push_back(*id);
    return false;
  });
}

std::vector<PlannedInput> plan_outputs(const std::vector<InputFile>& inputs, const ConvertArgs& args) {
  std::vector<PlannedInput> plans(inputs.size());
  std::map<fs::path, std::size_t> first_with_output;
  std::vector<std::pair<tools::OpenedFileIdentity, std::size_t>> input_files;
  if (args.output.overwrite) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (auto id = tools::identity_of(inputs[i].path)) input_files.emplace_back(*id, i);
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    PlannedInput& plan = plans[i];
    plan.output = output_path_for(inputs[i].root, inputs[i].path, args);
    const auto [seen, inserted] = first_with_output.emplace(output_key(plan.output), i);
    if (!inserted) {
      plan.refusal = fmt::format("output {} is also the output of {}", tools::display_path(plan.output),
                                 tools::display_path(inputs[seen->second].path));
      continue;
    }
    // Without --overwrite an existing output is refused anyway; with it, writing over another
    // input would destroy that input (and, while it is mapped, kill its scan).
    if (!args.output.overwrite) continue;
    const auto id = tools::identity_of(plan.output);
    if (!id) continue;
    for (const auto& [input_id, j] : input_files) {
      if (input_id == *id && j != i) {
        plan.refusal = fmt::format("output {} is the input file {} of this run", tools::display_path(plan.output),
                                   tools::display_path(inputs[j].path));
        break;
      }
    }
  }
  return plans;
}

tools::RunStatus run_convert(ConvertArgs args) {
  auto discovered = discover_inputs(args.inputs, args.recursive);
  if (!discovered) return std::unexpected(std::move(discovered.error()));
  std::vector<InputFile> inputs = std::move(discovered->files);
  const std::vector<InputNotice> notices = std::move(discovered->notices);
  order_inputs(inputs);
  drop_repeated_files(inputs, args);

  const bool named_inputs_fail =
      std::any_of(notices.begin(), notices.end(), [](const InputNotice& notice) { return notice.failure; });
  if (inputs.empty() && !named_inputs_fail) {
    for (const InputNotice& notice : notices) write_error_line(notice.line);
    return std::unexpected(tools::RunError("no .sas7bdat inputs were found"));
  }
  if (inputs.size() > 1 && args.output.out) {
    return std::unexpected(tools::RunError("--out can only be used with a single input"));
  }
  if (args.output.sink == SinkKind::Parquet && args.output.delimiter) {
    return std::unexpected(tools::RunError("--delimiter only applies to CSV/TSV output"));
  }

  if (auto refused = success_lines_over_inputs(inputs, args)) {
    return std::unexpected(tools::RunError(std::move(*refused)));
  }

  std::optional<LoadedCatalog> catalog;
  if (args.catalog) {
    tools::RunStatus loaded;
    catalog = load_catalog(*args.catalog, loaded);
    if (!loaded) return loaded;
  }
  const LoadedCatalog* shared_catalog = catalog ? &*catalog : nullptr;

  // The inputs named outright that yield nothing, and the entries of walked directories that
  // could not be read, are told before any conversion starts and before the bar is drawn.
  // Under --fail-fast (sequential) the first failure among them ends the run before anything
  // is written.
  std::uint64_t failures = 0;
  for (const InputNotice& notice : notices) {
    if (notice.failure && args.execution.fail_fast && !args.execution.jobs) {
      return std::unexpected(tools::RunError(notice.line));
    }
    write_error_line(notice.line);
    if (notice.failure) failures = saturating_add(failures, 1);
  }

  const std::vector<PlannedInput> plans = plan_outputs(inputs, args);
  std::unique_ptr<platform::ProgressBar> bar = make_bar(args.ui, inputs.size());
  const auto end_bar = [&bar] {
    if (!bar) return;
    bar->finish_and_clear();
    bar.reset();
  };

  if (args.execution.jobs) {
    // Pooled: every input is converted whatever --fail-fast says; the failure lines wait in
    // one slot per input and are printed in input order once the bar is gone.
    // A slot keeps the error itself, moved in without an allocation: a worker that ran out of
    // memory must still leave its failure behind. The lines are formed once the pool is done.
    std::vector<std::optional<tools::RunError>> slots(inputs.size());
    // The shared pool takes max(jobs, 1) threads, at most kMaxPoolThreads and no more than
    // there are inputs; a pool of one runs on this thread.
    const std::size_t threads = std::max<std::size_t>(*args.execution.jobs, 1);
    auto pooled = tools::run_indexed(threads, inputs.size(), [&](std::size_t i) {
      auto converted = convert_planned(inputs[i], plans[i], args, shared_catalog, bar.get());
      if (!converted) slots[i].emplace(std::move(converted.error()));
    });
    end_bar();
    if (!pooled) return std::unexpected(tools::RunError(pooled.error().text()));
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) continue;
      write_error_line(failure_line(inputs[i], *slots[i]));
      failures = saturating_add(failures, 1);
    }
  } else {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto converted = convert_planned(inputs[i], plans[i], args, shared_catalog, bar.get());
      if (converted) continue;
      const std::string line = failure_line(inputs[i], converted.error());
      if (args.execution.fail_fast) {
        end_bar();
        return std::unexpected(tools::RunError(line));
      }
      // Above the bar, so that the line is not drawn over by it (on a hidden bar this is a
      // plain write to standard error).
      if (bar) {
        bar->println(line);
      } else {
        write_error_line(line);
      }
      failures = saturating_add(failures, 1);
    }
  }
  end_bar();
  if (failures > 0) return std::unexpected(tools::RunError(fmt::format("completed with {} failures", failures)));
  return {};
}

}  // namespace quarry::exporter
