// Text encodings: the SAS code table, the label lookup, and decoding in every encoding family.
#include "quarry/encoding.h"
#include "support/corpus/corpus_files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarry {
namespace {

using namespace std::string_view_literals;

// Views the characters of s as unsigned bytes without copying, so the span is valid only while s's
// storage lives; callers pass literals or strings that outlive the decode.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// UTF-8 of a list of code points, so that expectations name the characters they mean.
std::string utf8(std::initializer_list<char32_t> code_points) {
  // Encodes each code point by range into one to four bytes, with no check for surrogates or
  // values above U+10FFFF. For example, U+00E9 gives 0xC0|(0xE9>>6) = C3 and 0x80|(0xE9&0x3F) =
  // A9.
  std::string out;
  for (char32_t cp : code_points) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // Two bytes carry 11 bits: five in the lead after the 110 marker, six in the continuation.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes carry 16 bits. U+20AC gives E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Four bytes carry 21 bits. U+1F600 gives F0, then 0x1F becomes 9F, 0x18 becomes 98, and
      // 0x00 becomes 80, which is the F0 9F 98 80 the UTF-8 cases use.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The three bytes EF BF BD that every decoder here writes for input it cannot map.
const std::string kFffd = utf8({0xFFFD});

// Owns the decoded text, because the decoder's view may point into a scratch buffer that dies when
// the helper returns.
struct Decoded {
  std::string text;
  // Mirrors the outcome's flags so that cases can check whether bytes were replaced and whether
  // the input was returned uncopied.
  bool had_errors = false;
  bool borrowed = false;
};

// Decodes with a fresh scratch string and copies the view into the result before scratch goes out
// of scope. BOM handling defaults to None, so a leading mark is decoded as ordinary text.
Decoded lossy(TextEncoding encoding, std::string_view input, BomHandling bom = BomHandling::None) {
  std::string scratch;
  const DecodeOutcome out = encoding.decode_lossy(as_bytes(input), scratch, bom);
  return {std::string(out.text), out.had_errors, out.borrowed};
}

// The same as lossy but through decode_strict. Cases mostly use only its error flag, because its
// text on failure is not pinned down here.
Decoded strict(TextEncoding encoding, std::string_view input, BomHandling bom = BomHandling::None) {
  std::string scratch;
  const DecodeOutcome out = encoding.decode_strict(as_bytes(input), scratch, bom);
  return {std::string(out.text), out.had_errors, out.borrowed};
}

// A shorthand for encoding_for_label. A misspelled name yields UTF-8 instead of failing, as the
// lookup cases show, so a typo can silently test the wrong decoder.
TextEncoding named(std::string_view name) { return encoding_for_label(name); }

// Formats bytes as space-separated upper-case pairs for trace messages. For example, "\xC3\xA9"
// gives "C3 A9". Labels with control or NUL bytes print unreadably otherwise.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    // The high nibble indexes the digit table first, then the low nibble.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The SAS code table (header byte 70)

struct CodeCase {
  // The byte found at offset 70 of a file header.
  std::uint8_t code;
  std::string_view name;
  std::string_view decoded_as;  // name of the encoding that encoding_for_label gives
};

// Starred rows (the names that are no WHATWG label) decode with the encoding they name instead
// of the UTF-8 fallback.
constexpr CodeCase kCodeTable[] = {
    {0, "WINDOWS-1252", "windows-1252"},
    {20, "UTF-8", "UTF-8"},
    {28, "US-ASCII", "windows-1252"},
    {29, "ISO-8859-1", "windows-1252"},
    {30, "ISO-8859-2", "ISO-8859-2"},
    {31, "ISO-8859-3", "ISO-8859-3"},
    {32, "ISO-8859-4", "ISO-8859-4"},
    {33, "ISO-8859-5", "ISO-8859-5"},
    {34, "ISO-8859-6", "ISO-8859-6"},
    {35, "ISO-8859-7", "ISO-8859-7"},
    {36, "ISO-8859-8", "ISO-8859-8"},
    {37, "ISO-8859-9", "windows-1254"},
    {39, "ISO-8859-11", "windows-874"},
    {40, "ISO-8859-15", "ISO-8859-15"},
    {41, "CP437", "IBM437"},            // *
    {42, "CP850", "IBM850"},            // *
    {43, "CP852", "IBM852"},            // *
    {44, "CP857", "IBM857"},            // *
    {45, "CP858", "IBM858"},            // *
    {46, "CP862", "IBM862"},            // *
    {47, "CP864", "IBM864"},            // *
    {48, "CP865", "IBM865"},            // *
    {49, "CP866", "IBM866"},
    {50, "CP869", "IBM869"},            // *
    {51, "CP874", "windows-874"},       // *
    {52, "CP921", "IBM921"},            // *
    {53, "CP922", "IBM922"},            // *
    {54, "CP1129", "IBM1129"},          // *
    {55, "CP720", "IBM720"},            // *
    {56, "CP737", "IBM737"},            // *
    {57, "CP775", "IBM775"},            // *
    {58, "CP860", "IBM860"},            // *
    {59, "CP863", "IBM863"},            // *
    {60, "WINDOWS-1250", "windows-1250"},
    {61, "WINDOWS-1251", "windows-1251"},
    {62, "WINDOWS-1252", "windows-1252"},
    {63, "WINDOWS-1253", "windows-1253"},
    {64, "WINDOWS-1254", "windows-1254"},
    {65, "WINDOWS-1255", "windows-1255"},
    {66, "WINDOWS-1256", "windows-1256"},
    {67, "WINDOWS-1257", "windows-1257"},
    {68, "WINDOWS-1258", "windows-1258"},
    {69, "MACROMAN", "macintosh"},
    {70, "MACARABIC", "x-mac-arabic"},  // *
    {71, "MACHEBREW", "x-mac-hebrew"},  // *
    {72, "MACGREEK", "x-mac-greek"},    // *
    {73, "MACTHAI", "x-mac-thai"},      // *
    {75, "MACTURKISH", "x-mac-turkish"},  // *
    {76, "MACUKRAINE", "x-mac-cyrillic"},
    {118, "CP950", "windows-950"},      // *
    {119, "EUC-TW", "EUC-TW"},          // *
    {123, "BIG-5", "Big5"},             // *
    {125, "GB18030", "gb18030"},
    {126, "WINDOWS-936", "GBK"},        // *
    {128, "CP1381", "GBK"},             // *
    {134, "EUC-JP", "EUC-JP"},
    {136, "CP949", "EUC-KR"},           // *
    {137, "CP942", "IBM942"},           // *
    {138, "CP932", "Shift_JIS"},        // *
    {140, "EUC-KR", "EUC-KR"},
    {141, "CP949", "EUC-KR"},           // *
    {142, "CP949", "EUC-KR"},           // *
    {163, "MACICELAND", "x-mac-icelandic"},  // *
    {167, "ISO-2022-JP", "ISO-2022-JP"},
    {168, "ISO-2022-KR", "ISO-2022-KR"},          // *
    {169, "ISO-2022-CN", "ISO-2022-CN"},          // *
    {172, "ISO-2022-CN-EXT", "ISO-2022-CN-EXT"},  // *
    {204, "WINDOWS-1252", "windows-1252"},
    {205, "GB18030", "gb18030"},
    {227, "ISO-8859-14", "ISO-8859-14"},
    {242, "ISO-8859-13", "ISO-8859-13"},
    {245, "MACCROATIAN", "x-mac-croatian"},  // *
    {246, "MACCYRILLIC", "x-mac-cyrillic"},
    {247, "MACROMANIA", "x-mac-romanian"},   // *
    {248, "SHIFT_JISX0213", "Shift_JIS"},    // *
};

// Checks both directions for each row: the code gives its SAS name, and that name resolves to the
// expected decoder.
TEST(EncodingSasCodeTable, EveryCodeHasItsNameAndDecoder) {
  for (const CodeCase& c : kCodeTable) {
    SCOPED_TRACE(::testing::Message() << "code " << int{c.code});
    EXPECT_EQ(encoding_name_for_code(c.code), c.name);
    // Compares by canonical name, so two labels that map to one encoding, such as CP949 and
    // EUC-KR, both pass.
    EXPECT_EQ(encoding_for_label(c.name).name(), c.decoded_as);
  }
}

// Sweeps all 256 byte values, so a code that the function accepts but the table omits fails as
// surely as a listed code it rejects.
TEST(EncodingSasCodeTable, OnlyTheListedCodesAreSupported) {
  std::set<int> listed;
  for (const CodeCase& c : kCodeTable) listed.insert(c.code);
  // Pins the number of distinct codes. Rows that repeat a code would shrink the set and trip this
  // assertion, and adding a row means updating the count.
  ASSERT_EQ(listed.size(), 75u);
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(encoding_name_for_code(static_cast<std::uint8_t>(code)).has_value(), listed.contains(code))
        << "code " << code;
  }
  // 38 lies between the listed codes 37 and 39, so this names a gap inside a run explicitly.
  EXPECT_EQ(encoding_name_for_code(38), std::nullopt);
}

// The files written by SAS in the shared corpus: every header code (byte 70) is in the table, and
// only a UTF-8 file decodes as UTF-8 (no name falls back to it).
TEST(EncodingSasCodeTable, EveryRealFileHasAKnownEncoding) {
  QUARRY_NEED_CORPUS();
  const std::filesystem::path& root = quarry::testing::kCorpusRoot;
  int files = 0;
  std::set<std::string_view> seen;
  // Walks the whole corpus tree and reads only the header of each .sas7bdat file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".sas7bdat") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // 71 bytes is the smallest read that makes index 70 available.
    std::array<char, 71> head{};
    // Files shorter than the header are skipped without counting toward the totals below.
    if (!in.read(head.data(), head.size())) continue;
    ++files;
    const auto code = static_cast<std::uint8_t>(head[70]);
    SCOPED_TRACE(::testing::Message() << entry.path() << " code " << int{code});
    const auto name = encoding_name_for_code(code);
    // ASSERT stops this file's checks, because dereferencing an empty name below would be
    // undefined.
    ASSERT_TRUE(name.has_value());
    seen.insert(*name);
    const TextEncoding encoding = encoding_for_label(*name);
    // Only the name "UTF-8" may produce the UTF-8 decoder. Any other name that did would mean it
    // fell through to the fallback.
    EXPECT_EQ(encoding.is_utf8(), *name == "UTF-8");
  }
  // The floors guard against a corpus that is silently empty or barely populated, where the loop
  // would pass vacuously.
  EXPECT_GT(files, 100);
  EXPECT_GT(seen.size(), 50u);
}

