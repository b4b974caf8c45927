// CSV writer quoting and number forms, buffered stream output, and the reader's rules and
// failures, from a whole text and from a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <span>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "csv/csv_reader.h"
#include "csv/csv_writer.h"

namespace quarry::tools {
namespace {

TEST(CsvWriter, QuotesOnlyWhenItMust) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},         {"", ""},
      {"a,b", "\"a,b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nend", "\"line\nend\""}, {"cr\rx", "\"cr\rx\""},
      {" padded ", " padded "},   {"semi;colon\ttab", "semi;colon\ttab"},
      // Quotes first, side by side and last, where the copy of the runs between them starts
      // and ends.
      {"\"", "\"\"\"\""},           {"\"\"lead and end\"", "\"\"\"\"\"lead and end\"\"\""},
  };
  for (const auto& [field, expected] : cases) {
    std::string out;
    append_csv_field(out, field);
    EXPECT_EQ(out, expected) << field;
  }
}

// The same rule with any delimiter: only that delimiter (not the comma) joins the quote, CR
// and LF as a reason to quote.
TEST(CsvWriter, DelimitedFieldQuotesOnItsOwnDelimiter) {
  struct Case {
    char delimiter;
    std::string field, expected;
  };
  const std::vector<Case> cases = {
      {';', "semi;colon", "\"semi;colon\""}, {';', "a,b", "a,b"},
      {'\t', "tab\tx", "\"tab\tx\""},     {'\t', "a,b", "a,b"},
      {'|', "q\"x", "\"q\"\"x\""},          {'|', "cr\r", "\"cr\r\""},
      {',', "a,b", "\"a,b\""},             {'|', "", ""},
  };
  for (const Case& c : cases) {
    std::string out = "prefix|";
    append_delimited_field(out, c.field, c.delimiter);
    EXPECT_EQ(out, "prefix|" + c.expected) << c.field << " with " << c.delimiter;
  }
}

// The block-at-a-time test finds each reason to quote at every place of a long field, and
// nothing in a field without one.
TEST(CsvWriter, QuoteReasonAtEveryPlaceOfALongField) {
  for (const std::size_t width : {16U, 23U, 40U}) {
    EXPECT_FALSE(field_needs_quotes(std::string(width, 'a'), ';'));
    for (const char reason : {';', '"', '\r', '\n'}) {
      for (std::size_t at = 0; at < width; ++at) {
        std::string field(width, 'a');
        field[at] = reason;
        EXPECT_TRUE(field_needs_quotes(field, ';')) << "width " << width << " at " << at << " byte " << int{reason};
        EXPECT_EQ(field_needs_quotes(field, ','), reason != ';');
      }
    }
  }
}

TEST(CsvWriter, DoubleForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},       {2.0, "2.0"},     {0.000012, "0.000012"}, {1e-6, "1e-6"},
      {2e16, "2e16"},     {1.5e16, "1.5e16"}, {0.00001, "0.00001"},   {1.234567, "1.234567"},
      {1500.0, "1500.0"}, {-2.5, "-2.5"},   {std::numeric_limits<double>::quiet_NaN(), ""},
      {std::numeric_limits<double>::infinity(), ""},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    append_csv_double(out, value);
    EXPECT_EQ(out, expected) << value;
  }
}

TEST(CsvWriter, RowsIntoAStringAndThroughTheStreamBuffer) {
  std::string out;
  CsvWriter w(out);
  w.field("path");
  w.field(std::uint64_t{12});
  w.field(0.5);
  w.field(true);
  w.field(std::optional<std::string>{});
  w.row_end();
  w.field("a,b");
  w.row_end();
  EXPECT_EQ(out, "path,12,0.5,true,\n\"a,b\"\n");

  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  std::string expected;
  {
    CsvWriter s(tmp);
    for (int i = 0; i < 2000; ++i) {
      s.field(std::int64_t{i});
      s.field("text");
      s.row_end();
      expected += std::to_string(i) + ",text\n";
    }
    ASSERT_TRUE(s.flush().has_value());
  }
  std::rewind(tmp);
  std::string back(expected.size() + 10, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), tmp));
  std::fclose(tmp);
  EXPECT_EQ(back, expected);
}

TEST(CsvReader, QuotesLineEndsAndEmptyInput) {
  CsvReader reader("path,status\r\n\"a,\"\"b\"\"\",error\n\nplain,\"multi\nline\"\r\n\"\",ok");
  const auto header = reader.header();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, (std::vector<std::string>{"path", "status"}));
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> records;
  for (;;) {
    auto more = reader.next_record(fields);
    ASSERT_TRUE(more.has_value()) << more.error().message;
    if (!*more) break;
    records.push_back(fields);
  }
  EXPECT_EQ(records, (std::vector<std::vector<std::string>>{
                         {"a,\"b\"", "error"}, {"plain", "multi\nline"}, {"", "ok"}}));

  CsvReader empty("");
  const auto no_header = empty.header();
  ASSERT_TRUE(no_header.has_value());
  EXPECT_TRUE(no_header->empty());
  auto none = empty.next_record(fields);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

