/*
 * Exercises compile_batch_plan on synthetic data sets from make_dataset. It checks how a column's
 * kind, width, decode mode and temporal flags choose its kernel, staging and Arrow output. It also
 * checks how the header encoding and text settings choose the text class, decoder and dictionary
 * columns. Batch size and capacity are checked against the request, the row window, the limit and
 * the pages the source really holds. Every successful plan passes through compile_ok, which also
 * runs expect_plan_invariants, so each case tests the shared rules too. Refusals, RowWindow
 * selection, the mismatch error text and the ScanRequest defaults are checked directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "projection/test_dataset.h"
#include "quarry/plan.h"

namespace quarry {
namespace {

using testing_data::Column;
using testing_data::make_dataset;
using testing_data::Shape;

// Checks the promises the drivers and kernels rely on, for any compiled plan.
void expect_plan_invariants(const BatchPlan& plan) {
  // Every per-column array has one entry per plan column, and the names are held through a shared
  // pointer that must not be null.
  const std::size_t n = plan.columns.size();
  ASSERT_EQ(plan.output_kinds.size(), n);
  ASSERT_NE(plan.column_names, nullptr);
  ASSERT_EQ(plan.column_names->size(), n);

  // Counting over all kKernelFamilyCount families, each column must appear in exactly one family's
  // position list.
  std::vector<int> memberships(n, 0);
  for (std::size_t f = 0; f < kKernelFamilyCount; ++f) {
    const auto family = static_cast<KernelFamily>(f);
    const std::span<const std::size_t> positions = plan.columns_of(family);
    // Position lists are sorted, and family_count agrees with the list's length.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(plan.family_count(family), positions.size());
    for (std::size_t p : positions) {
      ASSERT_LT(p, n);
      EXPECT_EQ(plan.columns[p].family, family);
      ++memberships[p];
    }
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(memberships[i], 1) << "column " << i;

  std::vector<std::size_t> staged;
  std::uint64_t max_end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const PlanColumn& c = plan.columns[i];
    EXPECT_EQ(c.end, c.offset + c.width);
    // min_row_length must equal the largest end, which makes it 0 for a plan with no columns.
    max_end = std::max(max_end, c.end);
    // Staged cells hold numbers only, so a staged column never has Utf8 or Binary output.
    if (c.staged) {
      staged.push_back(i);
      EXPECT_NE(plan.output_kinds[i], OutputKind::Utf8);
      EXPECT_NE(plan.output_kinds[i], OutputKind::Binary);
    }
    // A numeric kernel never reads more than 8 bytes of a cell.
    if (is_numeric_kernel(c.kernel)) {
      EXPECT_LE(c.width, 8u);
    }
    // Borrowed and owned UTF-8 split exactly on the text class: borrowed only under StrictUtf8,
    // owned only under the other classes.
    if (c.family == KernelFamily::OwnedUtf8) {
      EXPECT_NE(plan.text_class, TextClass::StrictUtf8);
    }
    if (c.family == KernelFamily::BorrowedUtf8) {
      EXPECT_EQ(plan.text_class, TextClass::StrictUtf8);
    }
  }
  // staged_cells mirrors the staged columns in plan order, with the same byte ranges.
  ASSERT_EQ(plan.staged_cells.size(), staged.size());
  for (std::size_t k = 0; k < staged.size(); ++k) {
    EXPECT_EQ(plan.staged_cells[k].position, staged[k]);
    EXPECT_EQ(plan.staged_cells[k].offset, plan.columns[staged[k]].offset);
    EXPECT_EQ(plan.staged_cells[k].end, plan.columns[staged[k]].end);
  }
  EXPECT_EQ(plan.min_row_length, max_end);
  // An owned decoder exists exactly when some column is in the owned family. Dictionary columns
  // form a sorted subset of the owned ones.
  EXPECT_EQ(plan.owned_decoder.has_value(), plan.family_count(KernelFamily::OwnedUtf8) != 0);
  const std::span<const std::size_t> owned = plan.columns_of(KernelFamily::OwnedUtf8);
  for (std::size_t p : plan.dictionary_columns) EXPECT_NE(std::find(owned.begin(), owned.end(), p), owned.end());
  EXPECT_TRUE(std::is_sorted(plan.dictionary_columns.begin(), plan.dictionary_columns.end()));
  // batch_rows is at least 1, and capacity lies between 1 and batch_rows.
  EXPECT_GE(plan.batch_rows, 1u);
  EXPECT_GE(plan.batch_capacity, 1u);
  EXPECT_LE(plan.batch_capacity, plan.batch_rows);
}

// On failure it returns a default plan, so the calling test reaches its own checks; a successful
// plan is checked against the invariants before it is returned.
BatchPlan compile_ok(const ScanRequest& request) {
  Result<BatchPlan> plan = compile_batch_plan(request);
  EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
  if (!plan) return {};
  expect_plan_invariants(*plan);
  return *std::move(plan);
}

// "?" covers values outside the enum, such as the 7 cast in the unknown-mode test.
const char* mode_name(DecodeMode m) {
  switch (m) {
    case DecodeMode::Raw:
      return "Raw";
    case DecodeMode::Typed:
      return "Typed";
    case DecodeMode::TypedLossless:
      return "TypedLossless";
  }
  return "?";
}

// In Typed mode, integers of width 4 or less (0 included) give Int32 output and wider ones give
// Int64. Floats of any width give Float64, and text is owned UTF-8. A temporal kind whose flag is
// off takes its number kernel (DateNumber, DateTimeNumber or TimeNumber), staged as Float64.
TEST(CompileBatchPlan, KernelStagedTargetAndOutputKindPerColumn) {
  struct Case {
    LogicalKind kind;
    std::uint32_t width;
    DecodeMode mode;
    bool temporal;  // the temporal flag of the column's kind
    CellKernel kernel;
    std::optional<StagedTarget> staged;
    OutputKind output;
    KernelFamily family;
  };
  using K = LogicalKind;
  using D = DecodeMode;
  using C = CellKernel;
  using S = StagedTarget;
  using O = OutputKind;
  using F = KernelFamily;
  const std::optional<StagedTarget> none;
  const std::vector<Case> cases = {
      {K::Integer, 4, D::Typed, true, C::Integer, S::Int64, O::Int32, F::StagedNumeric},
      {K::Integer, 5, D::Typed, true, C::Integer, S::Int64, O::Int64, F::StagedNumeric},
      {K::Integer, 8, D::Typed, true, C::Integer, S::Int64, O::Int64, F::StagedNumeric},
      {K::Integer, 0, D::Typed, true, C::Integer, S::Int64, O::Int32, F::StagedNumeric},
      {K::Float, 8, D::Typed, true, C::Float, S::Float64, O::Float64, F::StagedNumeric},
      {K::Float, 3, D::Typed, true, C::Float, S::Float64, O::Float64, F::StagedNumeric},
      {K::String, 12, D::Typed, true, C::Utf8, none, O::Utf8, F::OwnedUtf8},
      {K::Date, 8, D::Typed, true, C::Date, S::Date, O::Date, F::StagedNumeric},
      {K::Date, 8, D::Typed, false, C::DateNumber, S::Float64, O::Float64, F::StagedNumeric},
      {K::DateTime, 8, D::Typed, true, C::DateTime, S::DateTime, O::DateTime, F::StagedNumeric},
      {K::DateTime, 8, D::Typed, false, C::DateTimeNumber, S::Float64, O::Float64, F::StagedNumeric},
      {K::Time, 8, D::Typed, true, C::Time, S::Time, O::Time, F::StagedNumeric},
      {K::Time, 8, D::Typed, false, C::TimeNumber, S::Float64, O::Float64, F::StagedNumeric},
      {K::Bytes, 8, D::Typed, true, C::RawBytes, none, O::Binary, F::RawBytes},
      // Lossless: every number as a double with its stored bits, every text as bytes.
      {K::Integer, 4, D::TypedLossless, true, C::Number, S::Float64, O::Float64, F::StagedNumeric},
      {K::Float, 8, D::TypedLossless, true, C::Number, S::Float64, O::Float64, F::StagedNumeric},
      {K::Date, 8, D::TypedLossless, true, C::Number, S::Float64, O::Float64, F::StagedNumeric},
      {K::DateTime, 8, D::TypedLossless, false, C::Number, S::Float64, O::Float64, F::StagedNumeric},
      {K::Time, 8, D::TypedLossless, true, C::Number, S::Float64, O::Float64, F::StagedNumeric},
      {K::String, 12, D::TypedLossless, true, C::RawBytes, none, O::Binary, F::RawBytes},
      {K::Bytes, 8, D::TypedLossless, true, C::RawBytes, none, O::Binary, F::RawBytes},
      // Raw: bytes only, whatever the kind or width.
      {K::Integer, 8, D::Raw, true, C::RawBytes, none, O::Binary, F::RawBytes},
      {K::Date, 8, D::Raw, true, C::RawBytes, none, O::Binary, F::RawBytes},
      {K::String, 12, D::Raw, true, C::RawBytes, none, O::Binary, F::RawBytes},
      {K::Float, 16, D::Raw, true, C::RawBytes, none, O::Binary, F::RawBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << logical_kind_name(c.kind) << " width " << c.width << " "
                                    << mode_name(c.mode) << " temporal " << c.temporal);
    ScanRequest request(make_dataset(Shape{.columns = {{"x", 0, c.width, c.kind}}}));
    request.decode_mode = c.mode;
    // All three flags are set together, so only the flag of the column's own kind decides the
    // case.
    request.temporal_dates = request.temporal_datetimes = request.temporal_times = c.temporal;
    const BatchPlan plan = compile_ok(request);
    ASSERT_EQ(plan.columns.size(), 1u);
    EXPECT_EQ(plan.columns[0].kernel, c.kernel);
    EXPECT_EQ(plan.columns[0].staged, c.staged);
    EXPECT_EQ(plan.output_kinds[0], c.output);
    EXPECT_EQ(plan.columns[0].family, c.family);
    EXPECT_EQ(plan.decode_mode, c.mode);
  }
}

// Dates and times are off while datetimes stay on, and each column follows only its own kind's
// flag.
TEST(CompileBatchPlan, TemporalFlagsActOnTheirOwnKindOnly) {
  ScanRequest request(make_dataset(Shape{.columns = {{"d", 0, 8, LogicalKind::Date},
                                                     {"dt", 8, 8, LogicalKind::DateTime},
                                                     {"t", 16, 8, LogicalKind::Time}}}));
  request.temporal_dates = false;
  request.temporal_times = false;
  const BatchPlan plan = compile_ok(request);
  EXPECT_EQ(plan.columns[0].kernel, CellKernel::DateNumber);
  EXPECT_EQ(plan.columns[1].kernel, CellKernel::DateTime);
  EXPECT_EQ(plan.columns[2].kernel, CellKernel::TimeNumber);
}

// strict_text counts only when it is exactly 1, and a missing or unknown encoding name is treated
// as UTF-8. Auto dictionaries go only to non-UTF-8 text with trimming on and width 1 to 20. Always
// ignores width and trimming but still skips width 0, and Never gives none. A compressed data set
// sends width-1 text to the single-byte family with no decoder.
TEST(CompileBatchPlan, TextClassFamiliesDecoderAndDictionaries) {
  struct Case {
    const char* what;
    std::optional<std::string> encoding;
    CompressionKind compression;
    std::uint8_t strict_text;
    std::uint8_t trim_mode;
    DictionaryMode dictionary;
    std::uint32_t width;
    TextClass text_class;
    KernelFamily family;
    std::optional<OwnedDecoder> decoder;
    bool dictionary_column;
  };
  using E = CompressionKind;
  using T = TextClass;
  using F = KernelFamily;
  using OD = OwnedDecoder;
  using DM = DictionaryMode;
  const std::optional<OwnedDecoder> no_decoder;
  const std::vector<Case> cases = {
      {"utf8 strict: borrowed", "UTF-8", E::None, 1, 1, DM::Auto, 12, T::StrictUtf8, F::BorrowedUtf8, no_decoder, false},
      {"utf8 lossy: owned, no auto dictionary", "UTF-8", E::None, 0, 1, DM::Auto, 12, T::LossyUtf8, F::OwnedUtf8,
       OD::Utf8Lossy, false},
      {"no encoding name is utf8", std::nullopt, E::None, 0, 1, DM::Auto, 12, T::LossyUtf8, F::OwnedUtf8, OD::Utf8Lossy,
       false},
      {"unknown label falls back to utf8", "NO-SUCH-CHARSET", E::None, 1, 1, DM::Auto, 12, T::StrictUtf8, F::BorrowedUtf8,
       no_decoder, false},
      {"only exactly 1 is strict", "UTF-8", E::None, 2, 1, DM::Auto, 12, T::LossyUtf8, F::OwnedUtf8, OD::Utf8Lossy,
       false},
      {"windows-1252, programs' settings", "WINDOWS-1252", E::None, 0, 1, DM::Auto, 20, T::LossyEncoded, F::OwnedUtf8,
       OD::EncodingLossy, true},
      {"windows-1252, width 21 gets no dictionary", "WINDOWS-1252", E::None, 0, 1, DM::Auto, 21, T::LossyEncoded,
       F::OwnedUtf8, OD::EncodingLossy, false},
      {"windows-1252, width 1 uncompressed", "WINDOWS-1252", E::None, 0, 1, DM::Auto, 1, T::LossyEncoded, F::OwnedUtf8,
       OD::EncodingLossy, true},
      {"windows-1252 strict", "WINDOWS-1252", E::None, 1, 1, DM::Auto, 8, T::StrictEncoded, F::OwnedUtf8,
       OD::EncodingStrict, true},
      {"auto dictionary needs trimming", "WINDOWS-1252", E::None, 0, 0, DM::Auto, 8, T::LossyEncoded, F::OwnedUtf8,
       OD::EncodingLossy, false},
      {"never", "WINDOWS-1252", E::None, 0, 1, DM::Never, 8, T::LossyEncoded, F::OwnedUtf8, OD::EncodingLossy, false},
      {"always, wide", "WINDOWS-1252", E::None, 0, 1, DM::Always, 300, T::LossyEncoded, F::OwnedUtf8,
       OD::EncodingLossy, true},
      {"always, untrimmed utf8", "UTF-8", E::None, 0, 0, DM::Always, 30, T::LossyUtf8, F::OwnedUtf8, OD::Utf8Lossy,
       true},
      {"always skips width 0", "UTF-8", E::None, 0, 1, DM::Always, 0, T::LossyUtf8, F::OwnedUtf8, OD::Utf8Lossy, false},
      {"auto skips width 0", "WINDOWS-1252", E::None, 0, 1, DM::Auto, 0, T::LossyEncoded, F::OwnedUtf8,
       OD::EncodingLossy, false},
      {"euc-jp strict", "EUC-JP", E::None, 1, 1, DM::Auto, 8, T::StrictEncoded, F::OwnedUtf8, OD::EncodingStrict, true},
      {"us-ascii decodes as windows-1252", "US-ASCII", E::None, 1, 1, DM::Auto, 8, T::StrictEncoded, F::OwnedUtf8,
       OD::EncodingStrict, true},
      // Width-1 text of a compressed data set takes the single-byte kernel in every class.
      {"rle width 1", "WINDOWS-1252", E::Rle, 0, 1, DM::Auto, 1, T::LossyEncoded, F::SingleByteUtf8, no_decoder, false},
      {"rdc width 1 strict utf8", "UTF-8", E::Rdc, 1, 1, DM::Auto, 1, T::StrictUtf8, F::SingleByteUtf8, no_decoder,
       false},
      {"rle width 2 is not single-byte", "UTF-8", E::Rle, 1, 1, DM::Auto, 2, T::StrictUtf8, F::BorrowedUtf8, no_decoder,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRequest request(make_dataset(Shape{.columns = {{"s", 0, c.width, LogicalKind::String}},
                                           .compression = c.compression,
                                           .encoding = c.encoding}));
    request.strict_text = c.strict_text;
    request.trim_mode = c.trim_mode;
    request.dictionary_mode = c.dictionary;
    const BatchPlan plan = compile_ok(request);
    EXPECT_EQ(plan.text_class, c.text_class);
    EXPECT_EQ(plan.columns[0].family, c.family);
    EXPECT_EQ(plan.owned_decoder, c.decoder);
    // There is only one column, so the dictionary list is either {0} or empty.
    EXPECT_EQ(plan.dictionary_columns, c.dictionary_column ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
    EXPECT_EQ(plan.trim_mode, c.trim_mode);
    EXPECT_EQ(plan.strict_text, c.strict_text);
    EXPECT_EQ(plan.dictionary_mode, c.dictionary);
  }
}

// The header's name resolves to an encoding whose own spelling becomes the canonical name. For
// example, "WINDOWS-1252" reads back as "windows-1252" while "EUC-JP" keeps its case, and no name
// resolves to UTF-8.
TEST(CompileBatchPlan, EncodingIsResolvedFromTheHeaderName) {
  struct Case {
    std::optional<std::string> name;
    std::string_view canonical;
    bool single_byte;
    bool windows_1252;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "UTF-8", false, false},
      {"WINDOWS-1252", "windows-1252", true, true},
      {"WINDOWS-1251", "windows-1251", true, false},
      {"EUC-JP", "EUC-JP", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    ScanRequest request(make_dataset(Shape{.columns = {{"s", 0, 4, LogicalKind::String}}, .encoding = c.name}));
    const BatchPlan plan = compile_ok(request);
    EXPECT_EQ(plan.encoding.name(), c.canonical);
    EXPECT_EQ(plan.encoding_is_utf8, c.canonical == "UTF-8");
    EXPECT_EQ(plan.encoding_is_single_byte, c.single_byte);
    EXPECT_EQ(plan.encoding_is_windows_1252, c.windows_1252);
    EXPECT_TRUE(plan.encoding_is_ascii_transparent);
  }
  // A stateful encoding carries escape sequences in ASCII bytes: no ASCII pass-through.
  ScanRequest iso(make_dataset(Shape{.columns = {{"s", 0, 4, LogicalKind::String}}, .encoding = "ISO-2022-JP"}));
  const BatchPlan plan = compile_ok(iso);
  EXPECT_FALSE(plan.encoding_is_ascii_transparent);
  EXPECT_EQ(plan.text_class, TextClass::LossyEncoded);
}

TEST(CompileBatchPlan, MixedColumnsFillTheirFamiliesInPlanOrder) {
  // The programs' settings over a windows-1252 file: numbers staged, text owned with
  // dictionaries up to width 20, raw bytes for unknown types.
  ScanRequest request(make_dataset(Shape{.columns = {{"id", 0, 8, LogicalKind::Float},
                                                     {"name", 8, 30, LogicalKind::String},
                                                     {"code", 38, 3, LogicalKind::String},
                                                     {"blob", 41, 5, LogicalKind::Bytes},
                                                     {"when", 46, 8, LogicalKind::Date},
                                                     {"flag", 54, 1, LogicalKind::String}},
                                         .encoding = "WINDOWS-1252"}));
  const BatchPlan plan = compile_ok(request);
  // Families list positions in plan order. The staged numbers are 0 and 4, since the date is
  // staged too; owned text is 1, 2 and 5; raw bytes is 3.
  EXPECT_EQ(plan.columns_of(KernelFamily::StagedNumeric).size(), 2u);
  EXPECT_EQ(std::vector<std::size_t>(plan.columns_of(KernelFamily::StagedNumeric).begin(),
                                     plan.columns_of(KernelFamily::StagedNumeric).end()),
            (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(std::vector<std::size_t>(plan.columns_of(KernelFamily::OwnedUtf8).begin(),
                                     plan.columns_of(KernelFamily::OwnedUtf8).end()),
            (std::vector<std::size_t>{1, 2, 5}));
  EXPECT_EQ(std::vector<std::size_t>(plan.columns_of(KernelFamily::RawBytes).begin(),
                                     plan.columns_of(KernelFamily::RawBytes).end()),
            (std::vector<std::size_t>{3}));
  // Only code (width 3) and flag (width 1) are within the width-20 dictionary limit; name, at
  // width 30, is not.
  EXPECT_EQ(plan.dictionary_columns, (std::vector<std::size_t>{2, 5}));
  ASSERT_EQ(plan.staged_cells.size(), 2u);
  EXPECT_EQ(plan.staged_cells[1].position, 4u);
  EXPECT_EQ(plan.staged_cells[1].offset, 46u);
  EXPECT_EQ(plan.staged_cells[1].end, 54u);
  // The last column, flag, starts at 54 with width 1, so the minimum row length is 55.
  EXPECT_EQ(plan.min_row_length, 55u);
  EXPECT_EQ(*plan.column_names, (std::vector<std::string>{"id", "name", "code", "blob", "when", "flag"}));
}

// target_bytes divides by the row length and rounds down, so 1000 / 300 = 3. A result of 0, or a
// target of 0, becomes 1. With a row length of 0, a target of 100 comes out as 100 rows. Automatic
// takes 4096 or rows_per_mix_page, whichever is larger.
TEST(CompileBatchPlan, BatchSizes) {
  struct Case {
    const char* what;
    BatchRows rows;
    std::uint32_t row_length;
    std::uint64_t rows_per_mix_page;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"fixed 0 is 1", BatchRows::fixed_rows(0), 300, 0, 1},
      {"fixed", BatchRows::fixed_rows(256), 300, 0, 256},
      {"target bytes rounds down", BatchRows::target_bytes(1000), 300, 0, 3},
      {"target below one row", BatchRows::target_bytes(100), 300, 0, 1},
      {"target with row length 0", BatchRows::target_bytes(100), 0, 0, 100},
      {"target 0", BatchRows::target_bytes(0), 8, 0, 1},
      {"auto, small mixed pages", BatchRows::automatic(), 300, 30, 4096},
      {"auto, exactly 4096", BatchRows::automatic(), 1, 4096, 4096},
      {"auto, large mixed pages", BatchRows::automatic(), 1, 10000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRequest request(make_dataset(Shape{.columns = {{"x", 0, 8, LogicalKind::Float}},
                                           .row_length = c.row_length,
                                           .row_count = 1'000'000,
                                           .rows_per_mix_page = c.rows_per_mix_page,
                                           .page_count = 100'000,
                                           .page_size = 65536}));
    request.batch_rows = c.rows;
    EXPECT_EQ(compile_ok(request).batch_rows, c.expected);
  }
}

// selectable_rows is what the window keeps of the total, capped by the limit. Capacity is the
// smaller of batch size and selectable rows, never below 1. For example, range(5, 1000) over 100
// rows keeps 95. first(900) with limit 300 keeps 300, while capacity stays at the 256 batch.
TEST(CompileBatchPlan, WindowAndLimitBoundTheCapacity) {
  struct Case {
    const char* what;
    std::uint64_t total_rows;
    RowWindow window;
    std::optional<std::uint64_t> limit;
    std::uint64_t batch;
    std::uint64_t selectable;
    std::uint64_t capacity;
  };
  const std::vector<Case> cases = {
      {"few rows", 10, RowWindow::all(), std::nullopt, 256, 10, 10},
      {"many rows", 600, RowWindow::all(), std::nullopt, 256, 600, 256},
      {"empty data set", 0, RowWindow::all(), std::nullopt, 256, 0, 1},
      {"reversed range", 100, RowWindow::range(90, 80), std::nullopt, 256, 0, 1},
      {"range within", 100, RowWindow::range(5, 8), std::nullopt, 256, 3, 3},
      {"range past the end", 100, RowWindow::range(5, 1000), std::nullopt, 256, 95, 95},
      {"range starting past the end", 100, RowWindow::range(200, 300), std::nullopt, 256, 0, 1},
      {"range to u64 max", 100, RowWindow::range(0, UINT64_MAX), std::nullopt, 256, 100, 100},
      {"first 0", 100, RowWindow::first(0), std::nullopt, 256, 0, 1},
      {"first n", 100, RowWindow::first(7), std::nullopt, 256, 7, 7},
      {"first beyond total", 100, RowWindow::first(500), std::nullopt, 256, 100, 100},
      {"limit", 100, RowWindow::all(), 3, 256, 3, 3},
      {"limit 0", 100, RowWindow::all(), 0, 256, 0, 1},
      {"limit above window", 100, RowWindow::range(10, 20), 50, 256, 10, 10},
      {"limit below window", 1000, RowWindow::first(900), 300, 256, 300, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRequest request(make_dataset(Shape{.columns = {{"x", 0, 8, LogicalKind::Float}},
                                           .row_count = c.total_rows,
                                           .page_count = 1000}));
    request.row_window = c.window;
    request.row_limit = c.limit;
    request.batch_rows = BatchRows::fixed_rows(c.batch);
    const BatchPlan plan = compile_ok(request);
    EXPECT_EQ(plan.selectable_rows, c.selectable);
    EXPECT_EQ(plan.batch_capacity, c.capacity);
    // The plan keeps the window and the limit as given, not only the counts derived from them.
    EXPECT_EQ(plan.row_window, c.window);
    EXPECT_EQ(plan.row_limit, c.limit);
  }
}

// Windows are half-open, so range(5, 8) keeps 5, 6 and 7, and an equal or reversed range keeps
// nothing. selected_rows(10) must agree with the count that contains gives.
TEST(RowWindow, SelectsByRowNumber) {
  struct Case {
    RowWindow window;
    std::vector<std::uint64_t> rows_selected_of_0_to_9;
  };
  const std::vector<Case> cases = {
      {RowWindow::all(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {RowWindow::range(5, 8), {5, 6, 7}},
      {RowWindow::range(8, 5), {}},
      {RowWindow::range(3, 3), {}},
      {RowWindow::first(0), {}},
      {RowWindow::first(2), {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> selected;
    for (std::uint64_t r = 0; r < 10; ++r) {
      if (c.window.contains(r)) selected.push_back(r);
    }
    EXPECT_EQ(selected, c.rows_selected_of_0_to_9);
    EXPECT_EQ(c.window.selected_rows(10), selected.size());
  }
  // Because the end is exclusive, range(0, UINT64_MAX) stops one short of UINT64_MAX itself.
  EXPECT_TRUE(RowWindow::range(0, UINT64_MAX).contains(UINT64_MAX - 1));
  EXPECT_FALSE(RowWindow::range(0, UINT64_MAX).contains(UINT64_MAX));
}

TEST(CompileBatchPlan, ClaimedRowCountsDoNotSizeReservations) {
  // A damaged header may claim 2^40 rows of 2^40 per mixed page: the batch size follows the
  // claim, but the reservation stays within what the 3 pages in the buffer can hold.
  const Shape hostile{.columns = {{"x", 0, 8, LogicalKind::Float}},
                      .row_count = std::uint64_t{1} << 40,
                      .rows_per_mix_page = std::uint64_t{1} << 40,
                      .page_count = 1'000'000,
                      .page_size = 4096,
                      .header_size = 1024,
                      .pointer_size = 24,
                      .source_bytes = 1024 + 3 * 4096 + 100};
  ScanRequest request(make_dataset(hostile));
  const BatchPlan plan = compile_ok(request);
  EXPECT_EQ(plan.batch_rows, std::uint64_t{1} << 40);
  // Per page: two page-fulls of 8-byte rows and one row per pointer slot.
  const std::uint64_t per_page = 2 * (4096 / 8) + 4096 / 24;
  // Each page allows 2 × 512 + 4096 / 24 = 1024 + 170 = 1194 rows, so three pages give 3582. The
  // source holds only three whole pages after its 1024-byte header, and the trailing 100 bytes are
  // not a page.
  EXPECT_EQ(physical_row_bound(request.dataset), 3 * per_page);
  EXPECT_EQ(plan.batch_capacity, 3 * per_page);

  // An honest file keeps the capacity the window gives.
  const Shape honest{.columns = {{"x", 0, 8, LogicalKind::Float}},
                     .row_count = 1000,
                     .page_count = 3,
                     .page_size = 4096,
                     .source_bytes = 1024 + 3 * 4096};
  ScanRequest fair(make_dataset(honest));
  fair.batch_rows = BatchRows::fixed_rows(100'000);
  // The physical bound here is 3 × (1024 + 4096 / 12) = 4095, above the 1000 rows. So the row
  // count, not the 100,000-row batch, sets the capacity.
  EXPECT_EQ(compile_ok(fair).batch_capacity, 1000u);

  // A file source counts the header's pages; a source shorter than its header holds none.
  EXPECT_EQ(physical_row_bound(make_dataset(Shape{.columns = {{"x", 0, 8}}, .page_count = 5, .page_size = 4096})),
            5 * (2 * (4096 / 8) + 4096 / 12));
  EXPECT_EQ(physical_row_bound(make_dataset(Shape{.columns = {{"x", 0, 8}}, .source_bytes = 100})), 0u);
  EXPECT_EQ(physical_row_bound(make_dataset(Shape{.columns = {{"x", 0, 8}}, .row_length = 0})), 0u);
}

// A Date column of width 12 counts as numeric, so both typed modes refuse it as Unsupported, and
// the message names the column.
TEST(CompileBatchPlan, NumericCellsWiderThanEightBytesAreRefusedInTypedModes) {
  const Shape shape{.columns = {{"ok", 0, 8, LogicalKind::Float},
                                {"TOO_WIDE", 8, 12, LogicalKind::Date},
                                {"text", 20, 40, LogicalKind::String}}};
  for (DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
    SCOPED_TRACE(mode_name(mode));
    ScanRequest request(make_dataset(shape));
    request.decode_mode = mode;
    Result<BatchPlan> plan = compile_batch_plan(request);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(plan.error().to_string(),
              "unsupported: numeric column TOO_WIDE has width 12; numeric cells wider than 8 bytes cannot be decoded");
  }

  // Raw scans still deliver its bytes.
  ScanRequest raw(make_dataset(shape));
  raw.decode_mode = DecodeMode::Raw;
  const BatchPlan plan = compile_ok(raw);
  // Raw mode keeps the wide column as raw bytes of its full width.
  EXPECT_EQ(plan.columns[1].kernel, CellKernel::RawBytes);
  EXPECT_EQ(plan.columns[1].width, 12u);

  // A projection without the column scans the rest.
  ScanRequest projected(make_dataset(shape));
  Result<ColumnProjection> without = build_projection({ColumnSelector::exclude("TOO_WIDE")}, projected.dataset);
  ASSERT_TRUE(without.has_value());
  projected.projection = *without;
  EXPECT_EQ(compile_ok(projected).columns.size(), 2u);
}

// b is projected before a, so plan columns follow the projection rather than the file.
// min_row_length is b's end of 28, because c (ending at 32) is not scanned, while row_length stays
// the layout's 64.
TEST(CompileBatchPlan, ProjectionGivesOrderNamesAndMinimumRowLength) {
  const Dataset ds = make_dataset(Shape{.columns = {{"a", 0, 8, LogicalKind::Float},
                                                    {"b", 8, 20, LogicalKind::String},
                                                    {"c", 28, 4, LogicalKind::Date}},
                                        .row_length = 64});
  Result<ColumnProjection> projection =
      build_projection({ColumnSelector::by_name("b"), ColumnSelector::by_index(0)}, ds);
  ASSERT_TRUE(projection.has_value());
  ScanRequest request(ds);
  request.projection = *projection;
  const BatchPlan plan = compile_ok(request);
  ASSERT_EQ(plan.columns.size(), 2u);
  EXPECT_EQ(plan.columns[0].offset, 8u);
  EXPECT_EQ(plan.columns[0].end, 28u);
  EXPECT_EQ(plan.columns[0].kernel, CellKernel::Utf8);
  EXPECT_EQ(plan.columns[1].kernel, CellKernel::Float);
  EXPECT_EQ(plan.min_row_length, 28u);
  EXPECT_EQ(plan.row_length, 64u);
  // The names are the projection's own list, shared.
  EXPECT_EQ(plan.column_names.get(), projection->shared_names().get());
  EXPECT_EQ(plan.staged_cells.size(), 1u);
  // Only a, now at position 1, is a staged number.
  EXPECT_EQ(plan.staged_cells[0].position, 1u);

  // An empty projection compiles to a plan without columns.
  Result<ColumnProjection> empty = build_projection({ColumnSelector::exclude("a"), ColumnSelector::exclude("b"),
                                                     ColumnSelector::exclude("c")}, ds);
  ASSERT_TRUE(empty.has_value());
  request.projection = *empty;
  const BatchPlan bare = compile_ok(request);
  EXPECT_TRUE(bare.columns.empty());
  // With no columns there is no owned text, so no decoder is created.
  EXPECT_EQ(bare.min_row_length, 0u);
  EXPECT_FALSE(bare.owned_decoder.has_value());
}

// Geometry comes from the layout, page_stride equals page_size for this layout, and repair_off
// passes through from the request.
TEST(CompileBatchPlan, GeometryComesFromTheLayout) {
  ScanRequest request(make_dataset(Shape{.columns = {{"x", 0, 8, LogicalKind::Float}},
                                         .row_length = 48,
                                         .page_size = 65536,
                                         .header_size = 8192,
                                         .big_endian = true,
                                         .compression = CompressionKind::Rdc}));
  request.repair_off = 3;
  const BatchPlan plan = compile_ok(request);
  EXPECT_EQ(plan.row_length, 48u);
  EXPECT_EQ(plan.page_size, 65536u);
  EXPECT_EQ(plan.page_stride, 65536u);
  EXPECT_EQ(plan.header_size, 8192u);
  EXPECT_TRUE(plan.big_endian);
  EXPECT_EQ(plan.compression, CompressionKind::Rdc);
  EXPECT_EQ(plan.repair_off, 3u);
}

TEST(CompileBatchPlan, ColumnEndsBeyond32BitsWithoutProjection) {
  // Without a projection the ends are computed in 64 bits: a column at the very end of the
  // 32-bit range gives a minimum row length no row can have, and every decode then refuses.
  ScanRequest request(make_dataset(Shape{.columns = {{"far", 0xFFFFFFFCu, 8, LogicalKind::Float}},
                                         .row_length = 16}));
  const BatchPlan plan = compile_ok(request);
  // 0xFFFFFFFC + 8 gives 0x100000004, not the 4 that 32-bit arithmetic would wrap to. The plan
  // still compiles, even though its minimum row length is far above the 16-byte row.
  EXPECT_EQ(plan.columns[0].end, 0x100000004u);
  EXPECT_EQ(plan.min_row_length, 0x100000004u);
}

TEST(CompileBatchPlan, UnknownDecodeModeIsRefused) {
  ScanRequest request(make_dataset(Shape{.columns = {{"x", 0, 8}}}));
  // 7 is outside the enum, and the refusal message carries the raw number.
  request.decode_mode = static_cast<DecodeMode>(7);
  Result<BatchPlan> plan = compile_batch_plan(request);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().to_string(), "unsupported: unknown decode mode 7");
}

TEST(PlanMismatchError, NamesTheFamily) {
  const std::vector<std::pair<KernelFamily, std::string>> cases = {
      {KernelFamily::StagedNumeric, "unsupported: compiled staged numeric batch plan did not match column builder"},
      {KernelFamily::RawBytes, "unsupported: compiled raw-bytes batch plan did not match column builder"},
      {KernelFamily::SingleByteUtf8, "unsupported: compiled single-byte utf8 batch plan did not match column builder"},
      {KernelFamily::BorrowedUtf8, "unsupported: compiled borrowed utf8 batch plan did not match column builder"},
      {KernelFamily::OwnedUtf8, "unsupported: compiled owned utf8 batch plan did not match column builder"},
  };
  // Each family gets its own wording in the mismatch message.
  for (const auto& [family, text] : cases) EXPECT_EQ(plan_mismatch_error(family).to_string(), text);
}

// Defaults: no repair, trimming on, lax text, Auto dictionaries, all temporal flags on, Typed
// decoding, every row selected and no limit.
TEST(ScanRequest, DefaultsAreTheProgramsSettings) {
  const ScanRequest request(make_dataset(Shape{.columns = {{"x", 0, 8}}}));
  EXPECT_EQ(request.repair_off, 0);
  EXPECT_EQ(request.trim_mode, 1);
  EXPECT_EQ(request.strict_text, 0);
  EXPECT_EQ(request.dictionary_mode, DictionaryMode::Auto);
  EXPECT_TRUE(request.temporal_dates && request.temporal_datetimes && request.temporal_times);
  EXPECT_EQ(request.decode_mode, DecodeMode::Typed);
  EXPECT_EQ(request.row_window, RowWindow::all());
  EXPECT_FALSE(request.row_limit.has_value());
}

}  // namespace
}  // namespace quarry