// ---------------------------------------------------------------------------------------------
// Label lookup

TEST(EncodingWhatwgLabels, IgnoreAsciiCaseAndSurroundingAsciiWhiteSpace) {
  // An empty encoding means the lookup must reject the label.
  struct Case {
    std::string_view label;
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"windows-1252", "windows-1252"},
      {" \t\n\f\rWINDOWS-1252 \r\n", "windows-1252"},
      {"Latin1", "windows-1252"},
      {"unicode11utf8", "UTF-8"},
      {"koi8-ru", "KOI8-U"},
      {"csiso88598i", "ISO-8859-8-I"},
      {"iso_8859-1:1987", "windows-1252"},
      {"ms932", "Shift_JIS"},
      {"x-x-big5", "Big5"},
      {"gb_2312-80", "GBK"},
      {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"hz-gb-2312", "replacement"},
      {"x-user-defined", "x-user-defined"},
      // Not labels: SAS names, near misses, inner or non-ASCII white space, overlong input.
      {"cp437", std::nullopt},
      {"macroman", std::nullopt},
      {"windows-1252x", std::nullopt},
      {"windows 1252", std::nullopt},
      {"\xC2\xA0utf-8", std::nullopt},
      {"", std::nullopt},
      {std::string_view("utf-8\0", 6), std::nullopt},
      {"utf-8utf-8utf-8utf-8utf-8utf-8utf-8utf-8", std::nullopt},
  };
  // Each label is traced in hex because several contain white space, NUL or non-ASCII bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.label));
    const auto found = lookup_whatwg_label(c.label);
    // ASSERT makes the dereference below safe. A mismatch here means a label was accepted or
    // rejected wrongly.
    ASSERT_EQ(found.has_value(), c.encoding.has_value());
    if (found) {
      EXPECT_EQ(found->name(), *c.encoding);
    }
  }
}

