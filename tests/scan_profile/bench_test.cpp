// quarry-bench: the option loop's messages, the report's keys and numbers, and the built
// program over good, missing and damaged files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "bench_run.h"
#include "support/sas_writer/sas_writer.h"
#include "support/corpus/corpus_files.h"

namespace quarry::tools::bench {
namespace {

namespace fs = std::filesystem;
using quarry::testing::run_process;

// Wraps the arguments in an ArgStream so each test can pass a brace list; the result is either
// options, a help request, or the error text the program prints.
std::expected<std::variant<BenchOptions, BenchHelp>, std::string> parse(std::vector<std::string> args) {
  ArgStream stream(std::move(args));
  return parse_bench_args(stream);
}

// Each case pairs arguments with the exact message expected, so values are echoed verbatim: the
// leading space of " typed_rows" stays, `--fixture=a` is not split at '=', and numeric failures
// carry the integer parser's own text. `--repeat 0` parses as a number but is still rejected.
TEST(BenchArgs, ErrorsCarryTheValue) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--mode", "Raw_Rows"}, "invalid --mode value: Raw_Rows"},
      {{"--mode", " typed_rows"}, "invalid --mode value:  typed_rows"},
      {{"--projection", "FULL"}, "invalid --projection value: FULL"},
      {{"--io-backend", "mmap"}, "invalid --io-backend value: mmap"},
      {{"--repeat", "x"}, "invalid --repeat value: invalid digit found in string"},
      {{"--repeat", "0"}, "invalid --repeat value: 0"},
      {{"--limit", ""}, "invalid --limit value: cannot parse integer from empty string"},
      {{"--batch-rows", "99999999999999999999"}, "invalid --batch-rows value: number too large to fit in target type"},
      {{"--fixture"}, "missing value after --fixture"},
      {{"--fixture", "a", "extra"}, "unexpected argument: extra"},
      {{"--fixture=a"}, "unexpected argument: --fixture=a"},
      {{"--"}, "unexpected argument: --"},
      {{""}, "unexpected argument: "},
      {{"--mode", "bad", "--help"}, "invalid --mode value: bad"},
  };
  // Every case must fail; printing the message on an unexpected success shows which case it was.
  // The last case shows that a bad value seen before `--help` is reported instead of the help.
  for (const auto& [args, message] : cases) {
    auto parsed = parse(args);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error(), message);
  }
}

