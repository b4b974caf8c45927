/*
 * Turns a scan choice into one library scan: `open_for_scan` opens the data set,
 * `projection_indices` and `select_projection` turn the projection choice into column indices and
 * then a library projection, and `run_scan` builds the request and hands it to the visitor for the
 * mode. The visitors drop every decoded row or batch and always continue, so a scan returns only
 * its counters or its first error. An optional observer is the only way rows leave a scan.
 */
#include "corpus/scan_steps.h"

#include <utility>

#include "fs/open_dataset.h"

namespace quarry::tools {
namespace {

// Anything that is neither String nor Bytes counts as numeric-like, so any other kind lands in the
// numeric group.
bool is_numeric_like(LogicalKind kind) noexcept { return kind != LogicalKind::String && kind != LogicalKind::Bytes; }

constexpr std::size_t kMixedPerGroup = 4;

}  // namespace

Result<Dataset> open_for_scan(const std::filesystem::path& path, IoBackend backend) {
  // The route decides map or buffered; a parse failure after a successful map is returned
  // as it is, since reading the same bytes another way cannot make them parse.
  return open_dataset_at_path(path, open_route_of(backend), open_settings_for(backend));
}

std::vector<std::uint64_t> projection_indices(std::span<const ColumnDescriptor> columns, ScanProjection projection) {
  std::vector<std::uint64_t> indices;
  // Appends, in data set order, up to `cap` indices whose group matches `numeric`, all into the
  // shared `indices`. For Mixed with kinds [String, Integer, Float, String], the two calls give
  // [1, 2] then [0, 3], so the result is [1, 2, 0, 3].
  const auto take = [&](bool numeric, std::size_t cap) {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < columns.size() && taken < cap; ++i) {
      if (is_numeric_like(columns[i].kind) == numeric) {
        indices.push_back(i);
        ++taken;
      }
    }
  };
  switch (projection) {
    case ScanProjection::Full:
      // Full leaves `indices` empty, which `select_projection` turns into no projection.
      break;
    case ScanProjection::Numeric:
      take(true, columns.size());
      break;
    case ScanProjection::Strings:
      take(false, columns.size());
      break;
    case ScanProjection::Mixed:
      take(true, kMixedPerGroup);
      take(false, kMixedPerGroup);
      break;
  }
  return indices;
}

std::optional<ColumnProjection> select_projection(const Dataset& dataset, ScanProjection projection) {
  const std::vector<std::uint64_t> indices = projection_indices(dataset.layout().columns, projection);
  // An empty selection (Full, or no columns of the wanted group) scans every column rather than
  // none.
  if (indices.empty()) return std::nullopt;
  std::vector<ColumnSelector> selectors;
  selectors.reserve(indices.size());
  for (const std::uint64_t index : indices) selectors.push_back(ColumnSelector::by_index(static_cast<std::size_t>(index)));
  auto built = build_projection(std::move(selectors), dataset);
  // The library's error is dropped here, so a refused selection quietly becomes a full scan.
  if (!built) return std::nullopt;
  return std::move(*built);
}

ScanRequest scan_request_for(const Dataset& dataset, const ScanChoices& choices,
                             const std::optional<ColumnProjection>& projection, SharedProgressCallback progress) {
  ScanRequest request(dataset);
  request.row_limit = choices.limit;
  // Other modes keep the request's default batch setting.
  if (uses_batches(choices.mode)) request.batch_rows = BatchRows::fixed_rows(choices.batch_rows);
  request.row_window = RowWindow::all();
  request.projection = projection;
  request.progress = std::move(progress);
  // RawRows always decodes Raw, whatever `decode_mode_of` would give for it.
  request.decode_mode = choices.mode == ScanMode::RawRows ? DecodeMode::Raw : decode_mode_of(choices.mode);
  return request;
}

Result<ScanStats> run_scan_request(const ScanRequest& request, ScanMode mode, const RowObserver* observer) {
  switch (mode) {
    case ScanMode::RawRows: {
      // The raw visitor does not take the observer, so this lambda calls it for each row before
      // continuing.
      if (observer != nullptr) {
        const RowObserver& see = *observer;
        return visit_raw_rows(request, [&see](std::uint64_t row, std::span<const std::uint8_t> bytes) -> VisitResult {
          see(row, bytes);
          return VisitFlow::Continue;
        });
      }
      return visit_raw_rows(request, [](std::uint64_t, std::span<const std::uint8_t>) -> VisitResult {
        return VisitFlow::Continue;
      });
    }
    case ScanMode::TypedRows:
    case ScanMode::TypedLosslessRows:
      // The typed entry points take the observer directly.
      return visit_rows(
          request, [](std::uint64_t, std::span<const ValueRef>) -> VisitResult { return VisitFlow::Continue; },
          observer);
    case ScanMode::TypedBatches:
    case ScanMode::TypedLosslessBatches:
      return visit_batches(
          request, [](const DecodedBatch&) -> VisitResult { return VisitFlow::Continue; }, observer);
  }
  // Reached only when `mode` holds a value outside the listed enumerators.
  return fail(Error::unsupported("unknown scan mode"));
}

Result<ScanStats> run_scan(const Dataset& dataset, const ScanChoices& choices,
                           const std::optional<ColumnProjection>& projection, const RowObserver* observer,
                           SharedProgressCallback progress) {
  const ScanRequest request = scan_request_for(dataset, choices, projection, std::move(progress));
  return run_scan_request(request, choices.mode, observer);
}

}  // namespace quarry::tools
