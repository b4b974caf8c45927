// Input files of the conversion benchmark: one table of real-world shape — 20 columns
// (7 numbers, 2 dates, 2 datetimes of which one carries milliseconds, 1 time, 8 strings
// declared 1 to 500 bytes wide and filled to varying lengths, some cells missing) and about
// 1 KiB per row — written by the test-side writer at each page size, stored plain, RLE- and
// RDC-compressed. Every variant holds the same rows in the same order, so their conversion
// times compare the read paths alone.
//
//   convert_files --dir PATH [--rows N] [--page-sizes 4096,65536] [--kinds plain,rle,rdc]
//
// Files are named {kind}-{page size in KiB}k-{rows}.sas7bdat. A file whose stamp
// ({name}.done) is present is kept as it is; the content is deterministic, so a rerun would
// write the same bytes. The file names written are printed on standard output, one a line.
//
// The writer lays out a whole file in memory; a 1 GiB table would need several times that.
// So the rows are made and laid out a chunk at a time, and only the chunk's row pages are
// appended: the metadata pages at the front do not depend on the rows (the row count in them
// is the final one from the start), and the header's page count is written last.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"

namespace {

using namespace quarry;
using namespace quarry::testing;

// Rows per chunk held in memory before their pages are written (about 16 MiB of rows).
constexpr std::size_t kChunkRowsTarget = 16384;

struct Options {
  std::filesystem::path dir;
  std::uint64_t rows = 1'000'000;
  std::vector<std::uint32_t> page_sizes{4096, 65536};
  std::vector<std::string> kinds{"plain", "rle", "rdc"};
};

// ---------------------------------------------------------------------------------------------
// The table.

std::vector<ColumnSpec> table_columns() {
  return {
      numeric_column("id"),
      numeric_column("amount", 8, "COMMA12.2"),
      numeric_column("quantity"),
      numeric_column("score", 8, "BEST12"),
      numeric_column("weight"),
      numeric_column("flag_num"),
      numeric_column("account"),
      numeric_column("birth_date", 8, "DATE9"),
      numeric_column("visit_date", 8, "YYMMDD10"),
      numeric_column("created", 8, "DATETIME20"),
      numeric_column("updated", 8, "DATETIME22.3"),
      numeric_column("visit_time", 8, "TIME8"),
      character_column("flag", 1),
      character_column("code", 8),
      character_column("status", 12),
      character_column("name", 24),
      character_column("address", 60),
      character_column("description", 185),
      character_column("notes", 200),
      character_column("comment", 500),
  };
}

class Content {
 public:
  Content() : rng_(20260101) {}

  std::vector<Cell> row(std::uint64_t index) {
    std::vector<Cell> cells;
    cells.reserve(20);
    cells.emplace_back(static_cast<double>(index + 1));
    cells.push_back(missing_or(3, static_cast<double>(uniform(-500000, 5000000)) / 100.0));
    cells.push_back(missing_or(2, static_cast<double>(uniform(0, 250))));
    cells.push_back(missing_or(5, real(-1e3, 1e3)));  // full-precision doubles: no RLE runs
    cells.push_back(missing_or(30, real(40, 120)));
    cells.push_back(missing_or(1, static_cast<double>(uniform(0, 1))));
    cells.push_back(static_cast<double>(uniform(100000, 99999999)));
    cells.push_back(missing_or(3, static_cast<double>(uniform(-20000, 23000))));  // days from 1960
    cells.push_back(missing_or(3, static_cast<double>(uniform(15000, 24000))));
    cells.push_back(missing_or(2, static_cast<double>(uniform(1300000000, 2100000000))));
    // A clock reading with milliseconds.
    const int seconds = uniform(1300000000, 2100000000);
    cells.push_back(missing_or(4, seconds + uniform(0, 999) / 1000.0));
    cells.push_back(missing_or(3, static_cast<double>(uniform(0, 86399))));
    cells.emplace_back(std::string(uniform(0, 9) < 2 ? "" : uniform(0, 1) ? "Y" : "N"));
    cells.emplace_back(pick(kCodes));
    cells.emplace_back(pick(kStatus));
    cells.emplace_back(name());
    cells.emplace_back(address());
    cells.emplace_back(sentence(static_cast<std::size_t>(uniform(0, 185))));
    // Declared wide, mostly short: what a free-text field usually holds.
    cells.emplace_back(uniform(0, 9) == 0 ? sentence(200) : sentence(static_cast<std::size_t>(uniform(0, 40))));
    cells.emplace_back(uniform(0, 9) < 4 ? std::string() : sentence(static_cast<std::size_t>(uniform(1, 500))));
    return cells;
  }

