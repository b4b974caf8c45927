// The CSV/TSV writer in-process: exact bytes of small fixtures, the header and empty-record
// rules, every kind of decoded value, and what the writer does when its file fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "delimited.h"
#include "export_fixtures.h"
#include "quarry/file.h"
#include "support/sas_writer/sas_writer.h"

namespace quarry::exporter {
namespace {

namespace fs = std::filesystem;
using testing::DatasetSpec;
using testing::TempDir;

Dataset open_fixture(const fs::path& path) {
  auto map = MappedFile::open(path);
  EXPECT_TRUE(map.has_value());
  auto dataset = open_in_memory(std::move(*map));
  EXPECT_TRUE(dataset.has_value()) << dataset.error().to_string();
  return std::move(*dataset);
}

struct Written {
  tools::RunStatus status;
  std::string bytes;
};

Written write_spec(const DatasetSpec& spec, const DelimitedSinkOptions& options) {
  TempDir dir;
  testing::write_dataset(dir / "in.sas7bdat", spec);
  const Dataset dataset = open_fixture(dir / "in.sas7bdat");
  Written w{write_delimited(dataset, dir / "out.csv", options), {}};
  w.bytes = testing::read_whole(dir / "out.csv");
  return w;
}

DelimitedSinkOptions with_delimiter(char delimiter, bool header = true) {
  DelimitedSinkOptions options;
  options.delimiter = static_cast<std::uint8_t>(delimiter);
  options.header = header;
  return options;
}

TEST(DelimitedWriter, QuotesOnlyWhatTheDelimiterQuoteAndLineEndsRequire) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("a"), testing::character_column("b", 10)};
  spec.rows = {{1.0, std::string("x")},         {2.5, std::string("y,z")},    {3.0, std::string("t\tu")},
               {4.0, std::string("say \"hi\"")}, {5.0, std::string("p;q")},    {6.0, std::string("l1\nl2")},
               {7.0, std::string("c\rr")},      {8.0, std::string(" lead")}};
  struct Case {
    char delimiter;
    const char* bytes;
  };
  const Case cases[] = {
      {',',
       "a,b\n1,x\n2.5,\"y,z\"\n3,t\tu\n4,\"say \"\"hi\"\"\"\n5,p;q\n6,\"l1\nl2\"\n7,\"c\rr\"\n8, lead\n"},
      {'\t',
       "a\tb\n1\tx\n2.5\ty,z\n3\t\"t\tu\"\n4\t\"say \"\"hi\"\"\"\n5\tp;q\n6\t\"l1\nl2\"\n7\t\"c\rr\"\n8\t lead\n"},
      {';',
       "a;b\n1;x\n2.5;y,z\n3;t\tu\n4;\"say \"\"hi\"\"\"\n5;\"p;q\"\n6;\"l1\nl2\"\n7;\"c\rr\"\n8; lead\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("delimiter ") + c.delimiter);
    const Written w = write_spec(spec, with_delimiter(c.delimiter));
    ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
    EXPECT_EQ(w.bytes, c.bytes);
  }
}

TEST(DelimitedWriter, QuotesFoundAnywhereInLongCellsAndInNumbersWhenTheDelimiterIsTheirs) {
  // Cells longer than a word: the character to quote in the first word, a later one, the
  // tail; and a delimiter that number texts contain.
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("a"), testing::character_column("b", 20)};
  spec.rows = {{2.5, std::string("abcdefghij,klm")},
               {1.0, std::string("abcdefghijklmnopqr\"")},
               {3.0, std::string("ab\ncdefghijkl")},
               {4.0, std::string("abcdefghijklmnop")}};
  struct Case {
    char delimiter;
    const char* bytes;
  };
  const Case cases[] = {
      {',', "a,b\n2.5,\"abcdefghij,klm\"\n1,\"abcdefghijklmnopqr\"\"\"\n3,\"ab\ncdefghijkl\"\n4,abcdefghijklmnop\n"},
      {'.', "a.b\n\"2.5\".abcdefghij,klm\n1.\"abcdefghijklmnopqr\"\"\"\n3.\"ab\ncdefghijkl\"\n4.abcdefghijklmnop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("delimiter ") + c.delimiter);
    const Written w = write_spec(spec, with_delimiter(c.delimiter));
    ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
    EXPECT_EQ(w.bytes, c.bytes);
  }
}

TEST(DelimitedWriter, HeaderComesFirstAndStaysWithoutRows) {
  const DatasetSpec spec = testing::two_column_spec();
  DatasetSpec empty = spec;
  empty.rows.clear();
  struct Case {
    const char* name;
    const DatasetSpec* spec;
    char delimiter;
    bool header;
    std::optional<RowWindow> window;
    const char* bytes;
  };
  // Without rows the header alone names the columns (as a Parquet schema would); without a
  // header such a file is empty.
  const Case cases[] = {
      {"headers", &spec, ',', true, std::nullopt, "a,b\n1,x\n2.5,\"y,z\"\n"},
      {"no headers", &spec, ',', false, std::nullopt, "1,x\n2.5,\"y,z\"\n"},
      {"no rows", &empty, ',', true, std::nullopt, "a,b\n"},
      {"no rows, tsv", &empty, '\t', true, std::nullopt, "a\tb\n"},
      {"no rows, no headers", &empty, ',', false, std::nullopt, ""},
      {"no rows, no headers, tsv", &empty, '\t', false, std::nullopt, ""},
      {"window selects none", &spec, ',', true, RowWindow::first(0), "a,b\n"},
      {"window selects none, tsv", &spec, '\t', true, RowWindow::first(0), "a\tb\n"},
      {"window selects none, no headers", &spec, ',', false, RowWindow::first(0), ""},
      {"window selects none, no headers, tsv", &spec, '\t', false, RowWindow::first(0), ""},
      {"window past the end", &spec, ',', true, RowWindow::range(5, 10), "a,b\n"},
      {"second row only", &spec, ',', true, RowWindow::range(1, 2), "a,b\n2.5,\"y,z\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelimitedSinkOptions options = with_delimiter(c.delimiter, c.header);
    options.row_window = c.window;
    const Written w = write_spec(*c.spec, options);
    ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
    EXPECT_EQ(w.bytes, c.bytes);
  }
}

TEST(DelimitedWriter, EmptySingleFieldRecordsAreNotEmptyLines) {
  const double missing = std::numeric_limits<double>::quiet_NaN();
  DatasetSpec text;
  text.columns = {testing::character_column("s", 4)};
  text.rows = {{std::string("")}, {std::string("q")}, {std::string("    ")}};
  DatasetSpec number;
  number.columns = {testing::numeric_column("n")};
  number.rows = {{missing}, {2.0}};
  DatasetSpec two;
  two.columns = {testing::numeric_column("n"), testing::character_column("s", 4)};
  two.rows = {{missing, std::string("")}};

  EXPECT_EQ(write_spec(text, with_delimiter(',')).bytes, "s\n\"\"\nq\n\"\"\n");
  EXPECT_EQ(write_spec(number, with_delimiter(',')).bytes, "n\n\"\"\n2\n");
  // Two empty fields make the record "," which is not empty.
  EXPECT_EQ(write_spec(two, with_delimiter(',')).bytes, "n,s\n,\n");
}

TEST(DelimitedWriter, EveryValueKindAndTheCalendarRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const double missing = std::numeric_limits<double>::quiet_NaN();
  DatasetSpec spec;
  testing::ColumnSpec raw = testing::numeric_column("raw", 2);
  raw.type_code = 3;  // neither numeric nor character: the cell's bytes
  spec.columns = {testing::numeric_column("i", 4),          testing::numeric_column("f"),
                  testing::numeric_column("d", 8, "DATE9"),   testing::numeric_column("dt", 8, "DATETIME20"),
                  testing::numeric_column("t", 8, "TIME8"),   testing::character_column("s", 8),
                  raw};
  using testing::RawCell;
  spec.rows = {
      {3.0, 0.1, 0.0, 0.0, 86399.0, std::string("plain"), RawCell{{0x00, 0xAB}}},
      {-7.0, 1e21, -1.0, -1.0, 90000.0, std::string(""), RawCell{{0x10, 0x20}}},
      {-0.0, 1.5e-7, 3653.0, 86399.0, -5400.0, std::string("\xC3\xA9t\xC3\xA9"), RawCell{{0xFF, 0x00}}},
      {-inf, inf, 95029889.0, 8210582495999.0, 0.0, std::string("z"), RawCell{{0x01, 0x02}}},
      {missing, -2.5, -96461639.0, -8334285609600.0, 360000.0, std::string("y"), RawCell{{0x03, 0x04}}},
      {2147483648.0, 0.30000000000000004, 0.5, 12.25, -5.0, std::string("x"), RawCell{{0x05, 0x06}}},
      // Datetimes at both ends of the 64-bit second counts: -2^63, the double above it and the
      // largest double below 2^63.
      {1.0, 1.0, 0.0, -9223372036854775808.0, 0.0, std::string("w"), RawCell{{0x07, 0x08}}},
      {1.0, 1.0, 0.0, -9223372036854774784.0, 0.0, std::string("w"), RawCell{{0x07, 0x08}}},
      {1.0, 1.0, 0.0, 9223372036854774784.0, 0.0, std::string("w"), RawCell{{0x07, 0x08}}},
  };
  const Written w = write_spec(spec, with_delimiter(','));
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  EXPECT_EQ(w.bytes,
            "i,f,d,dt,t,s,raw\n"
            "3,0.1,1960-01-01,1960-01-01 00:00:00,23:59:59,plain,0x00ab\n"
            "-7,1000000000000000000000,1959-12-31,1959-12-31 23:59:59,25:00:00,,0x1020\n"
            // The library decodes -0.0 as the integer 0 (an integral number).
            "0,0.00000015,1970-01-01,1960-01-01 23:59:59,-01:30:00,\xC3\xA9t\xC3\xA9,0xff00\n"
            "-inf,inf,+262142-12-31,+262142-12-31 23:59:59,00:00:00,z,0x0102\n"
            ",-2.5,-262143-01-01,-262143-01-01 00:00:00,100:00:00,y,0x0304\n"
            // A fractional date is the day it lies in; a datetime keeps its fraction.
            "2147483648,0.30000000000000004,1960-01-01,1960-01-01 00:00:12.25,-00:00:05,x,0x0506\n"
            "1,1,1960-01-01,-292277022667-01-26 08:29:52,00:00:00,w,0x0708\n"
            "1,1,1960-01-01,-292277022667-01-26 08:46:56,00:00:00,w,0x0708\n"
            "1,1,1960-01-01,+292277026586-12-04 15:13:04,00:00:00,w,0x0708\n");
}

// Temporal cells with fractions, as SAS's clock and DATETIME22.3 data hold them: rounded to
// the microsecond, trailing zeros dropped, carries into the next second, day and year, and
// values with no place on the calendar or clock left as numbers.
TEST(DelimitedWriter, FractionalDatetimesAndTimesToTheMicrosecond) {
  const double inf = std::numeric_limits<double>::infinity();
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("d", 8, "DATE9"), testing::numeric_column("dt", 8, "DATETIME22.3"),
                  testing::numeric_column("t", 8, "TIME12.3")};
  spec.rows = {
      {21915.75, 2032013416.616, 71581.321},
      {-0.25, -0.5, 0.001},
      {0.999999, 86399.9999996, 86399.9999996},       // rounding carries into the next day
      {-1e-20, 1893455999.9999999, -5400.25},         // and into the next year
      {inf, -1e-7, 1e-7},                            // a tenth of a microsecond rounds away
      {3e9, 1e300, 0.0000004},
      {5e-324, 2.000001, 3e9 + 0.5},
  };
  const Written w = write_spec(spec, with_delimiter(','));
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  EXPECT_EQ(w.bytes,
            "d,dt,t\n"
            "2020-01-01,2024-05-22 16:10:16.616,19:53:01.321\n"
            "1959-12-31,1959-12-31 23:59:59.5,00:00:00.001\n"
            "1960-01-01,1960-01-02 00:00:00,24:00:00\n"
            "1959-12-31,2020-01-01 00:00:00,-01:30:00.25\n"
            "inf,1960-01-01 00:00:00,00:00:00\n"
            "3000000000,1" + std::string(300, '0') + ",00:00:00\n"
            "1960-01-01,1960-01-01 00:00:02.000001,833333:20:00.5\n");
}

// Doubles as the shortest digits that read back, laid out positionally, at both ends of the
// range; the library keeps every non-integral value a double (1e-20 is not the integer 0).
TEST(DelimitedWriter, TinyAndHugeNumbersInPositionalNotation) {
  struct Case {
    double value;
    std::string text;
  };
  const std::string zeros292(292, '0');
  const Case cases[] = {
      {1e-20, "0.00000000000000000001"},
      {-1e-20, "-0.00000000000000000001"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-1e-300, "-0." + std::string(299, '0') + "1"},
      {0x1p-53, "0.00000000000000011102230246251565"},
      {1e23, "1" + std::string(23, '0')},
      {-1e23, "-1" + std::string(23, '0')},
      {9223372036854775808.0, "9223372036854776000"},
      {-9223372036854775808.0 * 2, "-18446744073709552000"},
      {1.5e300, "15" + std::string(299, '0')},
      {-1.5e300, "-15" + std::string(299, '0')},
      {std::numeric_limits<double>::max(), "17976931348623157" + zeros292},
      {-std::numeric_limits<double>::max(), "-17976931348623157" + zeros292},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
  };
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("x")};
  std::string expected = "x\n";
  for (const Case& c : cases) {
    spec.rows.push_back({c.value});
    expected += c.text + "\n";
    EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value) << c.text;  // the table itself reads back
  }
  const Written w = write_spec(spec, with_delimiter(','));
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  EXPECT_EQ(w.bytes, expected);
  // -2^63 is integral and within 64 bits: an integer.
  spec.rows = {{-9223372036854775808.0}, {-0.0}};
  EXPECT_EQ(write_spec(spec, with_delimiter(',')).bytes, "x\n-9223372036854775808\n0\n");
}

