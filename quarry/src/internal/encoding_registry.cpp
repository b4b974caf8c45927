// The encodings the reader knows, the SAS encoding codes of the file header, and the lookup from
// an encoding name (a WHATWG label, or one of the SAS names that are no such label).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/encoding_internal.h"
#include "quarry/encoding.h"
#include "quarry/utf8.h"

namespace quarry {
namespace encoding_internal {
namespace {

#include "internal/encoding_tables.inc"

// Registry order; the first entry must stay UTF-8 (TextEncoding::utf8() and the fallback).
enum Id : std::uint16_t {
  // The value 0. Each enumerator is the index of its entry in kRegistry, so the two lists must
  // keep the same order. encoding_info's fallback for an out-of-range id and TextEncoding::utf8()
  // both land on this one.
  kUtf8,
  // The encodings of the WHATWG Encoding Standard follow, reachable through kWhatwgLabels; all of
  // them up to kXUserDefined come in the standard's own order.
  kIbm866, kIso8859_2, kIso8859_3, kIso8859_4, kIso8859_5, kIso8859_6, kIso8859_7, kIso8859_8,
  kIso8859_8I, kIso8859_10, kIso8859_13, kIso8859_14, kIso8859_15, kIso8859_16, kKoi8R, kKoi8U,
  kMacintosh, kWindows874, kWindows1250, kWindows1251, kWindows1252, kWindows1253, kWindows1254,
  kWindows1255, kWindows1256, kWindows1257, kWindows1258, kXMacCyrillic,
  // kReplacement is the target of the labels the standard treats as unsafe to decode;
  // encoding_for_label compares against it to decide when a SAS name should win over the label
  // table.
  kGbk, kGb18030, kBig5, kEucJp, kIso2022Jp, kShiftJis, kEucKr, kReplacement, kUtf16Be, kUtf16Le,
  // From here on the ids are reachable only through kSasNames, never through lookup_whatwg_label.
  kXUserDefined,
  // Encodings that SAS names but the WHATWG standard does not define.
  kIbm437, kIbm720, kIbm737, kIbm775, kIbm850, kIbm852, kIbm857, kIbm858, kIbm860, kIbm862,
  kIbm863, kIbm864, kIbm865, kIbm869, kIbm921, kIbm922, kIbm1129,
  kXMacArabic, kXMacCroatian, kXMacGreek, kXMacHebrew, kXMacIcelandic, kXMacRomanian, kXMacThai,
  // These three are multi-byte and decode through ICU converter slots 6 to 8.
  kXMacTurkish, kWindows950, kEucTw, kIbm942,
  // Stateful ISO-2022 encodings that the standard maps to "replacement" (a browser safeguard);
  // SAS files in them hold real text, so they decode through ICU.
  kIso2022Kr, kIso2022Cn, kIso2022CnExt,
  // kCount is not an encoding but the number of enumerators before it. It sizes kRegistry, so a
  // missing or extra registry entry fails to compile, and it sizes the array known_text_encodings
  // builds.
  kCount
};

// ascii_transparent keeps its default of true here, because a SingleByteTable covers only bytes
// 0x80 to 0xFF and the lower half is ASCII. The table must have static storage, since only its
// address is kept.
constexpr EncodingInfo single_byte(std::string_view name, const SingleByteTable& table) {
  return EncodingInfo{.name = name, .kind = DecoderKind::SingleByte, .table = &table};
}

// The defaults equal EncodingInfo's own, so a registry entry names only the flags that differ, as
// in {.ascii_transparent = false}.
struct IcuOptions {
  bool ascii_transparent = true;
  bool rotated_controls = false;
  bool euro_at_0x80 = false;
};

// Entries that share a converter also share a slot; GBK and gb18030 both use "gb18030" in slot 0.
// A new converter needs a new slot below kIcuSlotCount.
constexpr EncodingInfo icu(std::string_view name, const char* converter, std::uint8_t slot,
                           IcuOptions options = {}) {
  return EncodingInfo{.name = name,
                      .kind = DecoderKind::Icu,
                      .icu_converter = converter,
                      .icu_slot = slot,
                      .ascii_transparent = options.ascii_transparent,
                      .rotated_controls = options.rotated_controls,
                      .euro_at_0x80 = options.euro_at_0x80};
}

// This is used for the decoders that need neither a table nor a converter. Their table stays null
// and their ICU fields stay zero.
constexpr EncodingInfo special(std::string_view name, DecoderKind kind, bool ascii_transparent) {
  return EncodingInfo{.name = name, .kind = kind, .ascii_transparent = ascii_transparent};
}

// Multi-byte encodings go through ICU. Choices where ICU has several tables:
// * GBK: the standard decodes it with the gb18030 decoder, so both share ICU's gb18030.
// * Big5: ICU's Big5-HKSCS table (a superset of Big5, as the standard's Big5 is).
// * Shift_JIS: Microsoft's code page 932 (windows-31j), which is what the standard's Shift_JIS is.
// * EUC-KR: Microsoft's code page 949 (Unified Hangul Code), likewise.
constexpr std::array<EncodingInfo, kCount> kRegistry = {{
    special("UTF-8", DecoderKind::Utf8, true),
    single_byte("IBM866", kTableIbm866),
    single_byte("ISO-8859-2", kTableIso8859_2),
    single_byte("ISO-8859-3", kTableIso8859_3),
    single_byte("ISO-8859-4", kTableIso8859_4),
    single_byte("ISO-8859-5", kTableIso8859_5),
    single_byte("ISO-8859-6", kTableIso8859_6),
    single_byte("ISO-8859-7", kTableIso8859_7),
    single_byte("ISO-8859-8", kTableIso8859_8),
    single_byte("ISO-8859-8-I", kTableIso8859_8),
    single_byte("ISO-8859-10", kTableIso8859_10),
    single_byte("ISO-8859-13", kTableIso8859_13),
    single_byte("ISO-8859-14", kTableIso8859_14),
    single_byte("ISO-8859-15", kTableIso8859_15),
    single_byte("ISO-8859-16", kTableIso8859_16),
    single_byte("KOI8-R", kTableKoi8R),
    single_byte("KOI8-U", kTableKoi8U),
    single_byte("macintosh", kTableMacintosh),
    single_byte("windows-874", kTableWindows874),
    single_byte("windows-1250", kTableWindows1250),
    single_byte("windows-1251", kTableWindows1251),
    single_byte("windows-1252", kTableWindows1252),
    single_byte("windows-1253", kTableWindows1253),
    single_byte("windows-1254", kTableWindows1254),
    single_byte("windows-1255", kTableWindows1255),
    single_byte("windows-1256", kTableWindows1256),
    single_byte("windows-1257", kTableWindows1257),
    single_byte("windows-1258", kTableWindows1258),
    single_byte("x-mac-cyrillic", kTableXMacCyrillic),
    icu("GBK", "gb18030", 0, {.euro_at_0x80 = true}),
    icu("gb18030", "gb18030", 0, {.euro_at_0x80 = true}),
    icu("Big5", "ibm-1375_P100-2008", 1),
    icu("EUC-JP", "euc-jp-2007", 2),
    // Stateful: escape sequences made of ASCII bytes switch the character set.
    icu("ISO-2022-JP", "ISO_2022,locale=ja,version=0", 3, {.ascii_transparent = false}),
    icu("Shift_JIS", "ibm-943_P15A-2003", 4, {.rotated_controls = true}),
    icu("EUC-KR", "windows-949-2000", 5),
    special("replacement", DecoderKind::Replacement, false),
    special("UTF-16BE", DecoderKind::Utf16Be, false),
    special("UTF-16LE", DecoderKind::Utf16Le, false),
    single_byte("x-user-defined", kTableXUserDefined),
    single_byte("IBM437", kTableIbm437),
    single_byte("IBM720", kTableIbm720),
    single_byte("IBM737", kTableIbm737),
    single_byte("IBM775", kTableIbm775),
    single_byte("IBM850", kTableIbm850),
    single_byte("IBM852", kTableIbm852),
    single_byte("IBM857", kTableIbm857),
    single_byte("IBM858", kTableIbm858),
    single_byte("IBM860", kTableIbm860),
    single_byte("IBM862", kTableIbm862),
    single_byte("IBM863", kTableIbm863),
    single_byte("IBM864", kTableIbm864),
    single_byte("IBM865", kTableIbm865),
    single_byte("IBM869", kTableIbm869),
    single_byte("IBM921", kTableIbm921),
    single_byte("IBM922", kTableIbm922),
    single_byte("IBM1129", kTableIbm1129),
    single_byte("x-mac-arabic", kTableXMacArabic),
    single_byte("x-mac-croatian", kTableXMacCroatian),
    single_byte("x-mac-greek", kTableXMacGreek),
    single_byte("x-mac-hebrew", kTableXMacHebrew),
    single_byte("x-mac-icelandic", kTableXMacIcelandic),
    single_byte("x-mac-romanian", kTableXMacRomanian),
    single_byte("x-mac-thai", kTableXMacThai),
    single_byte("x-mac-turkish", kTableXMacTurkish),
    icu("windows-950", "windows-950-2000", 6),
    icu("EUC-TW", "euc-tw-2014", 7),
    icu("IBM942", "ibm-942_P12A-1999", 8, {.rotated_controls = true}),
    icu("ISO-2022-KR", "ISO_2022,locale=ko,version=0", 9, {.ascii_transparent = false}),
    icu("ISO-2022-CN", "ISO_2022,locale=zh,version=0", 10, {.ascii_transparent = false}),
    icu("ISO-2022-CN-EXT", "ISO_2022,locale=zh,version=1", 11, {.ascii_transparent = false}),
}};

// This compile-time check means an ICU entry with a slot of 12 or more stops the build rather than
// indexing past the per-thread converters. Only Icu entries are checked, since the slot is zero
// and unused elsewhere.
constexpr bool icu_slots_in_range() {
  for (const EncodingInfo& info : kRegistry) {
    if (info.kind == DecoderKind::Icu && info.icu_slot >= kIcuSlotCount) return false;
  }
  return true;
}
static_assert(icu_slots_in_range());

// Label maps a lower-case name to an Id value, stored as std::uint16_t so that TextEncoding can be
// built from it.
struct Label {
  std::string_view label;
  std::uint16_t id;
};

// Every label of the WHATWG Encoding Standard, lower case, sorted for binary search.
constexpr Label kWhatwgLabels[] = {
    {"866", kIbm866},
    {"ansi_x3.4-1968", kWindows1252},
    {"arabic", kIso8859_6},
    {"ascii", kWindows1252},
    {"asmo-708", kIso8859_6},
    {"big5", kBig5},
    {"big5-hkscs", kBig5},
    {"chinese", kGbk},
    {"cn-big5", kBig5},
    {"cp1250", kWindows1250},
    {"cp1251", kWindows1251},
    {"cp1252", kWindows1252},
    {"cp1253", kWindows1253},
    {"cp1254", kWindows1254},
    {"cp1255", kWindows1255},
    {"cp1256", kWindows1256},
    {"cp1257", kWindows1257},
    {"cp1258", kWindows1258},
    {"cp819", kWindows1252},
    {"cp866", kIbm866},
    {"csbig5", kBig5},
    {"cseuckr", kEucKr},
    {"cseucpkdfmtjapanese", kEucJp},
    {"csgb2312", kGbk},
    {"csibm866", kIbm866},
    {"csiso2022jp", kIso2022Jp},
    {"csiso2022kr", kReplacement},
    {"csiso58gb231280", kGbk},
    {"csiso88596e", kIso8859_6},
    {"csiso88596i", kIso8859_6},
    {"csiso88598e", kIso8859_8},
    {"csiso88598i", kIso8859_8I},
    {"csisolatin1", kWindows1252},
    {"csisolatin2", kIso8859_2},
    {"csisolatin3", kIso8859_3},
    {"csisolatin4", kIso8859_4},
    {"csisolatin5", kWindows1254},
    {"csisolatin6", kIso8859_10},
    {"csisolatin9", kIso8859_15},
    {"csisolatinarabic", kIso8859_6},
    {"csisolatincyrillic", kIso8859_5},
    {"csisolatingreek", kIso8859_7},
    {"csisolatinhebrew", kIso8859_8},
    {"cskoi8r", kKoi8R},
    {"csksc56011987", kEucKr},
    {"csmacintosh", kMacintosh},
    {"csshiftjis", kShiftJis},
    {"csunicode", kUtf16Le},
    {"cyrillic", kIso8859_5},
    {"dos-874", kWindows874},
    {"ecma-114", kIso8859_6},
    {"ecma-118", kIso8859_7},
    {"elot_928", kIso8859_7},
    {"euc-jp", kEucJp},
    {"euc-kr", kEucKr},
    {"gb18030", kGb18030},
    {"gb2312", kGbk},
    {"gb_2312", kGbk},
    {"gb_2312-80", kGbk},
    {"gbk", kGbk},
    {"greek", kIso8859_7},
    {"greek8", kIso8859_7},
    {"hebrew", kIso8859_8},
    {"hz-gb-2312", kReplacement},
    {"ibm819", kWindows1252},
    {"ibm866", kIbm866},
    {"iso-10646-ucs-2", kUtf16Le},
    {"iso-2022-cn", kReplacement},
    {"iso-2022-cn-ext", kReplacement},
    {"iso-2022-jp", kIso2022Jp},
    {"iso-2022-kr", kReplacement},
    {"iso-8859-1", kWindows1252},
    {"iso-8859-10", kIso8859_10},
    {"iso-8859-11", kWindows874},
    {"iso-8859-13", kIso8859_13},
    {"iso-8859-14", kIso8859_14},
    {"iso-8859-15", kIso8859_15},
    {"iso-8859-16", kIso8859_16},
    {"iso-8859-2", kIso8859_2},
    {"iso-8859-3", kIso8859_3},
    {"iso-8859-4", kIso8859_4},
    {"iso-8859-5", kIso8859_5},
    {"iso-8859-6", kIso8859_6},
    {"iso-8859-6-e", kIso8859_6},
    {"iso-8859-6-i", kIso8859_6},
    {"iso-8859-7", kIso8859_7},
    {"iso-8859-8", kIso8859_8},
    {"iso-8859-8-e", kIso8859_8},
    {"iso-8859-8-i", kIso8859_8I},
    {"iso-8859-9", kWindows1254},
    {"iso-ir-100", kWindows1252},
    {"iso-ir-101", kIso8859_2},
    {"iso-ir-109", kIso8859_3},
    {"iso-ir-110", kIso8859_4},
    {"iso-ir-126", kIso8859_7},
    {"iso-ir-127", kIso8859_6},
    {"iso-ir-138", kIso8859_8},
    {"iso-ir-144", kIso8859_5},
    {"iso-ir-148", kWindows1254},
    {"iso-ir-149", kEucKr},
    {"iso-ir-157", kIso8859_10},
    {"iso-ir-58", kGbk},
    {"iso8859-1", kWindows1252},
    {"iso8859-10", kIso8859_10},
    {"iso8859-11", kWindows874},
    {"iso8859-13", kIso8859_13},
    {"iso8859-14", kIso8859_14},
    {"iso8859-15", kIso8859_15},
    {"iso8859-2", kIso8859_2},
    {"iso8859-3", kIso8859_3},
    {"iso8859-4", kIso8859_4},
    {"iso8859-5", kIso8859_5},
    {"iso8859-6", kIso8859_6},
    {"iso8859-7", kIso8859_7},
    {"iso8859-8", kIso8859_8},
    {"iso8859-9", kWindows1254},
    {"iso88591", kWindows1252},
    {"iso885910", kIso8859_10},
    {"iso885911", kWindows874},
    {"iso885913", kIso8859_13},
    {"iso885914", kIso8859_14},
    {"iso885915", kIso8859_15},
    {"iso88592", kIso8859_2},
    {"iso88593", kIso8859_3},
    {"iso88594", kIso8859_4},
    {"iso88595", kIso8859_5},
    {"iso88596", kIso8859_6},
    {"iso88597", kIso8859_7},
    {"iso88598", kIso8859_8},
    {"iso88599", kWindows1254},
    {"iso_8859-1", kWindows1252},
    {"iso_8859-15", kIso8859_15},
    {"iso_8859-1:1987", kWindows1252},
    {"iso_8859-2", kIso8859_2},
    {"iso_8859-2:1987", kIso8859_2},
    {"iso_8859-3", kIso8859_3},
    {"iso_8859-3:1988", kIso8859_3},
    {"iso_8859-4", kIso8859_4},
    {"iso_8859-4:1988", kIso8859_4},
    {"iso_8859-5", kIso8859_5},
    {"iso_8859-5:1988", kIso8859_5},
    {"iso_8859-6", kIso8859_6},
    {"iso_8859-6:1987", kIso8859_6},
    {"iso_8859-7", kIso8859_7},
    {"iso_8859-7:1987", kIso8859_7},
    {"iso_8859-8", kIso8859_8},
    {"iso_8859-8:1988", kIso8859_8},
    {"iso_8859-9", kWindows1254},
    {"iso_8859-9:1989", kWindows1254},
    {"koi", kKoi8R},
    {"koi8", kKoi8R},
    {"koi8-r", kKoi8R},
    {"koi8-ru", kKoi8U},
    {"koi8-u", kKoi8U},
    {"koi8_r", kKoi8R},
    {"korean", kEucKr},
    {"ks_c_5601-1987", kEucKr},
    {"ks_c_5601-1989", kEucKr},
    {"ksc5601", kEucKr},
    {"ksc_5601", kEucKr},
    {"l1", kWindows1252},
    {"l2", kIso8859_2},
    {"l3", kIso8859_3},
    {"l4", kIso8859_4},
    {"l5", kWindows1254},
    {"l6", kIso8859_10},
    {"l9", kIso8859_15},
    {"latin1", kWindows1252},
    {"latin2", kIso8859_2},
    {"latin3", kIso8859_3},
    {"latin4", kIso8859_4},
    {"latin5", kWindows1254},
    {"latin6", kIso8859_10},
    {"logical", kIso8859_8I},
    {"mac", kMacintosh},
    {"macintosh", kMacintosh},
    {"ms932", kShiftJis},
    {"ms_kanji", kShiftJis},
    {"replacement", kReplacement},
    {"shift-jis", kShiftJis},
    {"shift_jis", kShiftJis},
    {"sjis", kShiftJis},
    {"sun_eu_greek", kIso8859_7},
    {"tis-620", kWindows874},
    {"ucs-2", kUtf16Le},
    {"unicode", kUtf16Le},
    {"unicode-1-1-utf-8", kUtf8},
    {"unicode11utf8", kUtf8},
    {"unicode20utf8", kUtf8},
    {"unicodefeff", kUtf16Le},
    {"unicodefffe", kUtf16Be},
    {"us-ascii", kWindows1252},
    {"utf-16", kUtf16Le},
    {"utf-16be", kUtf16Be},
    {"utf-16le", kUtf16Le},
    {"utf-8", kUtf8},
    {"utf8", kUtf8},
    {"visual", kIso8859_8},
    {"windows-1250", kWindows1250},
    {"windows-1251", kWindows1251},
    {"windows-1252", kWindows1252},
    {"windows-1253", kWindows1253},
    {"windows-1254", kWindows1254},
    {"windows-1255", kWindows1255},
    {"windows-1256", kWindows1256},
    {"windows-1257", kWindows1257},
    {"windows-1258", kWindows1258},
    {"windows-31j", kShiftJis},
    {"windows-874", kWindows874},
    {"windows-949", kEucKr},
    {"x-cp1250", kWindows1250},
    {"x-cp1251", kWindows1251},
    {"x-cp1252", kWindows1252},
    {"x-cp1253", kWindows1253},
    {"x-cp1254", kWindows1254},
    {"x-cp1255", kWindows1255},
    {"x-cp1256", kWindows1256},
    {"x-cp1257", kWindows1257},
    {"x-cp1258", kWindows1258},
    {"x-euc-jp", kEucJp},
    {"x-gbk", kGbk},
    {"x-mac-cyrillic", kXMacCyrillic},
    {"x-mac-roman", kMacintosh},
    {"x-mac-ukrainian", kXMacCyrillic},
    {"x-sjis", kShiftJis},
    {"x-unicode20utf8", kUtf8},
    {"x-user-defined", kXUserDefined},
    {"x-x-big5", kBig5},
};

// SAS encoding names that are no WHATWG label, lower case and sorted. The Apple names map as the
// standard's Mac labels would; the others name an encoding that the standard leaves out, and
// decode with it instead of falling back to UTF-8 (which would turn every non-ASCII character
// into U+FFFD). Two have no exact table here and take the nearest superset-compatible one:
// CP1381 (IBM's GB 2312 PC code page) decodes as GBK, SHIFT_JISX0213 as Shift_JIS (its JIS X 0213
// additions then come out as U+FFFD with the error flag raised, or as private-use characters in
// the user-defined rows 0xF0 to 0xF9 of code page 932). Our own names of the extra
// encodings are listed too, so that every encoding's name looks up to itself.
constexpr Label kSasNames[] = {
    {"big-5", kBig5},
    {"cp1129", kIbm1129},
    {"cp1381", kGbk},
    {"cp437", kIbm437},
    {"cp720", kIbm720},
    {"cp737", kIbm737},
    {"cp775", kIbm775},
    {"cp850", kIbm850},
    {"cp852", kIbm852},
    {"cp857", kIbm857},
    {"cp858", kIbm858},
    {"cp860", kIbm860},
    {"cp862", kIbm862},
    {"cp863", kIbm863},
    {"cp864", kIbm864},
    {"cp865", kIbm865},
    {"cp869", kIbm869},
    {"cp874", kWindows874},
    {"cp921", kIbm921},
    {"cp922", kIbm922},
    {"cp932", kShiftJis},
    {"cp936", kGbk},
    {"cp942", kIbm942},
    {"cp949", kEucKr},
    {"cp950", kWindows950},
    {"euc-tw", kEucTw},
    {"ibm1129", kIbm1129},
    {"ibm437", kIbm437},
    {"ibm720", kIbm720},
    {"ibm737", kIbm737},
    {"ibm775", kIbm775},
    {"ibm850", kIbm850},
    {"ibm852", kIbm852},
    {"ibm857", kIbm857},
    {"ibm858", kIbm858},
    {"ibm860", kIbm860},
    {"ibm862", kIbm862},
    {"ibm863", kIbm863},
    {"ibm864", kIbm864},
    {"ibm865", kIbm865},
    {"ibm869", kIbm869},
    {"ibm921", kIbm921},
    {"ibm922", kIbm922},
    {"ibm942", kIbm942},
    {"iso-2022-cn", kIso2022Cn},
    {"iso-2022-cn-ext", kIso2022CnExt},
    {"iso-2022-kr", kIso2022Kr},
    {"macarabic", kXMacArabic},
    {"maccroatian", kXMacCroatian},
    {"maccyrillic", kXMacCyrillic},
    {"macgreek", kXMacGreek},
    {"machebrew", kXMacHebrew},
    {"maciceland", kXMacIcelandic},
    {"macroman", kMacintosh},
    {"macromania", kXMacRomanian},
    {"macthai", kXMacThai},
    {"macturkish", kXMacTurkish},
    {"macukraine", kXMacCyrillic},
    {"shift_jisx0213", kShiftJis},
    {"windows-936", kGbk},
    {"windows-950", kWindows950},
    {"x-mac-arabic", kXMacArabic},
    {"x-mac-croatian", kXMacCroatian},
    {"x-mac-greek", kXMacGreek},
    {"x-mac-hebrew", kXMacHebrew},
    {"x-mac-icelandic", kXMacIcelandic},
    {"x-mac-romanian", kXMacRomanian},
    {"x-mac-thai", kXMacThai},
    {"x-mac-turkish", kXMacTurkish},
};

// A strict < between each pair of neighbours proves two things at once: the order that
// find_label's binary search needs, and that no name appears twice. For example, "cp1250" <
// "cp1251" passes, while two equal neighbours fail. An empty or one-element list passes.
constexpr bool sorted_and_unique(std::span<const Label> labels) {
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (!(labels[i - 1].label < labels[i].label)) return false;
  }
  return true;
}
// Both tables are edited by hand, so a misplaced or repeated line becomes a build error instead of
// a lookup that silently misses.
static_assert(sorted_and_unique(kWhatwgLabels));
static_assert(sorted_and_unique(kSasNames));

// Longer than any label or SAS name: such a name cannot match and is not copied.
constexpr std::size_t kMaxLabelLength = 32;

// The key must already be lower case, because the comparison is byte-wise against lower-case
// entries. lower_bound finds the first entry not less than the key, and only an exact match
// counts. For example, the key "cp125" lands on "cp1250" and yields nullopt.
std::optional<std::uint16_t> find_label(std::span<const Label> labels, std::string_view key) noexcept {
  const auto it = std::lower_bound(labels.begin(), labels.end(), key,
                                    [](const Label& entry, std::string_view k) { return entry.label < k; });
  if (it == labels.end() || it->label != key) return std::nullopt;
  return it->id;
}

// Only 'A' to 'Z' change. Other bytes, including those of multi-byte UTF-8, pass through
// unchanged, so a name containing them simply finds no entry.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII white space as the WHATWG standard trims it around a label.
constexpr bool is_ascii_white_space(char c) noexcept {
  // Vertical tab (0x0B) is not among these characters, so a label padded with it fails to match.
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// A lower-cased copy of a short name in a fixed buffer (no allocation).
class LowerName {
 public:
  // A name longer than kMaxLabelLength is not copied. size_ still records its length, so fits()
  // turns false. Callers test fits() before using view() or replace().
  explicit LowerName(std::string_view name) noexcept : size_(name.size()) {
    if (size_ > buffer_.size()) return;
    std::transform(name.begin(), name.end(), buffer_.begin(), ascii_lower);
  }
  [[nodiscard]] bool fits() const noexcept { return size_ <= buffer_.size(); }
  [[nodiscard]] std::string_view view() const noexcept { return {buffer_.data(), size_}; }
  // Only the first size_ bytes are touched; the rest of the zeroed buffer stays as it is.
  void replace(char from, char to) noexcept {
    std::replace(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size_), from, to);
  }

 private:
  // The buffer holds 32 bytes, matching kMaxLabelLength, so a LowerName lives on the stack with no
  // allocation.
  std::array<char, kMaxLabelLength> buffer_{};
  std::size_t size_;
};


}  // namespace

// An id from TextEncoding indexes kRegistry directly. Any id at or past kCount, for example 500,
// gets the UTF-8 entry instead of reading out of bounds.
const EncodingInfo& encoding_info(std::uint16_t id) noexcept {
  return id < kRegistry.size() ? kRegistry[id] : kRegistry[kUtf8];
}

}  // namespace encoding_internal

