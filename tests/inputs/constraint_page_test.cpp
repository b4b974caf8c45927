// Every program on a sound data set that SAS ended with the amended page of an integrity
// constraint (a primary key): the subheaders it keeps there are metadata, so each program
// reads exactly the declared rows, and gives what it gives for the same data set without that
// page. With its declared count a row short, every program that reads the rows fails as it
// fails any file whose pages hold more rows than it declares.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/process/subprocess.h"
#include "support/sas_writer/sas_writer.h"
#include "support/temp_dir/temp_dir.h"

namespace quarry::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRows = 1000;
constexpr const char* kFile = "k.sas7bdat";

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 1000 rows of a number, a short text and a date, 24 bytes: shorter than every subheader the
// constraint keeps. `declared` is the row count the header gives.
std::string table_file(bool is_64bit, Endian order, std::size_t declared, bool constraint) {
  DatasetSpec spec;
  spec.header.is_64bit = is_64bit;
  spec.header.byte_order = order;
  spec.header.host = is_64bit ? "Linux" : "XP_PRO";
  spec.columns = {numeric_column("x"), character_column("name", 8), numeric_column("day", 8, "DATE9.")};
  for (std::size_t i = 0; i < kRows; ++i) {
    spec.rows.push_back({static_cast<double>(i) / 4, "r" + std::to_string(i % 97), static_cast<double>(i * 7)});
  }
  spec.row_count = declared;
  FileSpec file = to_file_spec(spec);
  if (constraint) file.pages.push_back(constraint_page(file.header.geometry()));
  const Bytes bytes = build(file);
  return std::string(bytes.begin(), bytes.end());
}

struct Folders {
  TempDir dir;
  fs::path plain, constrained, short_count;  // without the page, with it, with it and a row fewer declared

  Folders(bool is_64bit, Endian order)
      : plain(dir.path() / "plain"), constrained(dir.path() / "constrained"), short_count(dir.path() / "short") {
    dir.write(fmt::format("plain/{}", kFile), table_file(is_64bit, order, kRows, false));
    dir.write(fmt::format("constrained/{}", kFile), table_file(is_64bit, order, kRows, true));
    dir.write(fmt::format("short/{}", kFile), table_file(is_64bit, order, kRows - 1, true));
  }
};

ProcessResult run_in(const fs::path& cwd, const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.cwd = cwd;
  return run_process(built_program(program), args, options);
}

const std::string kShortError = fmt::format("corruption error: data set declares {} rows but its pages hold {}",
                                            kRows - 1, kRows);

// A field of the one data row of a survey scan's CSV, by its header name (no field of these
// rows holds a comma).
std::string csv_field(const std::string& csv, const std::string& name) {
  std::istringstream in(csv);
  std::string header, row;
  std::getline(in, header);
  std::getline(in, row);
  std::istringstream names(header), values(row);
  for (std::string key, value; std::getline(names, key, ',');) {
    if (!std::getline(values, value, ',')) value.clear();
    if (key == name) return value;
  }
  ADD_FAILURE() << "no column " << name << " in " << header;
  return {};
}

struct Layout {
  const char* name;
  bool is_64bit;
  Endian order;
};

const Layout kLayouts[] = {
    {"32-bit little-endian", false, Endian::Little},
    {"32-bit big-endian", false, Endian::Big},
    {"64-bit little-endian", true, Endian::Little},
    {"64-bit big-endian", true, Endian::Big},
};

// quarry-export writes byte for byte what it writes for the data set without the page, to
// every sink and over every window; a row fewer declared fails every one of them.
TEST(ConstraintPage, ExportConvertsTheDeclaredRowsToEverySink) {
  const std::vector<std::vector<std::string>> windows = {
      {}, {"--max-rows", "3"}, {"--skip", "500", "--max-rows", "2"}, {"--skip", "998"}, {"--skip", "1000"}};
  for (const Layout& layout : kLayouts) {
    Folders folders(layout.is_64bit, layout.order);
    for (const char* sink : {"csv", "tsv", "parquet"}) {
      for (const auto& window : windows) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", layout.name, sink, ::testing::PrintToString(window)));
        std::vector<std::string> args = {"--sink", sink, "-q", "--overwrite", "--out", "out"};
        args.insert(args.end(), window.begin(), window.end());
        args.push_back(kFile);
        const ProcessResult plain = run_in(folders.plain, "quarry-export", args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        const ProcessResult got = run_in(folders.constrained, "quarry-export", args);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_whole(folders.constrained / "out"), read_whole(folders.plain / "out"));
        const ProcessResult short_count = run_in(folders.short_count, "quarry-export", args);
        EXPECT_EQ(short_count.status, 1);
        EXPECT_EQ(short_count.err, fmt::format("{}: {}\ncompleted with 1 failures\n", kFile, kShortError));
      }
    }
  }
}