// Setting only the fixture must equal a default-constructed BenchOptions with that fixture, so
// every other option keeps its default.
TEST(BenchArgs, ValuesAndHelp) {
  auto defaults = parse({"--fixture", "f.sas7bdat"});
  ASSERT_TRUE(defaults);
  BenchOptions expected;
  expected.fixture = "f.sas7bdat";
  EXPECT_EQ(std::get<BenchOptions>(*defaults), expected);

  // `--fixture` appears twice and the later value "b" wins; `--batch-rows 0` is accepted, unlike
  // `--repeat 0`.
  auto full = parse({"--fixture", "a", "--mode", "typed_batches", "--projection", "mixed", "--repeat", "3", "--limit",
                     "5", "--batch-rows", "0", "--io-backend", "buffered-only", "--fixture", "b"});
  ASSERT_TRUE(full) << full.error();
  const auto& o = std::get<BenchOptions>(*full);
  EXPECT_EQ(o.fixture, "b");
  EXPECT_EQ(o.mode, ScanMode::TypedBatches);
  EXPECT_EQ(o.projection, ScanProjection::Mixed);
  EXPECT_EQ(o.repeat, 3u);
  EXPECT_EQ(o.limit, std::optional<std::uint64_t>(5));
  EXPECT_EQ(o.batch_rows, 0u);
  EXPECT_EQ(o.io_backend, IoBackend::BufferedOnly);

  // A later flag overrides an earlier one, and a limit of 0 clears the limit rather than asking
  // for zero rows.
  auto zero_limit = parse({"--limit", "5", "--limit", "0"});
  ASSERT_TRUE(zero_limit);
  EXPECT_FALSE(std::get<BenchOptions>(*zero_limit).limit.has_value());

  // With `--help` first, parsing returns help and never reaches the bad mode that follows.
  auto help = parse({"--help", "--mode", "bad"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(std::holds_alternative<BenchHelp>(*help));
}

// The average is total over repeat in integer division: 2,000,000,002 / 3 = 666,666,667. The rates
// divide rows_emitted and raw_bytes_read by that average in seconds: 9 / 0.666666667 =
// 13.49999999325 and 4,000,000 / 0.666666667 = 5999999.997.
TEST(BenchReport, KeysInOrderAndNumbers) {
  BenchReport report;
  // The backslashes of this path must come out escaped in the JSON text.
  report.fixture = "C:\\data\\x.sas7bdat";
  report.mode = ScanMode::TypedLosslessBatches;
  report.projection = ScanProjection::Numeric;
  report.io_backend = IoBackend::MmapPreferred;
  report.repeat = 3;
  report.elapsed_ns_total = Uint128(2'000'000'002);
  // The positional fields land in the stats_last keys in the order rendered below.
  report.stats_last = ScanStats{10, 9, 8, 7, 6, 5, 4'000'000, 3, 2};
  fill_bench_rates(report);
  EXPECT_EQ(report.elapsed_ns_avg, Uint128(666'666'667));
  EXPECT_EQ(render_bench_report(report),
            "{\n"
            "  \"fixture\": \"C:\\\\data\\\\x.sas7bdat\",\n"
            "  \"mode\": \"typed_lossless_batches\",\n"
            "  \"projection\": \"numeric\",\n"
            "  \"io_backend\": \"mmap-preferred\",\n"
            "  \"limit\": null,\n"
            "  \"repeat\": 3,\n"
            "  \"elapsed_ns_total\": 2000000002,\n"
            "  \"elapsed_ns_avg\": 666666667,\n"
            "  \"rows_per_second\": 13.49999999325,\n"
            "  \"bytes_per_second\": 5999999.997,\n"
            "  \"stats_last\": {\n"
            "    \"rows_seen\": 10,\n"
            "    \"rows_emitted\": 9,\n"
            "    \"pages_seen\": 8,\n"
            "    \"fused_pages\": 7,\n"
            "    \"indexed_pages\": 6,\n"
            "    \"compressed_pages\": 5,\n"
            "    \"raw_bytes_read\": 4000000,\n"
            "    \"row_bytes_materialized\": 3,\n"
            "    \"decode_batches\": 2\n"
            "  }\n"
            "}\n");
  // A total of 2 ns over 3 repeats averages 0 ns; the rates then render as 0.0 instead of dividing
  // by zero. The limit renders as a number once it is set.
  report.limit = 5;
  report.elapsed_ns_total = Uint128(2);  // average 0 ns: no rates
  fill_bench_rates(report);
  EXPECT_EQ(report.elapsed_ns_avg, Uint128(0));
  const std::string text = render_bench_report(report);
  EXPECT_NE(text.find("\"limit\": 5,\n"), std::string::npos);
  EXPECT_NE(text.find("\"rows_per_second\": 0.0,\n  \"bytes_per_second\": 0.0,\n"), std::string::npos);
}

// Rows with a numeric and a 5-wide character column, each holding "v"; the header keeps its
// defaults, so page size is left to the writer.
quarry::testing::DatasetSpec bench_spec(std::size_t rows) {
  quarry::testing::DatasetSpec spec;
  spec.columns = {quarry::testing::numeric_column("n"), quarry::testing::character_column("s", 5)};
  for (std::size_t i = 0; i < rows; ++i) spec.rows.push_back({static_cast<double>(i), std::string("v")});
  return spec;
}

// Three repeats in each mode, with and without a limit. The average must equal the total divided
// by 3 exactly, and the emitted rows must be the limit or all 500.
TEST(BenchRun, RepeatsOverOneOpen) {
  const quarry::testing::TempFile file(quarry::testing::build(bench_spec(500)));
  BenchOptions options;
  options.fixture = file.path().string();
  options.repeat = 3;
  for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                              ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}) {
    options.mode = mode;
    for (const auto limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5)}) {
      options.limit = limit;
      auto report = run_bench(options);
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ(report->elapsed_ns_avg, report->elapsed_ns_total / Uint128(3));
      EXPECT_EQ(report->stats_last.rows_emitted, limit.value_or(500)) << text_of(mode);
      EXPECT_GT(report->stats_last.raw_bytes_read, 0u);
    }
  }
}