// Groups the cases by the numbered steps of encoding_for_label. Unlike lookup_whatwg_label, it
// never fails: every miss ends in UTF-8.
TEST(EncodingForLabel, FollowsTheLookupSteps) {
  struct Case {
    std::optional<std::string_view> name;
    std::string_view encoding;
  };
  const Case cases[] = {
      // 1-2: no name, or nothing but (Unicode) white space.
      {std::nullopt, "UTF-8"},
      {"", "UTF-8"},
      {"   \t ", "UTF-8"},
      {"\xE3\x80\x80\xC2\xA0\xE2\x80\x83", "UTF-8"},  // U+3000 U+00A0 U+2003
      // 3-4: a label, any case, white space around it.
      {"  windows-1252  ", "windows-1252"},
      {"\xE2\x80\x83WINDOWS-1252\xC2\xA0", "windows-1252"},  // U+2003 ... U+00A0
      {"ISO-8859-1", "windows-1252"},
      // 5: "_" read as "-".
      {"UTF_8", "UTF-8"},
      {"EUC_KR", "EUC-KR"},
      {"iso_2022_jp", "ISO-2022-JP"},
      {"X_MAC_CYRILLIC", "x-mac-cyrillic"},
      // 6: the Apple names, and the SAS names that name an encoding the standard leaves out.
      {"MacRoman", "macintosh"},
      {"mAcRoMaN", "macintosh"},
      {"MACUKRAINE", "x-mac-cyrillic"},
      {"MACCYRILLIC", "x-mac-cyrillic"},
      {"MacThai", "x-mac-thai"},
      {" cp437 ", "IBM437"},
      {"Big-5", "Big5"},
      {"cp936", "GBK"},
      {"SHIFT_JISX0213", "Shift_JIS"},
      // 7: anything else.
      {"no-such-encoding", "UTF-8"},
      {"CP9999", "UTF-8"},
      {"MACROMAN2", "UTF-8"},
      {"mac roman", "UTF-8"},
      {"\xFF\xFEwindows-1252", "UTF-8"},
      {std::string_view("windows-1252\0", 13), "UTF-8"},
  };
  for (const Case& c : cases) {
    // An absent name traces as "none", since there are no bytes to show.
    SCOPED_TRACE(c.name ? hex(*c.name) : "none");
    EXPECT_EQ(encoding_for_label(c.name).name(), c.encoding);
  }
  // 300 letters exceed any label, so this only checks that an overlong name falls back without
  // failing.
  const std::string long_name(300, 'a');
  EXPECT_TRUE(encoding_for_label(long_name).is_utf8());
  // The padded string is 405 bytes long yet resolves, so the length limit applies after
  // surrounding white space is trimmed.
  EXPECT_TRUE(encoding_for_label(std::string(200, ' ') + "cp850" + std::string(200, ' ')) == named("IBM850"));
}

// Round-trips the registry: each canonical name must be unique and must look up to the same
// encoding.
TEST(EncodingForLabel, EveryEncodingIsFoundByItsOwnName) {
  std::set<std::string_view> names;
  for (const TextEncoding encoding : known_text_encodings()) {
    SCOPED_TRACE(encoding.name());
    // set::insert returns false in .second when the name was already present.
    EXPECT_TRUE(names.insert(encoding.name()).second) << "duplicate name";
    EXPECT_EQ(encoding_for_label(encoding.name()), encoding);
  }
  // The registry's first entry is UTF-8, the same value the fallback returns.
  EXPECT_EQ(known_text_encodings().front(), TextEncoding::utf8());
  EXPECT_TRUE(TextEncoding::utf8().is_utf8());
}

TEST(EncodingForLabel, AnIdOutsideTheRegistryBehavesAsUtf8) {
  // 0xFFFF is just an id with no registry entry. Name, flags and decoding all behave as UTF-8
  // instead of failing.
  const TextEncoding bogus(0xFFFF);
  EXPECT_EQ(bogus.name(), "UTF-8");
  EXPECT_TRUE(bogus.is_utf8());
  // 0xFF is never valid UTF-8, so the trailing byte becomes one U+FFFD after the kept "a".
  const Decoded d = lossy(bogus, "a\xFF");
  EXPECT_EQ(d.text, "a" + kFffd);
}

// ---------------------------------------------------------------------------------------------
// Single-byte encodings

