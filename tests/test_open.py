"""tabulo.open(): the decoded reading of a file, its metadata, and to_csv()."""

from __future__ import annotations

import io
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

import tabulo
from helpers import TABULO, DATA_DIR, cube, px


def encoded(*statements: str, data: str = "1 2;", encoding: str = "utf-8", bom: bytes = b"") -> bytes:
    return bom + px(*statements, data=data).decode().encode(encoding)


def sex_by_year(label: str, codepage: str | None = None) -> list[str]:
    declared = [f'CODEPAGE="{codepage}";'] if codepage else []
    return [*declared, f'STUB="{label}";', 'HEADING="Year";',
            f'VALUES("{label}")="{label}","x";', 'VALUES("Year")="2020";']


def csv_of(source: bytes, **options) -> str:
    out = io.BytesIO()
    tabulo.open(io.BytesIO(source)).to_csv(out, **options)
    return out.getvalue().decode("utf-8")


@pytest.fixture(params=["path", "object"])
def opened(request, tmp_path):
    """opened(px_bytes, **open_options) -> Cube, from a path and from a file object."""

    def opener(source: bytes, **options) -> tabulo.Cube:
        if request.param == "object":
            return tabulo.open(io.BytesIO(source), **options)
        path = tmp_path / "in.px"
        path.write_bytes(source)
        return tabulo.open(path, **options)

    return opener


@pytest.mark.parametrize(
    "label, byte_encoding, codepage, bom, detected",
    [
        ("Kön", "latin-1", "iso-8859-1", b"", "iso-8859-1"),
        ("€uro Öl", "iso-8859-15", "iso-8859-15", b"", "iso-8859-15"),
        ("€ “quoted”", "cp1252", None, b"", "windows-1252"),
        ("Область", "cp1251", "windows-1251", b"", "windows-1251"),
        ("Kön ŋ", "utf-8", None, b"", "utf-8"),
        ("Kön ŋ", "utf-8", None, b"\xef\xbb\xbf", "utf-8"),
        ("€uro Kön", "utf-8", "iso-8859-15", b"", "utf-8"),
    ],
    ids=["latin-1", "latin-9", "windows-1252-undeclared", "windows-1251", "utf-8", "utf-8-bom",
         "utf-8-declaring-latin-9"],
)
def test_text_is_decoded(opened, label, byte_encoding, codepage, bom, detected):
    source = encoded(*sex_by_year(label, codepage), encoding=byte_encoding, bom=bom)
    opened_cube = opened(source)
    assert opened_cube.encoding == detected
    assert opened_cube.dimensions[0].name == label
    assert opened_cube.dimensions[0].labels == [label, "x"]
    out = io.BytesIO()
    assert opened_cube.to_csv(out) == 2
    assert out.getvalue().decode("utf-8") == f"{label},Year,value\n{label},2020,1\nx,2020,2\n"


def test_encoding_argument_overrides_detection(opened):
    # Valid UTF-8, read as Latin-1 because the caller says so.
    opened_cube = opened(encoded(*sex_by_year("Kön")), encoding="iso-8859-1")
    assert opened_cube.encoding == "iso-8859-1"
    assert opened_cube.dimensions[0].name == "KÃ¶n"


@pytest.mark.parametrize(
    "language, title, names, first_labels, units",
    [
        (None, "Population by labour force status, uddannelsesniveau, calculation method and time",
         ["labour force status", "uddannelsesniveau", "calculation method", "time"],
         ["Total", "00; Employed without further details"], "Persons"),
        ("da", "Befolkning efter arbejdsmarkedsstatus, uddannelsesniveau, opgørelsesmetode og tid",
         ["arbejdsmarkedsstatus", "uddannelsesniveau", "opgørelsesmetode", "tid"],
         ["I alt", "00; Beskæftigede uden nærmere angivelse"], "Personer"),
        ("kl", "Innuttaasut : suliaqarfinni suliffeqarneq, ilinniarfimassuseq, nalunaarsuinermi periuseq , piffissaq",
         ["suliaqarfinni suliffeqarneq", "ilinniarfimassuseq", "nalunaarsuinermi periuseq", "piffissaq"],
         ["Katillugit", "00; Suliffillit annertunerusumik nalunaarsuuteqanngitsut"], "Inuit"),
    ],
    ids=["default-en", "da", "kl"],
)
def test_languages_of_a_bundled_file(language, title, names, first_labels, units):
    opened_cube = tabulo.open(DATA_DIR / "statgl__soxati4.px", language=language)
    assert opened_cube.language == (language or "en")
    assert opened_cube.languages == ["en", "da", "kl"]
    assert opened_cube.title == title
    assert [d.name for d in opened_cube.dimensions] == names
    assert opened_cube.dimensions[0].labels[:2] == first_labels
    assert opened_cube.units == units
    out = io.BytesIO()
    assert opened_cube.to_csv(out) == 864
    lines = out.getvalue().decode().splitlines()
    assert lines[0] == ",".join(f'"{n}"' if "," in n else n for n in names) + ",value"
    assert len(lines) == 865


