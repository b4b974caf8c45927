// quarry-export as a user runs it: the command line, discovery, output paths, the run's
// messages and exit statuses, the refusals that protect inputs and outputs, and the progress
// bar on a terminal. Every case runs the built program in a fresh temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export_fixtures.h"
#include "support/catalog_builder/catalog_builder.h"
#include "support/compress/compress.h"
#include "support/process/subprocess.h"
#include "support/temp_dir/directory_chain.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

ProcessResult run_export(const TempDir& dir, const std::vector<std::string>& args, ProcessOptions options = {}) {
  options.cwd = dir.path();
  return run_process(built_program("quarry-export"), args, options);
}

// The export run as an unprivileged user (through setpriv when the tests run as root), for
// which a folder without permissions is really out of reach.
ProcessResult run_export_unprivileged(const TempDir& dir, std::vector<std::string> args) {
  if (::geteuid() != 0) return run_export(dir, args);
  args.insert(args.begin(),
              {"--reuid=65534", "--regid=65534", "--clear-groups", "--", built_program("quarry-export").string()});
  ProcessOptions options;
  options.cwd = dir.path();
  return run_process("/usr/bin/setpriv", args, options);
}

// The lines of `text`, sorted: what a pooled run promises of its success lines, which come in
// the order the files finish.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> sorted_listing(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A data set with one numeric column `n` whose rows are first, first + 1, ...
DatasetSpec counting_spec(int first, int rows) {
  DatasetSpec spec;
  spec.columns = {numeric_column("n")};
  for (int i = 0; i < rows; ++i) spec.rows.push_back({static_cast<double>(first + i)});
  return spec;
}

std::string counting_csv(int first, int rows) {
  std::string text = "n\n";
  for (int i = 0; i < rows; ++i) text += std::to_string(first + i) + "\n";
  return text;
}

TEST(ExportCli, HelpVersionAndUsageErrors) {
  TempDir dir;
  write_dataset(dir / "a.sas7bdat", two_column_spec());
  const std::vector<std::string> before = sorted_listing(dir.path());

  const ProcessResult help = run_export(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Convert SAS7BDAT datasets to parquet, CSV, or TSV\n")) << help.out;
  EXPECT_THAT(help.out, HasSubstr("[possible values: parquet, csv, tsv]"));
  EXPECT_THAT(help.out, HasSubstr("Defaults to ',' for CSV and '\\t' for TSV"));
  // Headings in their order, --catalog listed under Input after --recursive.
  const auto at = [&](const char* text) { return help.out.find(text); };
  EXPECT_LT(at("Input:"), at("Output:"));
  EXPECT_LT(at("Output:"), at("Parquet:"));
  EXPECT_LT(at("Parquet:"), at("Execution:"));
  EXPECT_LT(at("Execution:"), at("Validation:"));
  EXPECT_LT(at("Validation:"), at("Row Limits:"));
  EXPECT_LT(at("Row Limits:"), at("Projection:"));
  EXPECT_LT(at("--recursive"), at("--catalog"));
  EXPECT_LT(at("--catalog"), at("Output:"));
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(run_export(dir, {"-h"}).out, help.out);
  for (const char* flag : {"--version", "-V"}) {
    const ProcessResult version = run_export(dir, {flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quarry-export 0.1.0\n");
  }

  struct Case {
    std::vector<std::string> args;
    const char* in_message;
  };
  const Case usage_errors[] = {
      {{}, "PATH"},
      {{"--sink", "CSV", "a.sas7bdat"}, "[possible values: parquet, csv, tsv]"},
      {{"--sink", "csv", "--sink", "csv", "a.sas7bdat"}, "cannot be used more than once"},
      {{"-q", "-q", "a.sas7bdat"}, "cannot be used more than once"},
      {{"--sink", "csv", "--delimiter", "", "a.sas7bdat"}, "exactly one character"},
      {{"--sink", "csv", "--delimiter", ";;", "a.sas7bdat"}, "exactly one character"},
      {{"--sink", "csv", "--delimiter", "\\t", "a.sas7bdat"}, "exactly one character"},
      {{"--sink", "csv", "--delimiter", "\"", "a.sas7bdat"}, "cannot be the double quote, CR or LF"},
      {{"--sink", "csv", "--delimiter", "\r", "a.sas7bdat"}, "cannot be the double quote, CR or LF"},
      {{"--sink", "csv", "--delimiter", "\n", "a.sas7bdat"}, "cannot be the double quote, CR or LF"},
      {{"--sink", "csv", "--delimiter", "\xC3\xA9", "a.sas7bdat"}, "must be an ASCII character"},
      {{"--out", "x.csv", "--out-dir", "o", "a.sas7bdat"}, "excludes"},
      {{"--column-indices", "0,,2", "a.sas7bdat"}, "--column-indices"},
      {{"--skip", "-5", "a.sas7bdat"}, "--skip"},
      {{"--skip", "18446744073709551616", "a.sas7bdat"}, "--skip"},
      {{"--jobs", "0x2", "a.sas7bdat"}, "--jobs"},
      {{""}, "value is required"},
      {{"--out", "", "a.sas7bdat"}, "value is required"},
      {{"--out-dir", "", "a.sas7bdat"}, "value is required"},
      {{"--catalog", "", "a.sas7bdat"}, "value is required"},
      {{"--bogus", "a.sas7bdat"}, "--bogus"},
      {{"--overwrite=yes", "a.sas7bdat"}, "takes no value"},
      {{"a.sas7bdat", "-r"}, "--recursive"},
      // An input beginning with "-" is an input only after "--".
      {{"-a.sas7bdat"}, "error: "},
  };
  for (const Case& c : usage_errors) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = run_export(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.in_message));
    EXPECT_THAT(r.err, HasSubstr("Run with --help for more information."));
  }
  EXPECT_EQ(sorted_listing(dir.path()), before);  // nothing was written by any of them
}

TEST(ExportCli, RunChecksAndTheirMessages) {
  TempDir dir;
  write_dataset(dir / "a.sas7bdat", two_column_spec());
  write_dataset(dir / "two/x.sas7bdat", two_column_spec());
  write_dataset(dir / "two/y.sas7bdat", two_column_spec());
  write_dataset(dir / "one/x.sas7bdat", two_column_spec());
  write_whole(dir / "notes.txt", "not a data set");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--sink", "csv", "notes.txt"}, "notes.txt: skipped: not a .sas7bdat file\nno .sas7bdat inputs were found\n"},
      {{"--sink", "csv", "*.nothing"}, "no .sas7bdat inputs were found\n"},
      {{"--sink", "csv", "--out", "o.csv", "two"}, "--out can only be used with a single input\n"},
      {{"--delimiter", ";", "a.sas7bdat"}, "--delimiter only applies to CSV/TSV output\n"},
      // The delimiter check comes before the catalog is opened.
      {{"--delimiter", ";", "--catalog", "nope.sas7bcat", "a.sas7bdat"},
       "--delimiter only applies to CSV/TSV output\n"},
      {{"--sink", "csv", "--catalog", "nope.sas7bcat", "a.sas7bdat"}, "failed to open catalog nope.sas7bcat\n"},
      {{"--sink", "csv", "--catalog", "a.sas7bdat", "a.sas7bdat"}, "unrecognized SAS catalog magic number\n"},
      {{"--sink", "csv", "a[.sas7bdat"}, "Pattern syntax error near position 1: invalid range pattern\n"},
      {{"--sink", "csv", "***"},
       "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`\n"},
      {{"--sink", "csv", "x/**y"},
       "Pattern syntax error near position 4: recursive wildcards must form a single path component\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = run_export(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "a.csv"));
  EXPECT_FALSE(fs::exists(dir / "o.csv"));

  // --out with a folder holding one data file is accepted.
  const ProcessResult single = run_export(dir, {"--sink", "csv", "--out", "single.csv", "one"});
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(single.out, "one/x.sas7bdat -> single.csv\n");
}

// The tree every discovery case starts from.
void make_tree(const TempDir& dir) {
  const DatasetSpec spec = two_column_spec();
  for (const char* path : {"tree/a.SAS7BDAT", "tree/.hidden.sas7bdat", "tree/sub/c.sas7bdat",
                           "tree/sub/deep/d.sas7bdat", "data1.sas7bdat", "data[1].sas7bdat"}) {
    write_dataset(dir / path, spec);
  }
  write_whole(dir / "tree/b.sas7bdat.gz", "compressed elsewhere");
  write_whole(dir / "tree/notes.txt", "text");
  fs::create_symlink("sub/c.sas7bdat", dir / "tree/link.sas7bdat");  // a link to a file counts
  fs::create_symlink("sub", dir / "tree/dirlink");                  // not descended into
}

TEST(ExportCli, DiscoveryOrderAndOutputPaths) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  const Case cases[] = {
      {{"tree"},
       "tree/.hidden.sas7bdat -> tree/.hidden.csv\n"
       "tree/a.SAS7BDAT -> tree/a.csv\n"
       "tree/link.sas7bdat -> tree/link.csv\n"
       "tree/sub/c.sas7bdat -> tree/sub/c.csv\n"
       "tree/sub/deep/d.sas7bdat -> tree/sub/deep/d.csv\n"},
      {{"-r", "never", "tree"},
       "tree/.hidden.sas7bdat -> tree/.hidden.csv\n"
       "tree/a.SAS7BDAT -> tree/a.csv\n"
       "tree/link.sas7bdat -> tree/link.csv\n"},
      {{"tree", "--out-dir", "out"},
       "tree/.hidden.sas7bdat -> out/.hidden.csv\n"
       "tree/a.SAS7BDAT -> out/a.csv\n"
       "tree/link.sas7bdat -> out/link.csv\n"
       "tree/sub/c.sas7bdat -> out/sub/c.csv\n"
       "tree/sub/deep/d.sas7bdat -> out/sub/deep/d.csv\n"},
      {{"tree/sub/deep/d.sas7bdat", "--out-dir", "out"}, "tree/sub/deep/d.sas7bdat -> out/d.csv\n"},
      {{"tree/sub", "--out-dir", "out", "--flatten", "--sink", "tsv"},
       "tree/sub/c.sas7bdat -> out/c.tsv\n"
       "tree/sub/deep/d.sas7bdat -> out/d.tsv\n"},
      // Patterns match case-sensitively; "*" matches a leading "."; a matched folder is walked
      // with itself as the root.
      {{"tree/*.SAS7BDAT"}, "tree/a.SAS7BDAT -> tree/a.csv\n"},
      {{"tree/*.sas7bdat"},
       "tree/.hidden.sas7bdat -> tree/.hidden.csv\n"
       "tree/link.sas7bdat -> tree/link.csv\n"},
      {{"tree/s*", "--out-dir", "out"},
       "tree/sub/c.sas7bdat -> out/c.csv\n"
       "tree/sub/deep/d.sas7bdat -> out/deep/d.csv\n"},
      {{"**/d.sas7bdat"}, "tree/sub/deep/d.sas7bdat -> tree/sub/deep/d.csv\n"},
      // A name holding "[" is a pattern, even when a file of that name exists.
      {{"data[1].sas7bdat"}, "data1.sas7bdat -> data1.csv\n"},
      // Repeats go once: the same path, the same path with "." or "//", and a file given
      // directly that its walked folder also yields (both rooted at tree/sub).
      {{"tree/a.SAS7BDAT", "tree/a.SAS7BDAT", "tree/./a.SAS7BDAT", "tree//a.SAS7BDAT"},
       "tree/a.SAS7BDAT -> tree/a.csv\n"},
      {{"tree/sub/c.sas7bdat", "-r", "never", "tree/sub"}, "tree/sub/c.sas7bdat -> tree/sub/c.csv\n"},
      // Walked folders and patterns pass other files over without a word.
      {{"tree/*.gz", "tree/n*", "tree/sub"},
       "tree/sub/c.sas7bdat -> tree/sub/c.csv\n"
       "tree/sub/deep/d.sas7bdat -> tree/sub/deep/d.csv\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    make_tree(dir);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--progress", "never"});
    if (std::find(args.begin(), args.end(), "--sink") == args.end()) args.insert(args.end(), {"--sink", "csv"});
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    // Every line names a file that now holds the conversion.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string output = line.substr(line.find(" -> ") + 4);
      const bool tsv = output.ends_with(".tsv");
      EXPECT_TRUE(read_whole(dir / output).starts_with(tsv ? "a\tb\n1\tx\n" : "a,b\n1,x\n")) << output;
    }
  }
}

