// The "Corpus Profile Summary" text written beside a corpus CSV.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "corpus/corpus_summary.h"

namespace quarry::tools::survey {

/// The summary text, every line ended by a line feed; names and paths as they are.
[[nodiscard]] std::string render_summary(const corpus::CorpusSummary& summary, std::span<const std::string> roots,
                                         std::uint64_t sample_rows);

}  // namespace quarry::tools::survey