SYMBOLS = px('STUB="a";', 'VALUES("a")="1","2","3","4","5","6","7","8","9";', 'DATASYMBOL1="n/a";',
             'DATASYMBOLSUM="s";', data='".." .. "-" - "n/a" 3.5 "..." "......." s;')


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, "a,value\n1,\n2,\n3,0\n4,0\n5,\n6,3.5\n7,\n8,\n9,\n"),
        ({"status": True},
         "a,value,status\n1,,..\n2,,..\n3,0,-\n4,0,-\n5,,n/a\n6,3.5,\n7,,...\n8,,.......\n9,,s\n"),
        ({"skip_empty": True}, "a,value\n3,0\n4,0\n6,3.5\n"),
        ({"skip_empty": True, "status": True}, "a,value,status\n3,0,-\n4,0,-\n6,3.5,\n"),
    ],
    ids=["plain", "status", "skip-empty", "skip-empty-status"],
)
def test_symbols_quoted_and_unquoted(options, expected):
    assert csv_of(SYMBOLS, **options) == expected


@pytest.mark.parametrize(
    "data",
    ["1,2,3;", "1;2;3;", "1\t2\t3", '"1" "2" "3"', "1\r\n2\r\n3\r\n;", " 1 ,\t2 ;3"],
    ids=["comma", "semicolon", "tab", "quoted", "crlf-lines", "mixed"],
)
def test_data_delimiters(data):
    source = px('STUB="a";', 'VALUES("a")="x y","b, c","d";', data=data)
    assert csv_of(source) == 'a,value\nx y,1\n"b, c",2\nd,3\n'


def test_quoted_values_keep_their_spaces_and_delimiters(opened):
    opened_cube = opened(px('STUB="two words";',
                            'VALUES("two words")="a, b;","  c  ",\n"d\te";', data="1 2 3"))
    assert opened_cube.dimensions[0].labels == ["a, b;", "  c  ", "d\te"]


LATIN_SELECT = encoded('CODEPAGE="iso-8859-1";', 'STUB="kön";', 'HEADING="år";',
                       'VALUES("kön")="män","kvinnor";', 'VALUES("år")="2020","2021";',
                       data="1 2 3 4", encoding="latin-1")


@pytest.mark.parametrize(
    "select, expected",
    [
        ({"kön": ["män"]}, "kön,år,value\nmän,2020,1\nmän,2021,2\n"),
        ({"kön": "kvinnor", "år": ["2021"]}, "kön,år,value\nkvinnor,2021,4\n"),
    ],
    ids=["one-dimension", "two-dimensions"],
)
def test_select_with_non_ascii_names(select, expected):
    assert csv_of(LATIN_SELECT, select=select) == expected


def test_select_that_is_not_a_dict_is_a_type_error():
    with pytest.raises(TypeError, match="^select must be a dict"):
        tabulo.open(io.BytesIO(LATIN_SELECT)).to_csv(io.BytesIO(), select=["kön"])