// The programs that read rows to profile, sample or time a data set read all of its rows,
// and report what they report for the data set without the page; a row fewer declared fails
// their reads. Those that read only metadata report it as for the data set without the page.
TEST(ConstraintPage, EveryProgramReadsTheDeclaredRows) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    Folders folders(layout.is_64bit, layout.order);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--fixture", kFile}, std::vector<std::string>{"--fixture", kFile, "--sample-rows", "5"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const ProcessResult plain = run_in(folders.plain, "quarry-textstat", args);
      ASSERT_EQ(plain.status, 0) << plain.err;
      const ProcessResult got = run_in(folders.constrained, "quarry-textstat", args);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, plain.out);
      const ProcessResult short_count = run_in(folders.short_count, "quarry-textstat", args);
      EXPECT_EQ(short_count.status, 1);
      EXPECT_EQ(short_count.err, kShortError + "\n");
    }

    for (const char* mode : {"raw_rows", "typed_rows", "typed_lossless_rows", "typed_batches", "typed_lossless_batches"}) {
      for (const char* backend : {"mmap-preferred", "buffered-only"}) {
        for (const char* limit : {"", "3"}) {
          SCOPED_TRACE(fmt::format("bench {} {} limit {}", mode, backend, limit));
          std::vector<std::string> args = {"--fixture", kFile, "--mode", mode, "--io-backend", backend};
          if (*limit != '\0') args.insert(args.end(), {"--limit", limit});
          const ProcessResult got = run_in(folders.constrained, "quarry-bench", args);
          ASSERT_EQ(got.status, 0) << got.err;
          EXPECT_EQ(nlohmann::json::parse(got.out)["stats_last"]["rows_emitted"], *limit != '\0' ? 3 : kRows);
          const ProcessResult short_count = run_in(folders.short_count, "quarry-bench", args);
          EXPECT_EQ(short_count.status, 1);
          EXPECT_EQ(short_count.err, kShortError + "\n");
        }
      }
    }

    const std::string warning = fmt::format("./{}: row sample failed: {}\n", kFile, kShortError);
    for (const char* program : {"quarry-survey", "quarry-roster"}) {
      SCOPED_TRACE(program);
      const ProcessResult plain = run_in(folders.plain, program, {"."});
      ASSERT_EQ(plain.status, 0) << plain.err;
      const ProcessResult got = run_in(folders.constrained, program, {"."});
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.err, "");
      const auto report = nlohmann::json::parse(got.out)["fixtures"].at(0);
      const auto plain_report = nlohmann::json::parse(plain.out)["fixtures"].at(0);
      EXPECT_EQ(report["status"], "profiled");
      EXPECT_EQ(report["row_count"], kRows);
      EXPECT_EQ(report["sample"], plain_report["sample"]);
      EXPECT_EQ(report["tags"], plain_report["tags"]);
      const ProcessResult short_count = run_in(folders.short_count, program, {"."});
      EXPECT_EQ(short_count.status, 0);
      EXPECT_EQ(short_count.err, warning);
    }
    for (const char* mode : {"raw_rows", "typed_batches"}) {
      SCOPED_TRACE(fmt::format("survey --scan-mode {}", mode));
      const std::vector<std::string> args = {".", "--scan-mode", mode, "--out", "scan.csv"};
      const ProcessResult got = run_in(folders.constrained, "quarry-survey", args);
      ASSERT_EQ(got.status, 0) << got.err;
      const std::string csv = read_whole(folders.constrained / "scan.csv");
      EXPECT_EQ(csv_field(csv, "status"), "profiled");
      EXPECT_EQ(csv_field(csv, "rows_emitted"), std::to_string(kRows));
      ASSERT_EQ(run_in(folders.short_count, "quarry-survey", args).status, 0);
      const std::string short_csv = read_whole(folders.short_count / "scan.csv");
      EXPECT_EQ(csv_field(short_csv, "status"), "error");
      EXPECT_EQ(csv_field(short_csv, "error"), kShortError);
    }

    for (const std::vector<std::string>& args : {std::vector<std::string>{kFile}, std::vector<std::string>{kFile, "--json"}}) {
      const ProcessResult plain = run_in(folders.plain, "quarry-probe", args);
      ASSERT_EQ(plain.status, 0) << plain.err;
      const ProcessResult got = run_in(folders.constrained, "quarry-probe", args);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, plain.out);
    }
    const ProcessResult atlas = run_in(folders.constrained, "quarry-atlas", {".", "--out", "map", "--format", "json"});
    ASSERT_EQ(atlas.status, 0) << atlas.err;
    const auto map = nlohmann::json::parse(read_whole(folders.constrained / "map.json"));
    EXPECT_EQ(map["total_errors"], 0);
    EXPECT_EQ(map["total_rows"], kRows);
  }
}

}  // namespace
}  // namespace quarry::testing
