/*
 * Runs one ScanRequest through both the row visitor and the batch visitor and checks that they
 * agree. Each visitor's output is copied into owned structures (RowCell per row value,
 * BatchColumnCopy per batch column) so the two scans can be compared after both have returned.
 * expect_batches_equal_rows first compares the outcomes and counters. It then walks the batches in
 * order against the row list, using a separately compiled BatchPlan for the expected batch size,
 * column count and output kinds. Each cell goes through cell_mismatch, and the render overloads
 * give both sides a common text form for failure messages.
 */
#include "batch_compare.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <map>

#include "scan/numeric/numeric_cell.h"

namespace quarry::testing {
namespace {

// Doubles are printed as their bit pattern, so NaN payloads and signed zeros that print alike are
// still told apart. The {:?} debug format escapes text, which makes blanks and control bytes
// visible.
std::string render(const RowCell& cell) {
  switch (cell.code) {
    case ValueRef::Code::Null: return "Null";
    case ValueRef::Code::Int32: return fmt::format("Int32({})", cell.integer);
    case ValueRef::Code::Int64: return fmt::format("Int64({})", cell.integer);
    case ValueRef::Code::Float64: return fmt::format("Float64({:#x})", std::bit_cast<std::uint64_t>(cell.number));
    case ValueRef::Code::Str: return fmt::format("Str({:?})", cell.bytes);
    case ValueRef::Code::Bytes: return fmt::format("Bytes({:?})", cell.bytes);
    case ValueRef::Code::Date: return fmt::format("Date({})", cell.integer);
    case ValueRef::Code::DateTime: return fmt::format("DateTime({})", cell.integer);
    case ValueRef::Code::Time: return fmt::format("Time({})", cell.integer);
  }
  // Reached only for a code outside the listed enumerators, since the switch has no default.
  return "?";
}

// A null batch cell shows only its kind, because its value slot carries no meaning. Every kind
// that is neither Float64 nor text is read from integers.
std::string render(const BatchColumnCopy& column, std::size_t row) {
  if (!column.valid[row]) return fmt::format("kind {} null", static_cast<int>(column.kind));
  switch (column.kind) {
    case OutputKind::Float64:
      return fmt::format("Float64({:#x})", std::bit_cast<std::uint64_t>(column.numbers[row]));
    case OutputKind::Utf8:
    case OutputKind::Binary:
      return fmt::format("kind {} {:?}", static_cast<int>(column.kind), column.texts[row]);
    default:
      return fmt::format("kind {} {}", static_cast<int>(column.kind), column.integers[row]);
  }
}

// Copies a ValueRef into an owned cell. Text and byte views are copied into bytes. Dates,
// datetimes and times collapse to their integer counts, so they can be compared directly with a
// batch column's integers. std::get throws bad_variant_access if the variant does not hold the
// alternative the code names.
RowCell copy_cell(const ValueRef& v) {
  RowCell cell;
  cell.code = v.code();
  switch (v.code()) {
    case ValueRef::Code::Null: break;
    case ValueRef::Code::Int32: cell.integer = std::get<std::int32_t>(v.value); break;
    case ValueRef::Code::Int64: cell.integer = std::get<std::int64_t>(v.value); break;
    case ValueRef::Code::Float64: cell.number = std::get<double>(v.value); break;
    case ValueRef::Code::Str: cell.bytes = std::string(std::get<std::string_view>(v.value)); break;
    case ValueRef::Code::Bytes: {
      auto b = std::get<std::span<const std::uint8_t>>(v.value);
      cell.bytes.assign(b.begin(), b.end());
      break;
    }
    case ValueRef::Code::Date: cell.integer = std::get<SasDate>(v.value).days_since_sas_epoch; break;
    case ValueRef::Code::DateTime: cell.integer = std::get<SasDateTime>(v.value).seconds_since_sas_epoch; break;
    case ValueRef::Code::Time: cell.integer = std::get<SasTime>(v.value).seconds_since_midnight; break;
  }
  return cell;
}

// Batch kinds allowed for a planned kind. Planned Int32 or Int64 may arrive as Int64 or fall back
// to Float64. A planned date, datetime or time may arrive as itself or as Float64. Any other kind
// must match exactly, e.g. planned Utf8 with Binary does not fit.
bool kind_fits(OutputKind planned, OutputKind got) {
  switch (planned) {
    case OutputKind::Int32:
    case OutputKind::Int64: return got == OutputKind::Int64 || got == OutputKind::Float64;
    case OutputKind::Date:
    case OutputKind::DateTime:
    case OutputKind::Time: return got == planned || got == OutputKind::Float64;
    default: return got == planned;
  }
}

}  // namespace

// Flattens the column variant. valid always gets one entry per row. Utf8 and Binary columns fill
// texts, and Utf8 also copies its dictionary codes when it has them. Float64 fills numbers, and
// every other column type widens its values into integers.
BatchColumnCopy copy_column(const DecodedColumn& column) {
  BatchColumnCopy copy;
  copy.kind = output_kind_of(column);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        const std::size_t n = c.size();
        // Records only whether a validity buffer existed; valid is filled through is_valid in
        // either case.
        copy.has_validity = c.validity.present;
        for (std::size_t i = 0; i < n; ++i) copy.valid.push_back(c.is_valid(i));
        if constexpr (std::is_same_v<C, Utf8Column> || std::is_same_v<C, BinaryColumn>) {
          for (std::size_t i = 0; i < n; ++i) {
            auto b = c.bytes(i);
            copy.texts.emplace_back(b.begin(), b.end());
          }
          if constexpr (std::is_same_v<C, Utf8Column>) {
            if (c.codes) copy.codes.emplace(c.codes->begin(), c.codes->end());
          }
        } else if constexpr (std::is_same_v<C, Float64Column>) {
          copy.numbers.assign(c.values.begin(), c.values.end());
        } else {
          for (auto v : c.values) copy.integers.push_back(v);
        }
      },
      column);
  return copy;
}

