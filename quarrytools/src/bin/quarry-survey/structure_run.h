// The structure profile run: every selected file profiled on the worker pool (largest first,
// reports kept in job order), the corpus summary, and the outputs: the JSON report, or the
// corpus CSV with the "Corpus Profile Summary" text beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corpus/corpus_summary.h"
#include "corpus/fixture_report.h"
#include "run_settings.h"
#include "survey_options.h"

namespace quarry::tools::survey {

/// The 52 column names of a corpus CSV row, in order.
[[nodiscard]] std::span<const std::string_view> corpus_csv_columns() noexcept;

/// Profiles `files` and writes the report. `roots` are written into every output.
[[nodiscard]] SurveyStatus run_structure_profile(const SurveyOptions& options,
                                                 std::span<const std::filesystem::path> files,
                                                 std::span<const std::string> roots, RunSettings settings = {});

/// Writes the CSV of `reports` (or the one summary-only row) to `out`, and then the summary
/// text to summary_path_for(out); without `out`, the CSV to standard output and no summary.
/// Errors: the operating system's text of the first failure.
[[nodiscard]] SurveyStatus write_corpus_csv(std::span<const corpus::FixtureReport> reports,
                                            std::span<const std::string> roots, std::uint64_t sample_rows,
                                            const corpus::CorpusSummary& summary, bool summary_only,
                                            const std::optional<std::filesystem::path>& out);

/// The CSV text of write_corpus_csv, in memory.
[[nodiscard]] std::string corpus_csv_text(std::span<const corpus::FixtureReport> reports,
                                          std::span<const std::string> roots, std::uint64_t sample_rows,
                                          bool summary_only);

/// The JSON report (without the line feed that follows it on standard output).
[[nodiscard]] std::string corpus_json_text(std::span<const corpus::FixtureReport> reports,
                                           std::span<const std::string> roots, std::uint64_t sample_rows,
                                           const corpus::CorpusSummary& summary, bool summary_only);

/// The summary file beside a CSV: its final component replaced by "{stem}_summary.txt", the
/// stem "quarry-survey" when there is none or it is not UTF-8.
[[nodiscard]] std::filesystem::path summary_path_for(const std::filesystem::path& csv_path);

}  // namespace quarry::tools::survey
