/*
 * Exercises the JSON writer end to end: string escaping, the pretty and compact layouts of one
 * sample document, scalar and empty roots, and output to a C stream compared with output to a
 * string. A writer is built on its target and fed begin_/end_ pairs, key and value calls or the
 * member shorthand. It reports done() once the root is closed. Stream writers report write errors
 * from flush(), which holds a value on success and an errc on failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json/json_writer.h"

namespace quarry::tools {
namespace {

// Starts from an empty string so the result is exactly the quoted, escaped literal.
std::string as_json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonString, EscapesTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\data\\x.sas7bdat", R"("C:\\data\\x.sas7bdat")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},             // DEL is not a JSON control character
      {"a/b", R"("a/b")"},               // the solidus stays as it is
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 is valid JSON text
      {"bad\xFF" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
  };
  for (const Case& c : cases) {
    const std::string text = as_json_string(c.input);
    EXPECT_EQ(text, c.expected);
    // Whatever the input, the output is one JSON string that a parser accepts.
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
}

// One document exercising every token kind, nesting and empty containers.
void write_sample(JsonWriter& w) {
  // An empty optional is written as null. The int64 minimum and uint64 maximum check that integers
  // are printed in full at both ends of their range.
  w.begin_object();
  w.member("row_count", std::uint64_t{120});
  w.member("table_name", std::optional<std::string>("DEMO"));
  w.member("file_label", std::optional<std::string>());
  w.member("ratio", 0.25);
  w.member("flag", true);
  w.member("min", std::numeric_limits<std::int64_t>::min());
  w.member("max", std::numeric_limits<std::uint64_t>::max());
  // key() followed by a begin_ call makes a member whose value is a container; both close at once
  // here to test the empty forms.
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_object");
  w.begin_object();
  w.end_object();
  w.key("columns");
  w.begin_array();
  w.begin_object();
  w.member("index", 0);
  w.key("tags");
  w.begin_array();
  w.value("a");
  w.value(nullptr);
  w.end_array();
  w.end_object();
  w.value(-7);
  w.end_array();
  w.end_object();
}

// Pretty layout indents two spaces per level and puts one space after each colon. Empty containers
// stay as [] and {} on the key's line. The text ends at the closing brace with no trailing line
// feed.
TEST(JsonWriter, PrettyLayout) {
  std::string out;
  JsonWriter w(out);
  write_sample(w);
  EXPECT_TRUE(w.done());
  EXPECT_EQ(out, R"({
  "row_count": 120,
  "table_name": "DEMO",
  "file_label": null,
  "ratio": 0.25,
  "flag": true,
  "min": -9223372036854775808,
  "max": 18446744073709551615,
  "empty_list": [],
  "empty_object": {},
  "columns": [
    {
      "index": 0,
      "tags": [
        "a",
        null
      ]
    },
    -7
  ]
})");
}

TEST(JsonWriter, CompactLayout) {
  std::string out;
  // Compact layout emits the same tokens with no whitespace at all.
  JsonWriter w(out, JsonLayout::Compact);
  write_sample(w);
  EXPECT_EQ(out,
            R"({"row_count":120,"table_name":"DEMO","file_label":null,"ratio":0.25,"flag":true,)"
            R"("min":-9223372036854775808,"max":18446744073709551615,"empty_list":[],"empty_object":{},)"
            R"("columns":[{"index":0,"tags":["a",null]},-7]})");
}

TEST(JsonWriter, BothLayoutsParseToTheSameValue) {
  std::string pretty;
  std::string compact;
  JsonWriter a(pretty);
  JsonWriter b(compact, JsonLayout::Compact);
  write_sample(a);
  write_sample(b);
  // Parsing both texts shows that the layouts differ only in whitespace. Reading max back as
  // uint64 shows the largest value survives a parser exactly.
  const auto parsed = nlohmann::json::parse(pretty);
  EXPECT_EQ(parsed, nlohmann::json::parse(compact));
  EXPECT_EQ(parsed["max"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(parsed["file_label"].is_null());
}

TEST(JsonWriter, ScalarAndEmptyRoots) {
  struct Case {
    void (*write)(JsonWriter&);
    const char* expected;
  };
  // Each case is a captureless lambda, which converts to the plain function pointer the table
  // holds. A double 1.0 keeps its fraction. An empty array nested in an array goes on its own
  // indented line, while an empty root stays [].
  const Case cases[] = {
      {[](JsonWriter& w) { w.value(1.0); }, "1.0"},
      {[](JsonWriter& w) { w.value("x"); }, R"("x")"},
      {[](JsonWriter& w) {
         w.begin_array();
         w.end_array();
       },
       "[]"},
      {[](JsonWriter& w) {
         w.begin_object();
         w.end_object();
       },
       "{}"},
      {[](JsonWriter& w) {
         w.begin_array();
         w.begin_array();
         w.end_array();
         w.end_array();
       },
       "[\n  []\n]"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(w.done());
  }
}

std::string read_all(std::FILE* file) {
  // Rewinds first because writing left the position at the end; then reads 4096-byte chunks until
  // fread returns zero.
  std::rewind(file);
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  return text;
}

// A document larger than the internal buffer comes out of the stream mode identical to the
// string mode, so the buffer spills mid-document without losing or repeating bytes.
TEST(JsonWriter, StreamModeMatchesStringModeAcrossSpills) {
  auto write_big = [](JsonWriter& w) {
    w.begin_array();
    for (int i = 0; i < 20000; ++i) {
      w.begin_object();
      w.member("i", i);
      w.member("name", "column number " + std::to_string(i));
      w.end_object();
    }
    w.end_array();
  };
  std::string expected;
  JsonWriter in_memory(expected);
  write_big(in_memory);
  // 3 * 64 * 1024 is 196608 bytes, so the document must be well past that size for the spills to
  // happen.
  ASSERT_GT(expected.size(), 3u * 64 * 1024);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  JsonWriter to_file(file);
  write_big(to_file);
  // flush() must succeed before reading, since the tail of the document can still be held by the
  // writer.
  ASSERT_TRUE(to_file.flush().has_value());
  EXPECT_EQ(read_all(file), expected);
  std::fclose(file);
}

TEST(JsonWriter, StreamWriteFailureIsReported) {
  // Every write to the full device fails with no space left, and the error has to come back from
  // flush().
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
  JsonWriter w(full);
  w.begin_array();
  w.value("x");
  w.end_array();
  const auto flushed = w.flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error(), std::errc::no_space_on_device);
  std::fclose(full);
}

}  // namespace
}  // namespace quarry::tools

namespace quarry::tools {
namespace {

TEST(JsonWriter, CorpusDocumentForms) {
  // Doubles with magnitude from 1e-5 up to below 1e16 print fixed with at least one fraction
  // digit; other magnitudes print in exponent form with a signed exponent. NaN and infinities
  // become null because JSON has no token for them.
  const std::vector<std::pair<double, std::string>> doubles = {
      {1.5e16, "1.5e+16"}, {2e-6, "2e-6"}, {0.00001, "0.00001"}, {1.0 / 3.0, "0.3333333333333333"},
      {2.0, "2.0"},        {0.0, "0.0"},   {1e16, "1e+16"},      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : doubles) {
    std::string out;
    JsonWriter w(out);
    w.value(value);
    EXPECT_EQ(out, expected) << value;
  }
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("esc", std::string_view("\x1f/\x7f\"\\\b\t\n\f\r"));
  // Two uint64 maxima add to 36893488147419103230, which fits in 128 bits without saturating, so
  // the member is a 128-bit value printed in full.
  w.member("bytes", saturating_add(Uint128(UINT64_MAX), Uint128(UINT64_MAX)));
  w.key("list");
  w.begin_array();
  w.end_array();
  w.key("map");
  w.begin_object();
  w.end_object();
  w.end_object();
  // The body is copied before end_document so the same text can also be finished as a file. The
  // assertion shows that standard output adds one line feed and a file adds none.
  std::string to_file = out;
  w.end_document(JsonTarget::StandardOutput);
  {
    JsonWriter copy(to_file);
    copy.end_document(JsonTarget::File);
  }
  EXPECT_EQ(out,
            "{\n  \"esc\": \"\\u001f/\x7f\\\"\\\\\\b\\t\\n\\f\\r\",\n  \"bytes\": 36893488147419103230,\n"
            "  \"list\": [],\n  \"map\": {}\n}\n");
  EXPECT_EQ(to_file + "\n", out) << "a document for a file has no line feed after it";
}

}  // namespace
}  // namespace quarry::tools
