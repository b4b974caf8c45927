/*
 * Turns a scan request into a BatchPlan. The columns come from the projection or from the layout
 * in file order. The decode mode picks each column's kernel, staged target and output kind, and
 * each column is then sorted into a kernel family whose position list the plan keeps. The plan
 * also gets its owned text decoder and dictionary columns, and a batch capacity held down by the
 * selected rows and by physical_row_bound. compile_batch_plan wraps compile so that a failed
 * allocation comes back as an out-of-memory error result.
 */
#include "quarry/plan.h"
#include "quarry/saturating.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

namespace quarry {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A double has eight bytes; a wider numeric cell has no defined assembly.
constexpr std::uint32_t kMaxNumericWidth = 8;

// The Auto batch size: at least this many rows, or a whole mixed page's worth when more.
constexpr std::uint64_t kAutoBatchRows = 4096;

// Auto dictionaries only pay off on short values: longer texts rarely repeat exactly.
constexpr std::uint32_t kAutoDictionaryMaxWidth = 20;

// A page's subheader count is a 16-bit field, so no page has more pointer slots than this.
constexpr std::uint64_t kMaxPointerSlots = 65535;

// Thin wrappers over the saturating helpers, used only by physical_row_bound when it multiplies
// pages by rows per page.
std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) noexcept { return saturating_mul(a, b); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept { return saturating_add(a, b); }

// One column as the planner sees it, before the mode decides its kernel.
struct SourceColumn {
  std::uint64_t offset;
  // One past the cell's last byte. For layout columns it is summed in 64 bits from a 32-bit offset
  // and width, and the largest end becomes min_row_length.
  std::uint64_t end;
  std::uint32_t width;
  LogicalKind kind;
};

struct KernelChoice {
  CellKernel kernel;
  // Set only for number-valued kernels; a set target later puts the column in the StagedNumeric
  // family.
  std::optional<StagedTarget> staged;
};

// Temporal kinds get their typed kernel only when the request asks for it; otherwise they are read
// as numbers staged into Float64. Bytes, and any value outside the listed cases, fall to RawBytes.
KernelChoice typed_kernel(LogicalKind kind, const ScanRequest& request) noexcept {
  switch (kind) {
    case LogicalKind::Integer:
      return {CellKernel::Integer, StagedTarget::Int64};
    case LogicalKind::Float:
      return {CellKernel::Float, StagedTarget::Float64};
    case LogicalKind::String:
      return {CellKernel::Utf8, std::nullopt};
    case LogicalKind::Date:
      return request.temporal_dates ? KernelChoice{CellKernel::Date, StagedTarget::Date}
                                    : KernelChoice{CellKernel::DateNumber, StagedTarget::Float64};
    case LogicalKind::DateTime:
      return request.temporal_datetimes ? KernelChoice{CellKernel::DateTime, StagedTarget::DateTime}
                                        : KernelChoice{CellKernel::DateTimeNumber, StagedTarget::Float64};
    case LogicalKind::Time:
      return request.temporal_times ? KernelChoice{CellKernel::Time, StagedTarget::Time}
                                    : KernelChoice{CellKernel::TimeNumber, StagedTarget::Float64};
    case LogicalKind::Bytes:
      break;
  }
  return {CellKernel::RawBytes, std::nullopt};
}

// Every numeric and temporal kind becomes the Number kernel staged as Float64; strings and bytes
// stay raw bytes, so no text is decoded in this mode.
KernelChoice lossless_kernel(LogicalKind kind) noexcept {
  switch (kind) {
    case LogicalKind::Integer:
    case LogicalKind::Float:
    case LogicalKind::Date:
    case LogicalKind::DateTime:
    case LogicalKind::Time:
      return {CellKernel::Number, StagedTarget::Float64};
    case LogicalKind::String:
    case LogicalKind::Bytes:
      break;
  }
  return {CellKernel::RawBytes, std::nullopt};
}

OutputKind output_kind_for(CellKernel kernel, std::uint32_t width) noexcept {
  switch (kernel) {
    case CellKernel::Utf8:
      return OutputKind::Utf8;
    case CellKernel::RawBytes:
      return OutputKind::Binary;
    case CellKernel::Date:
      return OutputKind::Date;
    case CellKernel::DateTime:
      return OutputKind::DateTime;
    case CellKernel::Time:
      return OutputKind::Time;
    case CellKernel::Integer:
      // Cells of at most four stored bytes get a 32-bit integer column, as the row decoder
      // gives their integral values Int32.
      return width >= 5 ? OutputKind::Int64 : OutputKind::Int32;
    // Every number-valued kernel, the temporal-as-number ones included, yields a Float64 column.
    case CellKernel::DateNumber:
    case CellKernel::DateTimeNumber:
    case CellKernel::TimeNumber:
    case CellKernel::Float:
    case CellKernel::Number:
      break;
  }
  return OutputKind::Float64;
}

// Auto takes the larger of a mixed page's rows and 4096. TargetBytes divides the byte target by
// the row length, treating length 0 as 1: 1,000,000 bytes at 300 bytes a row gives 3333 rows. Both
// explicit kinds yield at least one row.
std::uint64_t resolve_batch_rows(const BatchRows& rows, const DatasetLayout& layout) noexcept {
  switch (rows.kind) {
    case BatchRows::Kind::Auto:
      return layout.rows_per_mix_page > kAutoBatchRows ? layout.rows_per_mix_page : kAutoBatchRows;
    case BatchRows::Kind::FixedRows:
      return std::max<std::uint64_t>(rows.count, 1);
    case BatchRows::Kind::TargetBytes: {
      const std::uint64_t row_length = layout.row_length == 0 ? 1 : layout.row_length;
      return std::max<std::uint64_t>(rows.count / row_length, 1);
    }
  }
  return kAutoBatchRows;
}

std::optional<std::string_view> encoding_name(const DatasetHeader& header) noexcept {
  // With no encoding label, encoding_for_label receives nullopt.
  if (!header.encoding) return std::nullopt;
  return std::string_view(*header.encoding);
}

// Throws std::bad_alloc on exhausted memory, so callers go through compile_batch_plan.
Result<BatchPlan> compile(const ScanRequest& request) {
  const Dataset& dataset = request.dataset;
  const DatasetLayout& layout = dataset.layout();

  BatchPlan plan;
  plan.row_limit = request.row_limit;
  plan.row_window = request.row_window;
  plan.walk_every_page = request.walk_every_page;
  plan.row_length = layout.row_length;
  plan.page_size = layout.page_size;
  plan.page_stride = layout.page_size;
  plan.header_size = layout.header_size;
  plan.compression = layout.compression;
  plan.big_endian = layout.big_endian;

  // The columns, with the projection's order and names or every column in file order.
  std::vector<SourceColumn> source;
  // A projection supplies its own names and required row length; otherwise both are built here
  // from the layout.
  if (request.projection) {
    const ColumnProjection& projection = *request.projection;
    source.reserve(projection.size());
    for (const ProjectedColumn& c : projection.columns()) source.push_back({c.offset, c.end, c.width, c.kind});
    plan.column_names = projection.shared_names();
    plan.min_row_length = projection.required_row_length();
  } else {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(layout.columns.size());
    source.reserve(layout.columns.size());
    for (const ColumnDescriptor& c : layout.columns) {
      const std::uint64_t end = std::uint64_t{c.offset} + c.width;
      source.push_back({c.offset, end, c.width, c.kind});
      names->push_back(c.name);
      plan.min_row_length = std::max(plan.min_row_length, end);
    }
    plan.column_names = std::move(names);
  }

  // Kernel, staged target and output kind of each column.
  plan.decode_mode = request.decode_mode;
  plan.columns.reserve(source.size());
  plan.output_kinds.reserve(source.size());
  // Index i matches column_names, which the width error below reads.
  for (std::size_t i = 0; i < source.size(); ++i) {
    const SourceColumn& c = source[i];
    KernelChoice choice{CellKernel::RawBytes, std::nullopt};
    switch (request.decode_mode) {
      case DecodeMode::Raw:
        break;
      case DecodeMode::Typed:
        choice = typed_kernel(c.kind, request);
        break;
      case DecodeMode::TypedLossless:
        choice = lossless_kernel(c.kind);
        break;
      // Reached only by a mode value outside the enumerators, for example from a cast.
      default:
        return fail(Error::unsupported(
            fmt::format("unknown decode mode {}", static_cast<unsigned>(request.decode_mode))));
    }
    // Rejects a numeric cell wider than 8 bytes here, before any batch is decoded.
    if (is_numeric_kernel(choice.kernel) && c.width > kMaxNumericWidth) {
      return fail(Error::unsupported(
          fmt::format("numeric column {} has width {}; numeric cells wider than 8 bytes cannot be decoded",
                      (*plan.column_names)[i], c.width)));
    }
    plan.columns.push_back({c.offset, c.end, c.width, choice.kernel, choice.staged, KernelFamily::RawBytes});
    plan.output_kinds.push_back(output_kind_for(choice.kernel, c.width));
  }

  // Encoding and text class.
  plan.encoding = encoding_for_label(encoding_name(dataset.header()));
  plan.encoding_is_utf8 = plan.encoding.is_utf8();
  plan.encoding_is_single_byte = plan.encoding.is_single_byte();
  plan.encoding_is_ascii_transparent = plan.encoding.is_ascii_transparent();
  plan.encoding_is_windows_1252 = plan.encoding.name() == "windows-1252";
  plan.repair_off = request.repair_off;
  plan.trim_mode = request.trim_mode;
  plan.strict_text = request.strict_text;
  plan.dictionary_mode = request.dictionary_mode;
  // Non-strict text adds 1 (strict_text other than 1) and a non-UTF-8 encoding adds 2. For
  // example, non-strict windows-1252 text gives 1 + 2 = 3, which is cast straight to TextClass.
  const unsigned text_class = (request.strict_text == 1 ? 0U : 1U) + (plan.encoding_is_utf8 ? 0U : 2U);
  plan.text_class = static_cast<TextClass>(text_class);

  // Batch size and capacity.
  plan.batch_rows = resolve_batch_rows(request.batch_rows, layout);
  plan.selectable_rows = request.row_window.selected_rows(layout.row_count);
  if (request.row_limit) plan.selectable_rows = std::min(plan.selectable_rows, *request.row_limit);
  // Kept at least 1, so the capacity is never zero even when nothing is selected. The physical
  // bound stops a header row count larger than the file could hold from inflating the reservation.
  const std::uint64_t reservable = std::max<std::uint64_t>(
      std::min(plan.selectable_rows, physical_row_bound(dataset)), 1);
  plan.batch_capacity = std::min(plan.batch_rows, reservable);

  // Families, in plan order.
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    PlanColumn& c = plan.columns[i];
    if (c.staged) {
      c.family = KernelFamily::StagedNumeric;
      plan.staged_cells.push_back({i, c.offset, c.end});
    } else if (c.kernel == CellKernel::RawBytes) {
      c.family = KernelFamily::RawBytes;
    } else if (plan.compression != CompressionKind::None && c.width == 1) {
      c.family = KernelFamily::SingleByteUtf8;
    } else if (plan.text_class == TextClass::StrictUtf8) {
      c.family = KernelFamily::BorrowedUtf8;
    } else {
      c.family = KernelFamily::OwnedUtf8;
    }
    // families is indexed by the KernelFamily value, and each list keeps plan order.
    plan.families[static_cast<std::size_t>(c.family)].push_back(i);
  }

  // The owned decoder.
  const std::vector<std::size_t>& owned = plan.families[static_cast<std::size_t>(KernelFamily::OwnedUtf8)];
  // A strict UTF-8 column lands in SingleByteUtf8 or BorrowedUtf8, never in OwnedUtf8, so that
  // case never needs a decoder.
  if (!owned.empty()) {
    switch (plan.text_class) {
      case TextClass::LossyUtf8:
        plan.owned_decoder = OwnedDecoder::Utf8Lossy;
        break;
      case TextClass::StrictEncoded:
        plan.owned_decoder = OwnedDecoder::EncodingStrict;
        break;
      case TextClass::LossyEncoded:
        plan.owned_decoder = OwnedDecoder::EncodingLossy;
        break;
      case TextClass::StrictUtf8:
        break;  // never owned
    }
  }

  // Dictionary columns.
  std::uint32_t max_width = 0;
  switch (request.dictionary_mode) {
    case DictionaryMode::Never:
      break;
    case DictionaryMode::Always:
      // Always admits every owned column of width 1 or more.
      max_width = std::numeric_limits<std::uint32_t>::max();
      break;
    case DictionaryMode::Auto:
      // Untrimmed cells keep their padding, so equal values rarely repeat byte for byte; and
      // lossy UTF-8 only decodes the rare invalid cell, which a dictionary would not spare.
      if (request.trim_mode != 0 && plan.text_class != TextClass::LossyUtf8) max_width = kAutoDictionaryMaxWidth;
      break;
  }
  // Only owned columns get dictionaries; a width-0 column is never listed.
  for (std::size_t position : owned) {
    const std::uint32_t width = plan.columns[position].width;
    if (width >= 1 && width <= max_width) plan.dictionary_columns.push_back(position);
  }

  return plan;
}

}  // namespace