TEST(EncodingSingleByte, DecodesThroughTheEncodingsTable) {
  // Each row names an encoding by label, gives raw bytes and the expected UTF-8, and says whether
  // any byte has no character.
  struct Case {
    std::string_view encoding;
    std::string_view input;
    std::string expected;
    bool had_errors;
  };
  const Case cases[] = {
      // ISO-8859-1 is windows-1252 under the standard's labels: 0x80 is the euro sign.
      {"ISO-8859-1", "\x80", utf8({0x20AC}), false},
      {"US-ASCII", "caf\xE9", utf8({'c', 'a', 'f', 0xE9}), false},
      {"windows-1252", "\x81\x8D\x8F\x90\x9D", utf8({0x81, 0x8D, 0x8F, 0x90, 0x9D}), false},
      {"windows-1251", "\xC3\xA9", utf8({0x0413, 0xA9}), false},
      {"KOI8-U", "\xAE\xBE", utf8({0x045E, 0x040E}), false},
      {"ISO-8859-8", "\xE0\xFA", utf8({0x05D0, 0x05EA}), false},
      {"ISO-8859-8-I", "\xE0", utf8({0x05D0}), false},
      {"ISO-8859-9", "\xD0\xFD", utf8({0x011E, 0x0131}), false},
      {"ISO-8859-15", "\xA4", utf8({0x20AC}), false},
      {"macintosh", "\xDB\xF0", utf8({0x20AC, 0xF8FF}), false},
      {"x-user-defined", "\x80\xFF", utf8({0xF780, 0xF7FF}), false},
      // Bytes without a character become U+FFFD and raise the flag.
      {"ISO-8859-3", "a\xA5z", "a" + kFffd + "z", true},
      {"windows-874", "\xDB", kFffd, true},
      {"windows-1253", "\xAA", kFffd, true},
  };
  // Every input holds a non-ASCII byte, so the decode cannot return the input itself, and borrowed
  // must be false.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encoding << " " << hex(c.input));
    const TextEncoding encoding = named(c.encoding);
    const Decoded d = lossy(encoding, c.input);
    EXPECT_EQ(d.text, c.expected);
    EXPECT_EQ(d.had_errors, c.had_errors);
    EXPECT_FALSE(d.borrowed);
    // Strict decoding must flag exactly the inputs that lossy decoding flags.
    EXPECT_EQ(strict(encoding, c.input).had_errors, c.had_errors);
  }
}

// The input is pure ASCII and longer than a few machine words, so any word-at-a-time ASCII scan
// runs more than once.
TEST(EncodingSingleByte, AsciiInputIsReturnedItself) {
  const std::string input = "plain ASCII text, long enough to cross a few words of the scan";
  // The list mixes single-byte, multi-byte and UTF-8 encodings, all of which pass ASCII through
  // unchanged.
  for (const std::string_view name : {"windows-1252", "IBM437", "x-mac-hebrew", "UTF-8", "Shift_JIS", "GBK"}) {
    SCOPED_TRACE(name);
    // scratch starts non-empty so that stale contents would show if the decoder wrote into it and
    // returned that.
    std::string scratch = "old contents";
    const DecodeOutcome out = named(name).decode_lossy(as_bytes(input), scratch);
    EXPECT_TRUE(out.borrowed);
    EXPECT_FALSE(out.had_errors);
    // Pointer equality proves the result views the caller's input rather than a copy.
    EXPECT_EQ(static_cast<const void*>(out.text.data()), static_cast<const void*>(input.data()));
    EXPECT_EQ(out.text.size(), input.size());
  }
}

// Decodes all 256 byte values in order through every single-byte encoding and counts the UTF-8
// characters produced.
TEST(EncodingSingleByte, EveryByteIsOneCharacterAndAsciiIsItself) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const TextEncoding encoding : known_text_encodings()) {
    if (!encoding.is_single_byte()) continue;
    SCOPED_TRACE(encoding.name());
    // Single-byte encodings must also report ASCII transparency, which lets them borrow pure ASCII
    // input.
    EXPECT_TRUE(encoding.is_ascii_transparent());
    const Decoded d = lossy(encoding, all);
    // 256 characters, the first 128 of them ASCII, none of the others a C0 control or DEL.
    std::size_t count = 0;
    // Advances by the length its lead byte implies: below 0x80 is 1, below 0xE0 is 2, below 0xF0
    // is 3, otherwise 4. Windows-1252's 0x80 decodes to E2 82 AC, so i steps by 3 and count by 1.
    // This relies on the output being valid UTF-8, so i always lands on a lead byte.
    for (std::size_t i = 0; i < d.text.size(); ++count) {
      const auto lead = static_cast<unsigned char>(d.text[i]);
      if (count < 128) {
        // The first 128 characters must be the bytes themselves, so byte n decodes to the single
        // byte n.
        ASSERT_EQ(lead, count) << "byte " << count;
      } else {
        // A high byte may not decode to a C0 control or DEL. Replacement characters and other
        // non-ASCII characters pass.
        ASSERT_FALSE(lead < 0x20 || lead == 0x7F) << "byte " << count;
      }
      i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    // Exactly 256 characters means each byte, mapped or replaced, produced one character.
    EXPECT_EQ(count, 256u);
  }
}

// ---------------------------------------------------------------------------------------------
// The names that are no WHATWG label decode with the encoding they name