namespace {

using encoding_internal::DecoderKind;
using encoding_internal::encoding_info;

// SasCode pairs a header code with a name that is resolved later through encoding_for_label, not
// with a registry id.
struct SasCode {
  std::uint8_t code;
  std::string_view name;
};

// Header byte 70. Searched in this order; several codes share a name.
constexpr SasCode kSasCodes[] = {
    {0, "WINDOWS-1252"},    {20, "UTF-8"},          {28, "US-ASCII"},        {29, "ISO-8859-1"},
    {30, "ISO-8859-2"},     {31, "ISO-8859-3"},     {32, "ISO-8859-4"},      {33, "ISO-8859-5"},
    {34, "ISO-8859-6"},     {35, "ISO-8859-7"},     {36, "ISO-8859-8"},      {37, "ISO-8859-9"},
    {39, "ISO-8859-11"},    {40, "ISO-8859-15"},    {41, "CP437"},           {42, "CP850"},
    {43, "CP852"},          {44, "CP857"},          {45, "CP858"},           {46, "CP862"},
    {47, "CP864"},          {48, "CP865"},          {49, "CP866"},           {50, "CP869"},
    {51, "CP874"},          {52, "CP921"},          {53, "CP922"},           {54, "CP1129"},
    {55, "CP720"},          {56, "CP737"},          {57, "CP775"},           {58, "CP860"},
    {59, "CP863"},          {60, "WINDOWS-1250"},   {61, "WINDOWS-1251"},    {62, "WINDOWS-1252"},
    {63, "WINDOWS-1253"},   {64, "WINDOWS-1254"},   {65, "WINDOWS-1255"},    {66, "WINDOWS-1256"},
    {67, "WINDOWS-1257"},   {68, "WINDOWS-1258"},   {69, "MACROMAN"},        {70, "MACARABIC"},
    {71, "MACHEBREW"},      {72, "MACGREEK"},       {73, "MACTHAI"},         {75, "MACTURKISH"},
    {76, "MACUKRAINE"},     {118, "CP950"},         {119, "EUC-TW"},         {123, "BIG-5"},
    {125, "GB18030"},       {126, "WINDOWS-936"},   {128, "CP1381"},         {134, "EUC-JP"},
    {136, "CP949"},         {137, "CP942"},         {138, "CP932"},          {140, "EUC-KR"},
    {141, "CP949"},         {142, "CP949"},         {163, "MACICELAND"},     {167, "ISO-2022-JP"},
    {168, "ISO-2022-KR"},   {169, "ISO-2022-CN"},   {172, "ISO-2022-CN-EXT"}, {204, "WINDOWS-1252"},
    {205, "GB18030"},       {227, "ISO-8859-14"},   {242, "ISO-8859-13"},    {245, "MACCROATIAN"},
    {246, "MACCYRILLIC"},   {247, "MACROMANIA"},    {248, "SHIFT_JISX0213"},
};
// The count is pinned, so an entry added or dropped by accident in the table above fails the
// build.
static_assert(std::size(kSasCodes) == 75);

}  // namespace