TEST(DelimitedWriter, ProjectionGivesColumnsAndHeaderInItsOrder) {
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("a"), testing::numeric_column("b"), testing::numeric_column("c")};
  spec.rows = {{1.0, 2.0, 3.0}};
  TempDir dir;
  testing::write_dataset(dir / "in.sas7bdat", spec);
  const Dataset dataset = open_fixture(dir / "in.sas7bdat");
  auto projection = build_projection({ColumnSelector::by_index(2), ColumnSelector::by_name("a")}, dataset);
  ASSERT_TRUE(projection.has_value());
  DelimitedSinkOptions options = with_delimiter(',');
  options.projection = *projection;
  ASSERT_TRUE(write_delimited(dataset, dir / "out.csv", options).has_value());
  EXPECT_EQ(testing::read_whole(dir / "out.csv"), "c,a\n3,1\n");
}

// /dev/full takes the open and fails every write with ENOSPC: a small output fails when the
// buffer is written out at the end, a large one when the buffer first fills; either names the
// output, and neither is called unsupported.
TEST(DelimitedWriter, AFullDiskIsAnErrorWhereverTheWriteFails) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  DatasetSpec large;
  large.columns = {testing::numeric_column("n")};
  for (int i = 0; i < 3000; ++i) large.rows.push_back({static_cast<double>(100000 + i)});
  struct Case {
    const char* name;
    DatasetSpec spec;
    const char* message;
  };
  const Case cases[] = {
      {"final flush", testing::two_column_spec(), "cannot write output /dev/full: No space left on device (os error 28)"},
      {"buffer fills", large, "cannot write output /dev/full: No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::write_dataset(dir / "in.sas7bdat", c.spec);
    const Dataset dataset = open_fixture(dir / "in.sas7bdat");
    DelimitedSinkOptions options = with_delimiter(',');
    options.create.overwrite = true;
    const auto status = write_delimited(dataset, "/dev/full", options);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.message);
  }
}