TEST(EncodingMendedSasNames, DecodeWithTheNamedEncoding) {
  // Each row's name lacks a WHATWG label and resolves by the SAS-name step of encoding_for_label.
  struct Case {
    std::string_view sas_name;
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"CP437", "\x82", utf8({0x00E9})},          // e acute
      {"CP720", "\x9F", utf8({0x0627})},          // Arabic alef
      {"CP737", "\x80", utf8({0x0391})},          // Greek capital alpha
      {"CP775", "\x80", utf8({0x0106})},          // C acute
      {"CP850", "\x9B", utf8({0x00F8})},          // o with stroke
      {"CP852", "\xA5", utf8({0x0105})},          // a with ogonek
      {"CP857", "\x8D", utf8({0x0131})},          // dotless i
      {"CP858", "\xD5", utf8({0x20AC})},          // euro sign
      {"CP860", "\x84", utf8({0x00E3})},          // a with tilde
      {"CP862", "\x80", utf8({0x05D0})},          // Hebrew alef
      {"CP863", "\x84", utf8({0x00C2})},          // A with circumflex
      {"CP864", "\xB0", utf8({0x0660})},          // Arabic-Indic digit zero
      {"CP865", "\x9B", utf8({0x00F8})},          // o with stroke
      {"CP869", "\xA4", utf8({0x0391})},          // Greek capital alpha
      {"CP874", "\xA1", utf8({0x0E01})},          // Thai ko kai
      {"CP921", "\xC0", utf8({0x0104})},          // A with ogonek
      {"CP922", "\xD0", utf8({0x0160})},          // S with caron
      {"CP1129", "\xC3", utf8({0x0102})},         // A with breve
      {"MACARABIC", "\xC7", utf8({0x0627})},      // Arabic alef
      {"MACHEBREW", "\xE0", utf8({0x05D0})},      // Hebrew alef
      {"MACGREEK", "\xA1", utf8({0x0393})},       // Greek capital gamma
      {"MACTHAI", "\xA1", utf8({0x0E01})},        // Thai ko kai
      {"MACTURKISH", "\xDA", utf8({0x011E})},     // G with breve
      {"MACICELAND", "\xA0", utf8({0x00DD})},     // Y with acute
      {"MACROMANIA", "\xAE", utf8({0x0102})},     // A with breve
      {"MACCROATIAN", "\xA9", utf8({0x0160})},    // S with caron
      {"CP950", "\xA4\x40\xA3\xE1", utf8({0x4E00, 0x20AC})},
      {"BIG-5", "\xA4\x40", utf8({0x4E00})},
      {"EUC-TW", "\xC4\xA1", utf8({0x4E00})},
      {"WINDOWS-936", "\xD6\xD0\x80", utf8({0x4E2D, 0x20AC})},
      {"CP936", "\xD6\xD0", utf8({0x4E2D})},
      {"CP1381", "\xD6\xD0", utf8({0x4E2D})},
      {"CP949", "\xB0\xA1\x81\x41", utf8({0xAC00, 0xAC02})},  // the second only in code page 949
      {"CP942", "\x82\xA0", utf8({0x3042})},      // hiragana a
      {"CP932", "\x82\xA0\x5C", utf8({0x3042, '\\'})},
      {"SHIFT_JISX0213", "\x82\xA0", utf8({0x3042})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sas_name << " " << hex(c.input));
    const TextEncoding encoding = encoding_for_label(c.sas_name);
    // Rules out the UTF-8 fallback, which would otherwise decode the bracketed ASCII cases and
    // hide a missing mapping.
    EXPECT_FALSE(encoding.is_utf8());
    // The angle brackets around each input check that ASCII on either side survives, and that a
    // multi-byte decoder neither swallows the closing ">" nor drops the opening one.
    const Decoded d = lossy(encoding, "<" + std::string(c.input) + ">");
    EXPECT_EQ(d.text, "<" + c.expected + ">");
    EXPECT_FALSE(d.had_errors);
  }
}

// ---------------------------------------------------------------------------------------------
// Multi-byte encodings through ICU

TEST(EncodingMultiByte, DecodesTheStandardsEncodings) {
  // Each row holds only well-formed input, so both the lossy and the strict decode must finish
  // without errors.
  struct Case {
    std::string_view encoding;
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"EUC-JP", "\xA4\xA2\x8E\xB1", utf8({0x3042, 0xFF71})},          // hiragana a, half-width a
      {"ISO-2022-JP", "\x1B$B$\"\x1B(B!", utf8({0x3042, '!'})},
      {"Shift_JIS", "\x93\xFA\x96\x7B", utf8({0x65E5, 0x672C})},       // Nihon
      {"EUC-KR", "\xC7\xD1\xB1\xDB", utf8({0xD55C, 0xAE00})},          // Hangul
      {"GBK", "\xC4\xE3\xBA\xC3", utf8({0x4F60, 0x597D})},
      {"gb18030", "\x81\x30\x81\x30\x90\x30\x81\x30\x80", utf8({0x80, 0x10000, 0x20AC})},
      {"Big5", "\xA4\xA4\xA4\xE5", utf8({0x4E2D, 0x6587})},
  };
  // The gb18030 row covers its four-byte form twice: once for a BMP code point and once for a
  // supplementary one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const Decoded d = lossy(named(c.encoding), c.input);
    EXPECT_EQ(d.text, c.expected);
    EXPECT_FALSE(d.had_errors);
    EXPECT_FALSE(strict(named(c.encoding), c.input).had_errors);
  }
}

// Each row is malformed in a different way: truncated, a bad trail byte, unassigned, or an invalid
// escape state. Both decoders must flag it.
TEST(EncodingMultiByte, MalformedSequencesBecomeReplacementAndRaiseTheFlag) {
  struct Case {
    std::string_view encoding;
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"Shift_JIS", "a\x82", "a" + kFffd},           // truncated at the end
      {"Shift_JIS", "\x81 x", kFffd + " x"},         // an ASCII byte is never swallowed as a trail
      {"Shift_JIS", "\x85\x40", kFffd + "@"},        // unassigned in code page 932
      {"EUC-KR", "\xB0", kFffd},
      {"EUC-JP", "\xA4\xA2\xFF", utf8({0x3042}) + kFffd},
      {"gb18030", "\x81\x30\x81", kFffd},
      {"Big5", "\xA4", kFffd},
      {"ISO-2022-JP", "\x1B$B\xA4", kFffd},
  };
  // The expected text shows how many replacements each fault yields and which following bytes are
  // kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encoding << " " << hex(c.input));
    const Decoded d = lossy(named(c.encoding), c.input);
    EXPECT_EQ(d.text, c.expected);
    EXPECT_TRUE(d.had_errors);
    EXPECT_TRUE(strict(named(c.encoding), c.input).had_errors);
  }
}

