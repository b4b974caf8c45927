/*
 * Reads the corpus manifest into the list of data sets to judge, and reads each reference as rows
 * of text cells. `referenced_files` finds its columns by the manifest's header line, keeps the
 * sas7bdat rows that name CSV or TSV references, picks a writer from each reference path and gives
 * each pair a unique test name. `read_reference` splits SAS-formatted text on tabs line by line,
 * or hands CSV text to `parse_csv` and takes its first record as the header.
 */
#include "reference_table.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quarry::testing::refs {
namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Always yields at least one field: "a\t" gives "a" and "", and an empty line gives one empty
// field.
std::vector<std::string> split(std::string_view line, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = line.find(separator, start);
    out.emplace_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The loop stops once `start` reaches the end, so a final newline adds no empty line and empty
// text gives none; a "\r" before each "\n" is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The folder test comes first, so a path that holds "/dates/tsv/" is SAS text whatever its prefix;
// any other path is taken for parso CSV.
Writer writer_of(const std::string& reference) {
  if (reference.find("/dates/tsv/") != std::string::npos) return Writer::SasFormatted;
  if (reference.starts_with("pyreadstat/")) return Writer::PyreadstatCsv;
  return Writer::ParsoCsv;
}

std::string test_name_of(const std::string& data_set) {
  // The last two folders and the stem keep names short yet unique (one file exists twice).
  std::filesystem::path p(data_set);
  // "a/b/c/d.sas7bdat" gives "b_c_d"; any byte that is not an ASCII letter or digit then becomes
  // '_'.
  const std::string raw = p.parent_path().parent_path().filename().string() + "_" +
                          p.parent_path().filename().string() + "_" + p.stem().string();
  std::string name;
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    name += (u < 0x80 && std::isalnum(u)) ? c : '_';
  }
  return name;
}

}  // namespace

std::string_view writer_name(Writer writer) {
  switch (writer) {
    case Writer::SasFormatted: return "SAS formatted text";
    case Writer::ParsoCsv: return "parso CSV";
    case Writer::PyreadstatCsv: return "pyreadstat CSV";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

std::vector<ReferencedFile> referenced_files(const std::filesystem::path& corpus) {
  const std::string manifest = read_whole(corpus / "MANIFEST.tsv");
  const std::vector<std::string_view> lines = lines_of(manifest);
  if (lines.empty()) throw std::runtime_error("empty manifest");
  const std::vector<std::string> names = split(lines.front(), '\t');
  std::map<std::string, std::size_t> column;
  // A repeated header name keeps its last position; `at` below throws when a needed column is
  // absent.
  for (std::size_t i = 0; i < names.size(); ++i) column[names[i]] = i;
  const std::size_t path_at = column.at("rel_path");
  const std::size_t kind_at = column.at("kind");
  const std::size_t refs_at = column.at("reference_files");

  std::vector<ReferencedFile> out;
  std::set<std::string> taken;
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const std::vector<std::string> fields = split(lines[l], '\t');
    if (fields.size() <= refs_at || fields[kind_at] != "sas7bdat" || fields[refs_at].empty()) continue;
    for (const std::string& reference : split(fields[refs_at], ';')) {
      if (reference.ends_with("_meta.csv")) continue;
      if (!reference.ends_with(".csv") && !reference.ends_with(".tsv")) continue;
      ReferencedFile file{fields[path_at], reference, writer_of(reference), test_name_of(fields[path_at])};
      while (!taken.insert(file.test_name).second) file.test_name += "_";
      out.push_back(std::move(file));
    }
  }
  return out;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  // Keeps a final record that lacks its newline ("x" gives one record) while "a\n" gives no empty
  // second record.
  bool any = false;  // the current record has begun
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one and line breaks stay in the field; an
      // unclosed quote runs to the end of the text.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // "\r\n" ends one record, not two; a blank line still yields a record of one empty field.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any) {
    record.push_back(std::move(field));
    records.push_back(std::move(record));
  }
  return records;
}

ReferenceTable read_reference(const std::filesystem::path& path, Writer writer) {
  std::string text = read_whole(path);
  ReferenceTable table;
  if (writer == Writer::SasFormatted) {
    for (const std::string_view line : lines_of(text)) table.rows.push_back(split(line, '\t'));
    return table;
  }
  // The mark is dropped before parsing so that the first header name does not carry it.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  table.rows = parse_csv(text);
  // Empty text leaves both the header and the rows empty.
  if (!table.rows.empty()) {
    table.header = std::move(table.rows.front());
    table.rows.erase(table.rows.begin());
  }
  return table;
}

}  // namespace quarry::testing::refs