 private:
  static constexpr const char* kCodes[] = {"A1", "B22", "C333", "D4444", "E", "FF", "NORTH", "SOUTH", "EAST",
                                           "WEST", "X-17", "Q9"};
  static constexpr const char* kStatus[] = {"open", "closed", "pending", "cancelled", "on hold"};
  static constexpr const char* kFirst[] = {"Anna", "Jos\xC3\xA9", "Li", "Mohammed", "Olga", "Peter", "Zo\xC3\xAB",
                                           "Kwame", "Sofia", "Hiroshi", "Maria", "John"};
  static constexpr const char* kLast[] = {"Smith", "M\xC3\xBCller", "Garc\xC3\xAD" "a", "Nakamura", "Okafor",
                                          "Ivanova", "Rossi", "Dubois", "Kowalski", "Chen", "Silva", "Berg"};
  static constexpr const char* kWords[] = {"the", "patient", "reported", "no", "change", "since", "last", "visit",
                                           "follow-up", "scheduled", "data", "entered", "by", "clinic", "staff",
                                           "value", "checked", "against", "source", "record"};
  static constexpr const char* kStreets[] = {"Main St", "High Street", "Elm Avenue", "Station Road", "Rue de la Paix",
                                             "Hauptstra\xC3\x9F" "e", "Via Roma", "Park Lane"};

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  template <std::size_t N>
  const char* pick(const char* const (&pool)[N]) {
    return pool[uniform(0, static_cast<int>(N) - 1)];
  }
  // A numeric cell, missing ("." as SAS stores it) in `percent` of the rows.
  Cell missing_or(int percent, double value) {
    if (uniform(0, 99) < percent) return RawCell{encode_u64(Endian::Little, 0xFFFFFE0000000000ULL)};
    return value;
  }
  std::string name() {
    std::string out = pick(kFirst);
    return out + " " + pick(kLast);
  }
  std::string address() {
    const int number = uniform(1, 9999);
    const char* street = pick(kStreets);
    return fmt::format("{} {}, {}", number, street, uniform(1000, 99999));
  }
  std::string sentence(std::size_t target) {
    std::string out;
    while (out.size() < target) {
      if (!out.empty()) out += ' ';
      out += pick(kWords);
    }
    out.resize(std::min(out.size(), target));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------------------------
// One output file, appended a chunk of rows at a time.

struct Variant {
  std::string kind;  // plain, rle, rdc
  std::uint32_t page_size = 0;
  std::filesystem::path path;
  std::FILE* file = nullptr;
  std::size_t metadata_pages = 0;
  std::uint64_t row_pages = 0;
  FileSpec head;  // header and metadata pages, written again at the end with the page count

  Compression compression() const {
    return kind == "rle" ? Compression::Rle : kind == "rdc" ? Compression::Rdc : Compression::None;
  }
};

DatasetSpec spec_for(const Variant& v, std::uint64_t total_rows) {
  DatasetSpec spec;
  spec.header.is_64bit = true;
  spec.header.page_size = v.page_size;
  spec.header.table_name = "CONVERT";
  spec.columns = table_columns();
  spec.row_count = total_rows;
  if (v.compression() != Compression::None) {
    spec.compression = v.compression();
    spec.placement = RowPlacement::Subheaders;
    // Rows start on a page of their own, so that every chunk's pages are rows only.
    spec.rows_on_metadata_page = false;
  }
  return spec;
}

bool holds_rows(const PageSpec& p) {
  return p.row_count != 0 || std::any_of(p.subheaders.begin(), p.subheaders.end(), [](const SubheaderSpec& s) {
           return s.kind == SubheaderKind::Row || s.kind == SubheaderKind::CompressedRow;
         });
}

void write_all(std::FILE* file, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Lays out one chunk of rows with the writer and appends its row pages.
void append_chunk(Variant& v, std::uint64_t total_rows, std::vector<Bytes> raw_rows,
                  std::vector<std::optional<Bytes>> payloads) {
  DatasetSpec spec = spec_for(v, total_rows);
  spec.raw_rows = std::move(raw_rows);
  spec.compressed_rows = std::move(payloads);
  FileSpec file = to_file_spec(spec);
  std::size_t first = 0;
  while (first < file.pages.size() && !holds_rows(file.pages[first])) ++first;
  if (v.file == nullptr) {
    v.metadata_pages = first;
    v.head.header = file.header;
    v.head.pages.assign(file.pages.begin(), file.pages.begin() + static_cast<std::ptrdiff_t>(first));
    v.file = std::fopen(v.path.c_str(), "wb");
    if (v.file == nullptr) throw std::runtime_error("cannot create " + v.path.string());
    // Room for the header and the metadata pages, filled in at the end.
    const Bytes room(file.header.header_size + first * std::size_t{v.page_size}, 0);
    write_all(v.file, room, v.path);
  } else if (first != v.metadata_pages) {
    throw std::logic_error("the metadata pages changed between chunks");
  }
  FileSpec rows;
  rows.header = file.header;
  rows.pages.assign(std::make_move_iterator(file.pages.begin() + static_cast<std::ptrdiff_t>(first)),
                    std::make_move_iterator(file.pages.end()));
  const Bytes bytes = build(rows);
  write_all(v.file, std::span<const std::uint8_t>(bytes).subspan(rows.header.header_size), v.path);
  v.row_pages += rows.pages.size();
}

void finish(Variant& v) {
  v.head.header.stored_page_count = v.metadata_pages + v.row_pages;
  const Bytes bytes = build(v.head);
  if (std::fseek(v.file, 0, SEEK_SET) != 0) throw std::runtime_error("cannot seek in " + v.path.string());
  write_all(v.file, bytes, v.path);
  if (std::fclose(v.file) != 0) throw std::runtime_error("cannot close " + v.path.string());
  v.file = nullptr;
}

// A compressed row is kept only when it is shorter than the row, as SAS does.
std::vector<std::optional<Bytes>> compress_rows(CompressionKind kind, const std::vector<Bytes>& rows) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(rows.size());
  for (const Bytes& row : rows) {
    Bytes packed = compress_row(kind, row);
    if (packed.size() < row.size()) out.emplace_back(std::move(packed));
    else out.emplace_back(std::nullopt);
  }
  return out;
}

int run(const Options& options) {
  std::filesystem::create_directories(options.dir);
  std::vector<Variant> variants;
  for (const std::uint32_t page_size : options.page_sizes) {
    for (const std::string& kind : options.kinds) {
      Variant v;
      v.kind = kind;
      v.page_size = page_size;
      v.path = options.dir / fmt::format("{}-{}k-{}.sas7bdat", kind, page_size / 1024, options.rows);
      std::fputs((v.path.string() + "\n").c_str(), stdout);
      if (std::filesystem::exists(std::filesystem::path(v.path).replace_extension(".done"))) continue;
      variants.push_back(std::move(v));
    }
  }
  if (variants.empty()) return 0;
  for (const Variant& v : variants) std::fprintf(stderr, "generating %s\n", v.path.c_str());

  // Plain files fill every data page: a chunk is a whole number of pages at each page size.
  const std::size_t row_length = static_cast<std::size_t>(row_length_of(spec_for(variants.front(), 0)));
  std::size_t page_rows = 1;
  for (const Variant& v : variants) {
    const std::size_t capacity = sas_row_capacity(v.page_size - 40, row_length);
    if (capacity == 0) throw std::runtime_error(fmt::format("a row does not fit a {}-byte page", v.page_size));
    page_rows = std::lcm(page_rows, capacity);
  }
  const std::size_t chunk_rows = page_rows * std::max<std::size_t>(1, kChunkRowsTarget / page_rows);

  Content content;
  DatasetSpec encoder = spec_for(variants.front(), 0);
  for (std::uint64_t done = 0; done < options.rows;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_rows, options.rows - done));
    encoder.rows.clear();
    for (std::size_t i = 0; i < count; ++i) encoder.rows.push_back(content.row(done + i));
    std::vector<Bytes> raw;
    raw.reserve(count);
    for (std::size_t i = 0; i < count; ++i) raw.push_back(encode_row(encoder, i));
    std::optional<std::vector<std::optional<Bytes>>> rle, rdc;
    for (Variant& v : variants) {
      std::vector<std::optional<Bytes>> payloads;
      if (v.compression() == Compression::Rle) {
        if (!rle) rle = compress_rows(CompressionKind::Rle, raw);
        payloads = *rle;
      } else if (v.compression() == Compression::Rdc) {
        if (!rdc) rdc = compress_rows(CompressionKind::Rdc, raw);
        payloads = *rdc;
      }
      append_chunk(v, options.rows, raw, std::move(payloads));
    }
    done += count;
  }
  for (Variant& v : variants) {
    finish(v);
    std::FILE* stamp = std::fopen(std::filesystem::path(v.path).replace_extension(".done").c_str(), "w");
    if (stamp == nullptr) throw std::runtime_error("cannot write the stamp of " + v.path.string());
    std::fputs("ok\n", stamp);
    std::fclose(stamp);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr,
                   "usage: convert_files --dir PATH [--rows N] [--page-sizes 4096,65536] [--kinds plain,rle,rdc]\n");
      return arg == "-h" || arg == "--help" ? 0 : 2;
    }
    const std::string value = argv[++i];
    try {
      if (arg == "--dir") {
        options.dir = value;
      } else if (arg == "--rows") {
        options.rows = std::stoull(value);
      } else if (arg == "--page-sizes") {
        options.page_sizes.clear();
        for (const std::string& p : quarry::tools::cli::split_list_value(value)) {
          options.page_sizes.push_back(static_cast<std::uint32_t>(std::stoul(p)));
        }
      } else if (arg == "--kinds") {
        options.kinds = quarry::tools::cli::split_list_value(value);
        for (const std::string& k : options.kinds) {
          if (k != "plain" && k != "rle" && k != "rdc") throw std::invalid_argument("unknown kind " + k);
        }
      } else {
        throw std::invalid_argument("unknown option " + std::string(arg));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "convert_files: %s\n", e.what());
      return 2;
    }
  }
  if (options.dir.empty()) {
    std::fprintf(stderr, "convert_files: --dir is required\n");
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "convert_files: %s\n", e.what());
    return 1;
  }
}
