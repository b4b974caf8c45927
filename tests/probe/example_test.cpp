// The bundled example data set: it is what the generator writes, and it probes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "example_dataset.h"
#include "support/process/subprocess.h"

namespace quarry::testing {
namespace {

// Built from QUARRY_SOURCE_DIR, so the test reads the file in the source tree whatever the working
// directory is.
const std::filesystem::path kExample = std::filesystem::path(QUARRY_SOURCE_DIR) / "examples" / "example.sas7bdat";

TEST(BundledExample, IsWhatTheGeneratorWrites) {
  std::ifstream in(kExample, std::ios::binary);
  ASSERT_TRUE(in) << kExample << " is missing; run make_example " << kExample;
  const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The comparison is byte for byte, so a change to example_dataset or to the writer fails here
  // until the file is rewritten.
  EXPECT_EQ(stored, build(example_dataset())) << "regenerate it with make_example " << kExample;
}

// Runs the built quarry-probe as a separate process, once for the text report and once for JSON.
TEST(BundledExample, Probes) {
  const ProcessResult text = run_process(built_program("quarry-probe"), {kExample.string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::HasSubstr("Rows: 8\nColumns: 6\nTable: EXAMPLE\n"));
  const ProcessResult json = run_process(built_program("quarry-probe"), {kExample.string(), "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  std::vector<std::string> kinds;
  for (const auto& column : doc["columns"]) kinds.push_back(column["kind"].get<std::string>());
  // The kinds follow the formats: DATE9., DATETIME20. and TIME8. give date, datetime and time. The
  // unformatted id and the BEST8. weight both read as float, and the character column reads as
  // string.
  EXPECT_EQ(kinds, (std::vector<std::string>{"float", "string", "date", "float", "datetime", "time"}));
  EXPECT_EQ(doc["file_label"], "Example data set made by quarry's test-side writer");
}

}  // namespace
}  // namespace quarry::testing
