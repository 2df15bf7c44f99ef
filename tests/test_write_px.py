"""PX files written from tables: tabulo.write_px() and `tabulo pack`; what is
written reads back as the same cube."""

from __future__ import annotations

import csv
import io
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pyarrow as pa
import pytest

import tabulo
from helpers import TABULO, write_back, CORPUS_FILES, REJECTED, UNDER_ASAN

# Written for what was written, or dropped as the data is written dense.
REWRITTEN = {"CHARSET", "CODEPAGE", "KEYS"}
# What the format requires, written when nothing gave it, and what every
# written file carries.
REQUIRED = {"MATRIX", "SUBJECT-CODE", "SUBJECT-AREA", "CONTENTS", "TITLE", "UNITS", "DECIMALS",
            "AXIS-VERSION", "CREATION-DATE"}


def written(data, **options) -> bytes:
    out = io.BytesIO()
    options.setdefault("stub", ["region"])
    options.setdefault("heading", ["year"])
    tabulo.write_px(data, out, **options)
    return out.getvalue()


def reopened(data, **options) -> tabulo.Cube:
    return tabulo.open(io.BytesIO(written(data, **options)))


def rows(opened: tabulo.Cube, **options) -> list[dict]:
    return pa.table(opened.to_arrow(**options)).to_pylist()


def statements(opened: tabulo.Cube) -> set:
    return {(s.keyword, s.language or "", s.subkeys, tuple(s.values))
            for s in opened.metadata if s.keyword not in REWRITTEN}


def shape_of(opened: tabulo.Cube) -> list:
    return [(d.name, d.labels, d.codes, d.has_codes, d.role, d.time_scale) for d in opened.dimensions]


@pytest.mark.parametrize("name", [n for n in CORPUS_FILES if n not in REJECTED] or ["(no corpus)"])
def test_corpus_round_trip(corpus_dir, name):
    for language in tabulo.open(corpus_dir / name).languages or [None]:
        original = tabulo.open(corpus_dir / name, language=language)
        again = tabulo.open(io.BytesIO(write_back(original)), language=language)
        assert shape_of(again) == shape_of(original)
        assert (again.title, again.units, again.decimals) == (original.title, original.units, original.decimals)
        # Every statement kept; added only what the format requires, and
        # the lists of the language read where it fell back on the default's.
        assert statements(original) <= statements(again)
        for keyword, in_language, _, _ in statements(again) - statements(original):
            assert keyword in REQUIRED or (keyword in {"VALUES", "CODES"} and in_language == language)
        # Values equal as float64, null where missing, the same symbols.
        assert pa.table(again.to_arrow(include_codes=True, status=True)).equals(
            pa.table(original.to_arrow(include_codes=True, status=True)))


