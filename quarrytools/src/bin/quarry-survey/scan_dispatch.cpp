#include "scan_dispatch.h"

#include <vector>

#include "progress.h"
#include "scan_run.h"
#include "structure_run.h"

namespace quarry::tools::survey {

SurveyStatus run_scan_profile_dispatch(std::span<const std::filesystem::path> files,
                                       std::span<const std::string> roots,
                                       const std::optional<std::filesystem::path>& out,
                                       const ScanChoices& choices, RunSettings settings) {
  ScanRunInputs inputs;
  inputs.jobs = plan_profile_jobs(files);
  inputs.root_labels.assign(roots.begin(), roots.end());
  inputs.out = out;
  inputs.choices = choices;
  inputs.threads = settings.threads;

  // The structural CSV of a scan run is the structure run's CSV with no sample rows of its
  // own (its sample columns are the scan's observer counts) and never summary-only.
  StructuralOutput structural;
  structural.summary_path_for = [](const std::filesystem::path& csv_path) { return summary_path_for(csv_path); };
  structural.write_corpus_csv = [](std::span<const corpus::FixtureReport> reports,
                                   std::span<const std::string> root_labels, const corpus::CorpusSummary& summary,
                                   const std::filesystem::path& path) -> std::expected<void, std::string> {
    return write_corpus_csv(reports, root_labels, 0, summary, false, path);
  };
  return run_scan_profile(inputs, structural, settings.progress);
}

}  // namespace quarry::tools::survey
