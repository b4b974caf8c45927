/*
 * Reads a Parquet file the writer produced back into its footer, schema elements and decoded cell
 * columns, and refuses anything outside the narrow form it expects. read_parquet_contents checks
 * the PAR1 magic at both ends and decodes the Thrift footer. It then walks every row group and
 * each leaf column chunk page by page: page header, optional zstd decompression, definition levels
 * for optional columns, then PLAIN values through decode_values. Cells of all row groups are
 * appended to one Column per leaf, and page sizes and counts are kept in ChunkFacts for the tests
 * to inspect. cells_of turns an Arrow array into the same cell form so the two can be compared.
 */
#include "parquet_test_reader.h"

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "parquet/rle_hybrid.h"
#include "parquet/zstd_codec.h"

namespace quarry::testing {

namespace thrift = platform::thrift;

namespace {

// Every reader error is Arrow-kind and starts with "test reader: ", which sets it apart from
// errors raised by the code under test.
Error bad(std::string_view what) { return Error::arrow(fmt::format("test reader: {}", what)); }

// Accepts the field only if it holds the int64 alternative, so an absent id and a field of another
// type give the same error.
Result<std::int64_t> get_int(const thrift::Struct& s, std::int16_t id) {
  const thrift::Value* v = thrift::find(s, id);
  if (v == nullptr || !std::holds_alternative<std::int64_t>(v->data)) return fail(bad(fmt::format("no integer field {}", id)));
  return v->as_int();
}

Result<const thrift::Struct*> get_struct(const thrift::Struct& s, std::int16_t id) {
  const thrift::Value* v = thrift::find(s, id);
  if (v == nullptr || !v->is_struct()) return fail(bad(fmt::format("no struct field {}", id)));
  return &v->as_struct();
}

Result<const thrift::List*> get_list(const thrift::Struct& s, std::int16_t id) {
  const thrift::Value* v = thrift::find(s, id);
  if (v == nullptr || !std::holds_alternative<thrift::List>(v->data)) return fail(bad(fmt::format("no list field {}", id)));
  return &v->as_list();
}

// memcpy instead of a pointer cast lets reads start at any offset in a page whatever its
// alignment; bytes are taken in host order.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Walks count slots. A slot whose definition level is 0 becomes a null and consumes no bytes, so
// the body holds values only for present slots, and empty levels mean a required column with every
// slot present. Example: INT32 with levels {1, 0, 1} and an 8-byte body gives {v0, null, v1}.
Status decode_values(std::span<const std::uint8_t> body, std::int64_t physical, const std::vector<std::uint32_t>& levels,
                     std::size_t count, Column& out) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!levels.empty() && levels[i] == 0) {
      out.emplace_back(std::nullopt);
      continue;
    }
    switch (physical) {
      case 1:
        // pos never passes body.size(), so this subtraction cannot wrap; each case checks the
        // bytes left before it reads.
        if (body.size() - pos < 4) return fail(bad("INT32 past the page"));
        // INT32 is widened into the int64 alternative, the same form cells_of gives 32-bit Arrow
        // types, so read and written columns compare directly.
        out.emplace_back(ParquetCell{std::int64_t{load<std::int32_t>(body.data() + pos)}});
        pos += 4;
        break;
      case 2:
        if (body.size() - pos < 8) return fail(bad("INT64 past the page"));
        out.emplace_back(ParquetCell{load<std::int64_t>(body.data() + pos)});
        pos += 8;
        break;
      case 5:
        if (body.size() - pos < 8) return fail(bad("DOUBLE past the page"));
        out.emplace_back(ParquetCell{load<double>(body.data() + pos)});
        pos += 8;
        break;
      // BYTE_ARRAY is a 4-byte length followed by that many bytes; both the length and the bytes
      // are checked against what is left.
      case 6: {
        if (body.size() - pos < 4) return fail(bad("BYTE_ARRAY length past the page"));
        const auto length = load<std::uint32_t>(body.data() + pos);
        pos += 4;
        if (body.size() - pos < length) return fail(bad("BYTE_ARRAY past the page"));
        out.emplace_back(ParquetCell{std::string(reinterpret_cast<const char*>(body.data() + pos), length)});
        pos += length;
        break;
      }
      default:
        return fail(bad(fmt::format("unexpected physical type {}", physical)));
    }
  }
  // The page must end exactly with its last value; leftover bytes mean the value count or the
  // encoding disagrees with what was written.
  if (pos != body.size()) return fail(bad(fmt::format("{} bytes left over after the values", body.size() - pos)));
  return {};
}

}  // namespace