TEST(CsvReader, Failures) {
  struct Case {
    std::string text;
    std::string message;  // empty: the header fails
    bool header_fails;
  };
  const std::vector<Case> cases = {
      {"a,b\n1,2\n1,2,3\n", "record 2 (line 3): found record with 3 fields, but the header has 2 fields", false},
      {"a,b\n1\n", "record 1 (line 2): found record with 1 fields, but the header has 2 fields", false},
      {"a,b\nok,\xC0\xAF\n", "record 1 (line 2, field 2): invalid UTF-8", false},
      {"a,b\nok,\xED\xA0\x80\n", "record 1 (line 2, field 2): invalid UTF-8", false},
      {"a,\xff\n", "header (line 1, field 2): invalid UTF-8", true},
  };
  for (const Case& c : cases) {
    CsvReader reader(c.text);
    const auto header = reader.header();
    if (c.header_fails) {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(header.has_value());
    std::vector<std::string> fields;
    std::string error;
    for (;;) {
      auto more = reader.next_record(fields);
      if (!more) {
        error = more.error().message;
        break;
      }
      if (!*more) break;
    }
    EXPECT_EQ(error, c.message) << c.text;
  }
}

// A source over `text` that hands out at most `chunk` bytes a call.
CsvSource chunked(std::string text, std::size_t chunk) {
  return [text = std::move(text), chunk, at = std::size_t{0}](std::span<char> into) mutable {
    const std::size_t n = std::min({chunk, into.size(), text.size() - at});
    std::copy_n(text.data() + at, n, into.data());
    at += n;
    return std::expected<std::size_t, std::string>(n);
  };
}

// Every record, or the first error's message after the records before it.
struct ReadBack {
  std::vector<std::vector<std::string>> records;  // the header first
  std::string error;
  bool read_failed = false;
};

ReadBack read_back(CsvReader& reader) {
  ReadBack back;
  auto header = reader.header();
  if (!header) {
    back.error = header.error().message;
    back.read_failed = header.error().read_failed;
    return back;
  }
  back.records.push_back(*header);
  std::vector<std::string> fields;
  for (;;) {
    auto more = reader.next_record(fields);
    if (!more) {
      back.error = more.error().message;
      back.read_failed = more.error().read_failed;
      return back;
    }
    if (!*more) return back;
    back.records.push_back(fields);
  }
}

// Read from a source, in pieces of any size (a quote pair, a CRLF or a UTF-8 sequence split
// between two of them), a text gives what it gives whole: the same records, the same errors.
TEST(CsvReader, AStreamReadsAsTheWholeText) {
  const std::vector<std::string> texts = {
      "path,status\r\n\"a,\"\"b\"\"\",error\n\nplain,\"multi\nline\"\r\n\"\",ok",
      "status,path\r\n\r\n\r\nerror,\"x\"\"\"\r\n\"\"\"\",\xc3\xa9t\xc3\xa9\n",
      "",
      "a,b\n1,2\n1,2,3\n",
      "a,b\nok,\xC0\xAF\n",
      "a,\xff\n",
  };
  for (const std::string& text : texts) {
    CsvReader whole(text);
    const ReadBack expected = read_back(whole);
    for (std::size_t chunk = 1; chunk <= text.size() + 1; ++chunk) {
      SCOPED_TRACE(::testing::PrintToString(text) + " in pieces of " + std::to_string(chunk));
      CsvReader streamed(chunked(text, chunk), 1 << 20);
      const ReadBack got = read_back(streamed);
      EXPECT_EQ(got.records, expected.records);
      EXPECT_EQ(got.error, expected.error);
      EXPECT_FALSE(got.read_failed);
    }
  }
}

// A record past the bound fails as soon as its bytes do, with the empty lines before it and a
// quoted field's line ends counted; a record of exactly the bound (and its line end) is read.
TEST(CsvReader, AStreamBoundsARecord) {
  constexpr std::size_t kBound = 64;
  const std::string fits(kBound, 'a');
  struct Case {
    std::string text;
    std::string error;  // empty: read to the end
  };
  const Case cases[] = {
      {"h\n" + fits + "\n", ""},
      {fits + "\n" + fits, ""},
      {std::string(kBound + 1, 'a'), "header (line 1): longer than 64 bytes"},
      {std::string(100000, '\0'), "header (line 1): longer than 64 bytes"},
      {"h\nok\n" + std::string(kBound + 1, 'b') + "\n", "record 2 (line 3): longer than 64 bytes"},
      {"h\n" + std::string(kBound + 1, '\n') + "x\n", "record 1 (line 2): longer than 64 bytes"},
      {"h\n\"" + std::string(40, '\n') + std::string(40, 'q') + "\"\n", "record 1 (line 2): longer than 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CsvReader reader(chunked(c.text, 7), kBound);
    const ReadBack got = read_back(reader);
    EXPECT_EQ(got.error, c.error);
    EXPECT_FALSE(got.read_failed);
  }
}

// A failed read ends the reading with the source's own words, marked as no fault of the text.
TEST(CsvReader, AStreamPassesOnTheSourcesFailure) {
  int calls = 0;
  CsvReader reader(
      [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
        if (++calls > 1) return std::unexpected(std::string("Input/output error (os error 5)"));
        const std::string_view first = "status,path\nerror,a";
        std::copy(first.begin(), first.end(), into.begin());
        return first.size();
      },
      1 << 20);
  const ReadBack got = read_back(reader);
  EXPECT_EQ(got.records, (std::vector<std::vector<std::string>>{{"status", "path"}}));
  EXPECT_EQ(got.error, "Input/output error (os error 5)");
  EXPECT_TRUE(got.read_failed);
}

}  // namespace
}  // namespace quarry::tools
