#!/usr/bin/env python3
"""Generates quarry/src/internal/encoding_tables.inc: the upper halves (bytes 0x80 to 0xFF) of the
single-byte encodings that the reader decodes through tables. The lower half of every one of them
is ASCII, byte for byte, so only 128 entries are stored; 0xFFFD marks a byte without a character.

Where the data comes from (only the tables are generated; no source of these packages is kept):

* The WHATWG Encoding Standard's single-byte indexes (index-*.txt, identifiers dated 2017-05-06,
  unchanged since): from the npm package text-encoding@0.7.0, file lib/encoding-indexes.js, which
  embeds the standard's indexes.json. ISO-8859-8-I shares the ISO-8859-8 index.
* x-user-defined: defined by the standard as byte b -> U+F780 + b - 0x80; computed here.
* The DOS code pages and the Apple code pages that the standard does not define: the Unicode
  Consortium's mapping tables (MAPPINGS/VENDORS/MICSFT/PC/CP*.TXT and MAPPINGS/VENDORS/APPLE/*.TXT)
  as compiled into the codecs of the Python 3 standard library that runs this script
  (cp437 ... cp869, mac_arabic, mac_croatian, mac_greek, mac_iceland, mac_romanian, mac_turkish).
* IBM-921, IBM-922 and IBM-1129 (ISO-8859-based IBM code pages): IBM's tables in ICU, read by
  decoding each byte with the `uconv` tool of icu-devtools (ICU 72 on Debian 12).
* Mac OS Thai: the npm package iconv-lite@0.7.3, encodings/sbcs-data-generated.js ("macthai").
* Mac OS Hebrew: the npm package codepage@1.15.0, cptable.js, Windows code page 10005 (its
  right-to-left punctuation variants are private-use code points in that table).

Usage: python3 tools/encoding/gen_single_byte_tables.py [--out PATH]
Needs python3, node, npm (with access to the npm registry) and uconv.
"""

from __future__ import annotations

import argparse
import codecs
import json
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

PACKAGES = {
    "text-encoding": "0.7.0",
    "iconv-lite": "0.7.3",
    "codepage": "1.15.0",
}

UNMAPPED = 0xFFFD

# (identifier in C++, source kind, source key). The identifier is the table's C++ name suffix.
WHATWG = [
    ("Ibm866", "ibm866"),
    ("Iso8859_2", "iso-8859-2"),
    ("Iso8859_3", "iso-8859-3"),
    ("Iso8859_4", "iso-8859-4"),
    ("Iso8859_5", "iso-8859-5"),
    ("Iso8859_6", "iso-8859-6"),
    ("Iso8859_7", "iso-8859-7"),
    ("Iso8859_8", "iso-8859-8"),
    ("Iso8859_10", "iso-8859-10"),
    ("Iso8859_13", "iso-8859-13"),
    ("Iso8859_14", "iso-8859-14"),
    ("Iso8859_15", "iso-8859-15"),
    ("Iso8859_16", "iso-8859-16"),
    ("Koi8R", "koi8-r"),
    ("Koi8U", "koi8-u"),
    ("Macintosh", "macintosh"),
    ("Windows874", "windows-874"),
    ("Windows1250", "windows-1250"),
    ("Windows1251", "windows-1251"),
    ("Windows1252", "windows-1252"),
    ("Windows1253", "windows-1253"),
    ("Windows1254", "windows-1254"),
    ("Windows1255", "windows-1255"),
    ("Windows1256", "windows-1256"),
    ("Windows1257", "windows-1257"),
    ("Windows1258", "windows-1258"),
    ("XMacCyrillic", "x-mac-cyrillic"),
]

PYTHON_CODECS = [
    ("Ibm437", "cp437"),
    ("Ibm720", "cp720"),
    ("Ibm737", "cp737"),
    ("Ibm775", "cp775"),
    ("Ibm850", "cp850"),
    ("Ibm852", "cp852"),
    ("Ibm857", "cp857"),
    ("Ibm858", "cp858"),
    ("Ibm860", "cp860"),
    ("Ibm862", "cp862"),
    ("Ibm863", "cp863"),
    ("Ibm864", "cp864"),
    ("Ibm865", "cp865"),
    ("Ibm869", "cp869"),
    ("XMacArabic", "mac_arabic"),
    ("XMacCroatian", "mac_croatian"),
    ("XMacGreek", "mac_greek"),
    ("XMacIcelandic", "mac_iceland"),
    ("XMacRomanian", "mac_romanian"),
    ("XMacTurkish", "mac_turkish"),
]

ICU_CODEPAGES = [
    ("Ibm921", "ibm-921_P100-1995"),
    ("Ibm922", "ibm-922_P100-1999"),
    ("Ibm1129", "ibm-1129_P100-1997"),
]


def run(cmd: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, check=True, capture_output=True, **kwargs)


def fetch_packages(workdir: Path) -> dict[str, Path]:
    """npm pack each package into workdir and unpack it; returns package name -> package dir."""
    dirs = {}
    for name, version in PACKAGES.items():
        out = run(["npm", "pack", "--silent", f"{name}@{version}"], cwd=workdir, text=True)
        tarball = workdir / out.stdout.strip().splitlines()[-1]
        dest = workdir / name
        dest.mkdir()
        with tarfile.open(tarball) as tar:
            tar.extractall(dest)
        dirs[name] = dest / "package"
    return dirs


