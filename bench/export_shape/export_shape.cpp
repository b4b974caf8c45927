// Writes one generated data set of the shape that conversions are timed on: 20 columns (7
// numbers, 2 dates, a datetime in whole seconds and one with milliseconds, a time, 7 texts of
// widths 1 to 500), some cells missing, at a chosen page size, to a chosen path. The rows of
// a tile are laid out by the test-side writer and its row pages repeated up to the wanted row
// count, so the file is what the writer would lay out for the repeated rows.
//
//   export_shape PATH [--rows N] [--page-size BYTES]
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/sas_writer/sas_writer.h"

namespace {

using namespace quarry::testing;

class Content {
 public:
  explicit Content(std::uint64_t seed) : rng_(seed) {}
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool missing() { return uniform(0, 99) < 4; }

  Cell missing_number() { return RawCell{encode_u64(Endian::Little, 0xFFFFFE0000000000ULL)}; }
  Cell number() {
    if (missing()) return missing_number();
    const int pick = uniform(0, 99);
    if (pick < 40) return static_cast<double>(uniform(-100000, 100000));
    if (pick < 70) return uniform(-100000, 100000) / 64.0;
    // Measured values: two decimals, which no double holds exactly.
    return uniform(-10000000, 10000000) / 100.0;
  }
  Cell date() { return missing() ? missing_number() : Cell(static_cast<double>(uniform(-3000, 25000))); }
  Cell datetime() { return missing() ? missing_number() : Cell(static_cast<double>(uniform(0, 2000000000))); }
  Cell datetime_ms() {
    return missing() ? missing_number() : Cell(uniform(0, 2000000000) + uniform(0, 999) / 1000.0);
  }
  Cell time() { return missing() ? missing_number() : Cell(static_cast<double>(uniform(0, 86399))); }

  std::string text(std::size_t width) {
    static const char* const kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                         "data", "set", "row", "page"};
    // Now and then a word that needs quotes in delimited text, or one that is not ASCII.
    static const char* const kRare[] = {"\"quoted\"", "a,b", "tab\there", "caf\xC3\xA9"};
    if (missing()) return {};
    if (width <= 2) return std::string(1, static_cast<char>('A' + uniform(0, 25)));
    std::string out;
    const auto target = static_cast<std::size_t>(uniform(1, static_cast<int>(width)));
    while (out.size() < target) {
      if (!out.empty()) out += ' ';
      out += uniform(0, 199) == 0 ? kRare[uniform(0, 3)] : kWords[uniform(0, 11)];
    }
    out.resize(std::min(out.size(), width));
    // A cut may split the two-byte letter; drop a lone lead byte.
    while (!out.empty() && (out.back() == ' ' || static_cast<unsigned char>(out.back()) == 0xC3)) out.pop_back();
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: export_shape PATH [--rows N] [--page-size BYTES]\n");
    return 2;
  }
  const std::string path = argv[1];
  std::uint64_t rows = 1'000'000;
  std::uint32_t page_size = 65536;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--rows") {
      rows = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--page-size") {
      page_size = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  DatasetSpec spec;
  spec.header.is_64bit = true;
  spec.header.page_size = page_size;
  for (int i = 1; i <= 7; ++i) spec.columns.push_back(numeric_column(fmt::format("x{}", i)));
  spec.columns.push_back(numeric_column("d1", 8, "DATE9"));
  spec.columns.push_back(numeric_column("d2", 8, "YYMMDD10"));
  spec.columns.push_back(numeric_column("dt", 8, "DATETIME20"));
  spec.columns.push_back(numeric_column("dt_ms", 8, "DATETIME23.3"));
  spec.columns.push_back(numeric_column("t", 8, "TIME8"));
  for (const std::uint32_t width : {1u, 8u, 24u, 60u, 150u, 257u, 500u}) {
    spec.columns.push_back(character_column(fmt::format("s{}", width), width));
  }

  // A tile of rows that fills whole pages, repeated.
  const std::uint64_t row_length = row_length_of(spec);
  const std::uint64_t per_page = sas_row_capacity(page_size - spec.header.geometry().page_header_size(), row_length);
  const std::uint64_t tile_rows = std::min<std::uint64_t>(rows, std::max<std::uint64_t>(per_page, 1) * 2048);
  Content content(7);
  for (std::uint64_t r = 0; r < tile_rows; ++r) {
    std::vector<Cell> row;
    row.reserve(spec.columns.size());
    for (int i = 0; i < 7; ++i) row.push_back(content.number());
    row.push_back(content.date());
    row.push_back(content.date());
    row.push_back(content.datetime());
    row.push_back(content.datetime_ms());
    row.push_back(content.time());
    for (std::size_t c = 12; c < spec.columns.size(); ++c) row.push_back(content.text(spec.columns[c].width));
    spec.rows.push_back(std::move(row));
  }
  spec.max_rows_per_page = per_page;
  FileSpec tile = to_file_spec(spec);
  std::size_t first_row_page = tile.pages.size();
  for (std::size_t i = 0; i < tile.pages.size(); ++i) {
    if (tile.pages[i].row_count != 0) {
      first_row_page = i;
      break;
    }
  }
  const std::uint64_t copies = std::max<std::uint64_t>(1, rows / tile_rows);
  spec.row_count = tile_rows * copies;
  FileSpec file = to_file_spec(spec);
  const std::vector<PageSpec> row_pages(file.pages.begin() + static_cast<std::ptrdiff_t>(first_row_page),
                                        file.pages.end());
  file.pages.reserve(file.pages.size() + row_pages.size() * (copies - 1));
  for (std::uint64_t k = 1; k < copies; ++k) file.pages.insert(file.pages.end(), row_pages.begin(), row_pages.end());
  const Bytes bytes = build(file);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("%s: %llu rows, %zu bytes, %u-byte pages\n", path.c_str(), static_cast<unsigned long long>(spec.row_count.value()),
              bytes.size(), page_size);
  return 0;
}
