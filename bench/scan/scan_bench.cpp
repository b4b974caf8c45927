// Scan throughput: generates large data sets with the test-side writer (numeric-only, mixed,
// mostly-ASCII text, windows-1252 text, RLE- and RDC-compressed), then times each scan mode
// over a memory map of each file and prints JSON: bytes per second of the file, bytes per
// second of the rows handed out, and the ratio to a floor measured in the same run over the
// same map — a plain pass that reads every 8-byte word. The mode parquet_export times the
// converter's whole Parquet path (decode, Arrow arrays, Parquet encoding, file writes) into a
// file beside the inputs, overwritten by each run and deleted at the end. The process_* modes
// run quarry-export itself in a fresh process per conversion (Parquet, CSV, and --max-rows
// 1000 to Parquet), with wall time, peak RSS and the ratio to a realistic floor measured in
// the same run: the file read with read() into a buffer from a fresh descriptor, as cat does.
// The mode fixture_profile times what quarry-roster does per file: open it by its path,
// sample 256 rows from its head, middle and tail, count its columns and derive its tags; set it
// beside a full typed scan to see what the profile costs.
//
//   scan_bench [--size-mib N] [--dir PATH] [--repeat N] [--files a,b] [--modes a,b] [--export PATH]
//
// Files are generated once into --dir (default: the temp folder) and reused while their size
// matches; the content is deterministic.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "corpus/fixture_profile.h"
#include "parquet_sink.h"
#include "quarry/dataset.h"
#include "quarry/file.h"
#include "quarry/scan.h"
#include "support/compress/compress.h"
#include "support/sas_writer/sas_writer.h"

namespace {

using namespace quarry;
using namespace quarry::testing;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t size_mib = 1024;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "quarry-scan-bench";
  int repeat = 3;
  std::vector<std::string> files;
  std::vector<std::string> modes;
  std::filesystem::path export_program;
};

