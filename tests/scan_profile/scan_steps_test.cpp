// The scan steps: column selection per projection, the request each mode gets, the observer in
// every mode, the open per backend, and damaged inputs in every mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corpus/scan_steps.h"
#include "support/sas_writer/sas_writer.h"
#include "support/corpus/corpus_files.h"

namespace quarry::tools {
namespace {

namespace fs = std::filesystem;
using quarry::testing::character_column;
using quarry::testing::DatasetSpec;
using quarry::testing::numeric_column;
using quarry::testing::TempFile;

// The five modes that every per-mode test loops over; which of them batch is left to uses_batches.
constexpr ScanMode kAllModes[] = {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                                  ScanMode::TypedBatches, ScanMode::TypedLosslessBatches};

// Only the kind and a width of 8 are set, so in the table test projection_indices can only be
// telling columns apart by kind.
ColumnDescriptor column_of(LogicalKind kind) {
  ColumnDescriptor c;
  c.kind = kind;
  c.width = 8;
  return c;
}

// One letter per column: n Float, d Date, t Time, T DateTime, i Integer, s String, b Bytes. An
// unknown letter records a failure and adds no column, so the case goes on with fewer columns.
std::vector<ColumnDescriptor> columns_of(std::string_view kinds) {
  std::vector<ColumnDescriptor> columns;
  for (const char k : kinds) {
    switch (k) {
      case 'n': columns.push_back(column_of(LogicalKind::Float)); break;
      case 'd': columns.push_back(column_of(LogicalKind::Date)); break;
      case 't': columns.push_back(column_of(LogicalKind::Time)); break;
      case 'T': columns.push_back(column_of(LogicalKind::DateTime)); break;
      case 'i': columns.push_back(column_of(LogicalKind::Integer)); break;
      case 's': columns.push_back(column_of(LogicalKind::String)); break;
      case 'b': columns.push_back(column_of(LogicalKind::Bytes)); break;
      default: ADD_FAILURE() << "bad kind " << k;
    }
  }
  return columns;
}

// The cases pin the selection rules. Numeric takes Float, Date, Time, DateTime and Integer
// columns, and Strings takes String and Bytes. Mixed puts numeric columns before string columns,
// each in file order, and keeps at most four of each: "nnnnnnssssss" drops 4, 5, 10 and 11. Full,
// and a projection with no matching column, both give an empty list.
TEST(ScanSteps, ProjectionIndicesTable) {
  struct Case {
    std::string_view kinds;
    ScanProjection projection;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"nnnnnnssssss", ScanProjection::Mixed, {0, 1, 2, 3, 6, 7, 8, 9}},
      {"snnnnn", ScanProjection::Mixed, {1, 2, 3, 4, 0}},
      {"snsbn", ScanProjection::Mixed, {1, 4, 0, 2, 3}},
      {"ndtTisb", ScanProjection::Numeric, {0, 1, 2, 3, 4}},
      {"ndtTisb", ScanProjection::Strings, {5, 6}},
      {"ndtTisb", ScanProjection::Full, {}},
      {"sss", ScanProjection::Numeric, {}},
      {"nnn", ScanProjection::Strings, {}},
      {"", ScanProjection::Mixed, {}},
  };
  for (const Case& c : cases) {
    const auto columns = columns_of(c.kinds);
    EXPECT_EQ(projection_indices(columns, c.projection), c.expected)
        << c.kinds << " " << text_of(c.projection);
  }
}

// Four columns (numeric a, 6-byte text s, DATE9. numeric d, 3-byte text t). Row i holds i, "r"
// followed by i % 97, 10 + i and "x", so row 100 is 100, "r3", 110, "x".
DatasetSpec mixed_spec(std::size_t rows) {
  DatasetSpec spec;
  spec.columns = {numeric_column("a"), character_column("s", 6), numeric_column("d", 8, "DATE9."),
                  character_column("t", 3)};
  for (std::size_t i = 0; i < rows; ++i) {
    spec.rows.push_back({static_cast<double>(i), std::string("r") + std::to_string(i % 97), 10.0 + static_cast<double>(i),
                         std::string("x")});
  }
  return spec;
}

TEST(ScanSteps, SelectProjectionOverADataSet) {
  const TempFile file(quarry::testing::build(mixed_spec(3)));
  auto dataset = open_for_scan(file.path(), IoBackend::Auto);
  ASSERT_TRUE(dataset) << dataset.error().to_string();
  // Full means no projection at all, so select_projection returns no value instead of a list of
  // every column.
  EXPECT_FALSE(select_projection(*dataset, ScanProjection::Full).has_value());
  const auto mixed = select_projection(*dataset, ScanProjection::Mixed);
  ASSERT_TRUE(mixed.has_value());
  std::vector<std::string> names(mixed->names().begin(), mixed->names().end());
  // Mixed over a, s, d, t lists the numerics a and d before the strings s and t.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "d", "s", "t"}));

  DatasetSpec strings;
  strings.columns = {character_column("only", 4)};
  strings.rows = {{std::string("ab")}};
  const TempFile text_file(quarry::testing::build(strings));
  auto text_set = open_for_scan(text_file.path(), IoBackend::BufferedOnly);
  ASSERT_TRUE(text_set) << text_set.error().to_string();
  // With nothing that the projection can select, the result is empty rather than an empty
  // projection.
  EXPECT_FALSE(select_projection(*text_set, ScanProjection::Numeric).has_value());
}

TEST(ScanSteps, RequestPassesBatchSizeOnlyInBatchModes) {
  const TempFile file(quarry::testing::build(mixed_spec(3)));
  auto dataset = open_for_scan(file.path(), IoBackend::Auto);
  ASSERT_TRUE(dataset) << dataset.error().to_string();
  for (const ScanMode mode : kAllModes) {
    ScanChoices choices;
    choices.mode = mode;
    // Batch size 7 and limit 2 are set in every mode, so the branch below shows that only batch
    // modes pass the batch size on.
    choices.batch_rows = 7;
    choices.limit = 2;
    const ScanRequest request = scan_request_for(*dataset, choices, std::nullopt);
    if (uses_batches(mode)) {
      EXPECT_EQ(request.batch_rows.kind, BatchRows::Kind::FixedRows) << text_of(mode);
      EXPECT_EQ(request.batch_rows.count, 7u);
    } else {
      EXPECT_EQ(request.batch_rows.kind, BatchRows::Kind::Auto) << text_of(mode);
    }
    EXPECT_EQ(request.row_limit, std::optional<std::uint64_t>(2));
    // No projection is passed in, so the request reads every row and carries no projection.
    EXPECT_EQ(request.row_window, RowWindow::all());
    EXPECT_FALSE(request.projection.has_value());
    // RawRows is expected to map to DecodeMode::Raw; every other mode should get what
    // decode_mode_of gives it.
    const DecodeMode expected = mode == ScanMode::RawRows ? DecodeMode::Raw : decode_mode_of(mode);
    EXPECT_EQ(request.decode_mode, expected) << text_of(mode);
  }
  ScanChoices no_limit;
  // A default ScanChoices has no limit, so the request has no row limit either.
  EXPECT_FALSE(scan_request_for(*dataset, no_limit, std::nullopt).row_limit.has_value());
}

// Over 1000 rows, with no limit and with a limit of 10, in every mode, under Full and Mixed. The
// observer must see rows 0, 1, 2 and so on in order, each as a whole row of row_length bytes, even
// when Mixed selects only some columns.
TEST(ScanSteps, ObserverSeesEveryVisitedRowInEveryMode) {
  const TempFile file(quarry::testing::build(mixed_spec(1000)));
  auto dataset = open_for_scan(file.path(), IoBackend::Auto);
  ASSERT_TRUE(dataset) << dataset.error().to_string();
  const std::uint32_t row_length = dataset->layout().row_length;
  for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(10)}) {
    for (const ScanMode mode : kAllModes) {
      for (const ScanProjection projection : {ScanProjection::Full, ScanProjection::Mixed}) {
        ScanChoices choices;
        choices.mode = mode;
        choices.limit = limit;
        choices.projection = projection;
        choices.batch_rows = 64;
        const auto selected = select_projection(*dataset, projection);
        std::vector<std::uint64_t> seen;
        bool whole_rows = true;
        const RowObserver observer = [&](std::uint64_t row, std::span<const std::uint8_t> bytes) {
          seen.push_back(row);
          whole_rows = whole_rows && bytes.size() == row_length;
        };
        auto stats = run_scan(*dataset, choices, selected, &observer);
        ASSERT_TRUE(stats) << stats.error().to_string();
        const std::uint64_t expected = limit.value_or(1000);
        EXPECT_EQ(stats->rows_emitted, expected) << text_of(mode);
        ASSERT_EQ(seen.size(), expected) << text_of(mode) << " " << text_of(projection);
        for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i) << text_of(mode);
        EXPECT_TRUE(whole_rows) << text_of(mode);
        if (uses_batches(mode)) {
          // With a batch size of 64, 1000 rows give (1000 + 63) / 64 = 16 batches (15 full and one
          // of 40), and a limit of 10 gives one batch. Row modes report none.
          EXPECT_EQ(stats->decode_batches, (expected + 63) / 64) << text_of(mode);
        } else {
          EXPECT_EQ(stats->decode_batches, 0u) << text_of(mode);
        }
      }
    }
  }
}