TEST(ExportCli, RepeatedOutputsAreRefusedBeforeAnythingIsWritten) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--overwrite"}, {"--jobs", "2"}, {"--jobs", "2", "--overwrite"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    TempDir dir;
    write_dataset(dir / "d1/x.sas7bdat", counting_spec(1, 3));
    write_dataset(dir / "d2/x.sas7bdat", counting_spec(100, 3));
    write_dataset(dir / "d3/x.sas7bdat", counting_spec(200, 3));
    std::vector<std::string> args = {"--sink", "csv", "--out-dir", "out", "--flatten", "-q", "d*/x.sas7bdat"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "d2/x.sas7bdat: output out/x.csv is also the output of d1/x.sas7bdat\n"
              "d3/x.sas7bdat: output out/x.csv is also the output of d1/x.sas7bdat\n"
              "completed with 2 failures\n");
    EXPECT_EQ(read_whole(dir / "out/x.csv"), counting_csv(1, 3));
  }
}

TEST(ExportCli, ExistingOutputsNeedOverwrite) {
  TempDir dir;
  write_dataset(dir / "x.sas7bdat", counting_spec(1, 2));
  ASSERT_EQ(run_export(dir, {"--sink", "csv", "-q", "x.sas7bdat"}).status, 0);
  write_whole(dir / "x.csv", "kept");
  const ProcessResult again = run_export(dir, {"--sink", "csv", "-q", "x.sas7bdat"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "x.sas7bdat: output already exists (use --overwrite): x.csv\ncompleted with 1 failures\n");
  EXPECT_EQ(read_whole(dir / "x.csv"), "kept");
  fs::create_directory(dir / "x.tsv");
  EXPECT_EQ(run_export(dir, {"--sink", "tsv", "-q", "x.sas7bdat"}).err,
            "x.sas7bdat: output already exists (use --overwrite): x.tsv\ncompleted with 1 failures\n");
  const ProcessResult replaced = run_export(dir, {"--sink", "csv", "-q", "--overwrite", "x.sas7bdat"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(read_whole(dir / "x.csv"), counting_csv(1, 2));
}

TEST(ExportCli, AnOutputIsNeverAnInputOfTheRun) {
  TempDir dir;
  write_dataset(dir / "x.sas7bdat", counting_spec(1, 2));
  write_dataset(dir / "b.sas7bdat", counting_spec(7, 2));
  const std::string x_bytes = read_whole(dir / "x.sas7bdat");
  const std::string b_bytes = read_whole(dir / "b.sas7bdat");
  fs::create_symlink("x.sas7bdat", dir / "soft.csv");
  fs::create_hard_link(dir / "x.sas7bdat", dir / "hard.csv");
  fs::create_directory(dir / "beside");
  fs::create_hard_link(dir / "x.sas7bdat", dir / "beside/x.csv");

  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"--out", "x.sas7bdat", "x.sas7bdat"},
       "x.sas7bdat: output already exists (use --overwrite): x.sas7bdat\ncompleted with 1 failures\n"},
      {{"--out", "x.sas7bdat", "--overwrite", "x.sas7bdat"},
       "x.sas7bdat: output is the input file itself: x.sas7bdat\ncompleted with 1 failures\n"},
      {{"--out", "./x.sas7bdat", "--overwrite", "--jobs", "1", "x.sas7bdat"},
       "x.sas7bdat: output is the input file itself: ./x.sas7bdat\ncompleted with 1 failures\n"},
      {{"--out", "soft.csv", "--overwrite", "x.sas7bdat"},
       "x.sas7bdat: output is the input file itself: soft.csv\ncompleted with 1 failures\n"},
      {{"--out", "hard.csv", "--overwrite", "x.sas7bdat"},
       "x.sas7bdat: output is the input file itself: hard.csv\ncompleted with 1 failures\n"},
      {{"--out-dir", "beside", "--overwrite", "x.sas7bdat"},
       "x.sas7bdat: output is the input file itself: beside/x.csv\ncompleted with 1 failures\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--sink", "csv", "-q"});
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_whole(dir / "x.sas7bdat"), x_bytes);
  }

  // The output of one input is a second name of another input: that input is refused and
  // the other converts from its intact bytes.
  fs::create_hard_link(dir / "b.sas7bdat", dir / "a.csv");
  write_dataset(dir / "a.sas7bdat", counting_spec(3, 2));
  const ProcessResult cross =
      run_export(dir, {"--sink", "csv", "-q", "--overwrite", "--jobs", "2", "a.sas7bdat", "b.sas7bdat"});
  EXPECT_EQ(cross.status, 1);
  EXPECT_EQ(cross.err, "a.sas7bdat: output a.csv is the input file b.sas7bdat of this run\ncompleted with 1 failures\n");
  EXPECT_EQ(read_whole(dir / "b.sas7bdat"), b_bytes);
  EXPECT_EQ(read_whole(dir / "b.csv"), counting_csv(7, 2));
}

