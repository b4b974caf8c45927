/*
 * Opens one image of a data set through each source kind and turns the outcome into text that
 * tests can compare. open_bytes_as hands the Bytes kind a shared copy of the vector, and writes
 * the bytes to a TempFile for the other kinds so that open_path_as reaches them through the file
 * system by mapping or by buffered reads. outcome_text reduces a result to "ok" or the error's
 * display text. fingerprint prints the header, the layout and each column on its own line, so two
 * sources that open the same bytes differently give different strings.
 */
#include "open_harness.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "support/sas_writer/sas_writer.h"

namespace quarry::testing {
namespace {

// Present text is quoted, so an empty string prints as "" and stays distinct from "none".
std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("\"{}\"", *text) : std::string("none");
}

// Prints the raw tick count of the clock's duration, so fingerprints compare the exact stored
// instant rather than a rounded one.
std::string optional_time(const std::optional<TimePoint>& point) {
  return point ? fmt::format("{}", point->time_since_epoch().count()) : std::string("none");
}

}  // namespace

std::string_view source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Map:
      return "map";
    case SourceKind::Buffered:
      return "buffered";
    case SourceKind::Bytes:
      return "bytes";
  }
  // Reached only for a value outside the three named kinds.
  return "?";
}

Result<Dataset> open_path_as(SourceKind kind, const std::filesystem::path& path) {
  switch (kind) {
    case SourceKind::Map: {
      QUARRY_ASSIGN_OR_RETURN(auto map, MappedFile::open(path));
      return open_in_memory(std::move(map));
    }
    case SourceKind::Buffered: {
      QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path));
      return open_buffered(path, std::move(file));
    }
    case SourceKind::Bytes: {
      // Reads the whole file byte for byte. If the stream fails to open, the range is empty and
      // the empty buffer still goes to open_in_memory.
      std::ifstream in(path, std::ios::binary);
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                               std::istreambuf_iterator<char>());
      // Converts the pointer to point to const, the form open_in_memory takes, without copying the
      // bytes again.
      return open_in_memory(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(bytes)));
    }
  }
  return fail(Error::io("unknown source"));
}

Result<Dataset> open_bytes_as(SourceKind kind, const std::vector<std::uint8_t>& bytes) {
  if (kind == SourceKind::Bytes) {
    return open_in_memory(std::make_shared<const std::vector<std::uint8_t>>(bytes));
  }
  // The bytes are written to a temporary file so the Map and Buffered kinds open a real path, just
  // as callers of open_path_as do.
  TempFile file(bytes, "open");
  return open_path_as(kind, file.path());
}

// Success prints "ok"; failure prints the error's display text, the same string an OpenCase stores
// as its expected error.
std::string outcome_text(const Result<Dataset>& result) { return result ? "ok" : result.error().to_string(); }

std::string fingerprint(const Dataset& dataset) {
  const DatasetHeader& h = dataset.header();
  const DatasetLayout& l = dataset.layout();
  // The compression enums are cast to int because fmt cannot format them directly. Header and
  // layout each record pages, rows, page size and row length, and both sets are printed so a
  // mismatch between them shows up too.
  std::string out = fmt::format(
      "table={} label={} encoding={} pages={} rows={} created={} modified={} page_size={} row_length={} "
      "big_endian={} compression={}\n",
      optional_text(h.table_name), optional_text(h.file_label), optional_text(h.encoding), h.page_count, h.row_count,
      optional_time(h.created), optional_time(h.modified), h.page_size, h.row_length, h.big_endian,
      static_cast<int>(h.compression));
  out += fmt::format(
      "release={} pages={} int_width={} header_size={} page_size={} page_header={} pointer={} big_endian={} "
      "is_64bit={} variant_magic={} rows={} rows_per_mix_page={} row_length={} compression={}\n",
      l.sas_release, l.page_count, l.int_width, l.header_size, l.page_size, l.page_header_size, l.pointer_size,
      l.big_endian, l.is_64bit, l.variant_magic, l.row_count, l.rows_per_mix_page, l.row_length,
      static_cast<int>(l.compression));
  for (const ColumnDescriptor& c : l.columns) {
    out += fmt::format("  {} name=\"{}\" format={} label={} offset={} width={} kind={}\n", c.index, c.name,
                       optional_text(c.format), optional_text(c.label), c.offset, c.width,
                       logical_kind_name(c.kind));
  }
  return out;
}

// Seconds since the clock's epoch as a double, keeping any fraction of a second.
double unix_seconds(TimePoint point) {
  return std::chrono::duration<double>(point.time_since_epoch()).count();
}

}  // namespace quarry::testing