// stats is the visitor's own Result. On failure, rows still holds the rows copied before the
// error.
RowScanResult scan_rows(const ScanRequest& request) {
  RowScanResult out;
  out.stats = visit_rows(request, [&](std::uint64_t row, std::span<const ValueRef> values) -> VisitResult {
    ScannedRow scanned{row, {}};
    for (const ValueRef& v : values) scanned.cells.push_back(copy_cell(v));
    out.rows.push_back(std::move(scanned));
    return VisitFlow::Continue;
  });
  return out;
}

// The observer, if any, is passed on to visit_batches unchanged.
BatchScanResult scan_batches(const ScanRequest& request, const RowObserver* observer) {
  BatchScanResult out;
  out.stats = visit_batches(
      request,
      [&](const DecodedBatch& batch) -> VisitResult {
        BatchCopy copy{batch.first_row, batch.row_count, {}};
        for (const DecodedColumn& column : batch.columns) copy.columns.push_back(copy_column(column));
        out.batches.push_back(std::move(copy));
        return VisitFlow::Continue;
      },
      observer);
  return out;
}

// Returns nullopt on agreement. Otherwise it returns a text that renders both sides, built only
// when a mismatch is found.
std::optional<std::string> cell_mismatch(const BatchColumnCopy& column, std::size_t row, const RowCell& cell) {
  const auto differ = [&] { return fmt::format("batch {} but row {}", render(column, row), render(cell)); };
  const bool valid = column.valid[row];
  switch (cell.code) {
    case ValueRef::Code::Null:
      if (valid) return differ();
      return std::nullopt;
    case ValueRef::Code::Float64:
      // Lossless rows keep a missing value's NaN pattern; batches make it a null.
      if (std::isnan(cell.number)) {
        if (valid) return differ();
        return std::nullopt;
      }
      // Non-NaN doubles must match bit for bit in a valid Float64 cell, so 0.0 against -0.0 counts
      // as a mismatch.
      if (!valid || column.kind != OutputKind::Float64 ||
          std::bit_cast<std::uint64_t>(column.numbers[row]) != std::bit_cast<std::uint64_t>(cell.number)) {
        return differ();
      }
      return std::nullopt;
    case ValueRef::Code::Int32:
    case ValueRef::Code::Int64:
    case ValueRef::Code::Date:
    case ValueRef::Code::DateTime:
    case ValueRef::Code::Time: {
      if (!valid) return differ();
      // A batch that fell back to doubles is compared through integral_value against the row's
      // integer, for example 42.0 against Int64(42).
      if (column.kind == OutputKind::Float64) {
        if (numeric::integral_value(column.numbers[row]) != cell.integer) return differ();
        return std::nullopt;
      }
      // Each temporal code expects its own kind; Int32 and Int64 row cells both expect an Int64
      // column.
      const OutputKind expected = cell.code == ValueRef::Code::Date       ? OutputKind::Date
                                  : cell.code == ValueRef::Code::DateTime ? OutputKind::DateTime
                                  : cell.code == ValueRef::Code::Time     ? OutputKind::Time
                                                                          : OutputKind::Int64;
      if (column.kind != expected || column.integers[row] != cell.integer) return differ();
      return std::nullopt;
    }
    case ValueRef::Code::Str:
      if (!valid || column.kind != OutputKind::Utf8 || column.texts[row] != cell.bytes) return differ();
      return std::nullopt;
    case ValueRef::Code::Bytes:
      if (!valid || column.kind != OutputKind::Binary || column.texts[row] != cell.bytes) return differ();
      return std::nullopt;
  }
  // Catches a code outside the enumerators, reporting it as a mismatch.
  return differ();
}

