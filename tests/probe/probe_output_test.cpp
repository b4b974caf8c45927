// quarry-probe's reports on fixture files, byte for byte, and its behaviour when standard
// output is broken; and the allocator that every built program binds.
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

ProcessResult probe(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  return run_process(built_program("quarry-probe"), args, options);
}

TEST(ProbeReport, WorkedExampleByteForByte) {
  TempDir dir;
  dir.write("data/demo.sas7bdat", build(demo_dataset()));
  ProcessOptions in_dir;
  in_dir.cwd = dir.path();

  const ProcessResult text = probe({"data/demo.sas7bdat", "--max-columns", "2"}, in_dir);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out,
            "File: data/demo.sas7bdat\n"
            "Rows: 120\n"
            "Columns: 3\n"
            "Showing: 2 of 3 columns\n"
            "Table: DEMO\n"
            "Label: -\n"
            "Encoding: WINDOWS-1252\n"
            "\n"
            "Idx  Name        Kind   Width  Label          Format\n"
            "---  ----------  -----  -----  -------------  ------\n"
            "  0  ID          float      8  -              -     \n"
            "  1  VISIT_DATE  date       8  Date of visit  DATE9.\n"
            "... 1 more columns not shown\n");

  // The JSON report ignores --max-columns and --all-columns.
  const std::string expected_json =
      "{\n"
      "  \"row_count\": 120,\n"
      "  \"column_count\": 3,\n"
      "  \"table_name\": \"DEMO\",\n"
      "  \"file_label\": null,\n"
      "  \"encoding\": \"WINDOWS-1252\",\n"
      "  \"columns\": [\n"
      "    {\n"
      "      \"index\": 0,\n"
      "      \"name\": \"ID\",\n"
      "      \"kind\": \"float\",\n"
      "      \"width\": 8,\n"
      "      \"label\": null,\n"
      "      \"format\": null\n"
      "    },\n"
      "    {\n"
      "      \"index\": 1,\n"
      "      \"name\": \"VISIT_DATE\",\n"
      "      \"kind\": \"date\",\n"
      "      \"width\": 8,\n"
      "      \"label\": \"Date of visit\",\n"
      "      \"format\": \"DATE9.\"\n"
      "    },\n"
      "    {\n"
      "      \"index\": 2,\n"
      "      \"name\": \"SITE\",\n"
      "      \"kind\": \"string\",\n"
      "      \"width\": 12,\n"
      "      \"label\": null,\n"
      "      \"format\": null\n"
      "    }\n"
      "  ]\n"
      "}\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"data/demo.sas7bdat", "--json"},
           {"data/demo.sas7bdat", "--json", "--max-columns", "1"},
           {"data/demo.sas7bdat", "--json", "--all-columns"}}) {
    const ProcessResult json = probe(args, in_dir);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, expected_json);
  }
}