// UTF-8 is id 0, the first registry entry.
TextEncoding TextEncoding::utf8() noexcept { return TextEncoding(encoding_internal::kUtf8); }

std::string_view TextEncoding::name() const noexcept { return encoding_info(id_).name; }

// This tests the decoder kind, not the id, so any entry decoded as UTF-8 answers true.
bool TextEncoding::is_utf8() const noexcept { return encoding_info(id_).kind == DecoderKind::Utf8; }

bool TextEncoding::is_single_byte() const noexcept {
  return encoding_info(id_).kind == DecoderKind::SingleByte;
}

// This is false for UTF-16, "replacement" and the stateful ISO-2022 encodings. For those, bytes
// below 0x80 cannot be copied through as ASCII.
bool TextEncoding::is_ascii_transparent() const noexcept { return encoding_info(id_).ascii_transparent; }

// The table is scanned linearly and the first match wins; a code absent from the table, such as
// 21, gives nullopt. Codes 136, 141 and 142 all give "CP949". Through encoding_for_label, "CP949",
// which is no WHATWG label, resolves to EUC-KR via kSasNames.
std::optional<std::string_view> encoding_name_for_code(std::uint8_t code) noexcept {
  for (const SasCode& entry : kSasCodes) {
    if (entry.code == code) return entry.name;
  }
  return std::nullopt;
}