// An output that cannot be created is named in the failure, after the input's prefix: the
// system's message alone would read as the input's fault. The other inputs still convert.
TEST(ExportCli, AnOutputThatCannotBeCreatedIsNamed) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  write_dataset(dir / "x.sas7bdat", counting_spec(1, 2));
  write_dataset(dir / "y.sas7bdat", counting_spec(5, 2));
  write_whole(dir / "file.txt", "not a folder");
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool unprivileged = false;  // run as a user the folder's permissions apply to
  };
  const std::string end = "completed with 1 failures\n";
  const Case cases[] = {
      // A parent folder that cannot be made: a file stands in its way.
      {{"--sink", "csv", "--out", "file.txt/x.csv", "x.sas7bdat"},
       "x.sas7bdat: cannot create output file.txt/x.csv: Not a directory (os error 20)\n" + end},
      {{"--out-dir", "file.txt/out", "x.sas7bdat"},
       "x.sas7bdat: cannot create output file.txt/out/x.parquet: Not a directory (os error 20)\n" + end},
      // The file itself: a folder in its place, a folder without write permission.
      {{"--sink", "tsv", "--overwrite", "--out", "folder", "x.sas7bdat"},
       "x.sas7bdat: cannot create output folder: Is a directory (os error 21)\n" + end},
      {{"--sink", "csv", "--out", "locked/x.csv", "x.sas7bdat"},
       "x.sas7bdat: cannot create output locked/x.csv: Permission denied (os error 13)\n" + end, true},
      {{"--out-dir", "locked", "--jobs", "2", "x.sas7bdat", "y.sas7bdat"},
       "x.sas7bdat: cannot create output locked/x.parquet: Permission denied (os error 13)\n"
       "y.sas7bdat: cannot create output locked/y.parquet: Permission denied (os error 13)\n"
       "completed with 2 failures\n",
       true},
  };
  const bool can_drop = ::geteuid() != 0 || fs::exists("/usr/bin/setpriv");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (c.unprivileged && !can_drop) continue;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-q", "--progress", "never"});
    const ProcessResult r = c.unprivileged ? run_export_unprivileged(dir, args) : run_export(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The other inputs of the run convert: here the mirrored folder of one is a file.
  write_dataset(dir / "in/x.sas7bdat", counting_spec(1, 2));
  write_dataset(dir / "in/sub/y.sas7bdat", counting_spec(5, 2));
  write_whole(dir / "out/sub", "not a folder");
  const ProcessResult mirrored = run_export(dir, {"-q", "--sink", "csv", "--out-dir", "out", "in"});
  EXPECT_EQ(mirrored.status, 1);
  EXPECT_EQ(mirrored.err, "in/sub/y.sas7bdat: cannot create output out/sub/y.csv: Not a directory (os error 20)\n" + end);
  EXPECT_EQ(read_whole(dir / "out/x.csv"), counting_csv(1, 2));
}