def test_cube_surface(opened):
    source = cube("1 2 3 4 5 6;", 'TITLE="Rain, by region";', 'CONTENTS="Rain";', 'UNITS="mm";',
                  'DECIMALS=1;', 'TIMEVAL("Year")=TLIST(A1),"2020","2021","2022";')
    opened_cube = opened(source)
    assert (opened_cube.title, opened_cube.contents, opened_cube.units, opened_cube.decimals) == (
        "Rain, by region", "Rain", "mm", 1)
    assert opened_cube.language is None and opened_cube.languages == []
    assert (opened_cube.cells, opened_cube.shape) == (6, (2, 3))
    region, year = opened_cube.dimensions
    assert (region.name, region.codes, region.labels, region.has_codes) == (
        "Region", ["N", "S"], ["North", "South"], True)
    assert (region.in_heading, region.role, region.time_scale, len(region)) == (False, "stub", None, 2)
    assert (year.codes, year.has_codes, year.role, year.time_scale) == (
        ["2020", "2021", "2022"], False, "heading", "A1")
    assert repr(opened_cube) == "<tabulo.Cube 'Rain, by region' 2 dimensions, 6 cells, encoding windows-1252>"
    assert repr(region) == "<tabulo.Dimension 'Region' 2 values, stub>"
    statements = opened_cube.metadata
    assert [s.keyword for s in statements] == [
        "STUB", "HEADING", "VALUES", "CODES", "VALUES", "TITLE", "CONTENTS", "UNITS", "DECIMALS", "TIMEVAL"]
    timeval = statements[-1]
    assert (timeval.language, timeval.subkeys, timeval.values) == (
        None, ("Year",), ["TLIST(A1)", "2020", "2021", "2022"])
    assert repr(statements[0]) == "Statement(keyword='STUB', language=None, subkeys=(), values=['Region'])"


def test_statements_keep_language_and_subkeys():
    source = px('LANGUAGE="sv";', 'LANGUAGES="sv","en";', 'STUB="kön";', 'STUB[en]="sex";',
                'VALUES("kön")="män";', 'VALUES[en]("sex")="men";', 'UNITS[en]="persons";', data="1")
    opened_cube = tabulo.open(io.BytesIO(source), language="en")
    assert [(s.keyword, s.language, s.subkeys, s.values) for s in opened_cube.metadata[2:6]] == [
        ("STUB", None, (), ["kön"]), ("STUB", "en", (), ["sex"]),
        ("VALUES", None, ("kön",), ["män"]), ("VALUES", "en", ("sex",), ["men"])]
    assert opened_cube.dimensions[0].labels == ["men"] and opened_cube.units == "persons"


@pytest.mark.parametrize(
    "extra, units, decimals",
    [
        (['UNITS="x";', 'DECIMALS=2;'], {"Area": "x", "People": "x"}, {"Area": 2, "People": 2}),
        (['UNITS="x";', 'UNITS("People")="persons";', 'DECIMALS=2;',
          'PRECISION("Content","Area")=3;'],
         {"Area": "x", "People": "persons"}, {"Area": 3, "People": 2}),
        ([], {"Area": None, "People": None}, {"Area": None, "People": None}),
    ],
    ids=["general-only", "per-value", "absent"],
)
def test_units_and_decimals_per_content_value(extra, units, decimals):
    source = px('STUB="Place";', 'HEADING="Content";', 'CONTVARIABLE="Content";',
                'VALUES("Place")="Oslo";', 'VALUES("Content")="Area","People";', *extra, data="1 2")
    opened_cube = tabulo.open(io.BytesIO(source))
    assert opened_cube.units == units
    assert opened_cube.decimals == decimals