// Unlike encoding_for_label, this trims only ASCII white space and answers nullopt instead of
// UTF-8. For example, " Latin1\n" trims to "Latin1", lowers to "latin1" and gives windows-1252. A
// label over 32 bytes after trimming can match nothing and returns nullopt.
std::optional<TextEncoding> lookup_whatwg_label(std::string_view label) noexcept {
  while (!label.empty() && encoding_internal::is_ascii_white_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && encoding_internal::is_ascii_white_space(label.back())) label.remove_suffix(1);
  const encoding_internal::LowerName lower(label);
  if (!lower.fits()) return std::nullopt;
  const auto id = encoding_internal::find_label(encoding_internal::kWhatwgLabels, lower.view());
  if (!id) return std::nullopt;
  return TextEncoding(*id);
}

// The lookups run in a fixed order: a SAS name that the standard would send to "replacement", then
// the WHATWG label as given, then with '_' turned into '-', then the SAS names. Any name left
// unknown, such as "klingon", becomes UTF-8.
TextEncoding encoding_for_label(std::optional<std::string_view> name) {
  using namespace encoding_internal;
  // With no name at all, the result is UTF-8.
  if (!name) return TextEncoding::utf8();
  // The name is trimmed with trim_unicode_white_space; a name that trims to nothing also becomes
  // UTF-8.
  const std::string_view trimmed = quarry::trim_unicode_white_space(*name);
  if (trimmed.empty()) return TextEncoding::utf8();
  // The label lookup ignores ASCII case, so it also covers the lower-cased retry.
  const LowerName lower(trimmed);
  // A SAS name that the label table sends to "replacement" (the ISO-2022 family) has a real
  // decoder of its own; the label table would turn all its text into U+FFFD.
  if (lower.fits()) {
    // For "ISO-2022-KR", the SAS table gives kIso2022Kr while the label table gives kReplacement,
    // so the ICU decoder wins. "csiso2022kr" is absent from kSasNames, so it falls through to the
    // label lookup and stays "replacement". A SAS name the label table maps elsewhere, such as
    // "x-mac-cyrillic", takes the label route below.
    if (auto id = find_label(kSasNames, lower.view()); id && lookup_whatwg_label(trimmed) == TextEncoding(kReplacement)) {
      return TextEncoding(*id);
    }
  }
  // lookup_whatwg_label trims and lower-cases again by itself, so the original trimmed text is
  // passed.
  if (auto found = lookup_whatwg_label(trimmed)) return *found;
  // A name this long matches no table, so retrying it would be useless.
  if (!lower.fits()) return TextEncoding::utf8();
  LowerName hyphenated = lower;
  // This lets underscore spellings match. For example, "ISO_8859_1" lowers to "iso_8859_1", which
  // no label matches; "iso-8859-1" does, giving windows-1252.
  hyphenated.replace('_', '-');
  if (auto found = lookup_whatwg_label(hyphenated.view())) return *found;
  // This uses the lower-cased name with its underscores kept, so "SHIFT_JISX0213", which missed
  // both label tries, reaches Shift_JIS here. "CP949" and "MACROMAN" resolve the same way.
  if (auto id = find_label(kSasNames, lower.view())) return TextEncoding(*id);
  return TextEncoding::utf8();
}

// The array is built at compile time with one TextEncoding per id from 0 to kCount - 1, in
// registry order. Its static storage keeps the returned span valid for the whole program.
std::span<const TextEncoding> known_text_encodings() noexcept {
  static constexpr auto kAll = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<TextEncoding, sizeof...(I)>{TextEncoding(static_cast<std::uint16_t>(I))...};
  }(std::make_index_sequence<encoding_internal::kCount>{});
  return kAll;
}

}  // namespace quarry