// The catalog is read by the run as much as the data set is: an output that is the catalog
// file, by its name, another spelling, a link, or as the file standard output was sent to, is
// refused the way an output onto the data set is, and the catalog keeps its bytes.
TEST(ExportCli, AnOutputIsNeverTheCatalog) {
  TempDir dir;
  write_dataset(dir / "x.sas7bdat", counting_spec(1, 2));
  CatalogBuilder builder;
  CatalogValueBlock block;
  block.short_name = "SEXFMT";
  block.values = {CatalogValueEntry::numeric(1.0, 0), CatalogValueEntry::numeric(2.0, 1)};
  block.labels = {{"Male"}, {"Female"}};
  builder.add_set(block, 4, 32);
  const std::vector<std::uint8_t> image = builder.build();
  write_whole(dir / "cat.sas7bcat", std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  const std::string catalog = read_whole(dir / "cat.sas7bcat");
  const std::string input = read_whole(dir / "x.sas7bdat");
  fs::create_symlink("cat.sas7bcat", dir / "soft.parquet");
  fs::create_hard_link(dir / "cat.sas7bcat", dir / "hard.parquet");
  fs::create_directory(dir / "beside");
  fs::create_hard_link(dir / "cat.sas7bcat", dir / "beside/x.parquet");
  fs::create_hard_link(dir / "cat.sas7bcat", dir / "beside/x.csv");

  const auto refused = [](const std::string& shown) {
    return "x.sas7bdat: output is the catalog file itself: " + shown + "\ncompleted with 1 failures\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
    const char* redirect = nullptr;  // a shell redirection of standard output, when set
  };
  const Case cases[] = {
      {{"--overwrite", "--out", "cat.sas7bcat"}, refused("cat.sas7bcat")},
      {{"--overwrite", "--out", "./cat.sas7bcat"}, refused("./cat.sas7bcat")},
      {{"--overwrite", "--out", "beside/../cat.sas7bcat", "--jobs", "2"}, refused("beside/../cat.sas7bcat")},
      {{"--overwrite", "--out", "soft.parquet"}, refused("soft.parquet")},
      {{"--overwrite", "--out", "hard.parquet"}, refused("hard.parquet")},
      {{"--overwrite", "--out-dir", "beside"}, refused("beside/x.parquet")},
      {{"--overwrite", "--out-dir", "beside", "--sink", "csv"}, refused("beside/x.csv")},
      // Without --overwrite the existing file is refused as any other.
      {{"--out", "cat.sas7bcat"},
       "x.sas7bdat: output already exists (use --overwrite): cat.sas7bcat\ncompleted with 1 failures\n"},
      // Standard output sent into the catalog: as the output, and as where the success line goes.
      {{"--out", "/dev/stdout"}, refused("/dev/stdout"), ">>"},
      {{"--out", "/dev/stdout", "--sink", "csv", "--progress", "never"}, refused("/dev/stdout"), "1<>"},
      {{"--sink", "csv", "--progress", "never", "--out-dir", "out"},
       "standard output: output is one of the input files\n", ">>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--catalog", "cat.sas7bcat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("x.sas7bdat");
    if (std::find(args.begin(), args.end(), "--progress") == args.end()) args.insert(args.begin(), "-q");
    ProcessResult r;
    if (c.redirect != nullptr) {
      args.insert(args.begin(), {"-c", std::string("exec ") + c.redirect + " cat.sas7bcat; exec \"$0\" \"$@\"",
                                 built_program("quarry-export").string()});
      ProcessOptions options;
      options.cwd = dir.path();
      r = run_process("/bin/sh", args, options);
    } else {
      r = run_export(dir, args);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, c.err);
    // Compared whole, without printing kilobytes of binary on a failure.
    EXPECT_TRUE(read_whole(dir / "cat.sas7bcat") == catalog) << "the catalog changed";
    EXPECT_TRUE(read_whole(dir / "x.sas7bdat") == input) << "the data set changed";
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  // The catalog's labels still reach an output that is no file of the run.
  const ProcessResult ok = run_export(dir, {"-q", "--catalog", "cat.sas7bcat", "--out", "x.parquet", "x.sas7bdat"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(read_whole(dir / "x.parquet").starts_with("PAR1"));
  EXPECT_TRUE(read_whole(dir / "cat.sas7bcat") == catalog) << "the catalog changed";
}

TEST(ExportCli, FailuresSequentialFailFastAndPooled) {
  TempDir dir;
  write_dataset(dir / "in/a.sas7bdat", counting_spec(1, 2));
  write_whole(dir / "in/b.sas7bdat", std::string(2048, 'z'));  // not a data set
  write_dataset(dir / "in/c.sas7bdat", counting_spec(5, 2));
  const ProcessResult probe = run_export(dir, {"--sink", "csv", "--progress", "never", "in"});
  ASSERT_EQ(probe.status, 1);
  const std::string b_failure = probe.err.substr(0, probe.err.find('\n') + 1);
  ASSERT_TRUE(b_failure.starts_with("in/b.sas7bdat: header error: ")) << probe.err;
  EXPECT_EQ(probe.err, b_failure + "completed with 1 failures\n");
  EXPECT_EQ(probe.out, "in/a.sas7bdat -> in/a.csv\nin/c.sas7bdat -> in/c.csv\n");
  EXPECT_EQ(read_whole(dir / "in/c.csv"), counting_csv(5, 2));

  fs::remove(dir / "in/a.csv");
  fs::remove(dir / "in/c.csv");
  const ProcessResult fast = run_export(dir, {"--sink", "csv", "--progress", "never", "--fail-fast", "in"});
  EXPECT_EQ(fast.status, 1);
  EXPECT_EQ(fast.err, b_failure);
  EXPECT_EQ(fast.out, "in/a.sas7bdat -> in/a.csv\n");
  EXPECT_FALSE(fs::exists(dir / "in/c.csv"));

  fs::remove(dir / "in/a.csv");
  const ProcessResult pooled =
      run_export(dir, {"--sink", "csv", "--progress", "never", "--fail-fast", "--jobs", "2", "in"});
  EXPECT_EQ(pooled.status, 1);
  EXPECT_EQ(pooled.err, b_failure + "completed with 1 failures\n");
  EXPECT_TRUE(fs::exists(dir / "in/a.csv"));
  EXPECT_TRUE(fs::exists(dir / "in/c.csv"));
}

TEST(ExportCli, PooledFailureLinesComeInInputOrder) {
  TempDir dir;
  std::string expected;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".sas7bdat";
    if (i % 3 == 1) {
      write_whole(dir / "in" / name, "broken");
      expected += "in/" + name + ": ";
    } else {
      write_dataset(dir / "in" / name, counting_spec(i, 300));
    }
  }
  for (const char* jobs : {"0", "4", "64"}) {
    SCOPED_TRACE(jobs);
    const ProcessResult r = run_export(dir, {"--sink", "csv", "-q", "--overwrite", "--jobs", jobs, "in"});
    EXPECT_EQ(r.status, 1);
    std::string prefixes;
    std::istringstream lines(r.err);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_EQ(all.size(), 9u) << r.err;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) prefixes += all[i].substr(0, all[i].find(": ") + 2);
    EXPECT_EQ(prefixes, expected);
    EXPECT_EQ(all.back(), "completed with 8 failures");
    EXPECT_EQ(read_whole(dir / "in/f23.csv"), counting_csv(23, 300));
  }
}

TEST(ExportCli, SuccessLinesFollowQuietAndProgress) {
  struct Case {
    std::vector<std::string> args;
    bool line;
  };
  // Standard error is a pipe here: "auto" draws no bar, so success lines are printed;
  // "always" makes a bar that draws nothing and prints no success lines either.
  const Case cases[] = {
      {{}, true},
      {{"--progress", "never"}, true},
      {{"--progress", "auto"}, true},
      {{"--progress", "always"}, false},
      {{"-q"}, false},
      {{"-q", "--progress", "always"}, false},
      {{"-q", "--progress", "never"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    write_dataset(dir / "x.sas7bdat", two_column_spec());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--sink", "csv", "x.sas7bdat"});
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.line ? "x.sas7bdat -> x.csv\n" : "");
    EXPECT_TRUE(fs::exists(dir / "x.csv"));
  }
}

TEST(ExportCli, ABrokenStandardOutputStillConvertsEverythingButFails) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) write_dataset(dir / "in" / (std::string(name) + ".sas7bdat"), two_column_spec());
  for (const StdoutMode mode : {StdoutMode::BrokenPipe, StdoutMode::DevFull}) {
    ProcessOptions options;
    options.stdout_mode = mode;
    const ProcessResult r = run_export(dir, {"--sink", "csv", "--overwrite", "--progress", "never", "in"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_THAT(r.err, HasSubstr("failed writing to standard output: "));
    for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(fs::exists(dir / "in" / (std::string(name) + ".csv")));
  }
}

TEST(ExportCli, RowWindowProjectionDelimiterAndSinks) {
  TempDir dir;
  DatasetSpec spec;
  spec.columns = {numeric_column("a"), numeric_column("b"), character_column("c", 4)};
  for (int i = 0; i < 20; ++i) spec.rows.push_back({double(i), double(100 + i), std::string(i % 2 ? "x;y" : "p,q")});
  write_dataset(dir / "x.sas7bdat", spec);
  const auto rows = [](int from, int to, const char* pattern) {
    std::string text;
    for (int i = from; i < to; ++i) {
      std::string line = pattern;
      const auto put = [&](const char* key, const std::string& value) {
        if (const auto at = line.find(key); at != std::string::npos) line.replace(at, 2, value);
      };
      put("%a", std::to_string(i));
      put("%b", std::to_string(100 + i));
      put("%c", i % 2 ? "x;y" : "\"p,q\"");
      put("%s", i % 2 ? "\"x;y\"" : "p,q");
      put("%t", i % 2 ? "x;y" : "p,q");
      text += line + "\n";
    }
    return text;
  };
  struct Case {
    std::vector<std::string> args;
    std::string csv;
  };
  const Case cases[] = {
      {{}, "a,b,c\n" + rows(0, 20, "%a,%b,%c")},
      {{"--skip", "10", "--max-rows", "5"}, "a,b,c\n" + rows(10, 15, "%a,%b,%c")},
      {{"--skip", "0"}, "a,b,c\n" + rows(0, 20, "%a,%b,%c")},
      {{"--skip", "1", "--max-rows", "18446744073709551615"}, "a,b,c\n" + rows(1, 20, "%a,%b,%c")},
      {{"--max-rows", "3"}, "a,b,c\n" + rows(0, 3, "%a,%b,%c")},
      // A window without rows keeps the column names, unless headers are off.
      {{"--max-rows", "0"}, "a,b,c\n"},
      {{"--skip", "25"}, "a,b,c\n"},
      {{"--sink", "tsv", "--max-rows", "0"}, "a\tb\tc\n"},
      {{"--max-rows", "0", "--no-headers"}, ""},
      {{"--sink", "tsv", "--skip", "25", "--no-headers"}, ""},
      {{"--columns", "b,a", "--column-indices", "0"}, "b,a\n" + rows(0, 20, "%b,%a")},
      {{"--column-indices", "2,0"}, "c,a\n" + rows(0, 20, "%c,%a")},
      {{"--columns", "c", "--columns", "a", "--no-headers", "--max-rows", "2"}, rows(0, 2, "%c,%a")},
      {{"--delimiter", ";", "--max-rows", "2"}, "a;b;c\n" + rows(0, 2, "%a;%b;%s")},
      {{"--sink", "tsv", "--max-rows", "2"}, "a\tb\tc\n" + rows(0, 2, "%a\t%b\t%t")},
      {{"--sink", "tsv", "--delimiter", "|", "--max-rows", "2"}, "a|b|c\n" + rows(0, 2, "%a|%b|%t")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--sink") == args.end()) args.insert(args.begin(), {"--sink", "csv"});
    args.insert(args.end(), {"-q", "--overwrite", "--out", "out.txt", "x.sas7bdat"});
    const ProcessResult r = run_export(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole(dir / "out.txt"), c.csv);
  }

  struct Failure {
    std::vector<std::string> args;
    const char* err;
  };
  const Failure failures[] = {
      {{"--columns", "zz"}, "x.sas7bdat: projection error: unknown column zz\n"},
      {{"--column-indices", "3"}, "x.sas7bdat: projection error: column index 3 is out of range\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(::testing::PrintToString(f.args));
    std::vector<std::string> args = f.args;
    args.insert(args.begin(), {"--sink", "csv", "-q", "--out", "nested/dir/bad.csv"});
    args.push_back("x.sas7bdat");
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(f.err) + "completed with 1 failures\n");
    EXPECT_TRUE(fs::is_directory(dir / "nested/dir"));  // created before the input was opened
    EXPECT_FALSE(fs::exists(dir / "nested/dir/bad.csv"));
  }
}

// A row window reads only the pages its rows lie on: a file whose last page is cut short
// still gives its first rows (CSV and Parquet), while converting every row reports the damage.
TEST(ExportCli, RowWindowsStopBeforeDamagedPages) {
  TempDir dir;
  DatasetSpec spec = counting_spec(0, 3000);
  spec.max_rows_per_page = 100;
  write_dataset(dir / "x.sas7bdat", spec);
  fs::resize_file(dir / "x.sas7bdat", fs::file_size(dir / "x.sas7bdat") - 100);

  const ProcessResult first = run_export(dir, {"--sink", "csv", "-q", "--max-rows", "3", "--out", "a.csv", "x.sas7bdat"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(read_whole(dir / "a.csv"), counting_csv(0, 3));
  const ProcessResult ranged =
      run_export(dir, {"--sink", "csv", "-q", "--skip", "2500", "--max-rows", "2", "--out", "b.csv", "x.sas7bdat"});
  ASSERT_EQ(ranged.status, 0) << ranged.err;
  EXPECT_EQ(read_whole(dir / "b.csv"), counting_csv(2500, 2));
  const ProcessResult parquet = run_export(dir, {"-q", "--max-rows", "1000", "--out", "a.parquet", "x.sas7bdat"});
  EXPECT_EQ(parquet.status, 0) << parquet.err;

  for (const char* sink : {"csv", "parquet"}) {
    SCOPED_TRACE(sink);
    const ProcessResult whole = run_export(dir, {"--sink", sink, "-q", "--overwrite", "--out", "all.out", "x.sas7bdat"});
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(whole.err, "x.sas7bdat: corruption error: failed to fill whole buffer\ncompleted with 1 failures\n");
  }
}

// A page of an unknown type holds no rows; the rows it took with it must fail the conversion,
// not vanish from a file reported as converted. A window that ends before the damage is whole.
TEST(ExportCli, RowsLostToAnUnknownPageFailTheConversion) {
  for (const bool rle : {false, true}) {
    SCOPED_TRACE(rle ? "rle" : "plain");
    TempDir dir;
    DatasetSpec spec = counting_spec(0, 300);
    spec.max_rows_per_page = 100;
    if (rle) {
      spec.compression = Compression::Rle;
      spec.placement = RowPlacement::Subheaders;
      spec.rows_on_metadata_page = false;
      spec.compressor = [](std::span<const std::uint8_t> row) { return std::optional<Bytes>(rle_encode(row)); };
    }
    FileSpec file = to_file_spec(spec);
    const std::vector<std::size_t> pages = row_pages(file);
    ASSERT_EQ(pages.size(), 3u);
    file.pages[pages[1]].type = 0x0300;
    const Bytes bytes = build(file);
    write_whole(dir / "x.sas7bdat", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    write_dataset(dir / "y.sas7bdat", counting_spec(0, 2));

    for (const char* sink : {"csv", "parquet"}) {
      SCOPED_TRACE(sink);
      const ProcessResult whole =
          run_export(dir, {"--sink", sink, "-q", "--overwrite", "--out-dir", "out", "x.sas7bdat", "y.sas7bdat"});
      EXPECT_EQ(whole.status, 1);
      EXPECT_EQ(whole.err,
                "x.sas7bdat: corruption error: data set declares 300 rows but its pages hold 200\n"
                "completed with 1 failures\n");
      const ProcessResult past = run_export(
          dir, {"--sink", sink, "-q", "--overwrite", "--skip", "150", "--max-rows", "100", "--out", "p.out", "x.sas7bdat"});
      EXPECT_EQ(past.status, 1);
      EXPECT_EQ(past.err,
                "x.sas7bdat: corruption error: data set declares 300 rows but its pages hold 200\n"
                "completed with 1 failures\n");
    }
    // A window before the damage is whole where the pages show it by their shape; those of a
    // compressed file cannot, so every row is counted first and the loss fails it too.
    const ProcessResult before =
        run_export(dir, {"--sink", "csv", "-q", "--max-rows", "100", "--out", "a.csv", "x.sas7bdat"});
    if (rle) {
      EXPECT_EQ(before.status, 1);
      EXPECT_EQ(before.err,
                "x.sas7bdat: corruption error: data set declares 300 rows but its pages hold 200\n"
                "completed with 1 failures\n");
    } else {
      ASSERT_EQ(before.status, 0) << before.err;
      EXPECT_EQ(read_whole(dir / "a.csv"), counting_csv(0, 100));
    }

    // With the first row page lost, a window of the first rows would get those of the next
    // page in their place: it fails as the whole file does.
    FileSpec first_lost_file = to_file_spec(spec);
    first_lost_file.pages[pages[0]].type = 0x7777;
    const Bytes first_lost = build(first_lost_file);
    write_whole(dir / "z.sas7bdat",
                std::string_view(reinterpret_cast<const char*>(first_lost.data()), first_lost.size()));
    for (const std::vector<std::string>& window :
         {std::vector<std::string>{"--max-rows", "3"}, std::vector<std::string>{"--skip", "150", "--max-rows", "3"}}) {
      std::vector<std::string> args = {"--sink", "csv", "-q", "--overwrite", "--out", "z.csv"};
      args.insert(args.end(), window.begin(), window.end());
      args.push_back("z.sas7bdat");
      const ProcessResult after = run_export(dir, args);
      EXPECT_EQ(after.status, 1);
      EXPECT_EQ(after.err,
                "z.sas7bdat: corruption error: data set declares 300 rows but its pages hold 200\n"
                "completed with 1 failures\n");
    }
  }
}

// The 600 rows 0..599, 50 to a page of 4 KiB, plain or compressed, with its first row page
// damaged by `damage`.
Bytes lost_rows_file(Compression compression, void (*damage)(PageSpec&)) {
  DatasetSpec spec = counting_spec(0, 600);
  spec.header.page_size = 4096;
  spec.max_rows_per_page = 50;
  if (compression != Compression::None) {
    spec.compression = compression;
    spec.placement = RowPlacement::Subheaders;
    spec.rows_on_metadata_page = false;
    const CompressionKind kind = compression == Compression::Rle ? CompressionKind::Rle : CompressionKind::Rdc;
    spec.compressor = [kind](std::span<const std::uint8_t> row) {
      return std::optional<Bytes>(compress_row(kind, row));
    };
  }
  FileSpec file = to_file_spec(spec);
  damage(file.pages.at(row_pages(file).at(0)));
  return build(file);
}

// A window over a file that lost rows on a page before it gets the rows after the loss in
// place of its own (ids 50, 51, 52 for the first three): it fails the conversion as the whole
// file does, however the rows were lost. A conversion reads its file once, counting the pages
// as it reads them, so what a failed window leaves is what the failed whole conversion leaves
// at the window's rows, no more: the rows the pages hold, in their order.
TEST(ExportCli, WindowsOverAFileThatLostRowsFailTheConversion) {
  struct Damage {
    const char* name;
    Compression compression;
    void (*apply)(PageSpec&);
    int held;
  };
  const Damage damages[] = {
      {"plain, type 0x0000", Compression::None, [](PageSpec& p) { p.type = 0x0000; }, 550},
      {"plain, type 0x9000", Compression::None, [](PageSpec& p) { p.type = 0x9000; }, 550},
      {"plain, block count 10", Compression::None, [](PageSpec& p) { p.block_count = 10; }, 560},
      {"rle, block count 10", Compression::Rle, [](PageSpec& p) { p.block_count = 10; }, 560},
      {"rdc, block count 10", Compression::Rdc, [](PageSpec& p) { p.block_count = 10; }, 560},
      {"rle, type 0x9000", Compression::Rle, [](PageSpec& p) { p.type = 0x9000; }, 550},
      {"rdc, subheader count 0", Compression::Rdc, [](PageSpec& p) { p.subheader_count = 0; }, 550},
  };
  struct Window {
    std::vector<std::string> args;
    std::size_t first, past;  // the records of the whole conversion it leaves
  };
  const Window windows[] = {
      {{"--max-rows", "3"}, 0, 3},
      {{"--skip", "300", "--max-rows", "2"}, 300, 302},
      {{"--skip", "1"}, 1, 600},
      {{"--skip", "300", "--max-rows", "300"}, 300, 600},
      {{"--skip", "600"}, 600, 600},
  };
  const auto convert = [](const TempDir& dir, const std::vector<std::string>& window) {
    std::vector<std::string> args = {"--sink", "csv", "--no-headers", "-q", "--overwrite", "--out", "o.csv"};
    args.insert(args.end(), window.begin(), window.end());
    args.push_back("x.sas7bdat");
    return run_export(dir, args);
  };
  for (const Damage& damage : damages) {
    TempDir dir;
    const Bytes bytes = lost_rows_file(damage.compression, damage.apply);
    write_whole(dir / "x.sas7bdat", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::string error = "x.sas7bdat: corruption error: data set declares 600 rows but its pages hold " +
                              std::to_string(damage.held) + "\ncompleted with 1 failures\n";
    const ProcessResult whole = convert(dir, {});
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(whole.err, error);
    std::vector<std::string> records;
    std::istringstream lines(read_whole(dir / "o.csv"));
    for (std::string line; std::getline(lines, line);) records.push_back(line + "\n");
    ASSERT_EQ(records.size(), static_cast<std::size_t>(damage.held)) << damage.name;
    for (const Window& window : windows) {
      SCOPED_TRACE(std::string(damage.name) + " " + ::testing::PrintToString(window.args));
      const ProcessResult r = convert(dir, window.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, error);
      std::string expected;
      for (std::size_t i = window.first; i < std::min(window.past, records.size()); ++i) expected += records[i];
      EXPECT_EQ(read_whole(dir / "o.csv"), expected);
    }
  }
}

// A file whose pages hold 48 rows while its header declares none, or one: every conversion
// that runs to the declared end claims there are no more rows and fails, a window that holds
// no row too (one that starts at or past the last row, CSV and Parquet alike). Only a
// conversion that asks for no row (--max-rows 0) claims nothing, and writes the header alone.
TEST(ExportCli, AnEmptyWindowOfAFileThatHoldsMoreRowsThanDeclaredFails) {
  for (const Compression compression : {Compression::None, Compression::Rle}) {
    for (const std::uint64_t declared : {0u, 1u}) {
      DatasetSpec spec = counting_spec(0, 48);
      spec.row_count = declared;
      if (compression == Compression::Rle) {
        spec.compression = compression;
        spec.placement = RowPlacement::Subheaders;
        spec.compressor = [](std::span<const std::uint8_t> row) {
          return std::optional<Bytes>(compress_row(CompressionKind::Rle, row));
        };
      }
      TempDir dir;
      const Bytes bytes = build(spec);
      write_whole(dir / "x.sas7bdat", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      const std::string error = fmt::format(
          "x.sas7bdat: corruption error: data set declares {} rows but its pages hold 48\ncompleted with 1 failures\n",
          declared);
      const std::vector<std::vector<std::string>> failing = {
          {"--sink", "csv", "--skip", "0"},
          {"--sink", "tsv", "--skip", "2"},
          {"--sink", "csv", "--skip", "100", "--max-rows", "5"},
          {"--sink", "parquet", "--skip", "1"},
      };
      for (const std::vector<std::string>& window : failing) {
        SCOPED_TRACE(fmt::format("{}, declares {}, {}", compression == Compression::Rle ? "RLE" : "plain", declared,
                                 ::testing::PrintToString(window)));
        std::vector<std::string> args = {"-q", "--overwrite", "--out", "o.out"};
        args.insert(args.end(), window.begin(), window.end());
        args.push_back("x.sas7bdat");
        const ProcessResult r = run_export(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, error);
      }
      const ProcessResult nothing =
          run_export(dir, {"--sink", "csv", "-q", "--overwrite", "--out", "o.csv", "--skip", "3", "--max-rows", "0",
                           "x.sas7bdat"});
      EXPECT_EQ(nothing.status, 0) << nothing.err;
      EXPECT_EQ(read_whole(dir / "o.csv"), "n\n");
    }
  }
}

// Every window, wherever it starts and ends, reads the file as the whole conversion does,
// through a reused buffer: the pages it reads do not stay resident, as they would through a
// map of the file.
TEST(ExportCli, EveryWindowKeepsNoMoreResidentThanTheWholeConversion) {
#if defined(QUARRY_SANITIZED_BUILD)
  GTEST_SKIP() << "the sanitizer's own memory outweighs what is measured here";
#endif
  TempDir dir;
  // The file is made by a child process: a program's peak counts what the process it was
  // started from held, and the fixture's rows would outweigh every figure below.
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    int status = 1;
    try {
      DatasetSpec spec;
      spec.columns = {numeric_column("n"), character_column("s", 200)};
      for (int i = 0; i < 120000; ++i) spec.rows.push_back({static_cast<double>(i), "row " + std::to_string(i)});
      const Bytes bytes = build(spec);  // about 25 MB
      write_whole(dir / "x.sas7bdat", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  int made = 0;
  ASSERT_EQ(::waitpid(maker, &made, 0), maker);
  ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 0);
  const auto peak_kib = [&](std::vector<std::string> window) {
    std::vector<std::string> args = {"--sink", "csv", "--no-headers", "-q", "--overwrite", "--out", "o.csv"};
    args.insert(args.end(), window.begin(), window.end());
    args.push_back("x.sas7bdat");
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.peak_rss_kib;
  };
  const long whole = peak_kib({});
  ASSERT_GT(whole, 0);
  const long file_kib = static_cast<long>(fs::file_size(dir / "x.sas7bdat") / 1024);
  struct Window {
    std::vector<std::string> args;
    const char* first_record;
  };
  const Window windows[] = {
      {{"--skip", "1"}, "1,row 1\n"},
      {{"--skip", "60000"}, "60000,row 60000\n"},
      {{"--skip", "1", "--max-rows", "200000"}, "1,row 1\n"},
      {{"--max-rows", "120000"}, "0,row 0\n"},
      {{"--max-rows", "119999"}, "0,row 0\n"},
      {{"--skip", "1", "--max-rows", "119998"}, "1,row 1\n"},
      {{"--skip", "30000", "--max-rows", "60000"}, "30000,row 30000\n"},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(::testing::PrintToString(window.args));
    EXPECT_LT(peak_kib(window.args), whole + file_kib / 3);
    EXPECT_TRUE(read_whole(dir / "o.csv").starts_with(window.first_record));
  }
}

// The Parquet sink is reached through the same conversion steps: the default sink writes
// beside the input, and the output rules (no silent replacement, never over the input) hold
// for it too.
TEST(ExportCli, ParquetSinkFollowsTheSameOutputRules) {
  TempDir dir;
  write_dataset(dir / "x.sas7bdat", two_column_spec());
  const std::string input = read_whole(dir / "x.sas7bdat");
  const ProcessResult first = run_export(dir, {"--progress", "never", "x.sas7bdat"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "x.sas7bdat -> x.parquet\n");
  const std::string parquet = read_whole(dir / "x.parquet");
  EXPECT_TRUE(parquet.starts_with("PAR1") && parquet.ends_with("PAR1"));

  const ProcessResult again = run_export(dir, {"-q", "x.sas7bdat"});
  EXPECT_EQ(again.err, "x.sas7bdat: output already exists (use --overwrite): x.parquet\ncompleted with 1 failures\n");
  const ProcessResult self = run_export(dir, {"-q", "--overwrite", "--out", "x.sas7bdat", "x.sas7bdat"});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(self.err, "x.sas7bdat: output is the input file itself: x.sas7bdat\ncompleted with 1 failures\n");
  EXPECT_EQ(read_whole(dir / "x.sas7bdat"), input);
  EXPECT_EQ(read_whole(dir / "x.parquet"), parquet);
}

// An input named outright either converts or is spoken of: a missing one fails the run
// while the others still convert, a file of another extension gets a warning only.
TEST(ExportCli, InputsNamedOutrightNeverVanishSilently) {
  const std::string missing = "typo.sas7bdat: No such file or directory (os error 2)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {{"typo.sas7bdat", "disc/a.SAS7BDAT"}, 1, missing + "completed with 1 failures\n",
       "disc/a.SAS7BDAT -> disc/a.tsv\n"},
      {{"x.xpt", "x.sas7bdat.bak", "disc/a.SAS7BDAT"}, 0,
       "x.xpt: skipped: not a .sas7bdat file\nx.sas7bdat.bak: skipped: not a .sas7bdat file\n",
       "disc/a.SAS7BDAT -> disc/a.tsv\n"},
      // A path that cannot be queried is a failure too.
      {{"disc/a.SAS7BDAT/b.sas7bdat", "disc/a.SAS7BDAT"}, 1,
       "disc/a.SAS7BDAT/b.sas7bdat: Not a directory (os error 20)\ncompleted with 1 failures\n",
       "disc/a.SAS7BDAT -> disc/a.tsv\n"},
      // Nothing left to convert: the failures say why, not "no .sas7bdat inputs were found".
      {{"typo.sas7bdat"}, 1, missing + "completed with 1 failures\n", ""},
      {{"x.xpt", "typo.sas7bdat"}, 1,
       "x.xpt: skipped: not a .sas7bdat file\n" + missing + "completed with 1 failures\n", ""},
      // Skipped files are no failure, but an empty run still is.
      {{"x.xpt"}, 1, "x.xpt: skipped: not a .sas7bdat file\nno .sas7bdat inputs were found\n", ""},
      {{"empty", "*.nothing"}, 1, "no .sas7bdat inputs were found\n", ""},
      {{"empty", "*.nothing", "disc"}, 0, "", "disc/a.SAS7BDAT -> disc/a.tsv\n"},
      // --fail-fast stops at a missing input before anything converts; a pooled run converts
      // every other input whatever --fail-fast says.
      {{"--fail-fast", "disc/a.SAS7BDAT", "typo.sas7bdat"}, 1, missing, ""},
      {{"--fail-fast", "--jobs", "2", "typo.sas7bdat", "disc/a.SAS7BDAT"}, 1, missing + "completed with 1 failures\n",
       "disc/a.SAS7BDAT -> disc/a.tsv\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    write_dataset(dir / "disc/a.SAS7BDAT", two_column_spec());
    write_whole(dir / "x.xpt", "transport");
    write_whole(dir / "x.sas7bdat.bak", "old");
    fs::create_directory(dir / "empty");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--sink", "tsv", "--progress", "never"});
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(fs::exists(dir / "disc/a.tsv"), !c.out.empty());
  }
}

// An entry of a walked folder whose information cannot be read is passed over with a warning
// that names it, and everything else converts; it is no failure of the run. The trees hold
// paths longer than the system takes: "tree" a chain of folders that grows past it (its
// first folder too long is the entry), "near" a folder just short of it holding x.sas7bdat and
// a data file whose name takes it past; "gone" a link to nothing.
TEST(ExportCli, EntriesThatCannotBeReadArePassedOverWithAWarning) {
  struct Case {
    std::vector<std::string> args;  // "NEAR" stands for the deepest folder of "near"
    int status;
    std::vector<std::string> skipped;  // "TREE" and "NEAR_Y" stand for the two long entries
    std::vector<std::string> converted;
    std::string end;  // the run's own last line on standard error, if any
  };
  const std::string long_name = std::string(120, 'y') + ".sas7bdat";
  const Case cases[] = {
      {{"tree"}, 0, {"TREE"}, {"tree/good.sas7bdat"}, ""},
      {{"-r", "never", "tree"}, 0, {}, {"tree/good.sas7bdat"}, ""},  // the chain is not walked
      {{"near"}, 0, {"NEAR_Y"}, {"NEAR/x.sas7bdat"}, ""},
      {{"-r", "never", "NEAR"}, 0, {"NEAR_Y"}, {"NEAR/x.sas7bdat"}, ""},
      {{"tre[e]"}, 0, {"TREE"}, {"tree/good.sas7bdat"}, ""},  // a folder matched by a pattern
      {{"--fail-fast", "near", "tree"}, 0, {"NEAR_Y", "TREE"}, {"NEAR/x.sas7bdat", "tree/good.sas7bdat"}, ""},
      {{"gone"}, 1, {"gone/a.sas7bdat"}, {}, "no .sas7bdat inputs were found"},
      {{"-r", "never", "gone", "tree"}, 0, {"gone/a.sas7bdat"}, {"tree/good.sas7bdat"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    const DatasetSpec spec = counting_spec(1, 3);
    write_dataset(dir / "tree/good.sas7bdat", spec);
    DirectoryChain tree(dir / "tree", "tree", PATH_MAX + 300);
    ASSERT_TRUE(tree.ok() && tree.write("deep.sas7bdat", "never reached"));
    fs::create_directory(dir / "near");
    DirectoryChain near(dir / "near", "near", PATH_MAX - 100);
    const Bytes bytes = build(spec);
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ASSERT_TRUE(near.ok() && near.write("x.sas7bdat", data) && near.write(long_name, data));
    fs::create_directory(dir / "gone");
    fs::create_symlink("nothing-here", dir / "gone/a.sas7bdat");
    const std::string deepest = near.shown().back();
    const auto spelled = [&](const std::string& text) {
      if (text == "TREE") return tree.first_too_long();
      if (text == "NEAR_Y") return deepest + "/" + long_name;
      if (text.starts_with("NEAR")) return deepest + text.substr(4);
      return text;
    };

    std::vector<std::string> args{"--sink", "csv", "--progress", "never"};
    for (const std::string& arg : c.args) args.push_back(spelled(arg));
    const ProcessResult r = run_export(dir, args);
    std::string err;
    for (const std::string& entry : c.skipped) {
      const bool dangling = entry == "gone/a.sas7bdat";
      err += spelled(entry) + ": skipped: " +
             (dangling ? "No such file or directory (os error 2)" : "File name too long (os error 36)") + "\n";
    }
    if (!c.end.empty()) err += c.end + "\n";
    std::string out;
    for (const std::string& input : c.converted) {
      const std::string file = spelled(input);
      out += file + " -> " + file.substr(0, file.size() - 8) + "csv\n";
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, out);
    for (const std::string& input : c.converted) {
      const std::string file = spelled(input);
      EXPECT_EQ(read_whole(dir / (file.substr(0, file.size() - 8) + "csv")), counting_csv(1, 3)) << input;
    }
  }
}

// A folder of a walked tree that cannot be listed is passed over like an entry that cannot be
// read: named on standard error, no failure of the run, and the rest of the tree converts,
// also with --jobs. A folder named outright that cannot be listed still fails the run. Run as
// a user the folder's permissions apply to.
TEST(ExportCli, AFolderThatCannotBeListedIsPassedOverWithAWarning) {
  const bool can_drop = ::geteuid() != 0 || fs::exists("/usr/bin/setpriv");
  if (!can_drop) GTEST_SKIP() << "running as root without setpriv";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
  };
  const std::string skipped = "w/sub/priv: skipped: Permission denied (os error 13)\n";
  const std::string converted = "w/a.sas7bdat -> od/a.csv\nw/sub/b.sas7bdat -> od/sub/b.csv\n";
  const Case cases[] = {
      {{"w"}, 0, skipped, converted},
      {{"--jobs", "2", "w"}, 0, skipped, converted},
      {{"--fail-fast", "w"}, 0, skipped, converted},
      {{"w/sub/priv", "w/a.sas7bdat"}, 1, "IO error for operation on w/sub/priv: Permission denied (os error 13)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    write_dataset(dir / "w/a.sas7bdat", counting_spec(1, 3));
    write_dataset(dir / "w/sub/b.sas7bdat", counting_spec(4, 2));
    write_dataset(dir / "w/sub/priv/c.sas7bdat", counting_spec(6, 2));
    fs::create_directory(dir / "od");
    ::chmod((dir / "od").c_str(), 0777);
    ::chmod((dir / "w/sub/priv").c_str(), 0);
    std::vector<std::string> args{"--sink", "csv", "--progress", "never", "--out-dir", "od"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_export_unprivileged(dir, args);
    ::chmod((dir / "w/sub/priv").c_str(), 0755);  // for the folder's removal
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // A pooled run prints each success line as its file finishes: the same lines, in no
    // promised order. A sequential run prints them in input order.
    const bool pooled = std::find(c.args.begin(), c.args.end(), "--jobs") != c.args.end();
    if (pooled) {
      EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.out));
      EXPECT_TRUE(r.out.empty() || r.out.ends_with('\n')) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.status == 0) {
      EXPECT_EQ(read_whole(dir / "od/a.csv"), counting_csv(1, 3));
      EXPECT_EQ(read_whole(dir / "od/sub/b.csv"), counting_csv(4, 2));
    }
  }
}

// One file reached twice under two spellings, with one output: converted once, also with
// --overwrite; two different files meeting at one output are still refused (tested above).
TEST(ExportCli, OneFileReachedTwiceIsConvertedOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"s.sas7bdat", "./s.sas7bdat"}, "s.sas7bdat -> s.csv\n"},
      {{"--overwrite", "s.sas7bdat", "./s.sas7bdat"}, "s.sas7bdat -> s.csv\n"},
      {{"--jobs", "2", "./s.sas7bdat", "s.sas7bdat"}, "s.sas7bdat -> s.csv\n"},
      {{"disc/**/*.sas7bdat", "disc/sub"}, "disc/sub/deep/y.sas7bdat -> disc/sub/deep/y.csv\n"},
      {{"--out", "one.csv", "s.sas7bdat", "./s.sas7bdat", "alias/s.sas7bdat"}, "s.sas7bdat -> one.csv\n"},
      // A link of another name has an output of its own: both convert.
      {{"s.sas7bdat", "link.sas7bdat"}, "link.sas7bdat -> link.csv\ns.sas7bdat -> s.csv\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    write_dataset(dir / "s.sas7bdat", counting_spec(1, 3));
    write_dataset(dir / "disc/sub/deep/y.sas7bdat", counting_spec(4, 2));
    fs::create_symlink(".", dir / "alias");
    fs::create_symlink("s.sas7bdat", dir / "link.sas7bdat");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--sink", "csv", "--progress", "never"});
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

// A short option's value may follow "=", be attached, or be the next argument; flags may
// lead the cluster.
TEST(ExportCli, ShortOptionValuesAfterAnEqualsSign) {
  for (const std::vector<std::string>& spelling : std::vector<std::vector<std::string>>{
           {"-p=never", "-r=never"}, {"-pnever", "-rnever"}, {"-p", "never", "-r", "never"}, {"-r=never"}}) {
    SCOPED_TRACE(::testing::PrintToString(spelling));
    TempDir dir;
    write_dataset(dir / "tree/a.sas7bdat", two_column_spec());
    write_dataset(dir / "tree/sub/b.sas7bdat", two_column_spec());
    std::vector<std::string> args = spelling;
    args.insert(args.end(), {"--sink", "csv", "tree"});
    const ProcessResult r = run_export(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tree/a.sas7bdat -> tree/a.csv\n");  // one level only
    EXPECT_FALSE(fs::exists(dir / "tree/sub/b.csv"));
  }
  TempDir dir;
  write_dataset(dir / "a.sas7bdat", two_column_spec());
  const ProcessResult clustered = run_export(dir, {"-qp=always", "--sink", "csv", "a.sas7bdat"});
  EXPECT_EQ(clustered.status, 0) << clustered.err;
  EXPECT_EQ(clustered.out, "");
  // A value that merely looks like "-p=..." belongs to the option before it.
  const ProcessResult as_value = run_export(dir, {"--sink", "csv", "-q", "--overwrite", "--columns", "-p=x", "a.sas7bdat"});
  EXPECT_EQ(as_value.err, "a.sas7bdat: projection error: unknown column -p=x\ncompleted with 1 failures\n");
}

TEST(ExportCli, UsageMessagesNameTheArgument) {
  TempDir dir;
  write_dataset(dir / "a.sas7bdat", two_column_spec());
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  const Case cases[] = {
      {{"a.sas7bdat", "-r"}, "error: the argument '--recursive' requires a value but none was given"},
      {{"a.sas7bdat", "-p"}, "error: the argument '--progress' requires a value but none was given"},
      {{"a.sas7bdat", "--skip"}, "error: the argument '--skip' requires a value but none was given"},
      {{"a.sas7bdat", "-q", "--out"}, "error: the argument '--out' requires a value but none was given"},
      {{"-x"}, "error: The following argument was not expected: -x"},
      {{"--bogus"}, "error: The following argument was not expected: --bogus"},
      {{"-x", "a.sas7bdat"}, "error: The following argument was not expected: -x"},
      {{"-p=", "a.sas7bdat"}, "error: --progress: invalid value '' [possible values: auto, always, never]"},
      {{"-r=deep", "a.sas7bdat"}, "error: --recursive: invalid value 'deep' [possible values: recursive, never]"},
      {{"-q=1", "a.sas7bdat"}, "error: the flag '-q' takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = run_export(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_THAT(r.err, HasSubstr("Run with --help for more information."));
  }
  EXPECT_FALSE(fs::exists(dir / "a.parquet"));
}

TEST(ExportCli, AFullDiskIsReportedWithEachPrefixOnce) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  DatasetSpec spec;
  spec.columns = {numeric_column("n"), character_column("s", 40)};
  for (int i = 0; i < 4000; ++i) spec.rows.push_back({double(i), std::string(40, 'a' + char(i % 26))});
  write_dataset(dir / "x.sas7bdat", spec);
  struct Case {
    const char* sink;
    const char* err;
  };
  const Case cases[] = {
      {"parquet", "x.sas7bdat: cannot write output /dev/full: No space left on device (os error 28)\n"
                  "completed with 1 failures\n"},
      {"csv", "x.sas7bdat: cannot write output /dev/full: No space left on device (os error 28)\n"
              "completed with 1 failures\n"},
      {"tsv", "x.sas7bdat: cannot write output /dev/full: No space left on device (os error 28)\n"
              "completed with 1 failures\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    const ProcessResult r = run_export(dir, {"--sink", c.sink, "-q", "--overwrite", "--out", "/dev/full", "x.sas7bdat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Empty data sets keep their column names in CSV and TSV unless headers are off.
TEST(ExportCli, AnEmptyDataSetWritesItsHeader) {
  TempDir dir;
  DatasetSpec spec = two_column_spec();
  spec.rows.clear();
  write_dataset(dir / "e.sas7bdat", spec);
  struct Case {
    std::vector<std::string> args;
    const char* bytes;
  };
  const Case cases[] = {
      {{"--sink", "csv"}, "a,b\n"},
      {{"--sink", "tsv"}, "a\tb\n"},
      {{"--sink", "csv", "--no-headers"}, ""},
      {{"--sink", "tsv", "--no-headers"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "--overwrite", "--out", "e.out", "e.sas7bdat"});
    const ProcessResult r = run_export(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole(dir / "e.out"), c.bytes);
  }
}

// --out /dev/stdout: the data is the stream, so no success line joins it, and a file behind
// standard output is written where the stream stands, not again from offset 0.
TEST(ExportCli, StandardOutputAsTheOutput) {
  if (!fs::exists("/dev/stdout")) GTEST_SKIP() << "no /dev/stdout";
  TempDir dir;
  write_dataset(dir / "x.sas7bdat", counting_spec(1, 3));
  for (const char* sink : {"csv", "parquet"}) {
    SCOPED_TRACE(sink);
    const ProcessResult piped = run_export(dir, {"--sink", sink, "--progress", "never", "--out", "/dev/stdout", "x.sas7bdat"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    if (std::string(sink) == "csv") {
      EXPECT_EQ(piped.out, counting_csv(1, 3));
    } else {
      EXPECT_TRUE(piped.out.starts_with("PAR1") && piped.out.ends_with("PAR1"));
    }
  }
  // Standard output a regular file that already holds a line: the CSV follows it.
  ProcessOptions options;
  options.cwd = dir.path();
  const ProcessResult to_file = run_process(
      "/bin/sh",
      {"-c", "exec > out.txt; printf 'pre\\n'; exec \"$0\" \"$@\"", built_program("quarry-export").string(), "--sink",
       "csv", "--progress", "never", "--out", "/dev/stdout", "x.sas7bdat"},
      options);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.err, "");
  EXPECT_EQ(read_whole(dir / "out.txt"), "pre\n" + counting_csv(1, 3));
  // Standard output sent into the input itself is refused before a byte is written.
  const std::string input = read_whole(dir / "x.sas7bdat");
  const ProcessResult into_input = run_process(
      "/bin/sh",
      {"-c", "exec >> x.sas7bdat; exec \"$0\" \"$@\"", built_program("quarry-export").string(), "--sink", "csv", "-q",
       "--out", "/dev/stdout", "x.sas7bdat"},
      options);
  EXPECT_EQ(into_input.status, 1);
  EXPECT_EQ(into_input.err, "x.sas7bdat: output is the input file itself: /dev/stdout\ncompleted with 1 failures\n");
  EXPECT_EQ(read_whole(dir / "x.sas7bdat"), input);
}

TerminalResult export_on_terminal(const TempDir& dir, const std::vector<std::string>& args) {
  return run_on_terminal(built_program("quarry-export"), args, dir.path());
}

TEST(ExportCli, ProgressBarOnATerminal) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) write_dataset(dir / "in" / ("f" + std::to_string(i) + ".sas7bdat"), counting_spec(i, 50));
  write_whole(dir / "in/zz.sas7bdat", "broken");
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--jobs", "3"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    std::vector<std::string> args = {"--sink", "csv", "--overwrite", "in"};
    args.insert(args.end(), extra.begin(), extra.end());
    const TerminalResult r = export_on_terminal(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // the bar replaces the success lines
    EXPECT_THAT(r.terminal, HasSubstr("files ("));
    EXPECT_THAT(r.terminal, HasSubstr("/7 files"));
    EXPECT_THAT(r.terminal, HasSubstr("in/zz.sas7bdat: metadata error: "));
    // The bar is gone before the run's last line.
    EXPECT_TRUE(r.terminal.ends_with("completed with 1 failures\r\n")) << ::testing::PrintToString(r.terminal);
    if (!extra.empty()) {
      // A pooled run prints its failures once the bar is cleared: no bar after them.
      const std::size_t failure = r.terminal.find("in/zz.sas7bdat: ");
      ASSERT_NE(failure, std::string::npos);
      EXPECT_EQ(r.terminal.find("files (", failure + 1), std::string::npos);
    }
  }
  // "never" on a terminal: no bar, success lines instead.
  const TerminalResult plain = export_on_terminal(dir, {"--sink", "csv", "--overwrite", "--progress", "never", "in"});
  EXPECT_THAT(plain.out, HasSubstr("in/f0.sas7bdat -> in/f0.csv\n"));
  EXPECT_EQ(plain.terminal.find("files ("), std::string::npos);
}

}  // namespace
}  // namespace quarry::testing