bool wanted(const std::vector<std::string>& list, std::string_view name) {
  return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

// ---------------------------------------------------------------------------------------------
// Content.

class Content {
 public:
  explicit Content(std::uint64_t seed) : rng_(seed) {}
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  Cell number() {
    const int pick = uniform(0, 99);
    if (pick < 5) return RawCell{encode_u64(Endian::Little, 0xFFFFFE0000000000ULL)};  // "."
    if (pick < 60) return static_cast<double>(uniform(-100000, 100000));
    return uniform(-100000, 100000) / 64.0;
  }
  Cell date() { return static_cast<double>(uniform(-3000, 25000)); }
  Cell datetime() { return static_cast<double>(uniform(0, 2000000000)); }
  Cell time() { return static_cast<double>(uniform(0, 86399)); }
  // Clock readings with milliseconds, as SAS takes them from the system clock.
  Cell datetime_ms() { return uniform(0, 2000000000) + uniform(0, 999) / 1000.0; }
  Cell time_ms() { return uniform(0, 86399) + uniform(0, 999) / 1000.0; }

  // Short codes repeat; long texts vary in length and content.
  std::string code() {
    static const char* const kCodes[] = {"A1", "B22", "C333", "D4444", "E", "FF", "north", "south", "east", "west"};
    return kCodes[uniform(0, 9)];
  }
  std::string sentence(std::size_t width) {
    static const char* const kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "data",
                                         "set", "row", "page"};
    std::string out;
    const std::size_t target = static_cast<std::size_t>(uniform(0, static_cast<int>(width)));
    while (out.size() < target) {
      if (!out.empty()) out += ' ';
      out += kWords[uniform(0, 11)];
    }
    out.resize(std::min(out.size(), width));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  // windows-1252 text: mostly ASCII, a tenth with accented letters from a small pool.
  std::string latin(std::size_t width) {
    static const char* const kAccented[] = {"caf\xE9", "M\xFCller", "\x80 10", "na\xEFve", "Z\xFCrich", "se\xF1or"};
    if (uniform(0, 9) == 0) return kAccented[uniform(0, 5)];
    return sentence(width);
  }

 private:
  std::mt19937_64 rng_;
};

struct FileKind {
  const char* name;
  std::function<void(DatasetSpec&)> columns;
  std::function<std::vector<Cell>(Content&, const DatasetSpec&)> row;
  Compression compression = Compression::None;
  std::uint8_t encoding = 20;
};

std::vector<Cell> mixed_row(Content& c, const DatasetSpec& spec) {
  std::vector<Cell> row;
  for (const ColumnSpec& col : spec.columns) {
    if (col.type == ColumnType::Character) {
      row.push_back(col.width <= 8 ? c.code() : c.sentence(col.width));
    } else if (col.format == "DATE9") {
      row.push_back(c.date());
    } else if (col.format == "DATETIME20") {
      row.push_back(c.datetime());
    } else if (col.format == "TIME8") {
      row.push_back(c.time());
    } else {
      row.push_back(c.number());
    }
  }
  return row;
}

void mixed_columns(DatasetSpec& spec) {
  spec.columns = {numeric_column("x1"), numeric_column("x2"), numeric_column("x3"), numeric_column("x4"),
                  numeric_column("w1", 4), numeric_column("w2", 4), numeric_column("d1", 8, "DATE9"),
                  numeric_column("d2", 8, "DATE9"), numeric_column("dt", 8, "DATETIME20"),
                  numeric_column("t", 8, "TIME8"), character_column("c1", 8), character_column("c2", 8),
                  character_column("c3", 8), character_column("long1", 64), character_column("long2", 64)};
}

std::vector<FileKind> file_kinds() {
  std::vector<FileKind> kinds;
  kinds.push_back({"numeric",
                   [](DatasetSpec& spec) {
                     for (int i = 0; i < 16; ++i) spec.columns.push_back(numeric_column(fmt::format("x{}", i)));
                   },
                   [](Content& c, const DatasetSpec& spec) {
                     std::vector<Cell> row;
                     for (std::size_t i = 0; i < spec.columns.size(); ++i) row.push_back(c.number());
                     return row;
                   }});
  kinds.push_back({"mixed", mixed_columns, mixed_row});
  kinds.push_back({"ascii_text",
                   [](DatasetSpec& spec) {
                     spec.columns = {numeric_column("id"), character_column("a", 12), character_column("b", 12),
                                     character_column("c", 12), character_column("d", 12), character_column("e", 32),
                                     character_column("f", 32), character_column("g", 32),
                                     character_column("h", 100)};
                   },
                   [](Content& c, const DatasetSpec& spec) {
                     std::vector<Cell> row{c.number()};
                     for (std::size_t i = 1; i < spec.columns.size(); ++i) {
                       const std::uint32_t w = spec.columns[i].width;
                       row.push_back(w <= 12 ? c.code() : c.sentence(w));
                     }
                     return row;
                   }});
  kinds.push_back({"windows1252",
                   [](DatasetSpec& spec) {
                     spec.columns = {numeric_column("id"), numeric_column("d", 8, "DATE9"), character_column("a", 12),
                                     character_column("b", 12), character_column("c", 12), character_column("e", 12),
                                     character_column("f", 40), character_column("g", 40)};
                   },
                   [](Content& c, const DatasetSpec& spec) {
                     std::vector<Cell> row{c.number(), c.date()};
                     for (std::size_t i = 2; i < spec.columns.size(); ++i) row.push_back(c.latin(spec.columns[i].width));
                     return row;
                   },
                   Compression::None, 62});
  kinds.push_back({"datetime_ms",
                   [](DatasetSpec& spec) {
                     spec.columns = {numeric_column("id"), numeric_column("created", 8, "DATETIME22.3"),
                                     numeric_column("changed", 8, "DATETIME22.3"),
                                     numeric_column("at", 8, "TIME12.3"), numeric_column("x"),
                                     character_column("code", 8)};
                   },
                   [](Content& c, const DatasetSpec&) {
                     return std::vector<Cell>{c.number(), c.datetime_ms(), c.datetime_ms(), c.time_ms(), c.number(),
                                              c.code()};
                   }});
  kinds.push_back({"rle", mixed_columns, mixed_row, Compression::Rle});
  kinds.push_back({"rdc", mixed_columns, mixed_row, Compression::Rdc});
  return kinds;
}

// A tile of rows laid out by the writer, whose row pages are then repeated to the wanted
// size: the writer lays out every page, so the file is exactly what it would write for the
// repeated rows.
Bytes generate(const FileKind& kind, std::uint64_t target_bytes) {
  DatasetSpec spec;
  spec.header.is_64bit = true;
  spec.header.page_size = 65536;
  spec.header.encoding_code = kind.encoding;
  kind.columns(spec);
  Content content(42);
  const std::uint64_t row_length = row_length_of(spec);
  const std::uint64_t tile_rows = std::max<std::uint64_t>(1, (std::uint64_t{16} << 20) / row_length);
  for (std::uint64_t r = 0; r < tile_rows; ++r) spec.rows.push_back(kind.row(content, spec));
  if (kind.compression != Compression::None) {
    spec.placement = RowPlacement::Subheaders;
    spec.compression = kind.compression;
    spec.rows_on_metadata_page = false;
    const CompressionKind ck = kind.compression == Compression::Rle ? CompressionKind::Rle : CompressionKind::Rdc;
    spec.compressor = [ck](std::span<const std::uint8_t> row) { return std::optional<Bytes>(compress_row(ck, row)); };
  }
  FileSpec tile = to_file_spec(spec);
  std::size_t first_row_page = tile.pages.size();
  for (std::size_t i = 0; i < tile.pages.size(); ++i) {
    const PageSpec& p = tile.pages[i];
    const bool rows = p.row_count != 0 || std::any_of(p.subheaders.begin(), p.subheaders.end(), [](const auto& s) {
                        return s.kind == SubheaderKind::Row || s.kind == SubheaderKind::CompressedRow;
                      });
    if (rows) {
      first_row_page = i;
      break;
    }
  }
  const std::uint64_t tile_bytes = std::uint64_t{tile.pages.size() - first_row_page} * spec.header.page_size;
  const std::uint64_t copies = std::max<std::uint64_t>(1, target_bytes / tile_bytes);

  spec.row_count = tile_rows * copies;
  FileSpec file = to_file_spec(spec);
  const std::vector<PageSpec> row_pages(file.pages.begin() + static_cast<std::ptrdiff_t>(first_row_page),
                                        file.pages.end());
  file.pages.reserve(file.pages.size() + row_pages.size() * (copies - 1));
  for (std::uint64_t k = 1; k < copies; ++k) file.pages.insert(file.pages.end(), row_pages.begin(), row_pages.end());
  return build(file);
}

std::filesystem::path ensure_file(const FileKind& kind, const Options& options) {
  std::filesystem::create_directories(options.dir);
  const auto path = options.dir / fmt::format("{}-{}mib.sas7bdat", kind.name, options.size_mib);
  const auto stamp = std::filesystem::path(path).replace_extension(".done");
  if (std::filesystem::exists(path) && std::filesystem::exists(stamp)) return path;
  std::fprintf(stderr, "generating %s\n", path.c_str());
  const Bytes bytes = generate(kind, options.size_mib << 20);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  std::ofstream(stamp) << "ok\n";
  return path;
}

// ---------------------------------------------------------------------------------------------
// Timing.

struct Timing {
  double seconds = 0;
  std::uint64_t rows = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t batches = 0;
  // Text cells of dictionary columns, and those the dictionary served or recorded.
  std::uint64_t dictionary_cells = 0;
  std::uint64_t dictionary_coded = 0;
  // parquet_export: the size of the written file.
  std::uint64_t output_bytes = 0;
};

template <class F>
Timing best_of(int repeat, F&& run) {
  Timing best;
  best.seconds = 1e300;
  for (int i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    Timing t = run();
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (t.seconds < best.seconds) best = t;
  }
  return best;
}

volatile std::uint64_t g_floor_sink = 0;

// The floor: every 8-byte word of the map, folded so that nothing can be skipped.
Timing floor_pass(std::span<const std::uint8_t> bytes) {
  std::uint64_t acc = 0;
  const std::size_t words = bytes.size() / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i * 8, 8);
    acc ^= w;
  }
  g_floor_sink = acc;
  return Timing{0, 0, bytes.size(), 0};
}