// ICU's IBM PC tables swap three controls, and ICU's stock substitution writes U+001A: neither
// may reach the text. Every one- and two-byte input is decoded; U+001A may only come from a 0x1A
// byte, and an ASCII byte after a complete character decodes to itself.
TEST(EncodingMultiByte, NoSubstituteCharacterAndAsciiStaysAscii) {
  // Each probe pairs an ASCII-transparent multi-byte encoding with one complete character, whose
  // decoded form becomes the prefix for the first sweep.
  struct Probe {
    std::string_view encoding;
    std::string_view character;  // one complete non-ASCII character
  };
  const Probe probes[] = {
      {"Shift_JIS", "\x82\xA0"}, {"IBM942", "\x82\xA0"}, {"EUC-JP", "\xA4\xA2"}, {"EUC-KR", "\xB0\xA1"},
      {"GBK", "\xD6\xD0"},       {"gb18030", "\xD6\xD0"}, {"Big5", "\xA4\x40"},   {"windows-950", "\xA4\x40"},
      {"EUC-TW", "\xC4\xA1"},
  };
  // U+001A encoded as UTF-8 is the single byte 0x1A.
  const std::string sub = utf8({0x1A});
  // One scratch buffer is reused across all the decodes here. Each result is inspected before the
  // next call overwrites it.
  std::string scratch;
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.encoding);
    const TextEncoding encoding = named(p.encoding);
    // The sweeps below assume ASCII bytes decode to themselves.
    ASSERT_TRUE(encoding.is_ascii_transparent());
    // The expected prefix comes from the decoder itself, so the first sweep checks only that the
    // ASCII byte appended to it decodes unchanged.
    const std::string prefix = lossy(encoding, p.character).text;
    for (int b = 0; b < 0x80; ++b) {
      const std::string input = std::string(p.character) + static_cast<char>(b);
      ASSERT_EQ(lossy(encoding, input).text, prefix + static_cast<char>(b)) << "byte " << b;
    }
    // For each lead byte from 0x80 to 0xFF, second = -1 gives the lone lead, and 0 to 255 give
    // every two-byte pair. That makes 128 × 257 = 32,896 inputs per probe.
    for (int lead = 0x80; lead < 0x100; ++lead) {
      for (int second = -1; second < 0x100; ++second) {
        std::string input(1, static_cast<char>(lead));
        if (second >= 0) input += static_cast<char>(second);
        const DecodeOutcome out = encoding.decode_lossy(as_bytes(input), scratch);
        // An input containing a 0x1A byte may legitimately decode to U+001A, because ASCII passes
        // through unchanged.
        const bool may_have_sub = input.find('\x1A') != std::string::npos;
        if (!may_have_sub && out.text.find(sub) != std::string_view::npos) {
          ADD_FAILURE() << "U+001A from " << hex(input);
        }
      }
    }
  }
}

// Eight threads decode shared TextEncoding values concurrently, 2000 rounds each, and every result
// must match the single-threaded expectation.
TEST(EncodingMultiByte, ConvertersAreSafeToUseFromManyThreads) {
  struct Job {
    TextEncoding encoding;
    std::string input;
    std::string expected;
  };
  const std::vector<Job> jobs = {
      {named("Shift_JIS"), "\x93\xFA\x96\x7B\x82", utf8({0x65E5, 0x672C}) + kFffd},
      {named("EUC-KR"), "\xC7\xD1\xB1\xDB", utf8({0xD55C, 0xAE00})},
      {named("Big5"), "\xA4\xA4\xA4\xE5", utf8({0x4E2D, 0x6587})},
      {named("gb18030"), "\x81\x30\x81\x30", utf8({0x80})},
      {named("ISO-2022-JP"), "\x1B$B$\"", utf8({0x3042})},
  };
  // Each thread writes only its own element, so the counters need no locking.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&jobs, &failures, t] {
      std::string scratch;
      for (int round = 0; round < 2000; ++round) {
        // Offsetting the job index by t makes different threads decode different encodings at the
        // same moment.
        const Job& job = jobs[(t + static_cast<std::size_t>(round)) % jobs.size()];
        if (job.encoding.decode_lossy(as_bytes(job.input), scratch).text != job.expected) ++failures[t];
      }
    });
  }
  // Joining every thread before reading failures makes their writes visible to this thread.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------------------------------------
// The replacement encoding

TEST(EncodingReplacement, AnyInputIsOneReplacementCharacter) {
  // hz-gb-2312 is a label of the replacement encoding and no SAS name.
  const TextEncoding encoding = named("hz-gb-2312");
  // The replacement encoding reports itself by its own canonical name, not the label it was found
  // by.
  EXPECT_EQ(encoding.name(), "replacement");
  EXPECT_FALSE(encoding.is_ascii_transparent());
  // The cases are a single ASCII byte, an escape-coded sequence and a long ASCII run. Each,
  // whatever its length, becomes one U+FFFD.
  for (const std::string_view input : {std::string_view("a"), std::string_view("\x1B$)C\x0E\x30\x21\x0F"),
                                       std::string_view("a much longer run of plain ASCII bytes")}) {
    const Decoded d = lossy(encoding, input);
    EXPECT_EQ(d.text, kFffd);
    EXPECT_TRUE(d.had_errors);
    EXPECT_TRUE(strict(encoding, input).had_errors);
  }
  // Empty input is the one case with no replacement character and no error flag.
  const Decoded empty = lossy(encoding, "");
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.had_errors);
  // A byte-order mark still decides when sniffing is asked for.
  EXPECT_EQ(lossy(encoding, "\xEF\xBB\xBFok", BomHandling::Sniff).text, "ok");
}