@pytest.mark.parametrize(
    "source, options, message",
    [
        (cube(), {"language": "fr"}, "unknown language 'fr'; available: (none declared)"),
        (px('LANGUAGE="sv";', 'LANGUAGES="sv","en";', 'STUB="a";', 'VALUES("a")="1";', data="1"),
         {"language": "fr"}, "unknown language 'fr'; available: sv, en"),
        (cube(), {"encoding": "no-such-set"}, "unknown encoding 'no-such-set'"),
        (b'CODEPAGE="utf-8";\nSTUB="K\xf6n";\nVALUES("K\xf6n")="1";\nDATA=\n1', {},
         "line 2, column 8, STUB: bytes not valid in utf-8 at byte offset 25; the text is in another "
         "encoding: name it (encoding=, --encoding)"),
        (px('STUB="a";', 'VALUES("a")="1";', data=None), {}, "DATA= section not found in PX file"),
        (px('STUB="a";', 'VALUES("a")="1","2";', 'CODES("a")="1";', data="1 2"), {},
         "line 3, CODES: VALUES and CODES count mismatch for dimension 'a': 2 values vs 1 codes"),
        *[(cube(), {"encoding": name}, f"unknown encoding '{name}'")
          for name in [" ", "/", "//", "\x00", "utf-8\x00x", "utf-8//TRANSLIT", "latin1/"]],
        (b'CODEPAGE="//";\nSTUB="a";\nDATA=\n1', {}, "unknown encoding '//'"),
        (px('STUB=' + ",".join(f'"d{i}"' for i in range(5)) + ';',
            *[f'VALUES("d{i}")=' + ",".join(f'"{v}"' for v in range(65536)) + ";" for i in range(5)],
            data="1"), {}, "cube has more than 18446744073709551615 cells"),
        (px('LANGUAGE="en";', 'LANGUAGES="en","sv";', 'STUB="a","b";', 'STUB[sv]="x","x";',
            'VALUES[sv]("x")="1";', data="1"), {"language": "sv"},
         "language 'sv' names 2 dimensions 'x' but gives 1 VALUES statement(s) for them"),
    ],
    ids=["unknown-language", "unknown-language-listed", "unknown-encoding", "invalid-bytes",
         "no-data", "codes-count", "encoding-blank", "encoding-slash", "encoding-slashes",
         "encoding-nul", "encoding-nul-inside", "encoding-with-option", "encoding-slash-after",
         "codepage-slashes", "more-cells-than-counted", "translated-names-alike-some-values"],
)
def test_open_rejects_content(opened, source, options, message):
    with pytest.raises(tabulo.PxError, match=f"^{re.escape(message)}$") as failure:
        opened(source, **options)
    assert isinstance(failure.value, ValueError) and not isinstance(failure.value, RuntimeError)


@pytest.mark.parametrize(
    "data, options, message",
    [
        ("1 2 3 4 5;", {}, "the data section ends after 5 of 6 values (line 7)"),
        ("1 2 3 4 5 6 7;", {}, "values beyond the cube's 6 cells start at line 7"),
        ("1 2 3 4 5 6;", {"select": {"Region": ["West"]}},
         "select filter references unknown value(s): Region=West; values of Region: N (North), S (South)"),
    ],
    ids=["short", "long", "unknown-select"],
)
def test_export_rejects_content(opened, tmp_path, data, options, message):
    opened_cube = opened(cube(data))
    with pytest.raises(tabulo.PxError, match=f"^{re.escape(message)}$"):
        opened_cube.to_csv(io.BytesIO(), **options)
    target = tmp_path / "out.csv"
    target.write_bytes(b"kept")
    with pytest.raises(tabulo.PxError):
        opened_cube.to_csv(target, **options)
    assert target.read_bytes() == b"kept"


def test_missing_file_is_file_not_found(tmp_path):
    absent = tmp_path / "absent.px"
    with pytest.raises(FileNotFoundError, match="^Failed to open input file '") as failure:
        tabulo.open(absent)
    assert failure.value.errno == 2 and failure.value.filename == str(absent)


def test_file_removed_after_open_is_file_not_found(tmp_path):
    path = tmp_path / "in.px"
    path.write_bytes(cube())
    opened_cube = tabulo.open(path)
    path.unlink()
    with pytest.raises(FileNotFoundError):
        opened_cube.to_csv(io.BytesIO())


def test_convert_keeps_runtime_error(tmp_path):
    with pytest.raises(RuntimeError) as failure:
        tabulo.convert(io.BytesIO(cube("1 2;")), io.BytesIO())
    assert not isinstance(failure.value, tabulo.PxError)