@pytest.mark.parametrize("name", [n for n in CORPUS_FILES if n not in REJECTED] or ["(no corpus)"])
def test_corpus_pack_of_csv(corpus_dir, tmp_path, name):
    original = tabulo.open(corpus_dir / name)
    source = tmp_path / "cells.csv"
    original.to_csv(source, include_codes=True)
    with source.open(encoding="utf-8", newline="") as f:
        table = list(csv.reader(f))
    header = table[0]
    arguments = []
    unused = set()
    for d, code_column, label_column in zip(original.dimensions, header[::2], header[1::2]):
        arguments += ["--labels", f"{d.name}={label_column}"]
        if d.has_codes:  # told apart by code: labels may repeat
            arguments += ["--codes", f"{d.name}={code_column}"]
        else:  # a column no option names is refused
            unused.add(header.index(code_column, 0, len(header) - 1))
    with source.open("w", encoding="utf-8", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows(
            [field for i, field in enumerate(row) if i not in unused] for row in table)
    stub = ",".join(d.name for d in original.dimensions if d.role == "stub")
    heading = ",".join(d.name for d in original.dimensions if d.role == "heading")
    target = tmp_path / "packed.px"
    done = subprocess.run([TABULO, "pack", source, "--stub", stub, "--heading", heading,
                           *arguments, "-o", target], capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    packed = tabulo.open(target)
    assert [(d.name, d.labels, d.codes) for d in packed.dimensions] == [
        (d.name, d.labels, d.codes) for d in original.dimensions]
    assert pa.table(packed.to_arrow(include_codes=True)).equals(
        pa.table(original.to_arrow(include_codes=True)))


# region x year, one row per cell, in cube order.
ROWS = {"region": ["North", "North", "South", "South"], "year": [2020, 2021, 2020, 2021],
        "value": [1.5, None, 3.0, 4.25]}
CELLS = [("North", "2020", 1.5), ("North", "2021", None), ("South", "2020", 3.0), ("South", "2021", 4.25)]


def cells_of(opened: tabulo.Cube) -> list[tuple]:
    return [tuple(r.values()) for r in rows(opened)]


def test_pyarrow_in_any_order_and_types():
    table = pa.table(ROWS)
    assert cells_of(reopened(table)) == CELLS
    # Rows in any order; the positions by first appearance.
    shuffled = reopened(table.take([2, 0, 3, 1]))
    assert [d.labels for d in shuffled.dimensions] == [["South", "North"], ["2020", "2021"]]
    assert sorted(cells_of(shuffled), key=str) == sorted(CELLS, key=str)
    # Large strings, string views, small integers, float32 and int32 values.
    typed = pa.table({
        "region": pa.array(ROWS["region"], pa.large_string()),
        "year": pa.array(ROWS["year"], pa.int16()),
        "value": pa.array(ROWS["value"], pa.float32()),
    })
    assert cells_of(reopened(typed)) == CELLS
    viewed = typed.set_column(0, "region", pa.array(ROWS["region"], pa.string_view()))
    assert cells_of(reopened(viewed.set_column(2, "value", pa.array([1, None, 3, 4], pa.int32())))) == [
        ("North", "2020", 1.0), ("North", "2021", None), ("South", "2020", 3.0), ("South", "2021", 4.0)]


def test_order_from_values_then_dictionary_then_first_appearance():
    table = pa.table({
        "region": pa.array(["North", "South", "North", "South"]).dictionary_encode(),
        "year": [2021, 2021, 2020, 2020], "value": [1, 2, 3, 4]})
    # A dictionary of the right order, with a value no row has: its cells missing.
    ordered = table.set_column(0, "region", pa.DictionaryArray.from_arrays(
        pa.array([1, 2, 1, 2], pa.int8()), pa.array(["East", "North", "South"])))
    cube = reopened(ordered)
    assert [d.labels for d in cube.dimensions] == [["East", "North", "South"], ["2021", "2020"]]
    assert cells_of(cube)[:2] == [("East", "2021", None), ("East", "2020", None)]
    fixed = reopened(table, values={"year": [2019, 2020, 2021]})
    assert fixed.dimensions[1].labels == ["2019", "2020", "2021"]
    assert cells_of(fixed) == [("North", "2019", None), ("North", "2020", 3.0), ("North", "2021", 1.0),
                               ("South", "2019", None), ("South", "2020", 4.0), ("South", "2021", 2.0)]


def test_numbers_as_held_missing_and_status():
    table = pa.table({
        "region": ["a", "a", "a", "a", "a", "a", "a"],
        "year": ["1", "2", "3", "4", "5", "6", "7"],
        "value": pa.array([0.1 + 0.2, 1e20, None, float("nan"), 0.0, 2.0**62, 1e-7], pa.float64()),
        "status": [None, None, "...", None, "-", None, None],
    })
    text = written(table.set_column(2, "value", table["value"]), status="status", missing=".")
    data = text.split(b"DATA=\n")[1]
    assert data == (b'0.30000000000000004 100000000000000000000 "..." "." "-" 4611686018427387904 0.0000001\n;\n')
    assert b"DECIMALS=15;" in text  # the most any value has, at most 15
    exact = pa.table({"region": ["a"], "year": ["1"], "value": pa.array([2**62 + 1], pa.int64())})
    assert written(exact).split(b"DATA=\n")[1] == b"4611686018427387905\n;\n"
    assert b"DECIMALS=0;" in written(exact)
    # The shortest form that reads back alike, as Python's repr gives it.
    floats = [-2.5, 0.001, 123456.789, -0.0001, 99999.9999, 0.1 * 3, 1 / 3, 2.0**49 + 0.5, 1234.5678e-3]
    many = pa.table({"region": ["a"] * len(floats), "year": [str(i) for i in range(len(floats))],
                     "value": floats})
    expected = " ".join(repr(v).removesuffix(".0") for v in floats)
    assert written(many).split(b"DATA=\n")[1] == expected.encode() + b"\n;\n"
    cube = tabulo.open(io.BytesIO(text))
    assert [r["status"] for r in rows(cube, status=True)] == [None, None, "...", ".", "-", None, None]
    assert [r["value"] for r in rows(cube)][2:5] == [None, None, 0.0]


def test_a_large_float_column_written_in_pieces_reads_back():
    # Rows of 7 cells over runs of 65,536: rows cross the runs that are formatted apart.
    n = 7 * 30_000
    values = [None if i % 1_001 == 0 else float("nan") if i % 997 == 0 else i / 8 - 3_000 for i in range(n)]
    table = pa.table({"region": pa.array([str(i // 7) for i in range(n)]).dictionary_encode(),
                      "year": pa.array([str(i % 7) for i in range(n)]).dictionary_encode(),
                      "value": pa.array(values, pa.float64())})
    text = written(table, missing="..", decimals=3)
    assert text.split(b"DATA=\n")[1].count(b"\n") == n // 7 + 1
    read = [r["value"] for r in rows(tabulo.open(io.BytesIO(text)))]
    assert read == [None if v is None or v != v else v for v in values]


def test_codes_labels_and_metadata():
    table = pa.table({"kommune_code": ["5021", "5022", "5023"], "kommune_label": ["Rindal", "Rindal", "Orkland"],
                      "year": ["2020"] * 3, "value": [1, 2, 3]})
    cube = reopened(table, stub=["kommune"], labels={"kommune": "kommune_label"},
                    codes={"kommune": "kommune_code"}, title="People", units="persons", decimals=0,
                    source="Statistics", contents="Population")
    kommune = cube.dimensions[0]
    assert (kommune.labels, kommune.codes, kommune.has_codes) == (
        ["Rindal", "Rindal", "Orkland"], ["5021", "5022", "5023"], True)
    assert (cube.title, cube.contents, cube.units, cube.decimals) == ("People", "Population", "persons", 0)
    # Statements kept as they are; arguments win over the same keywords.
    source = tabulo.open(io.BytesIO(written(pa.table(ROWS), title="Old", units="tonnes")))
    again = reopened(pa.table(ROWS), metadata=source.metadata, title="New")
    assert (again.title, again.units) == ("New", "tonnes")
    assert sum(s.keyword == "TITLE" for s in again.metadata) == 1


def test_encoding_and_path_written_whole(tmp_path):
    table = pa.table({"region": ["Malmö"], "year": ["2020"], "value": [1.0]})
    latin = written(table, encoding="iso-8859-1")
    assert b'CODEPAGE="iso-8859-1";' in latin and "Malmö".encode("latin-1") in latin
    assert tabulo.open(io.BytesIO(latin)).dimensions[0].labels == ["Malmö"]
    target = tmp_path / "out.px"
    target.write_bytes(b"old")
    assert tabulo.write_px(table, target, stub=["region"], heading=["year"]) == 1
    assert tabulo.open(target).cells == 1
    target.write_bytes(b"old")
    with pytest.raises(tabulo.PxError, match="given twice"):
        tabulo.write_px(pa.concat_tables([table, table]), target, stub=["region"], heading=["year"])
    assert target.read_bytes() == b"old"


def test_polars():
    polars = pytest.importorskip("polars")
    frame = polars.DataFrame(ROWS).with_columns(polars.col("region").cast(polars.Categorical))
    assert cells_of(reopened(frame)) == CELLS


def test_pandas():
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(ROWS).astype({"region": pandas.CategoricalDtype(["South", "North"])})
    cube = reopened(frame)
    # The categories' order; NaN is a missing value.
    assert cube.dimensions[0].labels == ["South", "North"]
    assert sorted(cells_of(cube), key=str) == sorted(CELLS, key=str)


def test_duckdb():
    duckdb = pytest.importorskip("duckdb")
    relation = duckdb.connect().sql(
        "select * from (values ('North', 2020, 1.5), ('North', 2021, null), ('South', 2020, 3.0),"
        " ('South', 2021, 4.25)) t(region, year, value)")
    assert cells_of(reopened(relation)) == CELLS


def test_a_cube_written_back_directly():
    source = tabulo.open(io.BytesIO(written(pa.table(ROWS))))
    assert cells_of(reopened(source)) == CELLS  # a Cube is a stream of its labels


def table_of(**columns):
    return pa.table(columns)


BASE = dict(region=["North", "South"], year=["2020", "2020"], value=[1.0, 2.0])

ERRORS = [
    ("duplicate cell", table_of(**{**BASE, "region": ["North", "North"]}), {},
     r"^row 1: cell region=North, year=2020 is given twice$"),
    ("code with two labels", table_of(code=["N", "N"], label=["North", "Nord"], year=["2020", "2021"], value=[1, 2]),
     dict(codes={"region": "code"}, labels={"region": "label"}),
     r"^row 1: code 'N' of dimension 'region' comes with two labels: 'North' and 'Nord'$"),
    ("not a number", table_of(**{**BASE, "value": ["1", "abc"]}), {},
     r"^row 1: value 'abc' of column 'value' is not a number$"),
    ("infinite", table_of(**{**BASE, "value": [1.0, float("inf")]}), {},
     r"^row 1: value 'inf' of column 'value' is not a number$"),
    ("named twice", table_of(**BASE), dict(heading=["region"]),
     r"^dimension 'region' is named twice in stub and heading$"),
    ("column missing", table_of(**BASE), dict(value="amount"),
     r"^column 'amount' not found; the data has columns: region, year, value$"),
    ("null label", table_of(**{**BASE, "region": ["North", None]}), {},
     r"^row 1: dimension column 'region' holds a null$"),
    ("value not listed", table_of(**BASE), dict(values={"region": ["North"]}),
     r"^row 1: value 'South' of dimension 'region' is not among the values given for it$"),
    ("values of no dimension", table_of(**BASE), dict(values={"sex": ["m"]}),
     r"^values given for 'sex', which is not a dimension$"),
    ("value beside a symbol", table_of(**BASE, status=[None, ".."]), dict(status="status"),
     r"^row 1: cell region=South, year=2020 has both a value and the status '\.\.'"),
    ("value column of labels", table_of(**{**BASE, "value": [True, False]}), {},
     r"^column 'value' holds bool; the value column must hold numbers \(integers, floats, decimals\) "
     r"or text holding them$"),
    ("missing symbol", table_of(**BASE), dict(missing="NA"), r"^the missing symbol must be one to six dots$"),
    ("decimals", table_of(**BASE), dict(decimals=16), r"^decimals must be from 0 to 15$"),
    ("no data", table_of(**BASE).slice(0, 0), {}, r"^dimension 'region' has no values$"),
    ("label with a quote", table_of(**{**BASE, "region": ['North', 'So"uth']}), {},
     r"^statement 'VALUES' cannot be written in a PX file that reads back alike; "
     r"the item 'So\"uth' holds a quote$"),
    # An even number of quotes read back alike when written bare, which the
    # format does not allow: quoted or refused.
    ("two columns of one name",
     pa.Table.from_arrays([pa.array(["North", "South"]), pa.array(["x", "y"]), pa.array(["2020", "2020"]),
                           pa.array([1.0, 2.0])], names=["region", "region", "year", "value"]), {},
     r"^the data has two columns named 'region'$"),
    ("label with quotes", table_of(**{**BASE, "region": ['North', 'say "hi"']}), {},
     r"^statement 'VALUES' cannot be written in a PX file that reads back alike; "
     r"the item 'say \"hi\"' holds a quote$"),
    ("code with quotes", table_of(**{**BASE, "code": ['"N"', "S"]}), dict(codes={"region": "code"}),
     r"^statement 'CODES' cannot be written .*the item '\"N\"' holds a quote$"),
    ("title with quotes", table_of(**BASE), dict(title='a "b" c'),
     r"^statement 'TITLE' cannot be written .*the item 'a \"b\" c' holds a quote$"),
    ("metadata with quotes", table_of(**BASE),
     dict(metadata=[SimpleNamespace(keyword="NOTE", language=None, subkeys=(), values=['"x" y'])]),
     r"^statement 'NOTE' cannot be written .*the item '\"x\" y' holds a quote$"),
]


@pytest.mark.parametrize("table, options, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(table, options, message):
    target = io.BytesIO()
    with pytest.raises(tabulo.PxError, match=message):
        tabulo.write_px(table, target, **{"stub": ["region"], "heading": ["year"], **options})


def test_argument_types():
    with pytest.raises(TypeError, match="__arrow_c_stream__"):
        tabulo.write_px([1, 2], io.BytesIO(), stub=["region"], heading=["year"])
    with pytest.raises(TypeError, match="labels must be a dict"):
        tabulo.write_px(pa.table(ROWS), io.BytesIO(), stub=["region"], heading=["year"], labels=["x"])


def pack(source: bytes, *arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([TABULO, "pack", "-", *arguments], input=source, capture_output=True, timeout=120)


def test_pack_command(tmp_path):
    source = b"region,year,value\nSouth,2021,4.25\nNorth,2020,1.5\nSouth,2020,3\nNorth,2021,\n"
    done = pack(source, "--stub", "region", "--heading", "year", "--title", "T", "--units", "u")
    assert done.returncode == 0, done.stderr
    cube = tabulo.open(io.BytesIO(done.stdout))
    assert (cube.title, cube.units) == ("T", "u")
    assert sorted(cells_of(cube), key=str) == sorted(CELLS, key=str)
    target = tmp_path / "out.px"
    target.write_bytes(b"old")
    done = pack(source + b"North,2020,9\n", "--stub", "region", "--heading", "year", "-o", str(target))
    assert done.returncode == 1 and target.read_bytes() == b"old"


PACK_ERRORS = [
    (b"region,year,value\nNorth,2020,1\n\"No\nrth\",2021,x\n", "line 3: value 'x' of column 'value' is not a number"),
    (b"region,year,value\nNorth,2020,1\nNorth,2020,2\n", "line 3: cell region=North, year=2020 is given twice"),
    # A CR alone ends a line inside quotes as outside them.
    (b"region,year,value\rNorth,2020,1\r\"No\rrth\",2021,2\rSouth,2020,x\r",
     "line 5: value 'x' of column 'value' is not a number"),
    (b"region,year,value\r\nNorth,2020,1\r\n\"No\r\nrth\",2021,2\r\nSouth,2020,x\r\n",
     "line 5: value 'x' of column 'value' is not a number"),
    (b"region,year,value\nNorth,2020\n", "line 2: 2 fields where the header has 3"),
    (b"region,year,value\nNorth,2020,\"1\n", "line 2: a quoted field is not closed"),
    (b"region,year,value\nNo\"rth,2020,1\n", "line 2: a quote inside a field that is not quoted"),
    (b"region,year,value\nN\xe4,2020,1\n",
     "line 2: bytes that are not UTF-8; the text is in another encoding: name it (--encoding)"),
    (b"region,region,value\n", "line 1: column 'region' appears twice in the header row"),
    (b"", "line 1: no header row"),
    (b"region,yr,value\nNorth,2020,1\n", "column 'year' not found; the data has columns: region, yr, value"),
    (b'region,year,value\n"say ""hi""",2020,1\n',
     "statement 'VALUES' cannot be written in a PX file that reads back alike; the item 'say \"hi\"' holds a quote"),
]


def test_pack_over_its_own_input_is_a_usage_error(tmp_path):
    source = tmp_path / "t.csv"
    source.write_bytes(b"region,year,value\nNorth,2020,1\n")
    done = subprocess.run([TABULO, "pack", source, "--stub", "region", "--heading", "year", "-o", source],
                          capture_output=True, timeout=120)
    assert done.returncode == 2  # as the converter's
    assert b"Input and output are the same file" in done.stderr
    assert source.read_bytes() == b"region,year,value\nNorth,2020,1\n"


@pytest.mark.parametrize("source, message", PACK_ERRORS)
def test_pack_errors(source, message):
    done = pack(source, "--stub", "region", "--heading", "year")
    assert done.returncode == 1
    assert done.stderr.decode() == f"tabulo: (standard input): {message}\n"


MEASURE = """
import sys, numpy, tabulo, pyarrow as pa
def peak_kib():
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
n = 2000 * 1500
cells = numpy.arange(n, dtype=numpy.int32)
if sys.argv[2] == "reversed":
    cells = cells[::-1].copy()
table = pa.table({
    "region": pa.DictionaryArray.from_arrays(cells // 1500, pa.array([f"region {i}" for i in range(2000)])),
    "year": pa.DictionaryArray.from_arrays(cells % 1500, pa.array([str(1000 + i) for i in range(1500)])),
    "value": cells * 0.5,
})
del cells
before = peak_kib()
tabulo.write_px(table, sys.argv[1], stub=["region"], heading=["year"])
print(peak_kib() - before)
"""


@pytest.mark.slow
def test_memory_within_bound(tmp_path):
    pytest.importorskip("numpy")
    cells = 2000 * 1500
    extra = {}
    for order in ("ordered", "reversed"):
        done = subprocess.run([sys.executable, "-c", MEASURE, str(tmp_path / f"{order}.px"), order],
                              check=True, capture_output=True, text=True, timeout=600)
        extra[order] = int(done.stdout)  # KiB
    assert tabulo.open(tmp_path / "reversed.px").cells == cells
    if not UNDER_ASAN:
        # In cube order nothing per cell; else at most 9 bytes a cell.
        assert extra["ordered"] < 8 * 1024, extra
        assert extra["reversed"] < (9 * cells) // 1024 + 8 * 1024, extra


# ---- Metadata of a cube whose table leaves dimensions out

TWO_LANGUAGES = """CHARSET="ANSI";
CODEPAGE="utf-8";
LANGUAGE="sv";
LANGUAGES="sv","en";
CONTENTS="Folk";
CONTENTS[en]="People";
UNITS="st";
STUB="region";
STUB[en]="area";
HEADING="år","kön";
HEADING[en]="year","sex";
CONTVARIABLE="kön";
CONTVARIABLE[en]="sex";
VALUES("region")="Nord","Syd";
VALUES[en]("area")="North","South";
VALUES("år")="2020","2021";
VALUES[en]("year")="2020","2021";
VALUES("kön")="män","kvinnor";
VALUES[en]("sex")="men","women";
CODES("kön")="1","2";
CODES[en]("sex")="1","2";
TIMEVAL("år")=TLIST(A1),"2020","2021";
TIMEVAL[en]("year")=TLIST(A1),"2020","2021";
ELIMINATION("kön")=YES;
ELIMINATION[en]("sex")=YES;
DOMAIN("kön")="kon";
DOMAIN[en]("sex")="kon";
PRECISION("kön","män")=2;
VALUENOTE("kön","män")="not";
VALUENOTE[en]("sex","men")="note";
MAP("region")="karta";
CELLNOTE("*","*","män")="cn";
CELLNOTE[en]("*","*","men")="cn en";
CELLNOTE("Nord","*","*")="nord";
CELLNOTE[en]("North","*","*")="north";
DATA=
1 2 3 4
5 6 7 8;
""".encode()
NAMES = {"sv": ["region", "år", "kön"], "en": ["area", "year", "sex"]}


@pytest.mark.parametrize("language", ["sv", "en"])
@pytest.mark.parametrize("dropped", [0, 1, 2], ids=["region", "year", "sex"])
def test_statements_of_a_dimension_not_written_go(tmp_path, language, dropped):
    import pyarrow.compute as pc
    path = tmp_path / "cube.px"
    path.write_bytes(TWO_LANGUAGES)
    source = tabulo.open(path, language=language)
    names = NAMES[language]
    gone = names[dropped]
    table = pa.table(source.to_arrow())
    first = source.dimensions[dropped].labels[0]
    table = table.filter(pc.equal(table[gone], first)).drop_columns([gone])
    stub = [n for n in names[:1] if n != gone]
    heading = [n for n in names[1:] if n != gone]
    # Written over its own source, which stays a readable file.
    tabulo.write_px(table, path, stub=stub, heading=heading, metadata=source.metadata)
    for other in ("sv", "en"):
        again = tabulo.open(path, language=other)
        kept = [n for i, n in enumerate(NAMES[other]) if i != dropped]
        assert [d.name for d in again.dimensions] == kept
        for statement in again.metadata:
            assert NAMES[other][dropped] not in statement.subkeys
            assert statement.keyword != "CONTVARIABLE" or dropped != 2
    problems = [p for p in tabulo.check(path) if p.severity == "error"]
    assert problems == []
    again = tabulo.open(path, language=language)
    assert pa.table(again.to_arrow()).column("value").to_pylist() == table.column("value").to_pylist()


def test_a_header_the_reader_refuses_is_not_written(tmp_path):
    path = tmp_path / "cube.px"
    path.write_bytes(b"good")
    ghost = SimpleNamespace(keyword="CODES", language=None, subkeys=("ghost",), values=["a"])
    with pytest.raises(tabulo.PxError, match="^the PX file written would not read back: .*'ghost'"):
        tabulo.write_px(table_of(**BASE), path, stub=["region"], heading=["year"], metadata=[ghost])
    assert path.read_bytes() == b"good"