TEST(EncodingReplacement, SasIso2022NamesDecodeTheirText) {
  // SAS writes real ISO-2022 files (code 168 and the CN codes): they keep their text.
  const TextEncoding kr = named("ISO-2022-KR");
  // Unlike hz-gb-2312, these names keep a real decoder and are not mapped to the replacement
  // encoding.
  EXPECT_EQ(kr.name(), "ISO-2022-KR");
  // An escape sequence can change how later bytes are read, so ASCII bytes are not text on their
  // own here.
  EXPECT_FALSE(kr.is_ascii_transparent());
  EXPECT_EQ(lossy(kr, "Iris-setosa").text, "Iris-setosa");
  // ESC $ ) C designates KS X 1001; SO 0x21 0x21 is U+3000, SI shifts back.
  const Decoded d = lossy(kr, "\x1B$)C\x0E\x21\x21\x0F" "abc");
  EXPECT_EQ(d.text, "\xE3\x80\x80" "abc");
  EXPECT_FALSE(d.had_errors);
  // For the CN variants, only the name and plain ASCII are checked.
  EXPECT_EQ(named("ISO-2022-CN").name(), "ISO-2022-CN");
  EXPECT_EQ(named("ISO-2022-CN-EXT").name(), "ISO-2022-CN-EXT");
  EXPECT_EQ(lossy(named("ISO-2022-CN"), "plain").text, "plain");
}

// ---------------------------------------------------------------------------------------------
// UTF-8

TEST(EncodingUtf8, EachMaximalMalformedSubpartBecomesOneReplacement) {
  // Each row is invalid UTF-8, and the expected text counts how many U+FFFD characters each
  // ill-formed span yields.
  struct Case {
    std::string_view input;
    std::string expected;
  };
  const std::string r = kFffd;
  // In the first row, F1 80 80 is a four-byte sequence cut short and gives one replacement, as
  // does E1 80, and C2 gives one before "b". The lone 80 gives one, and 80 BF after "c" gives two,
  // because neither byte starts a sequence.
  const Case cases[] = {
      // The example of the Unicode Standard (section 3.9): truncated sequences count once.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},              // overlong form: C0 is never a lead
      {"\xE0\x80\xAF", r + r + r},      // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},      // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},              // truncated at the end
      {"\xF0\x9F\x98" "A", r + "A"},
      {"\xFF\xFE", r + r},
      {"a\xE2\x82\xACz\xC3", "a" + utf8({0x20AC}) + "z" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.input));
    std::string scratch;
    // The free function and the encoding's decoder must give the same text.
    const DecodeOutcome out = decode_utf8_lossy(as_bytes(c.input), scratch);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_TRUE(out.had_errors);
    // A decode with errors can never borrow, because the replacements need new storage.
    EXPECT_FALSE(out.borrowed);
    EXPECT_EQ(lossy(TextEncoding::utf8(), c.input).text, c.expected);
    EXPECT_TRUE(strict(TextEncoding::utf8(), c.input).had_errors);
    EXPECT_FALSE(is_valid_utf8(as_bytes(c.input)));
  }
}

// Valid UTF-8, including a mark that is not sniffed, comes back as a view of the input with no
// copy.
TEST(EncodingUtf8, ValidInputIsReturnedItself) {
  // The input mixes two-, three- and four-byte characters and ends with EF BB BF, which stays as
  // ordinary text.
  const std::string input = "na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF";  // BOM kept without sniffing
  std::string scratch;
  const DecodeOutcome out = decode_utf8_lossy(as_bytes(input), scratch);
  EXPECT_TRUE(out.borrowed);
  EXPECT_FALSE(out.had_errors);
  EXPECT_EQ(static_cast<const void*>(out.text.data()), static_cast<const void*>(input.data()));
  // Strict decoding through TextEncoding also borrows valid input.
  const Decoded via_encoding = strict(TextEncoding::utf8(), input);
  EXPECT_TRUE(via_encoding.borrowed);
  EXPECT_EQ(via_encoding.text, input);
}