// Runs the built executable and checks status, stderr and stdout separately. With no arguments the
// fixture is reported missing on stderr with status 1.
TEST(BenchProgram, AsUsersRunIt) {
  const fs::path program = quarry::testing::built_program("quarry-bench");
  const quarry::testing::TempFile file(quarry::testing::build(bench_spec(300)));

  auto none = run_process(program, {});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "missing required --fixture\n");
  EXPECT_EQ(none.out, "");

  // `-h` comes before the unknown `--bogus`, so the usage text goes to stderr with status 0 and
  // nothing to stdout.
  auto help = run_process(program, {"-h", "--bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, std::string(kBenchUsage));
  EXPECT_EQ(help.out, "");

  // The program rejects a zero repeat with the same message as the parser, plus a newline.
  auto zero = run_process(program, {"--fixture", file.path().string(), "--repeat", "0"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "invalid --repeat value: 0\n");

  // The open failure reaches stderr as an io error carrying the operating system's message.
  auto missing = run_process(program, {"--fixture", "/nonexistent/quarry-bench.sas7bdat"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "io error: No such file or directory (os error 2)\n");
  EXPECT_EQ(missing.out, "");

  // `--limit 0` means no limit, so the JSON limit is null and all 300 rows are emitted.
  // ordered_json keeps the keys in output order, so that order can be compared.
  auto ok = run_process(program, {"--fixture", file.path().string(), "--mode", "typed_batches", "--repeat", "2",
                                  "--limit", "0", "--io-backend", "buffered-only"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const auto json = nlohmann::ordered_json::parse(ok.out);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fixture", "mode", "projection", "io_backend", "limit", "repeat",
                                            "elapsed_ns_total", "elapsed_ns_avg", "rows_per_second",
                                            "bytes_per_second", "stats_last"}));
  EXPECT_TRUE(json["limit"].is_null());
  EXPECT_EQ(json["stats_last"]["rows_emitted"], 300);
  EXPECT_EQ(json["mode"], "typed_batches");
}

// A limit over a file that lost rows on its first row page would time the rows after the
// loss in place of the first ones: it fails as the whole scan does, on every route.
TEST(BenchProgram, ALimitOverAFileThatLostRowsFails) {
  // Pages of 4096 bytes and at most 50 rows each give 600 rows over 12 row pages.
  const fs::path program = quarry::testing::built_program("quarry-bench");
  quarry::testing::DatasetSpec spec = bench_spec(600);
  spec.header.page_size = 4096;
  spec.max_rows_per_page = 50;
  quarry::testing::FileSpec file = quarry::testing::to_file_spec(spec);
  // Rewriting the type of the first row page to 0x0000 drops its 50 rows from the count: 600
  // declared, 550 held.
  file.pages.at(quarry::testing::row_pages(file).at(0)).type = 0x0000;
  const quarry::testing::TempFile lost(quarry::testing::build(file));
  // Limits of 100 and 599 both stop short of 600, yet every backend must still fail with the count
  // mismatch rather than time rows from later pages.
  for (const char* backend : {"auto", "mmap-preferred", "buffered-only"}) {
    for (const char* limit : {"100", "599"}) {
      SCOPED_TRACE(std::string(backend) + " " + limit);
      auto run = run_process(program, {"--fixture", lost.path().string(), "--mode", "typed_batches", "--limit", limit,
                                       "--io-backend", backend});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "corruption error: data set declares 600 rows but its pages hold 550\n");
      EXPECT_EQ(run.out, "");
    }
  }
}

// A limit counts the file's rows as the whole scan does: empty data pages after the rows add
// none, so every limit times its rows; a header that declares a row fewer than the pages hold
// fails every limit, on every route.
TEST(BenchProgram, ALimitCountsTheRowsAsTheWholeScanDoes) {
  // Same layout as above, with a mix page first and 3 extra pages after the rows.
  const fs::path program = quarry::testing::built_program("quarry-bench");
  quarry::testing::DatasetSpec spec = bench_spec(600);
  spec.header.page_size = 4096;
  spec.max_rows_per_page = 50;
  spec.placement = quarry::testing::RowPlacement::MixPage;
  spec.extra_pages = 3;
  const quarry::testing::TempFile empty_pages(quarry::testing::build(spec));
  // The second file declares 599 rows while its pages still hold 600.
  spec.row_count = 599;
  const quarry::testing::TempFile gained(quarry::testing::build(spec));
  for (const char* backend : {"auto", "mmap-preferred", "buffered-only"}) {
    // 600 is the whole file; every limit must succeed on the first file and fail on the second.
    for (const std::uint64_t limit : {1u, 100u, 599u, 600u}) {
      SCOPED_TRACE(fmt::format("{} {}", backend, limit));
      const std::vector<std::string> args = {"--mode", "typed_batches", "--limit", std::to_string(limit),
                                             "--io-backend", backend};
      std::vector<std::string> with_file = {"--fixture", empty_pages.path().string()};
      with_file.insert(with_file.end(), args.begin(), args.end());
      auto ok = run_process(program, with_file);
      ASSERT_EQ(ok.status, 0) << ok.err;
      EXPECT_EQ(nlohmann::ordered_json::parse(ok.out)["stats_last"]["rows_emitted"], limit);
      // Index 1 holds the fixture path, so only the path changes between the two runs.
      with_file[1] = gained.path().string();
      auto failed = run_process(program, with_file);
      EXPECT_EQ(failed.status, 1);
      EXPECT_EQ(failed.err, "corruption error: data set declares 599 rows but its pages hold 600\n");
    }
  }
}

// Damaged files end with the library's error on standard error and status 1, never a crash.
TEST(BenchProgram, DamagedInputsEveryMode) {
  // A good file of 3000 rows is cut in two ways below; corpus files are added when available.
  const fs::path program = quarry::testing::built_program("quarry-bench");
  const quarry::testing::Bytes good = quarry::testing::build(bench_spec(3000));
  std::vector<std::unique_ptr<quarry::testing::TempFile>> files;
  // Drops the last 3000 bytes, so the file ends partway through its pages.
  files.push_back(std::make_unique<quarry::testing::TempFile>(std::span(good).first(good.size() - 3000)));
  // Keeps only the first 100 bytes, which cuts into the header.
  files.push_back(std::make_unique<quarry::testing::TempFile>(std::span(good).first(100)));
  std::vector<fs::path> paths;
  for (const auto& f : files) paths.push_back(f->path());
  // The damaged corpus data sets join only when corpus cases run.
  if (quarry::testing::corpus_cases_run()) {
    for (const std::string& rel : quarry::testing::kDamagedDataSets) paths.push_back(quarry::testing::kCorpusRoot / rel);
  }
  for (const fs::path& path : paths) {
    for (const char* mode : {"raw_rows", "typed_rows", "typed_lossless_rows", "typed_batches", "typed_lossless_batches"}) {
      auto run = run_process(program, {"--fixture", path.string(), "--mode", mode});
      // A timeout is checked first, since a hung run has no meaningful status or signal.
      ASSERT_FALSE(run.timed_out) << path;
      EXPECT_EQ(run.signal, 0) << path << " " << mode;
      // A status of 0 is allowed, but any failure must be status 1, with empty stdout and a single
      // newline-ended line containing "error: ".
      if (run.status == 0) continue;  // a file whose damage the scan does not reach
      EXPECT_EQ(run.status, 1) << path << " " << mode;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("error: "), std::string::npos) << run.err;
      EXPECT_EQ(run.err.back(), '\n');
    }
  }
}

}  // namespace
}  // namespace quarry::tools::bench