@pytest.mark.parametrize(
    "make_source",
    [str, os.fsencode, pathlib.Path, lambda p: io.BytesIO(pathlib.Path(p).read_bytes())],
    ids=["str", "bytes", "pathlike", "file-object"],
)
@pytest.mark.parametrize(
    "make_target",
    [str, os.fsencode, pathlib.Path, None],
    ids=["str", "bytes", "pathlike", "file-object"],
)
def test_every_kind_of_source_and_target(tmp_path, make_source, make_target):
    path = tmp_path / "in.px"
    path.write_bytes(cube())
    opened_cube = tabulo.open(make_source(str(path)))
    expected = "Region,Year,value\nNorth,2020,1\nNorth,2021,2\nNorth,2022,3\nSouth,2020,4\nSouth,2021,5\nSouth,2022,6\n"
    for _ in range(2):  # each export reads the data again
        if make_target is None:
            out = io.BytesIO()
            assert opened_cube.to_csv(out) == 6
            written = out.getvalue()
        else:
            target = tmp_path / "out.csv"
            assert opened_cube.to_csv(make_target(str(target))) == 6
            written = target.read_bytes()
        assert written.decode() == expected


def test_keys_are_read_from_both_kinds_of_source(opened):
    source = px('STUB="Region","Kind";', 'HEADING="Year";', 'VALUES("Region")="North","South";',
                'CODES("Region")="N","S";', 'VALUES("Kind")="a","b";', 'VALUES("Year")="2020","2021";',
                'KEYS("Region")=CODES;', 'KEYS("Kind")=VALUES;',
                data='"S","b",7,8\n"N","a",1,2\n')
    opened_cube = opened(source)
    out = io.BytesIO()
    assert opened_cube.to_csv(out, include_codes=True) == 8
    assert out.getvalue().decode().splitlines()[1:] == [
        "N,North,a,a,2020,2020,1", "N,North,a,a,2021,2021,2",
        "N,North,b,b,2020,2020,0", "N,North,b,b,2021,2021,0",
        "S,South,a,a,2020,2020,0", "S,South,a,a,2021,2021,0",
        "S,South,b,b,2020,2020,7", "S,South,b,b,2021,2021,8"]


def test_path_output_is_atomic_when_write_fails_midway(tmp_path):
    opened_cube = tabulo.open(io.BytesIO(cube("1 2 3 4 5 6;")))
    target = tmp_path / "out.csv"
    target.write_bytes(b"old")
    with pytest.raises(tabulo.PxError):
        opened_cube.to_csv(target, select={"Nowhere": ["x"]})
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.csv"]