// The validator takes a vectorised path from 64 bytes on and a plain loop below: both must
// agree with each other and with the lossy decoder, whatever the bytes.
TEST(EncodingUtf8, ShortAndLongValidationAgree) {
  // A fixed seed makes every failing case reproduce with the same bytes.
  std::mt19937 rng(20240611);
  // The first four pieces are complete valid characters; the rest are each ill-formed or
  // truncated.
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xE2\x82",
                                "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xC0\xAF", "\xF0\x9F\x98"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  // Drawing 0 from this range happens one round in four, and those rounds use only valid pieces.
  std::uniform_int_distribution<int> valid_only(0, 3);
  // s is at most 8 × 4 = 32 bytes, so it stays below the 64-byte vectorised threshold. Adding 80
  // bytes of padding forces the long path on the same content.
  const std::string padding(80, 'x');
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const bool keep_valid = valid_only(rng) == 0;
    // pick % 4 keeps the index within the valid pieces when keep_valid is set.
    for (int n = 0; n < 8; ++n) s += pieces[keep_valid ? pick(rng) % 4 : pick(rng)];
    std::string scratch;
    const bool short_valid = is_valid_utf8(as_bytes(s));
    SCOPED_TRACE(hex(s));
    // Padding in front puts s's bytes at the end of the long path, and padding behind puts them at
    // its start.
    ASSERT_EQ(is_valid_utf8(as_bytes(padding + s)), short_valid);
    ASSERT_EQ(is_valid_utf8(as_bytes(s + padding)), short_valid);
    const DecodeOutcome out = decode_utf8_lossy(as_bytes(s), scratch);
    // The decoder's error flag must match the validator on the unpadded bytes.
    ASSERT_EQ(out.had_errors, !short_valid);
    // Lossy output is always valid UTF-8, whatever the input.
    ASSERT_TRUE(is_valid_utf8(as_bytes(out.text)));
    if (keep_valid) {
      ASSERT_TRUE(short_valid);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-16 and byte-order-mark sniffing

TEST(EncodingBom, SniffingOverridesTheEncodingAndDropsTheMark) {
  // Each row gives the encoding the caller asked for, which a byte-order mark overrides when
  // sniffing is on.
  struct Case {
    std::string_view encoding;
    std::string_view input;
    std::string expected;
    bool had_errors;
  };
  const Case cases[] = {
      {"windows-1252", "\xEF\xBB\xBF\xC3\xA9", utf8({0xE9}), false},
      {"Shift_JIS", "\xFF\xFE" "a\x00\xE9\x00"sv, utf8({'a', 0xE9}), false},
      {"windows-1252", "\xFE\xFF\x00" "a\xD8\x3D\xDE\x00"sv, utf8({'a', 0x1F600}), false},
      {"windows-1252", "\xFF\xFE\x00\xD8" "a\x00"sv, kFffd + "a", true},  // unpaired lead surrogate
      {"windows-1252", "\xFF\xFE" "a", kFffd, true},                    // odd byte
      {"windows-1252", "\xFF", utf8({0xFF}), false},                    // too short for a mark
      {"windows-1252", "\xEF\xBB", utf8({0xEF, 0xBB}), false},
  };
  // In the second and third rows a UTF-16 mark switches Shift_JIS and windows-1252 input to
  // UTF-16.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encoding << " " << hex(c.input));
    // Sniff makes the decoder inspect the leading bytes; inputs shorter than a full mark decode in
    // the given encoding.
    const Decoded d = lossy(named(c.encoding), c.input, BomHandling::Sniff);
    EXPECT_EQ(d.text, c.expected);
    EXPECT_EQ(d.had_errors, c.had_errors);
  }
  // Without sniffing the mark is text of the encoding.
  EXPECT_EQ(lossy(named("windows-1252"), "\xEF\xBB\xBF").text, utf8({0xEF, 0xBB, 0xBF}));
  // A UTF-8 mark before valid UTF-8 leaves a view of the input after the mark.
  const std::string input = "\xEF\xBB\xBFplain";
  std::string scratch;
  const DecodeOutcome out = TextEncoding::utf8().decode_lossy(as_bytes(input), scratch, BomHandling::Sniff);
  EXPECT_TRUE(out.borrowed);
  // The view starts three bytes in, past the mark, and still points into the caller's input.
  EXPECT_EQ(static_cast<const void*>(out.text.data()), static_cast<const void*>(input.data() + 3));
}

// Checks both byte orders, valid surrogate pairs, and the two ways a surrogate can appear alone.
TEST(EncodingUtf16, DecodesUnitsPairsAndUnpairedSurrogates) {
  const TextEncoding le = named("UTF-16LE");
  const TextEncoding be = named("UTF-16BE");
  // In little-endian order, 3D D8 00 DE is the pair D83D DE00, which is U+1F600.
  EXPECT_EQ(lossy(le, std::string_view("a\x00\x3D\xD8\x00\xDE", 6)).text, utf8({'a', 0x1F600}));
  EXPECT_EQ(lossy(be, std::string_view("\x00" "a\xD8\x3D\xDE\x00", 6)).text, utf8({'a', 0x1F600}));
  // A trail surrogate with no lead before it becomes one U+FFFD, and the following "b" unit is
  // kept.
  const Decoded lone_trail = lossy(le, std::string_view("\x00\xDC" "b\x00", 4));
  EXPECT_EQ(lone_trail.text, kFffd + "b");
  EXPECT_TRUE(lone_trail.had_errors);
  // A lead surrogate followed by a non-trail unit is replaced, and the unit after it still
  // decodes.
  const Decoded lead_then_unit = lossy(le, std::string_view("\x3D\xD8" "c\x00", 4));
  EXPECT_EQ(lead_then_unit.text, kFffd + "c");
  // A single byte is half a code unit, so strict decoding must fail.
  EXPECT_TRUE(strict(le, "a").had_errors);
  // ASCII bytes are not text of their own in UTF-16.
  EXPECT_FALSE(le.is_ascii_transparent());
  EXPECT_FALSE(lossy(le, "ab").borrowed);
}

// ---------------------------------------------------------------------------------------------
// Properties of every encoding

TEST(EncodingAll, ArbitraryBytesGiveValidUtf8AndStrictAgreesWithLossy) {
  // A fixed seed keeps the random inputs the same on every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (const TextEncoding encoding : known_text_encodings()) {
    SCOPED_TRACE(encoding.name());
    for (int round = 0; round < 300; ++round) {
      std::string input;
      const int n = length(rng);
      // Even rounds draw any byte, and odd rounds set the high bit so every byte takes the
      // non-ASCII path. Lengths run from 0 to 40.
      for (int i = 0; i < n; ++i) input += static_cast<char>(round % 2 == 0 ? byte(rng) : 0x80 | byte(rng));
      SCOPED_TRACE(hex(input));
      // Stale scratch contents must not leak into the result.
      std::string scratch = "stale contents";
      const DecodeOutcome out = encoding.decode_lossy(as_bytes(input), scratch);
      ASSERT_TRUE(is_valid_utf8(as_bytes(out.text)));
      // Keeps a std::string copy of the lossy text to compare after the strict decode.
      const std::string text(out.text);
      const Decoded s = strict(encoding, input);
      ASSERT_EQ(s.had_errors, out.had_errors);
      // Texts are compared only when strict succeeded, because strict output on error is not
      // specified.
      if (!s.had_errors) {
        ASSERT_EQ(s.text, text);
      }
    }
  }
}

// Feeds all 128 ASCII bytes to every encoding and checks that the transparency flag matches what
// the decoder does.
TEST(EncodingAll, AsciiTransparencyIsHonest) {
  std::string ascii;
  for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
  for (const TextEncoding encoding : known_text_encodings()) {
    SCOPED_TRACE(encoding.name());
    const Decoded d = lossy(encoding, ascii);
    // A transparent encoding must return the input itself, unchanged; any other must build new
    // text.
    if (encoding.is_ascii_transparent()) {
      EXPECT_TRUE(d.borrowed);
      EXPECT_EQ(d.text, ascii);
    } else {
      EXPECT_FALSE(d.borrowed);
    }
  }
}

}  // namespace
}  // namespace quarry