Timing must(const Result<ScanStats>& stats, std::uint64_t row_length, std::uint64_t batches = 0) {
  if (!stats) throw std::runtime_error(stats.error().to_string());
  return Timing{0, stats->rows_emitted, stats->rows_emitted * row_length, batches ? batches : stats->decode_batches};
}

// The converter's Parquet path with its default options: every row, every column.
Timing parquet_export(const Dataset& dataset, const std::filesystem::path& output) {
  exporter::ParquetSinkOptions options;
  options.create.overwrite = true;
  if (auto written = exporter::write_parquet(dataset, output, options); !written) {
    throw std::runtime_error(written.error().message());
  }
  const std::uint64_t rows = dataset.layout().row_count;
  Timing t{0, rows, rows * dataset.layout().row_length, 0};
  t.output_bytes = std::filesystem::file_size(output);
  return t;
}

// The fixture profile of the file with the default sample size, from its path as the roster
// opens it; `rows` is the sample's row count.
Timing fixture_profile(const std::filesystem::path& input) {
  const quarry::tools::corpus::FixtureReport report = quarry::tools::corpus::profile_fixture(input, 256);
  const auto* facts = report.outcome.facts();
  if (facts == nullptr) throw std::runtime_error(*report.outcome.error_text());
  if (report.sample_error) throw std::runtime_error(*report.sample_error);
  return Timing{0, facts->sample.rows_sampled, facts->sample.rows_sampled * facts->row_len, 0};
}