// Names a family in error messages such as plan_mismatch_error.
std::string_view kernel_family_text(KernelFamily family) noexcept {
  switch (family) {
    case KernelFamily::StagedNumeric:
      return "staged numeric";
    case KernelFamily::RawBytes:
      return "raw-bytes";
    case KernelFamily::SingleByteUtf8:
      return "single-byte utf8";
    case KernelFamily::BorrowedUtf8:
      return "borrowed utf8";
    case KernelFamily::OwnedUtf8:
      return "owned utf8";
  }
  return "unknown";
}

Error plan_mismatch_error(KernelFamily family) {
  return Error::unsupported(fmt::format("compiled {} batch plan did not match column builder", kernel_family_text(family)));
}

// An upper bound on the rows the file can hold, or 0 when the row length or page size is 0. The
// page count is held down by the whole pages that fit after the header in an in-memory source.
std::uint64_t physical_row_bound(const Dataset& dataset) noexcept {
  const DatasetLayout& layout = dataset.layout();
  if (layout.row_length == 0 || layout.page_size == 0) return 0;

  std::uint64_t pages = layout.page_count;
  if (const std::optional<std::span<const std::uint8_t>> memory = dataset.source().memory()) {
    const std::uint64_t size = memory->size();
    const std::uint64_t in_source = size > layout.header_size ? (size - layout.header_size) / layout.page_size : 0;
    pages = std::min(pages, in_source);
  }

  // A pointer size of 0 counts as 1 so the division below is defined.
  const std::uint64_t pointer_size = std::max<std::uint64_t>(layout.pointer_size, 1);
  const std::uint64_t slots = std::min(kMaxPointerSlots, std::uint64_t{layout.page_size} / pointer_size);
  // A page can hold twice its capacity in whole rows plus one row per pointer slot. For example, a
  // 4096-byte page, 100-byte rows and 8-byte pointers give 2 * 40 + 512 = 592 rows per page.
  const std::uint64_t rows_per_page = add_saturating(2 * (std::uint64_t{layout.page_size} / layout.row_length), slots);
  return mul_saturating(pages, rows_per_page);
}

Result<BatchPlan> compile_batch_plan(const ScanRequest& request) {
  // The lists are sized by the layout's column count, which is already in memory; running out
  // here still must not escape as an exception.
  try {
    return compile(request);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_error());
  }
}

}  // namespace quarry