TEST(DelimitedWriter, KeepsTheRecordsWrittenBeforeAFailure) {
  // Rows stored one per subheader in an RLE data set; row 1500 holds a stream that does not
  // expand. The scan fails there, and the records before it (more than one buffer's worth,
  // and the rest still in the buffer) stay in the file.
  DatasetSpec spec;
  spec.columns = {testing::numeric_column("n")};
  for (int i = 0; i < 2000; ++i) spec.rows.push_back({static_cast<double>(i)});
  spec.placement = testing::RowPlacement::Subheaders;
  spec.compression = testing::Compression::Rle;
  spec.compressed_rows.resize(2000);
  spec.compressed_rows[1500] = testing::Bytes{0x00};
  const Written w = write_spec(spec, with_delimiter(','));
  ASSERT_FALSE(w.status.has_value());
  EXPECT_TRUE(w.status.error().message().starts_with("compression error: ")) << w.status.error().message();
  std::string expected = "n\n";
  for (int i = 0; i < 1500; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(w.bytes, expected);
}

TEST(OutputFile, CreationNeverDestroysAnExistingFileOrTheInput) {
  TempDir dir;
  const fs::path input = dir / "in.sas7bdat";
  testing::write_whole(input, "input bytes");
  const auto input_id = tools::identity_of(input);
  ASSERT_TRUE(input_id.has_value());
  testing::write_whole(dir / "existing.csv", "old");
  fs::create_hard_link(input, dir / "hard.csv");
  fs::create_symlink(input, dir / "soft.csv");
  fs::create_symlink(dir / "missing-target", dir / "dangling.csv");

  struct Case {
    const char* name;
    const char* output;
    bool overwrite;
    const char* message;  // empty: created
  };
  const std::string root = dir.path().string() + "/";
  const Case cases[] = {
      {"exists", "existing.csv", false, "output already exists (use --overwrite): "},
      {"dangling link counts as existing", "dangling.csv", false, "output already exists (use --overwrite): "},
      {"hard link to the input", "hard.csv", true, "output is the input file itself: "},
      {"symbolic link to the input", "soft.csv", true, "output is the input file itself: "},
      {"overwrite replaces", "existing.csv", true, ""},
      {"new file", "new.csv", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = tools::create_output_file(dir / c.output, tools::OutputCreation{c.overwrite, input_id});
    if (*c.message == '\0') {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      EXPECT_EQ(fs::file_size(dir / c.output), 0u);
    } else {
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error().message(), std::string(c.message) + root + c.output);
      if (c.output == std::string("existing.csv")) {
        EXPECT_EQ(testing::read_whole(dir / c.output), "old");
      }
    }
  }
  EXPECT_EQ(testing::read_whole(input), "input bytes");
  EXPECT_FALSE(fs::exists(dir / "missing-target"));
}

}  // namespace
}  // namespace quarry::exporter
