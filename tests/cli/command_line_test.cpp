/*
 * Tests for the `Command` parser. `parse` returns no status on success, 0 after printing help or
 * version to standard output, or `kUsageErrorStatus` after writing an `error:` line and the usage
 * to standard error. The `run` helper declares one fixed command over a `Parsed` target, prepends
 * a program path, captures both streams and reports status, output and the targets together. Later
 * tests cover positional lists, custom checks, the recorded parse order and the list splitter on
 * its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace quarry::tools::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A command with one argument of every shape the programs declare.
struct Parsed {
  std::string file;
  bool json = false;
  bool quiet = false;
  // Starts at 0 while the declared default text is "20", so reading 20 after a bare parse shows
  // the default text was parsed into it.
  std::uint64_t max = 0;
  // Declared without a default, so it stays empty unless `--skip` is given.
  std::optional<std::uint64_t> skip;
  std::optional<std::vector<std::uint64_t>> ids;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> out;
  // Starts at 99 so that reading 0 after a bare parse shows the choice's default index was
  // written, not left over from initialization.
  std::size_t sink = 99;
};

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
  Parsed parsed;
};

// Builds a fresh command on each call, so no state carries over between cases; `empty` only
// decides whether an empty FILE is accepted.
Outcome run(std::vector<std::string> args, Command::EmptyPath empty = Command::EmptyPath::Reject) {
  Outcome outcome;
  Parsed& p = outcome.parsed;
  // The name and version make up the `--version` line, and the description is the first line of
  // help.
  Command command({"demo-tool", "0.1.0", "Demonstrate the command-line glue"});
  command.add_positional_path("FILE", p.file, "Input file", empty);
  command.add_flag("--json", p.json, "Emit JSON", "Output");
  command.add_flag("-q,--quiet", p.quiet, "Be quiet", "Output");
  command.add_unsigned("--max", p.max, "N", "20", "Limit", "Output");
  command.add_unsigned("--skip", p.skip, "SKIP", "Skip rows", "Rows");
  // The returned argument pointers are kept only to declare the conflict below.
  auto* names = command.add_text_list("--names", p.names, "NAME[,NAME]", "By name", "Select");
  auto* ids = command.add_unsigned_list("--ids", p.ids, "IDX[,IDX]", "By index", "Select");
  command.add_path("--out", p.out, "FILE", "Output file", "Output");
  command.add_choice("--sink", p.sink, {"parquet", "csv", "tsv"}, 0, "SINK", "Sink kind", "Output");
  // Using both `--names` and `--ids` becomes a usage error mentioning "excludes", yet help never
  // prints it.
  command.conflict(names, ids);

  // Tests expect usage to show `demo-tool`, not this full path.
  args.insert(args.begin(), "/usr/local/bin/demo-tool");
  std::vector<const char*> argv;
  // The `argv` entries point into `args`, which must stay unchanged and alive until `parse`
  // returns.
  for (const std::string& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Capture starts before `parse` so that every byte it prints lands in `out` or `err`.
  outcome.status = command.parse(argv);
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

TEST(CommandLine, UsageErrorsExitTwoWithMessageAndUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the error line
  };
  // Numbers accept only decimal digits, so `0x10` fails, while `-1` is reported against `--max`.
  // 2^64 is one past the `uint64_t` range. `--max-col` shows that option names are never matched
  // by prefix.
  const Case cases[] = {
      {{}, "FILE is required"},
      {{"a", "b"}, "not expected: b"},
      {{"a", "--bogus"}, "--bogus"},
      {{"a", "--max", "5x"}, "invalid value '5x'"},
      {{"a", "--max", "-1"}, "--max"},
      {{"a", "--max", ""}, "invalid value ''"},
      {{"a", "--max", "0x10"}, "invalid value '0x10'"},
      {{"a", "--max=18446744073709551616"}, "too large"},
      {{"a", "--max"}, "--max"},
      {{"a", "--json", "--json"}, "the argument '--json' cannot be used more than once"},
      {{"a", "-q", "--quiet"}, "cannot be used more than once"},
      {{"a", "--max", "1", "--max", "2"}, "the argument '--max' cannot be used more than once"},
      {{"a", "--json=true"}, "the flag '--json' takes no value"},
      {{"a", "--json="}, "the flag '--json' takes no value"},
      {{"a", "-q=1"}, "the flag '-q' takes no value"},
      {{"a", "--ids", "0,,2"}, "invalid value ''"},
      {{"a", "--ids", "1,+2,x"}, "invalid value 'x'"},
      {{"a", "--names", "A", "--ids", "1"}, "excludes"},
      {{"a", "--names", "caf\xE9"}, "invalid UTF-8"},
      {{"a", "--sink", "CSV"}, "possible values: parquet, csv, tsv"},
      {{"a", "--sink", "csv", "--sink", "tsv"}, "cannot be used more than once"},
      {{"a", "--out", ""}, "a value is required"},
      {{""}, "a value is required"},
      {{"a", "--max-col", "3"}, "--max-col"},  // no abbreviations
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // `ASSERT_EQ` stops the whole test at the first case that fails, so later cases in the table
    // are not run.
    ASSERT_EQ(o.status, kUsageErrorStatus);
    EXPECT_THAT(o.err, StartsWith("error: "));
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.err, HasSubstr("Usage: demo-tool [OPTIONS] FILE"));
    EXPECT_EQ(o.out, "");
    // Nothing is written into the targets when the parse fails.
    EXPECT_EQ(o.parsed.file, "");
    EXPECT_FALSE(o.parsed.ids.has_value());
  }
}

TEST(CommandLine, ValuesAndDefaults) {
  {
    const Outcome o = run({"data.sas7bdat"});
    ASSERT_EQ(o.status, std::nullopt) << o.err;
    EXPECT_EQ(o.parsed.file, "data.sas7bdat");
    EXPECT_FALSE(o.parsed.json);
    EXPECT_EQ(o.parsed.max, 20u);  // the default text, parsed
    EXPECT_FALSE(o.parsed.skip.has_value());
    EXPECT_FALSE(o.parsed.ids.has_value());
    EXPECT_FALSE(o.parsed.names.has_value());
    // Index 0 is "parquet", the default passed to `add_choice`.
    EXPECT_EQ(o.parsed.sink, 0u);
    EXPECT_EQ(o.out + o.err, "");
  }
  {
    // Options may come before, between or after the positional. A leading `+` is accepted,
    // `UINT64_MAX` fits exactly, and `tsv` maps to index 2.
    const Outcome o = run({"--json", "--max=+5", "--skip", "18446744073709551615", "-q", "f", "--sink", "tsv",
                           "--ids", "2,0", "--ids", "1", "--out", "o.csv"});
    ASSERT_EQ(o.status, std::nullopt) << o.err;
    EXPECT_EQ(o.parsed.file, "f");
    EXPECT_TRUE(o.parsed.json);
    EXPECT_TRUE(o.parsed.quiet);
    EXPECT_EQ(o.parsed.max, 5u);
    EXPECT_EQ(o.parsed.skip, UINT64_MAX);
    // Both `--ids` occurrences append in order, giving 2, 0 and then 1.
    EXPECT_EQ(o.parsed.ids, (std::vector<std::uint64_t>{2, 0, 1}));
    EXPECT_EQ(o.parsed.out, "o.csv");
    EXPECT_EQ(o.parsed.sink, 2u);
  }
  {
    // Splitting keeps empty pieces and trims nothing; occurrences append in order.
    const Outcome o = run({"f", "--names", "A, B", "--names", "a,,b", "--names", ""});
    ASSERT_EQ(o.status, std::nullopt) << o.err;
    // "A, B" keeps the leading space of " B", and an empty value yields one empty piece.
    EXPECT_EQ(o.parsed.names, (std::vector<std::string>{"A", " B", "a", "", "b", ""}));
  }
  {
    // After "--" everything is positional, even what looks like an option.
    const Outcome o = run({"--", "-x.sas7bdat"});
    ASSERT_EQ(o.status, std::nullopt) << o.err;
    EXPECT_EQ(o.parsed.file, "-x.sas7bdat");
  }
  {
    // With `Accept`, the empty FILE that the table rejects is stored as is.
    const Outcome o = run({""}, Command::EmptyPath::Accept);
    ASSERT_EQ(o.status, std::nullopt) << o.err;
    EXPECT_EQ(o.parsed.file, "");
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    const Outcome o = run({flag});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, StartsWith("Demonstrate the command-line glue\n"));
    EXPECT_THAT(o.out, HasSubstr("Usage: demo-tool [OPTIONS] FILE"));
    EXPECT_THAT(o.out, HasSubstr("--max N [default: 20]"));
    EXPECT_THAT(o.out, HasSubstr("--sink SINK [default: parquet] [possible values: parquet, csv, tsv]"));
    EXPECT_THAT(o.out, HasSubstr("Output:"));
    EXPECT_THAT(o.out, HasSubstr("Select:"));
    // The conflict between `--names` and `--ids` is enforced but not printed in help.
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Excludes")));
  }
  for (const char* flag : {"-V", "--version"}) {
    const Outcome o = run({flag});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "demo-tool 0.1.0\n");
    EXPECT_EQ(o.err, "");
  }
  // Help wins over a missing positional and over later arguments.
  EXPECT_EQ(run({"--help", "--max", "3"}).status, 0);
}

// What the converter builds on: several positional paths, a custom check, and the order of
// two flags that cancel each other.
TEST(CommandLine, PositionalListCustomCheckAndParseOrder) {
  struct Result {
    std::optional<int> status;
    std::vector<std::string> inputs;
    std::optional<std::string> delimiter;
    // Stays true if neither flag appears; otherwise the loop below leaves the last one seen.
    bool headers_last = true;
    std::string err;
  };
  const auto parse = [](std::vector<std::string> args) {
    Result r;
    Command command({"multi", "0.1.0", "Many inputs"});
    // Collects every positional in order, including those after `--`.
    command.add_positional_paths("PATH", r.inputs, "Inputs");
    auto* delimiter = command.add_text("--delimiter", r.delimiter, "DELIMITER", "One character", "Output");
    // An empty string means the value passes; any other text becomes the usage error message.
    command.add_check(delimiter, [](const std::string& v) {
      return v.size() == 1 ? std::string() : std::string("expected exactly one character");
    });
    // These values are never read back, because only the order in `parse_order` decides which flag
    // wins.
    bool headers = false;
    bool no_headers = false;
    auto* with = command.add_flag("--headers", headers, "Header row", "Output");
    auto* without = command.add_flag("--no-headers", no_headers, "No header row", "Output");
    args.insert(args.begin(), "multi");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    ::testing::internal::CaptureStderr();
    r.status = command.parse(argv);
    r.err = ::testing::internal::GetCapturedStderr();
    // Called while `command` is still alive; the entries are compared by identity with the
    // pointers that `add_flag` returned.
    for (const Argument* seen : command.parse_order()) {
      if (seen == with) r.headers_last = true;
      if (seen == without) r.headers_last = false;
    }
    return r;
  };
  // Traced, `--headers` is seen and then `--no-headers`, so `headers_last` ends false, and `-c`
  // after `--` is taken as a path.
  const Result many = parse({"a", "--headers", "b", "--no-headers", "--", "-c"});
  ASSERT_EQ(many.status, std::nullopt) << many.err;
  EXPECT_EQ(many.inputs, (std::vector<std::string>{"a", "b", "-c"}));
  EXPECT_FALSE(many.headers_last);
  EXPECT_TRUE(parse({"a", "--no-headers", "--headers"}).headers_last);

  EXPECT_EQ(parse({"a", "--delimiter", ";"}).delimiter, ";");
  const Result two = parse({"a", "--delimiter", ";;"});
  EXPECT_EQ(two.status, kUsageErrorStatus);
  EXPECT_THAT(two.err, HasSubstr("expected exactly one character"));
  EXPECT_THAT(parse({}).err, HasSubstr("PATH is required"));
  // The second path is empty, and list positionals reject it just as the single FILE does by
  // default.
  EXPECT_THAT(parse({"a", ""}).err, HasSubstr("a value is required"));
}

TEST(CommandLine, SplitListValueKeepsEveryPiece) {
  // An empty input yields one empty piece rather than an empty vector.
  EXPECT_EQ(split_list_value(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_list_value("a"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(split_list_value(",a,"), (std::vector<std::string>{"", "a", ""}));
  EXPECT_EQ(split_list_value("a,,b"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace quarry::tools::cli