// Every backend must open without writing to stderr and must store its code in the settings with
// no thread hint and lenient_dates 0. The source is Mapped exactly when open_route_of gives Map
// for that backend.
TEST(ScanSteps, OpenPerBackend) {
  const TempFile file(quarry::testing::build(mixed_spec(3)));
  for (const IoBackend backend :
       {IoBackend::Auto, IoBackend::MmapPreferred, IoBackend::BufferedPreferred, IoBackend::BufferedOnly}) {
    ::testing::internal::CaptureStderr();
    auto dataset = open_for_scan(file.path(), backend);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(dataset) << dataset.error().to_string();
    EXPECT_EQ(dataset->settings().io_backend, code_of(backend));
    EXPECT_FALSE(dataset->settings().thread_hint.has_value());
    EXPECT_EQ(dataset->settings().lenient_dates, 0);
    const bool mapped = std::holds_alternative<DataSource::Mapped>(dataset->source().value);
    EXPECT_EQ(mapped, open_route_of(backend) == OpenRoute::Map) << text_of(backend);
    // Either way the scan is the same.
    auto stats = run_scan(*dataset, ScanChoices{}, std::nullopt);
    ASSERT_TRUE(stats) << stats.error().to_string();
    // Default choices scan all three rows of the fixture, whichever route opened it.
    EXPECT_EQ(stats->rows_emitted, 3u);
  }
}

