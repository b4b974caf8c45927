// quarry-probe's command line, run against the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "support/process/subprocess.h"

namespace quarry::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The demo file is written once per suite. The statics are raw pointers because SetUpTestSuite is
// static, and deleting the TempDir removes the file.
class ProbeCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The path is kept as a string so cases can put it in place of the @FILE token.
    file_ = new std::string(dir_->write("demo.sas7bdat", build(demo_dataset())).string());
  }
  static void TearDownTestSuite() {
    delete file_;
    delete dir_;
  }
  static ProcessResult probe(const std::vector<std::string>& args) {
    return run_process(built_program("quarry-probe"), args);
  }
  static TempDir* dir_;
  static std::string* file_;
};

TempDir* ProbeCli::dir_ = nullptr;
std::string* ProbeCli::file_ = nullptr;

const std::string kFile = "@FILE";  // replaced by the fixture's path
// Nothing can exist at this path, so reaching the open step would exit with 1 rather than 2.
const std::string kMissing = "/nonexistent/quarry/missing.sas7bdat";

TEST_F(ProbeCli, UsageErrorsExitTwoBeforeAnyFileIsTouched) {
  // The cases cover a second positional argument; negative, non-decimal, empty and overflowing
  // counts (18446744073709551616 is 2^64, one past the unsigned 64-bit maximum); missing values;
  // repeats of single-use options; a value given to a flag; --columns with --column-indices in
  // either order; an empty list item; bytes that are not UTF-8; and unknown or abbreviated
  // options.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A missing input shows that the parser stops first: opening it would exit with 1.
  const Case cases[] = {
      {{}, "FILE is required"},
      {{"--json"}, "FILE is required"},
      {{kMissing, "second.sas7bdat"}, "not expected"},
      {{kMissing, "--max-columns", "-1"}, "--max-columns"},
      {{kMissing, "--max-columns", "5x"}, "invalid value '5x'"},
      {{kMissing, "--max-columns", ""}, "invalid value ''"},
      {{kMissing, "--max-columns", "0x10"}, "invalid value '0x10'"},
      {{kMissing, "--max-columns", "18446744073709551616"}, "too large"},
      {{kMissing, "--max-columns"}, "--max-columns"},
      {{kMissing, "--max-columns", "1", "--max-columns", "2"}, "'--max-columns' cannot be used more than once"},
      {{kMissing, "--json", "--json"}, "'--json' cannot be used more than once"},
      {{kMissing, "--all-columns", "--all-columns"}, "'--all-columns' cannot be used more than once"},
      {{kMissing, "--json=yes"}, "the flag '--json' takes no value"},
      {{kMissing, "--columns", "A", "--column-indices", "0"}, "excludes"},
      {{kMissing, "--column-indices", "0", "--columns", "A"}, "excludes"},
      {{kMissing, "--column-indices", "0,,2"}, "invalid value ''"},
      {{kMissing, "--column-indices", "-1"}, "--column-indices"},
      {{kMissing, "--columns", "caf\xE9"}, "invalid UTF-8"},
      {{kMissing, "--columns"}, "--columns"},
      {{kMissing, "--bogus"}, "--bogus"},
      {{kMissing, "--max-col", "3"}, "--max-col"},
      {{kMissing, "-j"}, "-j"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = probe(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Every usage error must exit with 2, write nothing to standard output, start with "error: ",
    // and repeat the usage line.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: "));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("Usage: quarry-probe [OPTIONS] FILE"));
  }
}

TEST_F(ProbeCli, HelpAndVersion) {
  const ProcessResult help = probe({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* text :
       {"Inspect SAS7BDAT dataset metadata and print a summary", "Usage: quarry-probe [OPTIONS] FILE", "FILE",
        "Input SAS7BDAT file", "-h,--help", "-V,--version", "Inspect:", "--json",
        "Emit JSON instead of human-readable output", "--max-columns N [default: 20]",
        "Limit the human-readable output to the first N columns", "--all-columns",
        "Print all columns in the human-readable output", "--columns NAME[,NAME]", "Filter columns by name",
        "--column-indices IDX[,IDX]", "Filter columns by zero-based index"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  // The five options are listed under "Inspect" in declaration order.
  const auto at = [&](const char* text) { return help.out.find(text); };
  EXPECT_LT(at("Inspect:"), at("--json"));
  EXPECT_LT(at("--json"), at("--max-columns"));
  EXPECT_LT(at("--max-columns"), at("--all-columns"));
  EXPECT_LT(at("--all-columns"), at("--columns NAME"));
  EXPECT_LT(at("--columns NAME"), at("--column-indices"));

  EXPECT_EQ(probe({"-h"}).out, help.out);
  EXPECT_EQ(probe({kMissing, "--help"}).status, 0);  // help wins; nothing is opened
  for (const char* flag : {"-V", "--version"}) {
    const ProcessResult version = probe({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quarry-probe 0.1.0\n");
    EXPECT_EQ(version.err, "");
  }
}

// A leading plus sign is accepted. Repeated --column-indices or --columns lists are joined in the
// order given, so "2,0" followed by "1" reports 2, 0, 1, and names map to their indices in that
// same order. After "--", the fixture path is taken as FILE.
TEST_F(ProbeCli, AcceptedValuesReachTheReport) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> json_indices;  // indices of the JSON columns
  };
  const Case cases[] = {
      {{kFile, "--json"}, {0, 1, 2}},
      {{"--json", kFile, "--max-columns", "+5"}, {0, 1, 2}},
      {{kFile, "--json", "--column-indices", "2,0", "--column-indices", "1"}, {2, 0, 1}},
      {{kFile, "--json", "--column-indices=2"}, {2}},
      {{kFile, "--json", "--columns", "SITE,ID"}, {2, 0}},
      {{kFile, "--json", "--columns", "SITE", "--columns", "VISIT_DATE"}, {2, 1}},
      {{"--json", "--", kFile}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The fixture path is only known once the suite is set up, so the token is swapped in here.
    for (auto& a : args) {
      if (a == kFile) a = *file_;
    }
    const ProcessResult r = probe(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    std::vector<int> indices;
    for (const auto& column : doc["columns"]) indices.push_back(column["index"].get<int>());
    EXPECT_EQ(indices, c.json_indices);
    // column_count reports the selected columns, not the file's total.
    EXPECT_EQ(doc["column_count"].get<std::size_t>(), c.json_indices.size());
  }
}

TEST_F(ProbeCli, RunFailuresExitOneWithTheMessageOnly) {
  // The cases show that names are case-sensitive and not trimmed, and that a duplicate name
  // reports its index. 18446744073709551615, the unsigned 64-bit maximum, passes the parser and is
  // refused only against the column count.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  };
  const Case cases[] = {
      {{kMissing}, "io error: No such file or directory (os error 2)\n"},
      {{kFile, "--columns", "ID, SITE"}, "column ' SITE' not found\n"},  // nothing is trimmed
      {{kFile, "--columns", "id"}, "column 'id' not found\n"},
      {{kFile, "--columns", "ID,ID"}, "duplicate column 'ID' (index 0)\n"},
      {{kFile, "--column-indices", "3"}, "column index 3 out of range (3 columns)\n"},
      {{kFile, "--column-indices", "1,1"}, "duplicate column index 1\n"},
      {{kFile, "--json", "--column-indices", "18446744073709551615"},
       "column index 18446744073709551615 out of range (3 columns)\n"},
      // A character device is no data set: refused before anything reads it (it never ends).
      {{"/dev/zero"}, "io error: not a regular file\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == kFile) a = *file_;
    }
    const ProcessResult r = probe(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    // Run failures exit with 1, and standard error holds exactly the message, with no "error: "
    // prefix and no usage line.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // selection errors come before any output
  }
}

}  // namespace
}  // namespace quarry::testing