Timing run_mode(std::string_view mode, const Dataset& dataset, const std::filesystem::path& input,
                const std::filesystem::path& parquet_output) {
  if (mode == "parquet_export") return parquet_export(dataset, parquet_output);
  if (mode == "fixture_profile") return fixture_profile(input);
  ScanRequest request(dataset);
  const std::uint64_t row_length = dataset.layout().row_length;
  if (mode == "raw_rows") {
    request.decode_mode = DecodeMode::Raw;
    std::uint64_t bytes = 0;
    auto stats = visit_raw_rows(request, [&](std::uint64_t, std::span<const std::uint8_t> row) -> VisitResult {
      bytes += row.size();
      return VisitFlow::Continue;
    });
    return must(stats, row_length);
  }
  request.decode_mode = mode.starts_with("typed_lossless") ? DecodeMode::TypedLossless : DecodeMode::Typed;
  if (mode.ends_with("_rows")) {
    std::uint64_t cells = 0;
    auto stats = visit_rows(request, [&](std::uint64_t, std::span<const ValueRef> values) -> VisitResult {
      cells += values.size();
      return VisitFlow::Continue;
    });
    return must(stats, row_length);
  }
  std::uint64_t cells = 0;
  std::uint64_t coded = 0;
  auto stats = visit_batches(request, [&](const DecodedBatch& batch) -> VisitResult {
    for (const DecodedColumn& column : batch.columns) {
      const auto* text = std::get_if<Utf8Column>(&column);
      if (text == nullptr || !text->codes) continue;
      cells += text->codes->size();
      for (std::uint32_t code : *text->codes) coded += code != kEmptyTextCode && code != kNoDictionaryCode;
    }
    return VisitFlow::Continue;
  });
  Timing t = must(stats, row_length);
  t.dictionary_cells = cells;
  t.dictionary_coded = coded;
  return t;
}

std::string json_number(double v) { return fmt::format("{:.6g}", v); }

std::string json_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// A fresh process, as a user runs it.

// The realistic floor: the file read as `cat` reads it — a fresh descriptor, read() calls
// into one 128 KiB buffer — with the input in the page cache.
Timing cat_floor(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  std::vector<std::uint8_t> buffer(std::size_t{128} << 10);
  std::uint64_t total = 0;
  std::uint64_t acc = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
    acc ^= buffer[0];
  }
  ::close(fd);
  g_floor_sink = acc;
  return Timing{0, 0, total, 0};
}

struct ProcessRun {
  double seconds = 0;
  std::uint64_t peak_rss_bytes = 0;
  int status = 0;
};

