"""Writes the seeds of the PC-Axis fuzz targets into fuzz/seeds/<target>/:
a few hand-made cubes and the test files of tests/data, cut to 4 KiB, each
behind the flag byte (and selection) its target reads first. Run it again
after changing an input layout; the seeds are kept in the repository."""

import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MAX_LEN = 4096

CUBE = b'''STUB="Region";
HEADING="Year";
VALUES("Region")="North","South, East";
CODES("Region")="N","S";
VALUES("Year")="2020","2021","2022";
DATA=
1 2 "." 4 . 6;
'''
KEYS = b'''STUB="r","s";
HEADING="h";
VALUES("r")="a","b","c";
CODES("r")="A","B","C";
VALUES("s")="p","q";
VALUES("h")="x","y";
KEYS("r")=CODES;
KEYS("s")=VALUES;
DATA=
"C","q",1 2;
"a","p",".." 4;
'''
DECODED = b'''CHARSET="ANSI";
CODEPAGE="iso-8859-1";
LANGUAGE="sv";
LANGUAGES="sv","en";
CONTVARIABLE="tabellinneh\xe5ll";
TITLE="Befolkning ";
TITLE="efter region";
TITLE[en]="Population by region";
DATASYMBOL1="..";
DATASYMBOLNIL="-";
STUB="region";
STUB[en]="region";
HEADING="tabellinneh\xe5ll","\xe5r";
HEADING[en]="observations","year";
VALUES("region")="Riket","Stockholm";
VALUES[en]("region")="Sweden","Stockholm";
CODES("region")="00","01";
CODES[en]("region")="00","01";
VALUES("tabellinneh\xe5ll")="Folkm\xe4ngd";
VALUES[en]("observations")="Population";
VALUES("\xe5r")="2020","2021";
VALUES[en]("year")="2020","2021";
TIMEVAL("\xe5r")=TLIST(A1),"2020","2021";
UNITS="antal";
DECIMALS=0;
PRECISION("tabellinneh\xe5ll","Folkm\xe4ngd")=1;
NOTE="Not ""quoted"" text";
LAST-UPDATED("Folkm\xe4ngd")="20210301 09:00";
DATA=
10379295 10452326
2377081 .. 
'''
SMALL = {
    "cube": CUBE,
    "keys": KEYS,
    "decoded": DECODED,
    "cube.cr": CUBE.replace(b"\n", b"\r"),
    "cube.crlf": CUBE.replace(b"\n", b"\r\n"),
    "mismatch": b'STUB="a";\nVALUES("a")="x\ny","z";\nCODES("a")="1";\nDATA=1 2;',
    "multiline": b'TITLE="multi\nline; DATA=";\nHEADING="h";\nVALUES("h")="1","2";\nDATA= 1\n2',
    "empty-data": b'STUB="s";\nVALUES("s")="a","b";\nDATA=',
    "no-data": b'NOTE="no data line";',
}


def tests_data():
    for path in sorted((ROOT / "tests" / "data").glob("*.px")):
        yield path.stem, path.read_bytes()


def write(target, name, flags, content):
    folder = ROOT / "fuzz" / "seeds" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes((flags + content)[:MAX_LEN])


def main():
    shutil.rmtree(ROOT / "fuzz" / "seeds", ignore_errors=True)
    files = dict(SMALL, **dict(tests_data()))

    # Flag byte: trickle size in bits 0-2, the check in bit 3, decoded in bit 4.
    for i, (name, content) in enumerate(files.items()):
        write("fuzz_metadata", name, bytes([(i % 8) | 8]), content)
        write("fuzz_metadata", name + ".decoded", bytes([(i % 8) | 16]), content)

    # Flag byte: header in bits 0-1, decoded in bit 2, skip_empty, status,
    # trickle size in bits 5-7. The sections fit the headers' cell counts.
    sections = {
        "six": (0, b" 1 2 3\n4 5 6\n"),
        "six.symbols": (0, b'"." 2 ".." 4 "-" 6;'),
        "four": (1, b"1.5 -2 3e4 \".\"\n"),
        "four.commas": (1, b"1,2,3,4"),
        "eight": (2, b'1 ".." 3 :\n- 6 7 8\n'),
        "eight.tabs": (2, b"1\t2\t3\t4\r\n5\t6\t7\t8\r\n"),
        "five": (3, b'"1" "2" "3" "4" "5";\n'),
        "short": (0, b"1 2 3"),
        "long": (1, b"1 2 3 4 5 6"),
    }
    for i, (name, (header, data)) in enumerate(sections.items()):
        for decoded in (0, 4):
            flags = header | decoded | ((i % 4) << 3) | ((i % 8) << 5)
            write("fuzz_data", f"{name}.{decoded and 'decoded' or 'raw'}", bytes([flags]), data)

    # Flag byte: header in bits 0-1, include_codes, skip_empty, the other
    # form and the trickle size in bits 4-7.
    rows = {
        "codes": (0, b'"C","q",1 2;\n"a","p",".." 4;\n'),
        "codes.lines": (0, b'"A","p",1 2\n"B","q",3 4\n'),
        "values": (1, b'"b",1 2\n"a",3 4\n'),
        "values.cr": (1, b'"c",5 6\r"a",1 2\r'),
        "symbols": (2, b'"1","2",..\n"2","3",-\n'),
        "commas": (3, b'"c,d",1 2 3 4\n"a b",5 6 7 8\n'),
        "unknown": (1, b'"z",1 2\n'),
        "empty": (0, b""),
    }
    for i, (name, (header, data)) in enumerate(rows.items()):
        write("fuzz_keys", name, bytes([header | ((i % 2) << 2) | ((i * 3 % 16) << 4)]), data)

    # Flag byte: selection in bit 0, status in bit 1.
    for target in ("fuzz_write_csv", "fuzz_write_jsonstat", "fuzz_write_px"):
        for i, (name, content) in enumerate(files.items()):
            write(target, name, bytes([i % 4]), content)

    # Flag byte, then the selection: see fuzz_conversion.cpp.
    conversion = {
        "cube.labels": b"\x02" + CUBE,
        "cube.codes.skip": b"\x05" + CUBE,
        "cube.select": b"\x0a\x01\x06Region\x01N" + CUBE,
        "cube.select.two": b"\x53\x02\x06Region\x01N\x0bSouth, East\x01\x04Year\x042021" + CUBE,
        "cube.select.unknown": b"\x0a\x01\x04Area\x01N" + CUBE,
        "cube.cr": b"\x03" + SMALL["cube.cr"],
        "cube.crlf": b"\x23" + SMALL["cube.crlf"],
        "keys.semicolons": b"\x02" + KEYS,
        "keys.lines": b"\x03" + KEYS.replace(b";\n\"", b"\n\"").replace(b'4;\n', b'4\n'),
        "keys.select": b"\x0a\x01\x01r\x01C" + KEYS,
        "decoded": b"\x43" + DECODED,
        "mismatch": b"\x01" + SMALL["mismatch"],
        "multiline": b"\x02" + SMALL["multiline"],
        "empty-data": b"\x06" + SMALL["empty-data"],
        "no-data": b"\x02" + SMALL["no-data"],
    }
    for name, content in dict(conversion, **{n: b"\xa6" + c for n, c in tests_data()}).items():
        write("fuzz_conversion", name, b"", content)


if __name__ == "__main__":
    sys.exit(main())