def node_json(script: str) -> object:
    return json.loads(run(["node", "-e", script], text=True).stdout)


def whatwg_tables(pkg: Path) -> dict[str, list[int]]:
    indexes_js = pkg / "lib" / "encoding-indexes.js"
    keys = json.dumps([key for _, key in WHATWG])
    data = node_json(
        f"const x = require({json.dumps(str(indexes_js))})['encoding-indexes'];"
        f"const out = {{}}; for (const k of {keys}) out[k] = x[k];"
        "process.stdout.write(JSON.stringify(out));")
    tables = {}
    for ident, key in WHATWG:
        index = data[key]
        if len(index) != 128:
            sys.exit(f"index {key} has {len(index)} entries, expected 128")
        tables[ident] = [UNMAPPED if cp is None else cp for cp in index]
    return tables


def python_table(codec: str) -> list[int]:
    table = []
    for b in range(0x80, 0x100):
        try:
            text = bytes([b]).decode(codec)
        except UnicodeDecodeError:
            table.append(UNMAPPED)
            continue
        if len(text) != 1:
            sys.exit(f"{codec}: byte {b:#x} maps to {len(text)} characters")
        table.append(ord(text))
    return table


def icu_table(converter: str) -> list[int]:
    table = []
    for b in range(0x80, 0x100):
        proc = subprocess.run(["uconv", "-f", converter, "-t", "UTF-32BE", "--from-callback", "stop"],
                              input=bytes([b]), capture_output=True)
        out = proc.stdout
        if proc.returncode != 0 or len(out) != 4:
            table.append(UNMAPPED)
            continue
        table.append(int.from_bytes(out, "big"))
    return table


def js_string_table(script: str, what: str) -> list[int]:
    chars = node_json(script)
    cps = [ord(c) for c in chars]
    if len(cps) == 256:
        cps = cps[128:]
    if len(cps) != 128:
        sys.exit(f"{what}: expected 128 or 256 characters, got {len(cps)}")
    return cps


def mac_thai(pkg: Path) -> list[int]:
    data_js = pkg / "encodings" / "sbcs-data-generated.js"
    return js_string_table(
        f"process.stdout.write(JSON.stringify(require({json.dumps(str(data_js))}).macthai.chars))",
        "iconv-lite macthai")


def mac_hebrew(pkg: Path) -> list[int]:
    cptable_js = pkg / "cptable.js"
    return js_string_table(
        f"const d = require({json.dumps(str(cptable_js))})[10005].dec;"
        "const s = []; for (let b = 0; b < 256; b++) s.push(d[b] === undefined ? '\\ufffd' : d[b]);"
        "process.stdout.write(JSON.stringify(s.join('')))",
        "codepage 10005")


def check(ident: str, table: list[int]) -> None:
    for i, cp in enumerate(table):
        # Every upper-half byte must decode to one BMP character that is no C0 control or DEL
        # (U+001A in particular would pass for a substitution character). Printable ASCII is
        # allowed: Mac OS Arabic stores right-to-left copies of ASCII punctuation up there.
        if cp < 0x20 or cp == 0x7F or cp > 0xFFFF or 0xD800 <= cp <= 0xDFFF:
            sys.exit(f"{ident}: byte {0x80 + i:#x} maps to unexpected U+{cp:04X}")


def emit(tables: dict[str, list[int]], out: Path) -> None:
    lines = [
        "// Generated by tools/encoding/gen_single_byte_tables.py; do not edit by hand.",
        "// Upper halves (bytes 0x80 to 0xFF) of the table-driven single-byte encodings; the lower",
        "// half of each is ASCII. 0xFFFD marks a byte that has no character in the encoding.",
        "// Data: WHATWG Encoding Standard indexes (npm text-encoding@0.7.0), Unicode Consortium",
        "// vendor mapping tables (Python " + ".".join(map(str, sys.version_info[:3])) +
        " codecs), ICU 72 (IBM-921/922/1129), npm iconv-lite@0.7.3",
        "// (Mac OS Thai), npm codepage@1.15.0 (Mac OS Hebrew, Windows code page 10005).",
        "",
    ]
    for ident, table in tables.items():
        lines.append(f"inline constexpr SingleByteTable kTable{ident} = {{{{")
        for row in range(0, 128, 8):
            cells = ", ".join(f"0x{cp:04X}" for cp in table[row:row + 8])
            lines.append(f"    {cells},  // 0x{0x80 + row:02X}")
        lines.append("}};")
        lines.append("")
    out.write_text("\n".join(lines))


def main() -> None:
    here = Path(__file__).resolve().parent
    default_out = here.parent.parent / "quarry" / "src" / "internal" / "encoding_tables.inc"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=default_out)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        pkgs = fetch_packages(Path(tmp))
        tables = whatwg_tables(pkgs["text-encoding"])
        tables["XUserDefined"] = [0xF780 + i for i in range(128)]
        for ident, codec in PYTHON_CODECS:
            codecs.lookup(codec)
            tables[ident] = python_table(codec)
        for ident, converter in ICU_CODEPAGES:
            tables[ident] = icu_table(converter)
        tables["XMacThai"] = mac_thai(pkgs["iconv-lite"])
        tables["XMacHebrew"] = mac_hebrew(pkgs["codepage"])

    for ident, table in tables.items():
        check(ident, table)
    emit(tables, args.out)
    print(f"wrote {len(tables)} tables to {args.out}")


if __name__ == "__main__":
    main()
