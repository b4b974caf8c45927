// The scan profile of one file: its structural facts, one timed scan in the chosen mode,
// projection and backend, and the two records the run writes for it — the scan CSV row and
// the structural report. Nothing here fails: every error becomes a row with status "error".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corpus/fixture_profile.h"
#include "corpus/fixture_report.h"
#include "corpus/scan_choices.h"
#include "corpus/scan_progress.h"
#include "csv/csv_writer.h"
#include "num/uint128.h"

namespace quarry::tools::corpus {

/// The run-wide values heading every row, built once per run.
struct ScanCorpusColumns {
  std::string corpus_roots;  // the root labels joined by "|"
  std::string corpus_mode;
  std::string corpus_projection;
  std::string corpus_io_backend;
  std::string corpus_limit;  // decimal; empty without a limit
  std::uint64_t corpus_batch_rows = 0;
};

/// The columns of a run over `root_labels` with `choices`.
[[nodiscard]] ScanCorpusColumns scan_corpus_columns(std::span<const std::string> root_labels,
                                                    const ScanChoices& choices);

/// One row of the scan CSV, fields in column order.
struct CorpusScanCsvRow {
  std::string corpus_roots;
  std::string corpus_mode;
  std::string corpus_projection;
  std::string corpus_io_backend;
  std::uint64_t corpus_batch_rows = 0;
  std::string corpus_limit;
  std::string path;
  std::string file_name;
  std::string source_group;
  std::string status = "error";
  std::string error;
  double size_megabytes = 0.0;
  std::string table_name;
  std::string encoding;
  std::string compression;
  std::uint64_t row_count = 0;
  std::uint64_t column_count = 0;
  std::uint32_t row_len = 0;
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;
  std::uint64_t string_columns = 0;
  std::uint64_t integer_columns = 0;
  std::uint64_t float_columns = 0;
  std::uint64_t date_columns = 0;
  std::uint64_t datetime_columns = 0;
  std::uint64_t time_columns = 0;
  std::uint64_t bytes_columns = 0;
  std::uint64_t numeric_like_columns = 0;
  std::uint64_t string_width_sum = 0;
  std::uint32_t string_width_max = 0;
  std::uint64_t numeric_width_sum = 0;
  std::uint32_t numeric_width_max = 0;
  std::uint64_t date_format_columns = 0;
  std::uint64_t datetime_format_columns = 0;
  std::uint64_t time_format_columns = 0;
  std::string date_formats;
  std::string datetime_formats;
  std::string time_formats;
  std::uint64_t projected_columns = 0;
  std::uint64_t projected_string_columns = 0;
  std::uint64_t projected_numeric_like_columns = 0;
  std::uint64_t projected_physical_width_sum = 0;
  std::uint64_t projected_string_width_sum = 0;
  std::uint64_t projected_numeric_width_sum = 0;
  std::string compression_class = "unknown";
  std::string encoding_class = "unknown";
  std::string size_class = "unknown";
  std::string width_class = "unknown";
  std::string content_class = "unknown";
  Uint128 elapsed_ns;
  double rows_per_second = 0.0;
  double bytes_per_second = 0.0;
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_emitted = 0;
  std::uint64_t pages_seen = 0;
  std::uint64_t fused_pages = 0;
  std::uint64_t indexed_pages = 0;
  std::uint64_t compressed_pages = 0;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t row_bytes_materialized = 0;
  std::uint64_t decode_batches = 0;
  double pages_per_second = 0.0;
  double rows_per_page = 0.0;
  double raw_bytes_per_row = 0.0;
  double materialized_bytes_per_row = 0.0;
  double materialization_ratio = 0.0;
};

inline constexpr std::size_t kScanCsvColumns = 66;
/// The scan CSV's header: the row's field names in order.
extern const std::array<std::string_view, kScanCsvColumns> kScanCsvHeader;

void write_scan_csv_header(CsvWriter& csv);
void write_scan_csv_row(CsvWriter& csv, const CorpusScanCsvRow& row);

/// What the scan of one file yields: its scan row and its structural report.
struct ScanFileResult {
  CorpusScanCsvRow row;
  FixtureReport report;
};

/// Opens, describes and scans one file (the timed section is the scan, from the assembled
/// options to the released scan state, the end-of-file progress update and the status). The
/// raw row observer counts every visited row of every column; its counts are the report's
/// sample. `progress`, when given, receives the page callbacks and the end-of-file update.
[[nodiscard]] ScanFileResult bench_fixture_scan(const std::filesystem::path& path, const ScanCorpusColumns& columns,
                                                const ScanChoices& choices, FileProgress* progress);

/// One job of the scan run: the job's start update, its FileProgress, bench_fixture_scan.
[[nodiscard]] ScanFileResult scan_profile_job(const ProfileJob& job, const ScanCorpusColumns& columns,
                                              const ScanChoices& choices, RunProgress& progress);

}  // namespace quarry::tools::corpus