// EXPECT rather than ASSERT, so the caller keeps going; a missing field yields -1, which callers
// comparing with 0, 1 or 3 treat as a mismatch.
std::int64_t int_field(const thrift::Struct& s, std::int16_t id) {
  auto v = get_int(s, id);
  EXPECT_TRUE(v.has_value()) << "missing integer field " << id;
  return v.value_or(-1);
}

Result<ParquetContents> read_parquet_contents(std::span<const std::uint8_t> file) {
  // Two 4-byte magics and the 4-byte footer length make 12 bytes the least a file can hold.
  if (file.size() < 12) return fail(bad("shorter than magic and footer length"));
  if (std::memcmp(file.data(), "PAR1", 4) != 0 || std::memcmp(file.data() + file.size() - 4, "PAR1", 4) != 0) {
    return fail(bad("missing PAR1 magic"));
  }
  const auto footer_length = load<std::uint32_t>(file.data() + file.size() - 8);
  // The footer must fit between the leading magic and the trailing length and magic. Example: a
  // 100-byte file with footer length 50 puts the footer at bytes 42 to 91.
  if (footer_length > file.size() - 12) return fail(bad("footer length beyond the file"));
  const auto footer_bytes = file.subspan(file.size() - 8 - footer_length, footer_length);
  std::size_t consumed = 0;
  ParquetContents out;
  // read_struct reports how many bytes it used; anything after the struct inside the footer area
  // is refused.
  QUARRY_ASSIGN_OR_RETURN(out.footer, thrift::read_struct(footer_bytes, &consumed));
  if (consumed != footer_bytes.size()) return fail(bad("footer has trailing bytes"));

  // FileMetaData field 2 is the flat schema list: element 0 is the root and each further element
  // one leaf column.
  QUARRY_ASSIGN_OR_RETURN(const thrift::List* schema, get_list(out.footer, 2));
  for (const auto& element : schema->items) out.schema.push_back(element.as_struct());
  QUARRY_ASSIGN_OR_RETURN(out.num_rows, get_int(out.footer, 3));
  // Key/value metadata (field 5) and created_by (field 6) are optional; each entry holds its key
  // in field 1 and its value in field 2, and a repeated key keeps the last value.
  if (const auto* kv = thrift::find(out.footer, 5)) {
    for (const auto& item : kv->as_list().items) {
      const auto& entry = item.as_struct();
      out.key_value[thrift::find(entry, 1)->as_binary()] = thrift::find(entry, 2)->as_binary();
    }
  }
  if (const auto* created = thrift::find(out.footer, 6)) out.created_by = created->as_binary();

  // A flat schema is assumed, one leaf per element after the root; a schema that is only a root,
  // or empty, gives no columns.
  const std::size_t leaves = out.schema.empty() ? 0 : out.schema.size() - 1;
  out.columns.resize(leaves);
  QUARRY_ASSIGN_OR_RETURN(const thrift::List* row_groups, get_list(out.footer, 4));
  for (const auto& group_value : row_groups->items) {
    const auto& group = group_value.as_struct();
    QUARRY_ASSIGN_OR_RETURN(const std::int64_t rows, get_int(group, 3));
    out.row_group_rows.push_back(rows);
    QUARRY_ASSIGN_OR_RETURN(const thrift::List* chunks, get_list(group, 1));
    // Each row group must list one chunk per leaf in schema order, so chunk c maps to schema
    // element c + 1.
    if (chunks->items.size() != leaves) return fail(bad("row group column count differs from the schema"));
    std::vector<ChunkFacts> chunk_facts;
    for (std::size_t c = 0; c < leaves; ++c) {
      QUARRY_ASSIGN_OR_RETURN(const thrift::Struct* meta, get_struct(chunks->items[c].as_struct(), 3));
      ChunkFacts facts{*meta, {}};
      QUARRY_ASSIGN_OR_RETURN(const std::int64_t physical, get_int(*meta, 1));
      QUARRY_ASSIGN_OR_RETURN(const std::int64_t codec, get_int(*meta, 4));
      QUARRY_ASSIGN_OR_RETURN(const std::int64_t num_values, get_int(*meta, 5));
      QUARRY_ASSIGN_OR_RETURN(const std::int64_t compressed_total, get_int(*meta, 7));
      QUARRY_ASSIGN_OR_RETURN(const std::int64_t offset, get_int(*meta, 9));
      // Repetition type 1 is OPTIONAL; only optional columns carry definition levels in their
      // pages.
      const bool optional = int_field(out.schema[c + 1], 3) == 1;
      if (num_values != rows) return fail(bad("chunk value count differs from the row group's rows"));
      // The chunk must start after the leading magic and end before the footer begins.
      if (offset < 4 || compressed_total < 0 || static_cast<std::uint64_t>(offset + compressed_total) > file.size() - 8 - footer_length) {
        return fail(bad("chunk outside the data area"));
      }
      auto chunk = file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(compressed_total));
      std::int64_t seen = 0;
      platform::Buffer scratch;
      // Pages follow one another inside the chunk, each a Thrift page header and then
      // compressed_size bytes of body, until the chunk's bytes run out.
      while (!chunk.empty()) {
        std::size_t header_bytes = 0;
        QUARRY_ASSIGN_OR_RETURN(const thrift::Struct header, thrift::read_struct(chunk, &header_bytes));
        QUARRY_ASSIGN_OR_RETURN(const std::int64_t page_type, get_int(header, 1));
        // Page type 0 is a V1 data page; a dictionary page or a V2 page fails here.
        if (page_type != 0) return fail(bad("not a V1 data page"));
        PageFacts page;
        QUARRY_ASSIGN_OR_RETURN(page.uncompressed_size, get_int(header, 2));
        QUARRY_ASSIGN_OR_RETURN(page.compressed_size, get_int(header, 3));
        QUARRY_ASSIGN_OR_RETURN(const thrift::Struct* data_header, get_struct(header, 5));
        QUARRY_ASSIGN_OR_RETURN(page.num_values, get_int(*data_header, 1));
        // Data page header fields 2 and 3 must be 0 and 3, which in Parquet's Encoding enum are
        // PLAIN and RLE.
        if (int_field(*data_header, 2) != 0 || int_field(*data_header, 3) != 3) return fail(bad("unexpected page encodings"));
        chunk = chunk.subspan(header_bytes);
        if (static_cast<std::uint64_t>(page.compressed_size) > chunk.size()) return fail(bad("page past its chunk"));
        auto body = chunk.subspan(0, static_cast<std::size_t>(page.compressed_size));
        chunk = chunk.subspan(body.size());
        if (codec == 6) {
          // scratch is reused across pages and body then points into it, so the page has to be
          // decoded before the next iteration decompresses over it.
          QUARRY_TRY(platform::parquet::zstd_decompress(body, static_cast<std::size_t>(page.uncompressed_size), scratch));
          body = scratch.bytes();
        } else if (codec != 0) {
          return fail(bad("unexpected codec"));
        } else if (page.compressed_size != page.uncompressed_size) {
          return fail(bad("uncompressed page with two sizes"));
        }
        std::vector<std::uint32_t> levels;
        const auto count = static_cast<std::size_t>(page.num_values);
        if (optional) {
          if (body.size() < 4) return fail(bad("levels length past the page"));
          // Levels of an optional column come first: a 4-byte length, then that many bytes of
          // RLE/bit-packed hybrid data at bit width 1, decoded into exactly count levels.
          const auto levels_length = load<std::uint32_t>(body.data());
          if (levels_length > body.size() - 4) return fail(bad("levels past the page"));
          QUARRY_ASSIGN_OR_RETURN(levels, platform::parquet::decode_rle_hybrid(body.subspan(4, levels_length), 1, count));
          body = body.subspan(4 + levels_length);
        }
        // Values of every page and row group append to the same column, so out.columns[c] ends up
        // holding the rows in file order.
        QUARRY_TRY(decode_values(body, physical, levels, count, out.columns[c]));
        seen += page.num_values;
        facts.pages.push_back(page);
      }
      // The page counts must add up to the chunk's num_values, which already had to equal the row
      // group's rows.
      if (seen != num_values) return fail(bad("pages hold a different value count than the chunk"));
      chunk_facts.push_back(std::move(facts));
    }
    out.chunks.push_back(std::move(chunk_facts));
  }
  return out;
}

// Nulls come from the array's validity; 32-bit types widen to int64 and both string types become
// bytes, matching what decode_values produces.
Column cells_of(const platform::arrow::Array& array) {
  using platform::arrow::TypeId;
  Column out;
  for (std::size_t i = 0; i < array.length(); ++i) {
    if (array.is_null(i)) {
      out.emplace_back(std::nullopt);
      continue;
    }
    switch (array.type().id()) {
      case TypeId::Int32:
      case TypeId::Date32:
      case TypeId::Time32:
        out.emplace_back(ParquetCell{std::int64_t{array.values<std::int32_t>()[i]}});
        break;
      case TypeId::Int64:
      case TypeId::Timestamp:
      case TypeId::Time64:
        out.emplace_back(ParquetCell{array.values<std::int64_t>()[i]});
        break;
      case TypeId::Float64:
        out.emplace_back(ParquetCell{array.values<double>()[i]});
        break;
      case TypeId::Utf8:
      case TypeId::Binary:
        out.emplace_back(ParquetCell{std::string(array.view(i))});
        break;
    }
  }
  return out;
}

}  // namespace quarry::testing
