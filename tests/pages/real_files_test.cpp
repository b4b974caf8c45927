// The page tables of the real files written by SAS: every row located, over both sources,
// and the deleted rows of the files that have them exactly those their references leave out.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "page_fixtures.h"
#include "quarry/compression.h"
#include "quarry/file.h"
#include "support/corpus/corpus_files.h"

namespace quarry::testing {
namespace {

// The corpus root comes from the build-time definition QUARRY_SHARED_DATA.
const std::filesystem::path kData = QUARRY_SHARED_DATA;

// These three files are expected to fail. They are left out of the row checks and tested by
// DamagedFilesFailWithAnError.
bool damaged(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  return name == "invalid_lengths.sas7bdat" || name == "sas_infinite_loop.sas7bdat" ||
         name == "mixed_data_one.sas7bdat.oom";
}

std::vector<std::filesystem::path> real_files() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kData)) {
    const auto name = entry.path().filename().string();
    // extension() of "x.sas7bdat.oom" is ".oom", so those names are matched by their suffix
    // instead.
    if (entry.is_regular_file() && (entry.path().extension() == ".sas7bdat" || name.ends_with(".sas7bdat.oom"))) {
      out.push_back(entry.path());
    }
  }
  // Sorting gives a stable order regardless of how the directory walk lists entries.
  std::sort(out.begin(), out.end());
  return out;
}

Result<Dataset> open_mapped(const std::filesystem::path& path) {
  // The memory-mapped source: the whole file is mapped and opened in memory.
  QUARRY_ASSIGN_OR_RETURN(auto map, MappedFile::open(path));
  return open_in_memory(std::move(map));
}

Result<Dataset> open_file(const std::filesystem::path& path) {
  // The buffered source reads pages through ReadFile; the tests compare its tables with the mapped
  // one's.
  QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path));
  return open_buffered(path, std::move(file));
}

TEST(RealFiles, EveryRowIsLocatedOverBothSources) {
  QUARRY_NEED_CORPUS();
  const auto files = real_files();
  ASSERT_GT(files.size(), 100u);
  std::size_t checked = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    if (damaged(path)) continue;
    auto mapped = open_mapped(path);
    ASSERT_TRUE(mapped) << mapped.error().to_string();
    auto file = open_file(path);
    ASSERT_TRUE(file) << file.error().to_string();
    auto from_map = mapped->page_descriptor_table();
    ASSERT_TRUE(from_map) << from_map.error().to_string();
    auto from_file = file->page_descriptor_table();
    ASSERT_TRUE(from_file) << from_file.error().to_string();
    const PageDescriptorTable& table = **from_map;
    // Every declared row must be located, and the file source must give descriptors and spans
    // identical to the mapped source's.
    EXPECT_EQ(table.located_rows, mapped->layout().row_count);
    EXPECT_EQ(table.descriptors, (*from_file)->descriptors);
    EXPECT_EQ(table.spans, (*from_file)->spans);
    EXPECT_TRUE(row_producers(*mapped));
    ++checked;
  }
  // This threshold sits above the 100 found files, so a walk that silently skipped many files
  // would still fail.
  EXPECT_GE(checked, 140u);
}

// The damaged files end with an error, from the open or from the table, and quickly.
TEST(RealFiles, DamagedFilesFailWithAnError) {
  QUARRY_NEED_CORPUS();
  for (const auto& path : real_files()) {
    if (!damaged(path)) continue;
    SCOPED_TRACE(path.string());
    for (const bool use_map : {true, false}) {
      // A damaged file passes if either the open or row_producers refuses it.
      auto dataset = use_map ? open_mapped(path) : open_file(path);
      if (!dataset) continue;  // the open already refused it
      auto status = row_producers(*dataset);
      EXPECT_FALSE(status) << "damaged file built a table";
    }
  }
}

// Rows of a real file as the table locates them: row number, bytes, deleted flag.
struct LocatedRow {
  std::uint64_t number;
  Bytes bytes;
  bool deleted;
};