BatchScanResult expect_batches_equal_rows(const ScanRequest& request) {
  RowScanResult rows = scan_rows(request);
  BatchScanResult batches = scan_batches(request);
  // If either scan failed, both must have failed, and when they did, with the same error text. A
  // one-sided failure is reported with the failing side's error. No cells are compared, and the
  // batch result is returned as it stands.
  if (!rows.stats || !batches.stats) {
    EXPECT_EQ(rows.stats.has_value(), batches.stats.has_value());
    if (!rows.stats && !batches.stats) {
      EXPECT_EQ(rows.stats.error().to_string(), batches.stats.error().to_string());
    }
    if (!batches.stats && rows.stats) ADD_FAILURE() << "batch scan failed: " << batches.stats.error().to_string();
    if (batches.stats && !rows.stats) ADD_FAILURE() << "row scan failed: " << rows.stats.error().to_string();
    return batches;
  }
  // Compiled separately to learn the expected batch_rows, column count and output kinds.
  auto plan = compile_batch_plan(request);
  EXPECT_TRUE(plan.has_value());
  if (!plan) return batches;

  // decode_batches is set to the number of batches actually delivered, so every other counter must
  // equal the row scan's.
  ScanStats row_stats = *rows.stats;
  row_stats.decode_batches = batches.batches.size();
  EXPECT_EQ(*batches.stats, row_stats);

  // Index into rows.rows of the current batch's first row.
  std::size_t next = 0;
  // One map per column, kept across batches, so a dictionary code must stand for the same text in
  // every batch where it appears.
  std::vector<std::map<std::uint32_t, std::string>> dictionaries(plan->columns.size());
  for (std::size_t b = 0; b < batches.batches.size(); ++b) {
    const BatchCopy& batch = batches.batches[b];
    SCOPED_TRACE(fmt::format("batch {}", b));
    EXPECT_GE(batch.row_count, 1u);
    // Every batch except the last must be exactly batch_rows long.
    if (b + 1 < batches.batches.size()) {
      EXPECT_EQ(batch.row_count, plan->batch_rows);
    }
    EXPECT_LE(batch.row_count, plan->batch_rows);
    // Stops before rows.rows[next + i] would read past the row scan's rows.
    if (next + batch.row_count > rows.rows.size()) {
      ADD_FAILURE() << "batches hold more rows than the row scan";
      return batches;
    }
    EXPECT_EQ(batch.first_row, rows.rows[next].row);
    EXPECT_EQ(batch.columns.size(), plan->columns.size());
    for (std::size_t c = 0; c < batch.columns.size() && c < plan->columns.size(); ++c) {
      const BatchColumnCopy& column = batch.columns[c];
      EXPECT_TRUE(kind_fits(plan->output_kinds[c], column.kind))
          << "column " << c << " planned " << static_cast<int>(plan->output_kinds[c]) << " got "
          << static_cast<int>(column.kind);
      // The per-row checks below index valid, texts and codes by row, so a column of the wrong
      // length is skipped after reporting it.
      if (column.valid.size() != batch.row_count) {
        ADD_FAILURE() << "column " << c << " holds " << column.valid.size() << " rows";
        continue;
      }
      if (column.codes && column.codes->size() != batch.row_count) {
        ADD_FAILURE() << "column " << c << " holds " << column.codes->size() << " codes";
      } else if (column.codes) {
        for (std::size_t i = 0; i < batch.row_count; ++i) {
          const std::uint32_t code = (*column.codes)[i];
          // Empty-text codes must hold empty text, and cells without a dictionary code are not
          // recorded. Any other code is recorded the first time it appears and must match that
          // text afterwards.
          if (code == kEmptyTextCode) {
            EXPECT_EQ(column.texts[i], "");
          } else if (code != kNoDictionaryCode) {
            auto [it, fresh] = dictionaries[c].emplace(code, column.texts[i]);
            if (!fresh) {
              EXPECT_EQ(it->second, column.texts[i]) << "dictionary code " << code;
            }
          }
        }
      }
      // At most five mismatches are reported per column per batch. The counter only advances when
      // why is set, because of short-circuit evaluation.
      int reported = 0;
      for (std::size_t i = 0; i < batch.row_count; ++i) {
        const ScannedRow& row = rows.rows[next + i];
        // Row cells that are shorter than the batch's column list are skipped here; the column
        // count was already checked above.
        if (c >= row.cells.size()) continue;
        if (auto why = cell_mismatch(column, i, row.cells[c]); why && reported++ < 5) {
          ADD_FAILURE() << "row " << row.row << " column " << c << ": " << *why;
        }
      }
    }
    next += batch.row_count;
  }
  // Catches batches that together hold fewer rows than the row scan.
  EXPECT_EQ(next, rows.rows.size()) << "the batches hold every row of the row scan";
  return batches;
}

}  // namespace quarry::testing