// Runs quarry-export in a fresh process (fork and exec) and waits for it: wall time and the
// child's peak resident set.
ProcessRun run_export(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::execv(name.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  ProcessRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

ProcessRun best_process(int repeat, const std::filesystem::path& program, const std::vector<std::string>& args) {
  ProcessRun best;
  best.seconds = 1e300;
  for (int i = 0; i < repeat; ++i) {
    const ProcessRun run = run_export(program, args);
    if (run.status != 0) return run;
    if (run.seconds < best.seconds) best = run;
  }
  return best;
}

// The quarry-export built beside this program (build/<tree>/bin), unless --export names one.
std::filesystem::path default_export_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "quarry-export";
  return self.parent_path().parent_path().parent_path() / "bin" / "quarry-export";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--size-mib") options.size_mib = std::stoull(std::string(value()));
    else if (arg == "--dir") options.dir = std::string(value());
    else if (arg == "--repeat") options.repeat = std::max(1, std::stoi(std::string(value())));
    else if (arg == "--files") options.files = quarry::tools::cli::split_list_value(value());
    else if (arg == "--modes") options.modes = quarry::tools::cli::split_list_value(value());
    else if (arg == "--export") options.export_program = std::string(value());
    else {
      std::fprintf(stderr,
                   "usage: scan_bench [--size-mib N] [--dir PATH] [--repeat N] [--files a,b] [--modes a,b] "
                   "[--export PATH]\n");
      return arg == "-h" || arg == "--help" ? 0 : 2;
    }
  }
  const char* const kModes[] = {"raw_rows", "typed_rows", "typed_lossless_rows", "typed_batches",
                                "typed_lossless_batches", "parquet_export", "fixture_profile"};
  // Fresh processes of quarry-export, timed against the cat floor.
  const char* const kProcessModes[] = {"process_parquet", "process_csv", "process_max_rows_1000"};
  if (options.export_program.empty()) options.export_program = default_export_program();

  try {
    std::string out = "{\n  \"size_mib\": " + std::to_string(options.size_mib) + ",\n  \"files\": [";
    bool first_file = true;
    for (const FileKind& kind : file_kinds()) {
      if (!wanted(options.files, kind.name)) continue;
      const auto path = ensure_file(kind, options);
      auto map = MappedFile::open(path);
      if (!map) throw std::runtime_error(map.error().to_string());
      auto dataset = open_in_memory(*map);
      if (!dataset) throw std::runtime_error(dataset.error().to_string());
      const std::span<const std::uint8_t> bytes = (*map)->bytes();
      floor_pass(bytes);  // maps every page in before anything is timed
      if (auto table = dataset->page_descriptor_table(); !table) throw std::runtime_error(table.error().to_string());
      const Timing floor = best_of(options.repeat, [&] { return floor_pass(bytes); });
      const double floor_rate = static_cast<double>(bytes.size()) / floor.seconds;
      std::fprintf(stderr, "%s: %zu bytes, floor %.2f GB/s\n", kind.name, bytes.size(), floor_rate / 1e9);

      out += first_file ? "\n" : ",\n";
      first_file = false;
      out += fmt::format("    {{\n      \"name\": \"{}\",\n      \"bytes\": {},\n      \"rows\": {},\n"
                         "      \"row_length\": {},\n      \"compression\": \"{}\",\n"
                         "      \"floor_bytes_per_second\": {},\n      \"modes\": [",
                         kind.name, bytes.size(), dataset->layout().row_count, dataset->layout().row_length,
                         kind.compression == Compression::Rle   ? "rle"
                         : kind.compression == Compression::Rdc ? "rdc"
                                                                : "none",
                         json_number(floor_rate));
      const auto parquet_output = std::filesystem::path(path).replace_extension(".parquet");
      bool first_mode = true;
      for (const char* mode : kModes) {
        if (!wanted(options.modes, mode)) continue;
        // A mode that fails on a file (a conversion this build cannot do yet) is reported, and
        // the other modes and files still run.
        Timing t;
        try {
          t = best_of(options.repeat, [&] { return run_mode(mode, *dataset, path, parquet_output); });
        } catch (const std::exception& e) {
          std::fprintf(stderr, "  %-24s failed: %s\n", mode, e.what());
          out += first_mode ? "\n" : ",\n";
          first_mode = false;
          out += fmt::format("        {{\"mode\": \"{}\", \"error\": \"{}\"}}", mode, json_escape(e.what()));
          continue;
        }
        const double rate = static_cast<double>(bytes.size()) / t.seconds;
        const double row_rate = static_cast<double>(t.row_bytes) / t.seconds;
        std::fprintf(stderr, "  %-24s %7.3f s  %6.2f GB/s file  %6.2f GB/s rows  %.2f of floor\n", mode, t.seconds,
                     rate / 1e9, row_rate / 1e9, rate / floor_rate);
        out += first_mode ? "\n" : ",\n";
        first_mode = false;
        out += fmt::format("        {{\"mode\": \"{}\", \"seconds\": {}, \"rows\": {}, \"bytes_per_second\": {}, "
                           "\"row_bytes_per_second\": {}, \"ratio_to_floor\": {}",
                           mode, json_number(t.seconds), t.rows, json_number(rate), json_number(row_rate),
                           json_number(rate / floor_rate));
        if (t.dictionary_cells != 0) {
          out += fmt::format(", \"dictionary_cells\": {}, \"dictionary_coded_cells\": {}", t.dictionary_cells,
                             t.dictionary_coded);
        }
        if (t.output_bytes != 0) out += fmt::format(", \"output_bytes\": {}", t.output_bytes);
        out += "}";
      }
      std::filesystem::remove(parquet_output);
      out += "\n      ]";

      // A fresh process per conversion: first touches of the input are part of what it costs.
      bool any_process = false;
      for (const char* mode : kProcessModes) any_process = any_process || wanted(options.modes, mode);
      if (any_process) {
        const Timing cat = best_of(options.repeat, [&] { return cat_floor(path); });
        const double cat_rate = static_cast<double>(bytes.size()) / cat.seconds;
        std::fprintf(stderr, "  %-24s %7.3f s  %6.2f GB/s file\n", "cat_floor", cat.seconds, cat_rate / 1e9);
        out += fmt::format(",\n      \"cat_floor_seconds\": {},\n      \"cat_floor_bytes_per_second\": {},\n"
                           "      \"processes\": [",
                           json_number(cat.seconds), json_number(cat_rate));
        bool first_process = true;
        double whole_parquet = 0;
        for (const char* mode : kProcessModes) {
          if (!wanted(options.modes, mode)) continue;
          const std::string_view m = mode;
          const bool csv = m == "process_csv";
          const auto output = std::filesystem::path(path).replace_extension(csv ? ".csv" : ".parquet");
          std::vector<std::string> args{path.string(), "--out", output.string(), "--overwrite", "-q"};
          if (csv) args.insert(args.end(), {"--sink", "csv"});
          if (m == "process_max_rows_1000") args.insert(args.end(), {"--max-rows", "1000"});
          const ProcessRun run = best_process(options.repeat, options.export_program, args);
          std::filesystem::remove(output);
          const double rate = static_cast<double>(bytes.size()) / run.seconds;
          if (m == "process_parquet" && run.status == 0) whole_parquet = run.seconds;
          std::fprintf(stderr, "  %-24s %7.3f s  %6.2f GB/s file  %.3f of cat  peak RSS %.1f MiB%s\n", mode,
                       run.seconds, rate / 1e9, rate / cat_rate, static_cast<double>(run.peak_rss_bytes) / 1048576.0,
                       run.status == 0 ? "" : "  (failed)");
          out += first_process ? "\n" : ",\n";
          first_process = false;
          out += fmt::format("        {{\"mode\": \"{}\", \"exit_status\": {}, \"seconds\": {}, "
                             "\"bytes_per_second\": {}, \"ratio_to_cat\": {}, \"peak_rss_bytes\": {}",
                             mode, run.status, json_number(run.seconds), json_number(rate),
                             json_number(rate / cat_rate), run.peak_rss_bytes);
          if (m == "process_max_rows_1000" && whole_parquet > 0) {
            out += fmt::format(", \"share_of_whole_parquet\": {}", json_number(run.seconds / whole_parquet));
          }
          out += "}";
        }
        out += "\n      ]";
      }
      out += "\n    }";
    }
    out += "\n  ]\n}\n";
    std::fputs(out.c_str(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