def test_write_error_of_a_file_object_reaches_the_caller():
    class Broken(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            raise OSError("disk on fire")

    with pytest.raises(OSError, match="disk on fire"):
        tabulo.open(io.BytesIO(cube())).to_csv(Broken())


def test_cube_cannot_be_made_directly():
    with pytest.raises(TypeError):
        tabulo.Cube()


def test_blank_codepage_declares_nothing(opened):
    opened_cube = opened(encoded('CODEPAGE=" ";', *sex_by_year("K\u00f6n"), encoding="cp1252"))
    assert opened_cube.encoding == "windows-1252"
    assert opened_cube.dimensions[0].name == "K\u00f6n"


def test_cells_at_the_largest_count_are_counted():
    # 2^64 - 1 = 3 x 5 x 17 x 257 x 641 x 65537 x 6700417 cells: counted, not refused.
    sizes = [3, 5, 17, 257, 641, 65537, 6700417]
    source = px('STUB=' + ",".join(f'"d{i}"' for i in range(len(sizes))) + ';',
                *[f'VALUES("d{i}")=' + ",".join(f'"{v}"' for v in range(n)) + ";"
                  for i, n in enumerate(sizes)], data="1")
    assert tabulo.open(io.BytesIO(source)).cells == 2**64 - 1


# Each dimension keeps its own lists when two translated names are alike: the
# default language's statements stand in, or the translated ones by position.
NAMES_ALIKE = ['LANGUAGE="en";', 'LANGUAGES="en","sv";', 'STUB="a","b";', 'STUB[sv]="x","x";',
               'HEADING="c";', 'HEADING[sv]="x";', 'VALUES("a")="a1","a2";', 'CODES("a")="A1","A2";',
               'VALUES("b")="b1";', 'VALUES("c")="c1";', 'TIMEVAL("c")=TLIST(A1),"c1";']


@pytest.mark.parametrize(
    "extra, labels, codes, time_scales",
    [
        ([], [["a1", "a2"], ["b1"], ["c1"]], [["A1", "A2"], ["b1"], ["c1"]], [None, None, "A1"]),
        (['VALUES[sv]("x")="p1","p2";', 'VALUES[sv]("x")="q1";', 'VALUES[sv]("x")="r1";',
          'TIMEVAL[sv]("x")=TLIST(Q1),"p1";', 'TIMEVAL[sv]("x")=TLIST(M1),"q1";',
          'TIMEVAL[sv]("x")=TLIST(H1),"r1";'],
         [["p1", "p2"], ["q1"], ["r1"]], [["A1", "A2"], ["q1"], ["r1"]], ["Q1", "M1", "H1"]),
    ],
    ids=["default-statements", "translated-by-position"],
)
def test_translated_names_alike_keep_their_own_lists(extra, labels, codes, time_scales):
    source = px(*NAMES_ALIKE, *extra, data="1 2")
    opened_cube = tabulo.open(io.BytesIO(source), language="sv")
    assert [d.name for d in opened_cube.dimensions] == ["x", "x", "x"]
    assert [d.labels for d in opened_cube.dimensions] == labels
    assert [d.codes for d in opened_cube.dimensions] == codes
    assert [d.time_scale for d in opened_cube.dimensions] == time_scales
    assert opened_cube.shape == (2, 1, 1)


def test_translated_names_alike_keep_their_keys():
    source = px('LANGUAGE="en";', 'LANGUAGES="en","sv";', 'STUB="a","b";', 'STUB[sv]="x","x";',
                'HEADING="c";', 'VALUES("a")="a1","a2";', 'VALUES("b")="b1","b2";',
                'CODES("b")="B1","B2";', 'VALUES("c")="c1";', 'KEYS("a")=VALUES;', 'KEYS("b")=CODES;',
                data='"a2","B2",5')
    out = io.BytesIO()
    tabulo.open(io.BytesIO(source), language="sv").to_csv(out)
    assert out.getvalue() == b"x,x_2,c,value\na1,b1,c1,0\na1,b2,c1,0\na2,b1,c1,0\na2,b2,c1,5\n"


@pytest.mark.parametrize(
    "language, read, labels",
    [(None, "fr", ["un"]), ("fr", "fr", ["un"]), ("en", "en", ["one"])],
    ids=["default", "asked-for", "listed-language"],
)
def test_language_outside_languages_is_the_default(opened, language, read, labels):
    # The unsuffixed statements are in LANGUAGE's language, listed or not.
    source = px('LANGUAGE="fr";', 'LANGUAGES="en","sv";', 'STUB="a";', 'STUB[en]="a";',
                'VALUES("a")="un";', 'VALUES[en]("a")="one";', data="1")
    opened_cube = opened(source, language=language)
    assert (opened_cube.language, opened_cube.languages) == (read, ["fr", "en", "sv"])
    assert opened_cube.dimensions[0].labels == labels


# Metadata of 50,000 dimensions, statements or content values: read in time
# linear in its size, well under a second, where a look-up that scanned every
# statement per dimension took minutes. The timeout only detects that.
MANY = 50_000
LINEAR_CHILD = """
import sys, tabulo
case, source = sys.argv[1:3]
if case.endswith("-raw"):
    tabulo.convert(source, "/dev/null")
elif case == "names-alike":
    tabulo.open(source).to_csv("/dev/null")
else:
    opened = tabulo.open(source)
    opened.units, opened.decimals, opened.title
    print(opened.shape[:2], opened.cells)
"""


def many_statements(case):
    # The raw reading and the units are quicker per statement: more of them
    # show their growth.
    count = MANY * 4 if case.endswith("-raw") or case == "units-decimals" else MANY
    names = ",".join(f'"d{i}"' for i in range(count))
    if case.startswith("dimensions"):
        return px(f"STUB={names};", *[f'VALUES("d{i}")="v{i}";' for i in range(count)],
                  *[f'CODES("d{i}")="c{i}";' for i in range(count)],
                  *[f'TIMEVAL("d{i}")=TLIST(A1),"v{i}";' for i in range(count)], data="1")
    if case.startswith("keys"):
        return px(f"STUB={names};", 'HEADING="h";', *[f'VALUES("d{i}")="d{i}";' for i in range(count)],
                  'VALUES("h")="h";', *[f'KEYS("d{i}")=VALUES;' for i in range(count)],
                  data=",".join(f'"d{i}"' for i in range(count)) + ",1")
    if case == "names-alike":
        # Columns of one name each take the next free suffix.
        return px("STUB=" + ",".join(['"x"'] * count) + ";", 'VALUES("x")="v";', data="1")
    if case == "notes":
        # Notes on every dimension: each look-up once passed them all.
        return px(f"STUB={names};", *[f'VALUES("d{i}")="d{i}";' for i in range(count)],
                  *[f'NOTE("d{i}")="note {i}";' for i in range(count)],
                  *[f'VALUENOTE("d{i}","d{i}")="note";' for i in range(count)], data="1")
    values = ",".join(f'"v{i}"' for i in range(count))
    return px('STUB="a";', 'HEADING="c";', 'CONTVARIABLE="c";', 'VALUES("a")="a";', f"VALUES(\"c\")={values};",
              *[f'UNITS("v{i}")="u{i}";' for i in range(count)],
              *[f'PRECISION("c","v{i}")=1;' for i in range(count)], 'DECIMALS=0;', data="1 " * count)


@pytest.mark.parametrize("case", ["dimensions", "dimensions-raw", "keys", "keys-raw", "notes",
                                  "units-decimals", "names-alike"])
def test_large_metadata_is_read_in_linear_time(tmp_path, case):
    source = tmp_path / "in.px"
    source.write_bytes(many_statements(case))
    result = subprocess.run([sys.executable, "-c", LINEAR_CHILD, case, str(source)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


# An input with no end and no data line fails at a bound no real file reaches,
# before it fills memory: /dev/zero is one statement that never ends.
ENDLESS_CHILD = """
import sys, tabulo
try:
    tabulo.open(sys.argv[1]) if sys.argv[2] == "open" else tabulo.convert(sys.argv[1], "/dev/null")
except (tabulo.PxError, RuntimeError) as failure:
    print(type(failure).__name__, failure)
"""


@pytest.mark.parametrize("how, error", [("open", "PxError"), ("convert", "RuntimeError")])
@pytest.mark.parametrize(
    "source, message",
    [("/dev/zero", "metadata statement at byte offset 0 is longer than 268435456 bytes"),
     # Tiny statements: 30 MB of them pass the bound with what is kept of each.
     ("tiny", "metadata past 1073741824 bytes without a DATA= line")],
    ids=["dev-zero", "tiny-statements"],
)
def test_endless_metadata_fails_at_a_bound(tmp_path, how, error, source, message):
    if source == "tiny":
        source = tmp_path / "in.px"
        source.write_bytes(b"A=1;\n" * 6_000_000)
    result = subprocess.run([sys.executable, "-c", ENDLESS_CHILD, source, how],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, f"{error} {message}\n"), result.stderr


# Ctrl-C while open() works through metadata that is read already: from a
# file object nothing is read in between, from a path the reading is done.
INTERRUPT_CHILD = """
import io, sys, tabulo
case, source = sys.argv[1:3]
if case == "bytes":
    source = io.BytesIO(open(source, "rb").read())
print("ready", flush=True)
try:
    tabulo.open(source)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


@pytest.mark.parametrize("case", ["bytes", "path", "command"])
def test_ctrl_c_interrupts_a_long_metadata(tmp_path, case):
    source = tmp_path / "in.px"
    # Three million statements: seconds of parsing, far beyond the signal.
    source.write_bytes(b'STUB="a";\n' + b'NOTE="a note";\n' * 3_000_000 + b"DATA=\n1")
    if case == "command":
        args = [TABULO, source, "-o", tmp_path / "out.csv"]
    else:
        args = [sys.executable, "-c", INTERRUPT_CHILD, case, source]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if case != "command":
            assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
        child.wait()
    if case == "command":
        assert child.returncode == 130 and not (tmp_path / "out.csv").exists(), err
    else:
        assert (child.returncode, out) == (3, "interrupted\n"), err


# Signals sent all through open() from a file object are handled while it
# works, not once after it: it polls between statements, with no block read.
SIGNALS_CHILD = """
import io, os, signal, sys, threading, tabulo
handled = []
signal.signal(signal.SIGUSR1, lambda *_: handled.append(1))
source = io.BytesIO(open(sys.argv[1], "rb").read())
done = threading.Event()

def send():
    while not done.wait(0.01):
        os.kill(os.getpid(), signal.SIGUSR1)

sender = threading.Thread(target=send)
sender.start()
try:
    tabulo.open(source)
    during = len(handled)
finally:
    done.set()
    sender.join()
print(during)
"""


def test_signals_are_handled_while_open_works_through_metadata(tmp_path):
    source = tmp_path / "in.px"
    source.write_bytes(b'STUB="a";\nVALUES("a")="a";\n' + b'NOTE="a note";\n' * 1_000_000 + b"DATA=\n1")
    result = subprocess.run([sys.executable, "-c", SIGNALS_CHILD, source], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0 and int(result.stdout) > 1, (result.stdout, result.stderr)


def test_texts_split_over_strings_read_alike_everywhere(tmp_path):
    """A title split over several strings is one title in open(), its repr and tabulo info."""
    source = cube("1 2 3 4 5 6;", 'TITLE="Population, ","by region";', 'CONTENTS="Popu","lation";')
    opened_cube = tabulo.open(io.BytesIO(source))
    assert (opened_cube.title, opened_cube.contents) == ("Population, by region", "Population")
    assert repr(opened_cube).startswith("<tabulo.Cube 'Population, by region' ")
    path = tmp_path / "in.px"
    path.write_bytes(source)
    program = TABULO
    info = subprocess.run([program, "info", "--json", path], capture_output=True, timeout=60)
    assert json.loads(info.stdout)["title"] == "Population, by region"


@pytest.mark.parametrize("language, title, first_label", [
    ("da", "Befolkning efter arbejdsmarkedsstatus", "I alt"),
    ("en", "Population by labour force status", "Total"),
])
def test_html_view_of_a_multilingual_cube(language, title, first_label):
    html = tabulo.open(DATA_DIR / "statgl__soxati4.px", language=language)._repr_html_()
    text = '<td style="text-align:left">'
    assert html.startswith(f'<div class="tabulo-cube"><p><strong>{title}')
    assert f"<br>File: {DATA_DIR / 'statgl__soxati4.px'}" in html
    other = "en" if language == "da" else "da"
    assert f"tabulo.open(..., language=&quot;{other}&quot;)" in html and f"<strong>{language}</strong>" in html
    assert f"{text}{first_label} &middot; 00; " in html
    assert html.count("<tr>") == 1 + 4 + 1 + 10 + 1  # heads, dimensions, the first ten rows, "..."
    assert f"<tr>{text}{first_label}</td>{text}" in html
    assert ", time A1" in html and " missing value" in html


def test_html_view_counts_missing_values_and_shows_codes_and_decimals():
    html = tabulo.open(io.BytesIO(cube('1 ".." 3 "..." 5 6;', "DECIMALS=1;")))._repr_html_()
    assert "<p>2 missing values</p>" in html and ", decimals: 1" in html
    assert '<td style="text-align:left">N &middot; S</td>' in html
    # A value that is no number is said, not shown as a healthy row.
    html = tabulo.open(io.BytesIO(cube("1 2 x 4 5 6;")))._repr_html_()
    assert "The data could not be read: value 'x' of cell North, 2022 is neither a number" in html
    assert "<td>1</td>" not in html


def test_html_view_escapes_and_never_raises():
    source = cube("1 2 3", 'TITLE="<b>Rain & snow</b>";')  # cut short: the rows cannot be read
    html = tabulo.open(io.BytesIO(source))._repr_html_()
    assert "<strong>&lt;b&gt;Rain &amp; snow&lt;/b&gt;</strong>" in html
    assert "The data could not be read: " in html