// The count lines and the table for a selection, on a file of four columns.
TEST(ProbeReport, SelectionLinesAndOrder) {
  TempDir dir;
  DatasetSpec spec = dataset_with_columns({numeric_column("A"), numeric_column("B"), character_column("C", 3),
                                           numeric_column("D", 8, "TIME8.")});
  spec.header.table_name = "SEL";
  spec.file_label = "Selection fixture";
  const std::string file = dir.write("sel.sas7bdat", build(spec)).string();
  const std::string head = "File: " + file + "\nRows: 3\nColumns: 4\n";
  const std::string tail_meta = "Table: SEL\nLabel: Selection fixture\nEncoding: UTF-8\n\n";
  // Column widths follow the rows shown: "string" (kind of C) widens Kind only when C is shown.
  const std::string wide_head =
      "Idx  Name  Kind    Width  Label  Format\n"
      "---  ----  ------  -----  -----  ------\n";
  const std::string narrow_head =
      "Idx  Name  Kind   Width  Label  Format\n"
      "---  ----  -----  -----  -----  ------\n";
  const std::string wide_a = "  0  A     float       8  -      -     \n";
  const std::string wide_b = "  1  B     float       8  -      -     \n";
  const std::string wide_c = "  2  C     string      3  -      -     \n";
  const std::string wide_d = "  3  D     time        8  -      TIME8.\n";
  const std::string narrow_a = "  0  A     float      8  -      -     \n";
  const std::string narrow_d = "  3  D     time       8  -      TIME8.\n";

  struct Case {
    std::vector<std::string> options;
    std::string expected;
  };
  const Case cases[] = {
      {{}, head + tail_meta + wide_head + wide_a + wide_b + wide_c + wide_d},
      {{"--max-columns", "0"},
       head + "Showing: 1 of 4 columns\n" + tail_meta + narrow_head + narrow_a + "... 3 more columns not shown\n"},
      {{"--all-columns", "--max-columns", "1"}, head + tail_meta + wide_head + wide_a + wide_b + wide_c + wide_d},
      {{"--column-indices", "3,2,1,0"}, head + tail_meta + wide_head + wide_d + wide_c + wide_b + wide_a},
      {{"--column-indices", "3,0"}, head + "Selected columns: 2\n" + tail_meta + narrow_head + narrow_d + narrow_a},
      {{"--columns", "C,A,B", "--max-columns", "2"},
       head + "Selected columns: 3\nShowing: 2 of 3 selected columns\n" + tail_meta + wide_head + wide_c + wide_a +
           "... 1 more columns not shown\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = probe(args);
    SCOPED_TRACE(::testing::PrintToString(c.options));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST(ProbeReport, NonAsciiNamesWidenByBytesAndPadByCharacters) {
  TempDir dir;
  DatasetSpec spec = dataset_with_columns(
      {numeric_column("Gr\xC3\xB6\xC3\x9F" "e", 8, "", "H\xC3\xB6he in cm"), numeric_column("ID")});
  const std::string file = dir.write("utf8.sas7bdat", build(spec)).string();
  const ProcessResult r = probe({file});
  ASSERT_EQ(r.status, 0) << r.err;
  // Name is 7 bytes wide ("Größe"), Label 11 ("Höhe in cm"): the two-byte cells get one
  // blank more than their visible length needs.
  EXPECT_THAT(r.out, HasSubstr("Idx  Name     Kind   Width  Label        Format\n"
                               "---  -------  -----  -----  -----------  ------\n"
                               "  0  Gr\xC3\xB6\xC3\x9F" "e    float      8  H\xC3\xB6he in cm   -     \n"
                               "  1  ID       float      8  -            -     \n"));
  const ProcessResult json = probe({file, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["columns"][0]["name"], "Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(doc["columns"][0]["label"], "H\xC3\xB6he in cm");
}

TEST(ProbeReport, InputsThatAreNotDataSets) {
  TempDir dir;
  const std::string empty = dir.write("empty.sas7bdat", {}).string();
  const Bytes full = build(demo_dataset());
  const std::string short_file = dir.write("short.sas7bdat", Bytes(full.begin(), full.begin() + 163)).string();
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {empty, "metadata error: failed to fill whole buffer\n"},  // mapped as an empty buffer
      {short_file, "metadata error: failed to fill whole buffer\n"},
      {dir.path().string(), ""},  // a directory: some error, whatever the OS says
  };
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      std::vector<std::string> args = {c.path};
      if (json) args.push_back("--json");
      const ProcessResult r = probe(args);
      EXPECT_EQ(r.status, 1) << c.path;
      EXPECT_EQ(r.out, "");
      if (c.err.empty()) {
        EXPECT_THAT(r.err, ::testing::EndsWith("\n"));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      } else {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }
}

TEST(ProbeReport, BrokenStandardOutputIsAFailureNotACrash) {
  TempDir dir;
  const std::string file = dir.write("demo.sas7bdat", build(demo_dataset())).string();
  struct Case {
    StdoutMode mode;
    const char* reason;
  };
  const Case cases[] = {
      {StdoutMode::BrokenPipe, "Broken pipe (os error 32)"},
      {StdoutMode::DevFull, "No space left on device (os error 28)"},
      {StdoutMode::Closed, "Bad file descriptor (os error 9)"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.stdout_mode = c.mode;
    const ProcessResult text = probe({file}, options);
    EXPECT_EQ(text.signal, 0) << c.reason;
    EXPECT_EQ(text.status, 1) << c.reason;
    EXPECT_EQ(text.err, std::string("failed writing to standard output: ") + c.reason + "\n");

    // The JSON report returns the operating system's text as the run's error.
    const ProcessResult json = probe({file, "--json"}, options);
    EXPECT_EQ(json.signal, 0) << c.reason;
    EXPECT_EQ(json.status, 1) << c.reason;
    EXPECT_EQ(json.err, std::string(c.reason) + "\n");

    const ProcessResult help = probe({"--help"}, options);
    EXPECT_EQ(help.status, 1) << c.reason;
    EXPECT_EQ(help.err, std::string("failed writing to standard output: ") + c.reason + "\n");
  }
}

// Every program links mimalloc as its allocator: the dynamic linker must bind malloc and free of
// each built program to libmimalloc, not to the C library. operator new is the program's own
// (it throws std::bad_alloc where mimalloc's would abort), for the C++ runtime's allocations
// too, and takes its memory from mimalloc. LD_BIND_NOW makes the linker bind every symbol at
// start, so the check does not depend on what the short run calls, and --help is the one run
// all seven end with status 0.
TEST(Programs, AllocatorIsMimalloc) {
#if defined(QUARRY_SANITIZED_BUILD)
  GTEST_SKIP() << "sanitizer builds keep the sanitizer's allocator";
#endif
  for (const std::string program : {"quarry-export", "quarry-probe", "quarry-survey", "quarry-atlas", "quarry-bench",
                                    "quarry-roster", "quarry-textstat"}) {
    SCOPED_TRACE(program);
    ProcessOptions options;
    options.env = {{"LD_DEBUG", "bindings"}, {"LD_BIND_NOW", "1"}};
    const ProcessResult r = run_process(built_program(program), {"--help"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    // Whether a reference of `from` to `symbol` is bound to the file `to`.
    const auto bound = [&](const std::string& from, const std::string& symbol, const std::string& to) {
      std::size_t pos = 0;
      while ((pos = r.err.find("normal symbol `" + symbol + "'", pos)) != std::string::npos) {
        const std::size_t line_start = r.err.rfind('\n', pos) + 1;
        const std::string line = r.err.substr(line_start, pos - line_start);
        const std::size_t binding = line.find("binding file ");
        const std::size_t target = line.find(" to ");
        if (binding != std::string::npos && target != std::string::npos &&
            line.substr(binding, target - binding).find(from) != std::string::npos &&
            line.substr(target).find(to) != std::string::npos)
          return true;
        ++pos;
      }
      return false;
    };
    const std::string self = built_program(program).string();
    EXPECT_TRUE(bound(self + " ", "malloc", "libmimalloc"));
    EXPECT_TRUE(bound(self + " ", "free", "libmimalloc"));
    EXPECT_TRUE(bound(self + " ", "mi_malloc", "libmimalloc"));
    EXPECT_TRUE(bound("libstdc++", "_Znwm", self + " "));  // operator new(size_t)
  }
}

}  // namespace
}  // namespace quarry::testing
