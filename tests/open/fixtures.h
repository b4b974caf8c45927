// Fixtures of the open tests: a small valid table, ways to damage it, and a runner that
// opens each fixture through every source and demands the same outcome from all of them.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "open_harness.h"
#include "support/sas_writer/sas_writer.h"

namespace quarry::testing {

/// Four columns of every kind the reader tells apart, two rows, a file label.
inline DatasetSpec table_spec(bool is_64bit = false, Endian order = Endian::Little) {
  DatasetSpec spec;
  spec.header.is_64bit = is_64bit;
  spec.header.byte_order = order;
  spec.header.table_name = "PEOPLE";
  spec.columns = {numeric_column("id", 8, "BEST12", "Identifier"), character_column("name", 12, "$CHAR12", "Full name"),
                  numeric_column("born", 8, "DATE9"), numeric_column("stamp", 8, "DATETIME20", "When")};
  spec.rows = {{1.0, std::string("Ada"), 0.0, 0.0}, {2.0, std::string("Grace"), 1.0, 1.0}};
  spec.file_label = "People";
  return spec;
}

/// Builds `spec` after `edit_spec`, then applies `edit_file` to the lowered file.
inline std::function<Bytes()> fixture(std::function<void(DatasetSpec&)> edit_spec,
                                      std::function<void(FileSpec&)> edit_file = {},
                                      std::function<DatasetSpec()> base = [] { return table_spec(); }) {
  return [=] {
    DatasetSpec spec = base();
    if (edit_spec) edit_spec(spec);
    FileSpec file = to_file_spec(spec);
    if (edit_file) edit_file(file);
    return build(file);
  };
}

/// A subheader that must exist in the fixture.
inline SubheaderSpec& subheader(FileSpec& file, SubheaderKind kind, std::size_t nth = 0) {
  SubheaderSpec* found = find_subheader(file, kind, nth);
  if (found == nullptr) throw std::logic_error("fixture lacks the subheader a test damages");
  return *found;
}

struct OpenCase {
  std::string name;
  std::function<Bytes()> make;
  std::string error;  // the expected display text; empty when the file must open
  std::function<void(const Dataset&)> check = {};
};

inline std::ostream& operator<<(std::ostream& out, const OpenCase& c) { return out << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<OpenCase>& info) { return info.param.name; }

/// Opens the fixture through every source; all must fail with `error`, or all must open,
/// pass `check` and agree field for field.
inline void run_open_case(const OpenCase& c) {
  const Bytes bytes = c.make();
  std::optional<std::string> first;
  for (SourceKind kind : kAllSources) {
    SCOPED_TRACE(std::string(source_name(kind)));
    const Result<Dataset> opened = open_bytes_as(kind, bytes);
    if (!c.error.empty()) {
      EXPECT_EQ(outcome_text(opened), c.error);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    if (c.check) c.check(*opened);
    const std::string print = fingerprint(*opened);
    if (!first) {
      first = print;
    } else {
      EXPECT_EQ(print, *first) << "sources disagree";
    }
  }
}

inline std::vector<std::string> column_names(const Dataset& d) {
  std::vector<std::string> names;
  for (const ColumnDescriptor& c : d.layout().columns) names.push_back(c.name);
  return names;
}

}  // namespace quarry::testing