TEST(ScanSteps, OpenFailures) {
  const fs::path missing = fs::temp_directory_path() / "quarry-scan-steps-missing.sas7bdat";
  auto absent = open_for_scan(missing, IoBackend::Auto);
  ASSERT_FALSE(absent);
  // A missing path fails in the open itself, and its text carries the OS error.
  EXPECT_EQ(absent.error().to_string(), "io error: No such file or directory (os error 2)");

  // A file that maps but does not parse gives the library's in-memory error: it is not reopened
  // buffered (an empty file fails the same way in both, so use a garbled header instead).
  quarry::testing::Bytes garbled = quarry::testing::build(mixed_spec(3));
  // Flipping every bit of the first byte breaks the header, so both routes fail while parsing and
  // not while reading.
  garbled[0] ^= 0xFF;
  const TempFile bad(garbled);
  ::testing::internal::CaptureStderr();
  auto mapped = open_for_scan(bad.path(), IoBackend::Auto);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(mapped);
  auto buffered = open_for_scan(bad.path(), IoBackend::BufferedOnly);
  ASSERT_FALSE(buffered);
  // Auto reports the same text as BufferedOnly and writes nothing to stderr, which shows the
  // failed mapped open gives its own error.
  EXPECT_EQ(mapped.error().to_string(), buffered.error().to_string());
  EXPECT_TRUE(mapped.error().to_string().starts_with("header error: ")) << mapped.error().to_string();
}

// Every mode over damaged files: the damaged real files, and writer fixtures truncated or
// garbled after the metadata. Each either fails to open or ends with the library's error, or
// scans; none crashes or hangs (the sanitizer build runs this too).
TEST(ScanSteps, DamagedInputsInEveryMode) {
  std::vector<fs::path> paths;
  // The damaged real files join only when corpus cases are enabled; the writer fixtures below are
  // always checked.
  if (quarry::testing::corpus_cases_run()) {
    for (const std::string& rel : quarry::testing::kDamagedDataSets) paths.push_back(quarry::testing::kCorpusRoot / rel);
  }
  const quarry::testing::Bytes good = quarry::testing::build(mixed_spec(2000));
  // The temp files are kept alive here until the end of the test, because only their paths go into
  // `paths`.
  std::vector<std::unique_ptr<TempFile>> fixtures;
  // Three truncations of a 2000-row file: one byte short, 4000 bytes short, and 17 bytes past the
  // middle.
  for (const std::size_t cut : {good.size() - 1, good.size() - 4000, good.size() / 2 + 17}) {
    fixtures.push_back(std::make_unique<TempFile>(std::span(good).first(cut)));
  }
  quarry::testing::Bytes garbled = good;
  // From the middle on, every seventh byte becomes the low byte of i * 31 (at i = 1000: 31000 mod
  // 256 = 24). The first half, where the metadata lies, stays as written.
  for (std::size_t i = garbled.size() / 2; i < garbled.size(); i += 7) garbled[i] = static_cast<std::uint8_t>(i * 31);
  fixtures.push_back(std::make_unique<TempFile>(garbled));
  for (const auto& f : fixtures) paths.push_back(f->path());

  std::size_t scan_errors = 0;
  for (const fs::path& path : paths) {
    for (const IoBackend backend : {IoBackend::Auto, IoBackend::BufferedOnly}) {
      auto dataset = open_for_scan(path, backend);
      if (!dataset) {
        // A file that cannot be opened is accepted as long as it gives a non-empty error.
        EXPECT_FALSE(dataset.error().to_string().empty());
        continue;
      }
      for (const ScanMode mode : kAllModes) {
        ScanChoices choices;
        choices.mode = mode;
        choices.io_backend = backend;
        std::uint64_t observed = 0;
        const RowObserver observer = [&](std::uint64_t, std::span<const std::uint8_t>) { ++observed; };
        auto stats = run_scan(*dataset, choices, std::nullopt, &observer);
        if (!stats) {
          ++scan_errors;
          const std::string text = stats.error().to_string();
          // A failed scan must give an error text of the "kind: detail" form.
          EXPECT_NE(text.find(": "), std::string::npos) << text;
        } else {
          // A finished scan must have shown the observer exactly the rows it counts as emitted.
          EXPECT_EQ(observed, stats->rows_emitted) << path << " " << text_of(mode);
        }
      }
    }
  }
  EXPECT_GT(scan_errors, 0u);  // the truncated fixtures cannot all scan cleanly
}

}  // namespace
}  // namespace quarry::tools