std::vector<LocatedRow> located_rows(const std::filesystem::path& path) {
  // The raw bytes are read separately so that page_bytes can slice each page for the span offsets.
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto dataset = open_mapped(path);
  EXPECT_TRUE(dataset);
  auto table = dataset->page_descriptor_table();
  EXPECT_TRUE(table);
  const auto& layout = dataset->layout();
  std::vector<LocatedRow> rows;
  RowBuffer buffer;
  for (const PageDescriptor& d : (*table)->descriptors) {
    const auto page = page_bytes(file, *dataset, d.page_index);
    // Contiguous rows are fixed-width at the data start, and their deleted flag comes from
    // row_deleted on the page.
    if (d.storage == RowStorage::Contiguous) {
      for (std::uint32_t i = 0; i < d.row_count; ++i) {
        const auto row = page.subspan(d.data_start + std::size_t{i} * layout.row_length, layout.row_length);
        rows.push_back({d.first_row + i, Bytes(row.begin(), row.end()), row_deleted(d, page, i)});
      }
      continue;
    }
    for (std::uint32_t k = 0; k < d.span_count; ++k) {
      const RowSpan& s = (*table)->spans[d.first_span + k];
      auto bytes = page.subspan(s.offset, s.length);
      Bytes row(bytes.begin(), bytes.end());
      if (s.compressed) {
        // Compressed spans expand to the full row length using the data set's own compression
        // kind.
        auto expanded = decompress_row(layout.compression, bytes, layout.row_length, buffer);
        EXPECT_TRUE(expanded) << expanded.error().to_string();
        if (expanded) row.assign(expanded->begin(), expanded->end());
      }
      rows.push_back({d.first_row + k, std::move(row), s.deleted != 0});
    }
  }
  return rows;
}

// The header line is dropped and each line is split on commas, with no handling of quotes.
std::vector<std::vector<std::string>> read_csv(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::stringstream fields_in(line);
    std::string field;
    while (std::getline(fields_in, field, ',')) fields.push_back(field);
    // getline yields no field after a final comma, so "a,b," would give only two fields without
    // this step.
    if (!line.empty() && line.back() == ',') fields.emplace_back();  // a trailing empty field
    out.push_back(fields);
  }
  return out;
}

double little_endian_double(const Bytes& row, std::size_t at) {
  std::uint64_t bits = 0;
  // Eight bytes are copied at the column offset and reinterpreted as a double.
  std::memcpy(&bits, row.data() + at, 8);
  return std::bit_cast<double>(bits);
}

struct DeletedFile {
  const char* stem;
  // Row numbers count deleted rows as well, matching the numbers located_rows assigns.
  std::vector<std::uint64_t> deleted;  // stored row numbers
  // The reference's text for cell `column` of a stored row.
  std::function<std::string(const Bytes&, std::size_t column)> cell;
  std::size_t columns;
  bool numeric;  // compare as numbers (the references' number formatting is their own)
};

std::string number_text(double v) {
  std::ostringstream out;
  // Fifteen significant digits keep the text close enough for the relative tolerance used below.
  out.precision(15);
  out << v;
  return out.str();
}

TEST(RealFiles, DeletedRowsAreThoseTheReferencesLeaveOut) {
  QUARRY_NEED_CORPUS();
  // Numeric columns are 8 bytes each, so column c starts at byte 8c.
  auto number = [](const Bytes& row, std::size_t column) { return number_text(little_endian_double(row, 8 * column)); };
  // Character columns are 7 bytes each, with trailing spaces and NULs trimmed before comparison.
  auto text7 = [](const Bytes& row, std::size_t column) {
    std::string s(row.begin() + static_cast<std::ptrdiff_t>(7 * column),
                  row.begin() + static_cast<std::ptrdiff_t>(7 * column + 7));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
  };
  const DeletedFile files[] = {
      {"all_rand_normal_with_deleted", {14}, number, 8, true},
      {"all_rand_normal_with_deleted2", {0, 9, 14, 23, 30}, number, 8, true},
      {"data_page_with_deleted", {131}, text7, 3, false},
      {"comp_deleted", {2}, number, 4, true},
  };
  const auto base = kData / "parso/src/test/resources";
  for (const DeletedFile& f : files) {
    SCOPED_TRACE(f.stem);
    const auto rows = located_rows(base / "sas7bdat" / (std::string(f.stem) + ".sas7bdat"));
    std::vector<std::uint64_t> deleted;
    std::vector<const LocatedRow*> live;
    for (const LocatedRow& r : rows) {
      if (r.deleted) deleted.push_back(r.number);
      else live.push_back(&r);
    }
    EXPECT_EQ(deleted, f.deleted);
    const auto reference = read_csv(base / "csv" / (std::string(f.stem) + ".csv"));
    ASSERT_EQ(live.size(), reference.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
      ASSERT_EQ(reference[i].size(), f.columns) << "reference row " << i;
      for (std::size_t c = 0; c < f.columns; ++c) {
        const std::string ours = f.cell(live[i]->bytes, c);
        const std::string& theirs = reference[i][c];
        if (f.numeric) {
          // The tolerance is relative, 1e-9 × |theirs|, but never below an absolute 1e-9.
          EXPECT_NEAR(std::stod(ours), std::stod(theirs), 1e-9 * std::max(1.0, std::abs(std::stod(theirs))))
              << "row " << i << " column " << c;
        } else {
          EXPECT_EQ(ours, theirs) << "row " << i << " column " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarry::testing
