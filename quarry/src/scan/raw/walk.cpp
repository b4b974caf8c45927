/*
 * Checks a data set held in memory for internal consistency by opening it and scanning it three
 * ways. Before any scan, column names must be non-empty and every page descriptor's spans must lie
 * within the span list. Then a raw scan, a typed row scan and a scan in fixed batches of 100 rows
 * each run under kRowLimit. Their statistics are checked one by one, and each scan's emitted row
 * count is compared with the scan before it. An open or scan failure goes to report.error and ends
 * the walk at once. Consistency problems go to report.violation, where only the first is kept.
 */
#include "quarry/walk.h"

#include <fmt/format.h>

#include <memory>
#include <variant>
#include <vector>

#include "quarry/columnar.h"
#include "quarry/pages.h"

namespace quarry {
namespace {

// Row limits keep a walk of a hostile file bounded even when its header claims many rows on
// pages that are cheap to revisit: every scan below is linear in the input anyway, the limit
// only caps the visitor's work.
constexpr std::uint64_t kRowLimit = 1u << 20;

// Leaves an existing violation untouched, so the report names the first problem found. For
// example, pages_seen 10 with 4 fused, 4 indexed and 3 compressed pages gives 11 and is reported.
void check_stats(const ScanStats& s, const char* scan, std::string& violation) {
  if (!violation.empty()) return;
  if (s.rows_emitted > s.rows_seen) {
    violation = fmt::format("{}: rows_emitted {} exceeds rows_seen {}", scan, s.rows_emitted, s.rows_seen);
  } else if (s.fused_pages + s.indexed_pages + s.compressed_pages > s.pages_seen) {
    violation = fmt::format("{}: page kinds exceed pages_seen {}", scan, s.pages_seen);
  }
}

}  // namespace

WalkReport walk_dataset_bytes(std::span<const std::uint8_t> bytes) {
  WalkReport report;
  // The dataset is opened over its own shared copy of the bytes, not over the caller's span.
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  auto dataset = open_in_memory(buffer);
  if (!dataset) {
    report.error = std::move(dataset).error();
    return report;
  }
  const DatasetLayout& layout = dataset->layout();
  for (const ColumnDescriptor& c : layout.columns) {
    if (c.name.empty()) {
      report.violation = fmt::format("column {} has an empty name", c.index);
      return report;
    }
  }
  auto table = dataset->page_descriptor_table();
  if (!table) {
    report.error = std::move(table).error();
    return report;
  }
  for (const PageDescriptor& d : (*table)->descriptors) {
    // The sum is taken in 64 bits so a large first_span plus span_count cannot wrap around at the
    // fields' own width.
    if (std::uint64_t{d.first_span} + d.span_count > (*table)->spans.size()) {
      report.violation = fmt::format("page {} names spans past the span list", d.page_index);
      return report;
    }
  }

  ScanRequest raw_request(*dataset);
  raw_request.decode_mode = DecodeMode::Raw;
  raw_request.row_limit = kRowLimit;
  const std::uint32_t row_length = layout.row_length;
  // The row-length check below applies only to compressed data sets.
  const bool compressed = layout.compression != CompressionKind::None;
  auto raw = visit_raw_rows(raw_request, [&](std::uint64_t, std::span<const std::uint8_t> row) -> VisitResult {
    // Rows are exactly the row length, except spans passed through by kind None.
    if (compressed && row.size() != row_length && report.violation.empty()) {
      report.violation = fmt::format("expanded row of {} bytes, row length {}", row.size(), row_length);
    }
    return VisitFlow::Continue;
  });
  if (!raw) {
    report.error = std::move(raw).error();
    return report;
  }
  report.raw = *raw;
  // The raw statistics serve as the baseline that the typed row count is compared against below.
  check_stats(report.raw, "raw", report.violation);

  ScanRequest typed_request(*dataset);
  typed_request.row_limit = kRowLimit;
  std::uint64_t cells = 0;
  auto rows = visit_rows(typed_request, [&](std::uint64_t, std::span<const ValueRef> values) -> VisitResult {
    cells += values.size();
    return VisitFlow::Continue;
  });
  if (!rows) {
    report.error = std::move(rows).error();
    return report;
  }
  report.rows = *rows;
  check_stats(report.rows, "rows", report.violation);
  // The typed scan must emit exactly as many rows as the raw scan. The check runs only while no
  // earlier violation is recorded.
  if (report.violation.empty() && report.rows.rows_emitted != report.raw.rows_emitted) {
    report.violation = fmt::format("row scan emitted {} rows, raw scan {}", report.rows.rows_emitted,
                                   report.raw.rows_emitted);
  }

  // Typed batches, small enough that batch boundaries fall inside pages: every column of a
  // batch has the batch's rows, its offsets rise within its data, and the batches hold the
  // rows the row scan saw.
  ScanRequest batch_request(*dataset);
  batch_request.row_limit = kRowLimit;
  batch_request.batch_rows = BatchRows::fixed_rows(100);
  std::uint64_t batch_rows = 0;
  auto batches = visit_batches(batch_request, [&](const DecodedBatch& batch) -> VisitResult {
    batch_rows += batch.row_count;
    for (const DecodedColumn& column : batch.columns) {
      // Once a violation exists, the remaining columns of the batch are not examined.
      if (!report.violation.empty()) break;
      if (row_count_of(column) != batch.row_count) {
        report.violation = fmt::format("batch column of {} rows in a batch of {}", row_count_of(column),
                                       batch.row_count);
      }
      std::visit(
          [&](const auto& c) {
            // Only column alternatives that have an offsets member, the text columns, are checked.
            // The check is chosen at compile time per alternative.
            if constexpr (requires { c.offsets; }) {
              // Writing i + 1 < size keeps an empty offsets vector from underflowing. Offsets {0,
              // 3, 2} fail at 3 > 2, and {0, 6} over 5 data bytes fail as past the data.
              for (std::size_t i = 0; i + 1 < c.offsets.size(); ++i) {
                if (c.offsets[i] > c.offsets[i + 1] || c.offsets[i + 1] > static_cast<std::int64_t>(c.data.size())) {
                  report.violation = "batch text offsets out of order or past their data";
                  return;
                }
              }
            }
          },
          column);
    }
    return VisitFlow::Continue;
  });
  if (!batches) {
    report.error = std::move(batches).error();
    return report;
  }
  report.batches = *batches;
  check_stats(report.batches, "batches", report.violation);
  // Batches must hold as many rows as the row scan, and the summed batch.row_count must agree with
  // the batch scan's own statistics.
  if (report.violation.empty() && (report.batches.rows_emitted != report.rows.rows_emitted ||
                                   batch_rows != report.batches.rows_emitted)) {
    report.violation = fmt::format("batch scan emitted {} rows in batches of {} in all, row scan {}",
                                   report.batches.rows_emitted, batch_rows, report.rows.rows_emitted);
  }
  return report;
}

}  // namespace quarry
