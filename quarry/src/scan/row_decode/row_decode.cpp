/*
 * Decodes the fixed-width bytes of one row into a value per column of a compiled BatchPlan, then
 * turns those values into ValueRefs for the visitor. Per row, decode_row_columns clears the owned
 * texts and the value buffer, and decode_row slices each cell by the column's offset and end and
 * dispatches on its kernel. Text cells go through decode_text_cell, which returns a view of the
 * row bytes where it can. Otherwise it writes into an OwnedTexts slot that the value refers to by
 * index. values_to_owned resolves those indices, so every ref is valid only until the next row is
 * decoded.
 */
#include "scan/row_decode/row_decode.h"

#include <bit>

#include "scan/numeric/numeric_cell.h"
#include "scan/raw/drivers.h"
#include "scan/string/text_cell.h"

namespace quarry::rows {
namespace {

constexpr std::string_view kSliceError = "column slice exceeds row bounds";

// Integral doubles become integers: 42.0 is Int32 for a width of 4 or less and Int64 otherwise,
// 3e9 is Int64 at any width, and 2.5 stays Float64.
Value number_value(double x, std::uint32_t width) {
  if (auto t = numeric::integral_value(x)) {
    if (width <= 4 && *t >= INT32_MIN && *t <= INT32_MAX) return Value{static_cast<std::int32_t>(*t)};
    return Value{*t};
  }
  return Value{x};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<Value> decode_text_cell(const BatchPlan& plan, std::span<const std::uint8_t> cell, OwnedTexts& owned) {
  const text::PreparedCell prepared = text::trim_text_cell(cell, plan.trim_mode);
  // Cells trimmed to nothing, and untrimmed cells of only spaces, decode as an empty borrowed
  // string.
  if (prepared.bytes.empty()) return Value{std::string_view{}};
  if (plan.trim_mode == 0 && text::all_spaces(prepared.bytes)) return Value{std::string_view{}};
  const bool encoded = plan.text_class == TextClass::StrictEncoded || plan.text_class == TextClass::LossyEncoded;
  // Pure ASCII is borrowed from the row unless an encoding that does not map ASCII to itself must
  // see it.
  if (prepared.ascii && (!encoded || plan.encoding_is_ascii_transparent)) {
    return Value{as_text(prepared.bytes)};
  }
  // A slot is taken before the class is known. Only a committed slot becomes a StrOwned value,
  // whose index values_to_owned later looks up.
  std::string& slot = owned.next_slot();
  switch (plan.text_class) {
    case TextClass::StrictUtf8:
      if (is_valid_utf8(prepared.bytes)) return Value{as_text(prepared.bytes)};
      return fail(Error::decode(std::string(text::kStrictUtf8Error)));
    case TextClass::LossyUtf8: {
      text::CellText t = text::decode_string_cell_utf8(prepared, slot);
      if (!t.owned) return Value{t.text};
      return Value{Value::StrOwned{owned.commit()}};
    }
    case TextClass::StrictEncoded:
    case TextClass::LossyEncoded: {
      auto t = text::decode_encoded(plan.encoding, plan.repair_off, prepared, slot,
                                    plan.text_class == TextClass::StrictEncoded);
      if (!t) return fail(std::move(t).error());
      if (!t->owned) return Value{t->text};
      return Value{Value::StrOwned{owned.commit()}};
    }
  }
  return fail(Error::unsupported("unknown text class"));
}

Result<Value> decode_row(const BatchPlan& plan, std::span<const std::uint8_t> row, std::size_t column,
                         OwnedTexts& owned) {
  const PlanColumn& col = plan.columns[column];
  // Both bounds are checked because a column past the row's end or with end before offset would
  // make subspan go out of range.
  if (col.end > row.size() || col.offset > col.end) return fail(Error::unsupported(std::string(kSliceError)));
  const auto cell = row.subspan(static_cast<std::size_t>(col.offset), static_cast<std::size_t>(col.end - col.offset));

  switch (col.kernel) {
    case CellKernel::Utf8:
      // In TypedLossless mode text cells are passed on as their untouched bytes.
      if (plan.decode_mode == DecodeMode::TypedLossless) return Value{cell};
      return decode_text_cell(plan, cell, owned);
    case CellKernel::RawBytes:
      return Value{cell};
    case CellKernel::Number:
      return numeric::decode_numeric_value(cell, col.width, plan.big_endian);
    default:
      break;
  }

  // The number kernels.
  if (plan.decode_mode == DecodeMode::Raw) return fail(Error::unsupported(std::string(kRawRowsRefused)));
  if (plan.decode_mode == DecodeMode::TypedLossless) {
    return numeric::decode_numeric_value(cell, col.width, plan.big_endian);
  }
  const std::optional<double> x = numeric::decode_numeric_cell(cell, col.width, plan.big_endian);
  // A cell that decode_numeric_cell gives no value for becomes a null, whatever its kernel.
  if (!x) return Value::null();
  switch (col.kernel) {
    case CellKernel::Date:
    case CellKernel::Time: {
      auto t = numeric::integral_value(*x);
      // Dates and times become their types only when integral and within int32. For example, 1.5
      // or 3e9 stays a plain Float64.
      if (t && *t >= INT32_MIN && *t <= INT32_MAX) {
        const auto v = static_cast<std::int32_t>(*t);
        if (col.kernel == CellKernel::Date) return Value{SasDate{v}};
        return Value{SasTime{v}};
      }
      return Value{*x};
    }
    case CellKernel::DateTime:
      if (auto t = numeric::integral_value(*x)) return Value{SasDateTime{*t}};
      return Value{*x};
    default:
      return number_value(*x, col.width);
  }
}

Status decode_row_columns(const BatchPlan& plan, std::span<const std::uint8_t> row, OwnedTexts& owned,
                          std::vector<Value>& values) {
  // Rows shorter than the plan's minimum length are refused whole, before any column is decoded.
  if (row.size() < plan.min_row_length) return fail(Error::unsupported(std::string(kSliceError)));
  // Clearing here ends the life of the previous row's owned strings and values.
  owned.clear();
  values.clear();
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    auto v = decode_row(plan, row, i, owned);
    if (!v) return fail(std::move(v).error());
    values.push_back(*v);
  }
  return {};
}

Status values_to_owned(std::span<const Value> values, const OwnedTexts& owned, std::vector<ValueRef>& refs) {
  refs.clear();
  for (const Value& v : values) {
    switch (v.code()) {
      case Value::Code::Null: refs.push_back({ValueRef::Null{}}); break;
      case Value::Code::Int32: refs.push_back({std::get<std::int32_t>(v.value)}); break;
      case Value::Code::Int64: refs.push_back({std::get<std::int64_t>(v.value)}); break;
      case Value::Code::Float64: refs.push_back({std::get<double>(v.value)}); break;
      case Value::Code::StrBorrowed: refs.push_back({std::get<std::string_view>(v.value)}); break;
      case Value::Code::StrOwned: {
        const std::size_t index = std::get<Value::StrOwned>(v.value).index;
        // A StrOwned index must name a committed string, or the row fails.
        if (index >= owned.size()) return fail(Error::unsupported("owned string index out of range"));
        refs.push_back({owned[index]});
        break;
      }
      case Value::Code::Bytes: refs.push_back({std::get<std::span<const std::uint8_t>>(v.value)}); break;
      case Value::Code::Date: refs.push_back({std::get<SasDate>(v.value)}); break;
      case Value::Code::DateTime: refs.push_back({std::get<SasDateTime>(v.value)}); break;
      case Value::Code::Time: refs.push_back({std::get<SasTime>(v.value)}); break;
    }
  }
  return {};
}

}  // namespace quarry::rows

namespace quarry {

Result<ScanStats> visit_rows(const ScanRequest& request, const RowVisitor& visitor, const RowObserver* observer) {
  // Raw mode is refused up front, since typed rows cannot be built from it; visit_raw_rows serves
  // that mode.
  if (request.decode_mode == DecodeMode::Raw) return fail(Error::unsupported(std::string(rows::kRawRowsRefused)));
  auto plan = compile_batch_plan(request);
  if (!plan) return fail(std::move(plan).error());
  rows::OwnedTexts owned;
  std::vector<Value> values;
  std::vector<ValueRef> refs;
  // The buffers are sized once and reused for every row, so views handed to the visitor last only
  // for that call.
  values.reserve(plan->columns.size());
  refs.reserve(plan->columns.size());
  const BatchPlan& p = *plan;
  auto sink = [&](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
    // The observer, when set and callable, sees the raw bytes before decoding. It therefore sees
    // even a row whose decoding then fails.
    if (observer && *observer) (*observer)(row, bytes);
    QUARRY_TRY(rows::decode_row_columns(p, bytes, owned, values));
    QUARRY_TRY(rows::values_to_owned(values, owned, refs));
    return visitor(row, refs);
  };
  return scan::run_drivers(p, request.dataset, request.progress, sink);
}

}  // namespace quarry
