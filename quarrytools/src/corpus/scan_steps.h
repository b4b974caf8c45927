// The three steps of a timed scan, shared by the survey's scan profile and the scan timer:
// open the data set for the chosen backend, select the columns, and run one scan in the
// chosen mode. How a program arranges and times them is the program's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "corpus/scan_choices.h"
#include "quarry/dataset.h"
#include "quarry/error.h"
#include "quarry/projection.h"
#include "quarry/scan.h"

namespace quarry::tools {

/// Opens `path` for `backend`: "auto" and "mmap-preferred" map the file and fall back to
/// buffered reading without a word when the map cannot be made; the buffered backends never
/// map. The backend's code goes to the library in the open settings. A file that opens but
/// does not parse fails with the library's error and is not reopened the other way; a path
/// whose metadata cannot be read or that cannot be opened is an Io error.
[[nodiscard]] Result<Dataset> open_for_scan(const std::filesystem::path& path, IoBackend backend);

/// The column indices `projection` picks from `columns`, in selection order: none for "full";
/// every numeric-like (Integer, Float, Date, DateTime, Time) column for "numeric"; every
/// String or Bytes column for "strings"; for "mixed" the first four numeric-like columns, then
/// the first four string-like ones, whatever their order in the data set.
[[nodiscard]] std::vector<std::uint64_t> projection_indices(std::span<const ColumnDescriptor> columns,
                                                            ScanProjection projection);

/// The projection a scan decodes; none (every column) for "full", for an empty selection, and
/// when the library refuses the selection (its error is dropped).
[[nodiscard]] std::optional<ColumnProjection> select_projection(const Dataset& dataset, ScanProjection projection);

/// The request a scan of `choices` runs with: the row limit when there is one, the batch size
/// only for the batch modes, every row, the projection, the progress callback and the mode's
/// decode mode (Raw for raw_rows); everything else at the library's defaults.
[[nodiscard]] ScanRequest scan_request_for(const Dataset& dataset, const ScanChoices& choices,
                                           const std::optional<ColumnProjection>& projection,
                                           SharedProgressCallback progress = {});

/// Runs one scan of `request` through the entry point of `mode`, discarding what it decodes.
/// The observer, when given, sees every row the scan visits, in every mode (raw_rows hands it
/// the rows from its own visitor). The result is the scan's counters or its first error.
[[nodiscard]] Result<ScanStats> run_scan_request(const ScanRequest& request, ScanMode mode,
                                                 const RowObserver* observer = nullptr);

/// scan_request_for followed by run_scan_request.
[[nodiscard]] Result<ScanStats> run_scan(const Dataset& dataset, const ScanChoices& choices,
                                         const std::optional<ColumnProjection>& projection,
                                         const RowObserver* observer = nullptr,
                                         SharedProgressCallback progress = {});

}  // namespace quarry::tools
