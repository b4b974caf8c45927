// Scans of a data set: raw row bytes, decoded rows and typed column batches, all driven by the
// same page walk. Visitors run on the scanning thread and answer continue, stop (a successful
// end of the scan) or an Error (the end of the scan with that error); everything they are shown
// is a view valid only during the call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "quarry/saturating.h"
#include "quarry/columnar.h"
#include "quarry/error.h"
#include "quarry/plan.h"
#include "quarry/scan_types.h"
#include "quarry/value.h"

namespace quarry {

/// A visitor's answer.
enum class VisitFlow : std::uint8_t { Continue, Stop };
using VisitResult = Result<VisitFlow>;

/// The counters of one scan. All start at 0 and saturate at 2^64 - 1.
///
/// Rows that SAS marks as deleted stay on their pages: they count in `rows_seen` but are never
/// expanded nor handed to a visitor or observer, so they never count in `rows_emitted` or
/// `row_bytes_materialized`. Row numbers, and therefore RowWindow, count live rows
/// only: row r is the r-th row a SAS user sees.
struct ScanStats {
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_emitted = 0;
  std::uint64_t pages_seen = 0;
  std::uint64_t fused_pages = 0;
  std::uint64_t indexed_pages = 0;
  std::uint64_t compressed_pages = 0;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t row_bytes_materialized = 0;
  std::uint64_t decode_batches = 0;

  friend constexpr bool operator==(const ScanStats&, const ScanStats&) = default;
};

/// Receives each live row's number and its bytes: exactly the row length, except that a
/// compressed span of a data set whose compression kind is None arrives as stored.
using RawRowVisitor = std::function<VisitResult(std::uint64_t row, std::span<const std::uint8_t> bytes)>;

/// Sees every row a decoding scan visits (the whole row, as stored after any expansion) before
/// it is decoded.
using RowObserver = std::function<void(std::uint64_t row, std::span<const std::uint8_t> bytes)>;

/// Receives each selected row's number and its cells in plan order.
using RowVisitor = std::function<VisitResult(std::uint64_t row, std::span<const ValueRef> values)>;

/// Receives each batch of decoded columns (valid only during the call).
using BatchVisitor = std::function<VisitResult(const DecodedBatch& batch)>;

/// Visits the raw bytes of every selected row. Errors: the plan's, the page table's, the
/// drivers' geometry errors (Unsupported), Io for a File source, Compression for bad rows; for
/// a Mapped source whose file shrank during the scan, Io "the file shrank while it was being
/// read" (before any row of a page found lost; in place of success when the cut is found
/// only at the end). A file that changed during the scan (another file at its path, its
/// contents rewritten, a cut filled again) fails it with Io "the file changed while it was
/// being read", at the latest in place of success; a page of a map that the device could not
/// read, with Io "Input/output error (os error 5)". The other scans fail the same way.
///
/// Every scan that asks for rows succeeds only where the file's pages make exactly the declared
/// row count (quarry/pages.h), whatever its window. From a source in memory, the rows that the
/// window needs are located, and the count shown, before any row reaches the visitor. A File
/// source is read once, its pages counted as they are read: a row reaches the visitor once
/// every page before it is counted, and the count of the rest comes after it, so that a scan
/// failing there has handed on what the whole read hands on at those numbers. A scan that asks
/// for no row (an empty Range, First(0), a limit of 0) claims nothing of the file.
///
/// A row of a Mapped source that is not compressed is a view of the map, which the visitor is
/// the first to read: a visitor that writes out what it read checks the row with
/// MappedFile::check_part (quarry/file.h) after reading it and before writing it, so that a
/// row read after a cut (as zeros) is never written. A row expanded from its compressed form
/// has been checked before the visitor sees it.
[[nodiscard]] Result<ScanStats> visit_raw_rows(const ScanRequest& request, const RawRowVisitor& visitor);

/// Visits every selected row decoded to values. Refuses DecodeMode::Raw with Unsupported
/// "visit_rows does not support DecodeMode::Raw; use visit_raw_rows instead".
[[nodiscard]] Result<ScanStats> visit_rows(const ScanRequest& request, const RowVisitor& visitor,
                                           const RowObserver* observer = nullptr);

/// Visits every selected row decoded into typed column batches of the plan's `batch_rows`
/// rows (the last one may be shorter); `decode_batches` counts the batches handed over.
/// Every cell equals what visit_rows gives for that row, up to the batch's narrowing: a
/// numeric column is narrowed per batch, so a batch may hold as Float64 (or as Int64 for a
/// 32-bit integer column) a value that the row decoder gives as an integer kind, and missing
/// values are nulls in every mode.
///
/// The observer sees each row, before the row is added to the batch. Rows are decoded in runs
/// within a page; when a row fails to decode, the scan's error is that of the first failing
/// row, but the observer may already have seen later rows of the same page.
///
/// Errors: Unsupported "visit_batches does not support DecodeMode::Raw" before anything is
/// read; the plan's, the page table's and the drivers' errors; Unsupported "column slice
/// exceeds row bounds" for a short row; Decode for text that fails strict validation;
/// out_of_memory_error() (Io "out of memory") when a batch needs more memory than can be had
/// (what is reserved before any row is decoded is capped whatever the file's counts claim, and
/// grows only with the cells decoded); the visitor's error.
[[nodiscard]] Result<ScanStats> visit_batches(const ScanRequest& request, const BatchVisitor& visitor,
                                              const RowObserver* observer = nullptr);

}  // namespace quarry
