// The converter's rules in-process: the extension test, ordering and de-duplication of
// inputs, output paths, row windows, the parsed record, and output planning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert.h"
#include "convert_command.h"
#include "discovery.h"
#include "export_fixtures.h"
#include "run.h"
#include "text/path_text.h"

namespace quarry::exporter {
namespace {

namespace fs = std::filesystem;

// Per the table, the suffix must end the last component in any letter case and follow a non-empty
// stem. So ".sas7bdat" fails, but "..sas7bdat" passes because its stem is ".". A trailing space,
// an extra suffix or a later component all fail.
TEST(Discovery, ExtensionTest) {
  struct Case {
    const char* path;
    bool passes;
  };
  const Case cases[] = {
      {"a.sas7bdat", true},       {"a.SAS7BDAT", true},        {"d/a.Sas7Bdat", true},
      {"/x/y.v1.sas7bdat", true}, {"a.sas7bdat.bak", false},  {".sas7bdat", false},
      {"a.sas7bdat ", false},     {"a.sas7bdatx", false},      {"a.sas7bda", false},
      {"sas7bdat", false},        {"d.sas7bdat/a", false},     {"..", false},
      {"a.", false},              {"..sas7bdat", true},        {"a.sas7bcat", false},
      // "\" separates components as "/" does.
      {"d\\a.SAS7BDAT", true},     {"d.sas7bdat\\a", false},     {"d\\.sas7bdat", false},
      {"d\\..", false},
  };
  for (const Case& c : cases) {
    // The loop has a single expectation, so the trace is the only thing that names the failing
    // path.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tools::has_sas7bdat_extension(c.path), c.passes);
  }
}

TEST(Discovery, OrderIsByRootThenPathAndRepeatsGoOnce) {
  std::vector<InputFile> inputs = {
      {"d", "d/b.sas7bdat"}, {"d", "d/a.sas7bdat"}, {"d", "d//a.sas7bdat"},  {"", "a.sas7bdat"},
      {".", "./a.sas7bdat"}, {"d/", "d/a.sas7bdat"}, {"c", "c/z.sas7bdat"},  {"d", "d/./a.sas7bdat"},
      {"d", "d/B.sas7bdat"}, {"", "a.sas7bdat"},    {"d", "d\\a.sas7bdat"},  {"d\\", "d\\.\\b.sas7bdat"},
      {"c", "c\\\\z.sas7bdat"}, {"d", "d\\A.sas7bdat"},
  };
  // order_inputs sorts and de-duplicates in place. Which duplicate survives depends on the order
  // they appear in, so the input order above is part of the test.
  order_inputs(inputs);
  std::vector<std::string> got;
  for (const InputFile& f : inputs) got.push_back(f.root.string() + "|" + f.path.string());
  // Byte order puts "B" before "a"; "d/" and "d" and "d//a" and "d/./a" are the same paths,
  // and so are their spellings with "\" ("d\a", "d\.\b", "c\\z"): the first text of each
  // stays. "d\A" is the name "A" in "d", so it sorts before "d/B".
  // The empty root and "." differ, so that file stays twice.
  const std::vector<std::string> want = {"|a.sas7bdat",    ".|./a.sas7bdat", "c|c/z.sas7bdat", "d|d\\A.sas7bdat",
                                         "d|d/B.sas7bdat", "d|d/a.sas7bdat", "d|d/b.sas7bdat"};
  // The exact repeat {"", "a.sas7bdat"} also collapses to one entry.
  EXPECT_EQ(got, want);
}

TEST(Discovery, StripRootIsComponentWise) {
  struct Case {
    const char* path;
    const char* root;
    const char* rel;
  };
  // Stripping matches whole components. A trailing separator on the root makes no difference, and
  // an empty root leaves the path as it is.
  const Case cases[] = {
      {"data/a/x.sas7bdat", "data", "a/x.sas7bdat"},
      {"data/a/x.sas7bdat", "data/", "a/x.sas7bdat"},
      {"./a/x.sas7bdat", ".", "a/x.sas7bdat"},
      {"x.sas7bdat", "", "x.sas7bdat"},
      {"database/x.sas7bdat", "data", "database/x.sas7bdat"},  // not a component prefix
      {"/abs/x.sas7bdat", "/abs", "x.sas7bdat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(strip_root(c.path, c.root).string(), c.rel);
  }
}

// Only the output settings are set; every other field keeps its ConvertArgs default.
ConvertArgs args_with(SinkKind sink, std::optional<fs::path> out_dir = {}, bool flatten = false,
                      std::optional<fs::path> out = {}) {
  ConvertArgs args;
  args.output.sink = sink;
  args.output.out_dir = std::move(out_dir);
  args.output.flatten = flatten;
  args.output.out = std::move(out);
  return args;
}

TEST(ConvertFile, OutputPaths) {
  struct Case {
    const char* root;
    const char* path;
    ConvertArgs args;
    const char* output;
  };
  // The sink's extension replaces only the last suffix, so "x.v2.sas7bdat" becomes "x.v2.csv".
  // out_dir takes the path relative to the root, flatten keeps only the file name, and out
  // replaces the whole result.
  const Case cases[] = {
      {"data", "data/a/x.sas7bdat", args_with(SinkKind::Csv), "data/a/x.csv"},
      {"data", "data/a/x.sas7bdat", args_with(SinkKind::Csv, "out"), "out/a/x.csv"},
      {"data", "data/a/x.sas7bdat", args_with(SinkKind::Tsv, "out", true), "out/x.tsv"},
      {"", "X.SAS7BDAT", args_with(SinkKind::Parquet), "X.parquet"},
      {"", "X.SAS7BDAT", args_with(SinkKind::Parquet, "o"), "o/X.parquet"},
      {"data", "data/a/x.sas7bdat", args_with(SinkKind::Tsv, {}, false, "result.bin"), "result.bin"},
      {"d1", "d1/x.v2.sas7bdat", args_with(SinkKind::Csv, "out"), "out/x.v2.csv"},
      // A path outside its root is mirrored whole; an absolute one replaces the folder.
      {"elsewhere", "data/x.sas7bdat", args_with(SinkKind::Csv, "out"), "out/data/x.csv"},
      {"/nowhere", "/abs/x.sas7bdat", args_with(SinkKind::Csv, "out"), "/abs/x.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(output_path_for(c.root, c.path, c.args).string(), c.output);
  }
}

TEST(ConvertFile, RowWindows) {
  // All 64 bits set: the largest uint64, used as the open end of a window.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::optional<std::uint64_t> skip, max_rows;
    std::optional<RowWindow> window;
  };
  // With no skip and no max there is no window. A max alone gives first(n), and a skip alone runs
  // to kMax. Both together give range(skip, skip + max), so 10 and 5 give range(10, 15). A sum
  // past kMax stays at kMax: 1 + kMax gives range(1, kMax) rather than wrapping to 0.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 0, RowWindow::first(0)},
      {0, std::nullopt, RowWindow::range(0, kMax)},
      {50, std::nullopt, RowWindow::range(50, kMax)},
      {10, 5, RowWindow::range(10, 15)},
      {1, kMax, RowWindow::range(1, kMax)},
      {kMax, kMax, RowWindow::range(kMax, kMax)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row_window_for(c.skip, c.max_rows), c.window);
  }
}

// Parses a command line in-process (only command lines that parse: errors print and are
// the binary suite's business).
ConvertArgs parse(std::vector<const char*> argv) {
  // The parser treats argv[0] as the program name, so callers pass only the arguments.
  argv.insert(argv.begin(), "quarry-export");
  ConvertArgs args;
  // The parsed values land in args, which is why args is returned after parse instead of being
  // read from the command.
  const auto command = build_convert_command(args);
  const auto status = command->parse(argv);
  // An engaged status is an exit code, meaning the parse stopped. That breaks this helper's
  // precondition that the line parses.
  EXPECT_FALSE(status.has_value()) << "exit " << status.value_or(-1);
  return args;
}

TEST(ConvertCommand, FillsTheRecord) {
  const ConvertArgs defaults = parse({"in.sas7bdat"});
  EXPECT_EQ(defaults.inputs, std::vector<fs::path>{"in.sas7bdat"});
  EXPECT_EQ(defaults.output.sink, SinkKind::Parquet);
  EXPECT_EQ(defaults.recursive, DirTraversal::Recursive);
  EXPECT_EQ(defaults.ui.progress, ProgressMode::Auto);
  EXPECT_TRUE(defaults.write_header());
  // None of the optional settings is set by default.
  EXPECT_FALSE(defaults.execution.jobs || defaults.skip || defaults.max_rows || defaults.output.delimiter);

  // This covers inputs placed between options, both --columns spellings adding to one list, a
  // leading "+" on --skip, the largest uint64 for --max-rows, the combined short flags "-qp" with
  // p taking "never", and "--" making "-c" an input.
  const ConvertArgs full = parse({"a", "--sink", "tsv", "-r", "never", "--columns", "x,y", "b", "--columns=z",
                                  "--column-indices", "2,0", "--skip", "+5", "--max-rows",
                                  "18446744073709551615", "--jobs", "0", "-qp", "never", "--delimiter", ";",
                                  "--", "-c"});
  EXPECT_EQ(full.inputs, (std::vector<fs::path>{"a", "b", "-c"}));
  EXPECT_EQ(full.output.sink, SinkKind::Tsv);
  EXPECT_EQ(full.recursive, DirTraversal::Never);
  EXPECT_EQ(full.columns, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(full.column_indices, (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(full.skip, 5u);
  EXPECT_EQ(full.max_rows, ~std::uint64_t{0});
  EXPECT_EQ(full.execution.jobs, 0u);
  EXPECT_TRUE(full.ui.quiet);
  EXPECT_EQ(full.ui.progress, ProgressMode::Never);
  EXPECT_EQ(full.output.delimiter, U';');

  // The later of --headers and --no-headers wins.
  EXPECT_FALSE(parse({"a", "--no-headers"}).write_header());
  EXPECT_TRUE(parse({"a", "--no-headers", "--headers"}).write_header());
  EXPECT_FALSE(parse({"a", "--headers", "--no-headers"}).write_header());
  EXPECT_TRUE(parse({"a", "--headers"}).write_header());
  // A literal tab byte is accepted, in contrast to the two-character text "\\t" in the next test.
  EXPECT_EQ(parse({"a", "--delimiter", "\t"}).output.delimiter, U'\t');
}

TEST(ConvertCommand, DelimiterRule) {
  struct Case {
    const char* value;
    bool accepted;
  };
  // Accepted values are exactly one ASCII byte, space and tab included. Rejected are the empty
  // value, two bytes, escape text, the quote, CR, LF, a two-byte UTF-8 letter and a lone byte that
  // is not UTF-8.
  const Case cases[] = {{",", true},   {";", true},  {"\t", true},      {"|", true}, {" ", true},
                        {"", false},   {";;", false}, {"\\t", false},   {"\"", false}, {"\r", false},
                        {"\n", false}, {"\xC3\xA9", false},  // é: not ASCII
                        {"\xFF", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // An empty message means the value is accepted; any other text is the reason for refusal, and
    // it is printed on failure.
    EXPECT_EQ(delimiter_problem(c.value).empty(), c.accepted) << delimiter_problem(c.value);
  }
}

TEST(Run, PlanRefusesEveryLaterInputOfARepeatedOutput) {
  testing::TempDir dir;
  testing::write_whole(dir / "d1/x.sas7bdat", "1");
  testing::write_whole(dir / "d2/x.sas7bdat", "2");
  testing::write_whole(dir / "d3/x.sas7bdat", "3");
  testing::write_whole(dir / "d3/y.sas7bdat", "4");
  // The alias is used only by the second half of this test.
  fs::create_symlink(dir / "d1", dir / "alias");
  const std::vector<InputFile> inputs = {
      {dir / "d1", dir / "d1/x.sas7bdat"},
      {dir / "d2", dir / "d2/x.sas7bdat"},
      {dir / "d3", dir / "d3/x.sas7bdat"},
      {dir / "d3", dir / "d3/y.sas7bdat"},
  };
  // Flattening into one folder sends every x.sas7bdat to out/x.csv. The first input keeps the
  // output, and each later one is refused with a message that names that first input. y.sas7bdat
  // does not collide.
  const auto plans = plan_outputs(inputs, args_with(SinkKind::Csv, dir / "out", true));
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_FALSE(plans[0].refusal);
  for (int i : {1, 2}) {
    ASSERT_TRUE(plans[static_cast<std::size_t>(i)].refusal);
    EXPECT_EQ(*plans[static_cast<std::size_t>(i)].refusal,
              "output " + (dir / "out/x.csv").string() + " is also the output of " + (dir / "d1/x.sas7bdat").string());
  }
  EXPECT_FALSE(plans[3].refusal);

  // Beside the input, reached once directly and once through a link to its folder: one
  // output, refused for the second (the run drops such a repeat of one file before planning).
  const std::vector<InputFile> linked = {{dir / "d1", dir / "d1/x.sas7bdat"}, {dir / "alias", dir / "alias/x.sas7bdat"}};
  // With no out_dir, each output sits beside its input, so both entries reach the same x.csv
  // through the link.
  const auto beside = plan_outputs(linked, args_with(SinkKind::Csv));
  EXPECT_FALSE(beside[0].refusal);
  EXPECT_TRUE(beside[1].refusal);
}

TEST(Run, RepeatsOfOneFileWithOneOutputAreDropped) {
  testing::TempDir dir;
  testing::write_whole(dir / "d1/x.sas7bdat", "1");
  testing::write_whole(dir / "d2/x.sas7bdat", "2");
  // The alias is a second path to d1's file.
  fs::create_symlink(dir / "d1", dir / "alias");
  std::vector<InputFile> inputs = {
      {dir / "d1", dir / "d1/x.sas7bdat"},
      {dir / "alias", dir / "alias/x.sas7bdat"},  // the same file, the same output beside it
      {dir / "d2", dir / "d2/x.sas7bdat"},
      {dir / "gone", dir / "gone/x.sas7bdat"},  // unreadable: kept for its conversion to report
  };
  // The alias entry is the same file with the same output, so it is dropped. d2 is another file,
  // and the missing "gone" cannot be identified, so both stay. The remaining entries keep their
  // order.
  drop_repeated_files(inputs, args_with(SinkKind::Csv));
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].path, dir / "d1/x.sas7bdat");
  EXPECT_EQ(inputs[1].path, dir / "d2/x.sas7bdat");
  EXPECT_EQ(inputs[2].path, dir / "gone/x.sas7bdat");

  // Flattened into one folder, different files stay for the plan to refuse; the repeat goes.
  std::vector<InputFile> flat = {{dir / "d1", dir / "d1/x.sas7bdat"},
                                 {dir / "d2", dir / "d2/x.sas7bdat"},
                                 {dir / "alias", dir / "alias/x.sas7bdat"}};
  // d2 shares d1's flattened output but is a different file, so it stays for the plan to refuse.
  // The alias is d1's own file, so it goes, leaving d1 then d2.
  drop_repeated_files(flat, args_with(SinkKind::Csv, dir / "out", true));
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[1].path, dir / "d2/x.sas7bdat");
}

TEST(Run, PlanWithOverwriteRefusesAnOutputThatIsAnotherInput) {
  testing::TempDir dir;
  testing::write_whole(dir / "a.sas7bdat", "a");
  testing::write_whole(dir / "b.sas7bdat", "b");
  // The hard link makes a.csv, the output of a.sas7bdat, the very file that is input b.sas7bdat.
  fs::create_hard_link(dir / "b.sas7bdat", dir / "a.csv");
  const std::vector<InputFile> inputs = {{dir.path(), dir / "a.sas7bdat"}, {dir.path(), dir / "b.sas7bdat"}};
  ConvertArgs args = args_with(SinkKind::Csv);
  EXPECT_FALSE(plan_outputs(inputs, args)[0].refusal);  // refused later as existing
  // With overwrite on, a.csv would be replaced. Since the names a.csv and b.sas7bdat differ, the
  // plan can only match them as one file, and it refuses.
  args.output.overwrite = true;
  const auto plans = plan_outputs(inputs, args);
  ASSERT_TRUE(plans[0].refusal);
  EXPECT_EQ(*plans[0].refusal, "output " + (dir / "a.csv").string() + " is the input file " +
                                   (dir / "b.sas7bdat").string() + " of this run");
  // b's output b.csv is not an input, so it passes.
  EXPECT_FALSE(plans[1].refusal);
}

}  // namespace
}  // namespace quarry::exporter
