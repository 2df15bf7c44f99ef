"""Publishing: `tabulo pack` on the CSVs offices have, the statements write_px
takes, and how a written file begins."""

from __future__ import annotations

import io
import json
import re
import subprocess

import pyarrow as pa
import pytest

import tabulo
from helpers import TABULO

CELLS = [("Malmö", "2023", 1.5), ("Malmö", "2024", 2.0), ("North", "2023", None), ("North", "2024", 3.25)]


def pack(source: bytes, *arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([TABULO, "pack", "-", *arguments], input=source, capture_output=True, timeout=120)


def cells(px: bytes) -> list[tuple]:
    return [tuple(r.values()) for r in pa.table(tabulo.open(io.BytesIO(px)).to_arrow()).to_pylist()]


ROWS = [("Malmö", "2023", "1.5"), ("Malmö", "2024", "2"), ("North", "2023", ""), ("North", "2024", "3.25")]


def csv_of(delimiter: str, encoding: str, comma: bool = False, line_end: str = "\n") -> bytes:
    lines = [delimiter.join(("region", "year", "value"))]
    lines += [delimiter.join((r, y, v.replace(".", ",") if comma else v)) for r, y, v in ROWS]
    return (line_end.join(lines) + line_end).encode(encoding)


@pytest.mark.parametrize("source, options", [
    (csv_of(",", "utf-8"), []),
    (csv_of(";", "utf-8", comma=True), ["--decimal-comma"]),  # ';' found in the header
    (csv_of(";", "windows-1252", comma=True, line_end="\r\n"), ["--encoding", "windows-1252", "--decimal-comma"]),
    (csv_of("\t", "iso-8859-1"), ["--encoding", "latin-1"]),
    (csv_of("|", "utf-16"), ["--encoding", "utf-16", "--delimiter", "|"]),
    (csv_of(";", "utf-8").replace(b"Malm\xc3\xb6", b'"Malm\xc3\xb6"'), ["--delimiter", ";"]),
], ids=["comma", "semicolon", "windows-1252", "tab latin-1", "utf-16", "quoted"])
def test_pack_reads_office_csvs(source, options):
    done = pack(source, "--stub", "region", "--heading", "year", *options)
    assert done.returncode == 0, done.stderr
    assert cells(done.stdout) == CELLS


@pytest.mark.parametrize("source, arguments, message", [
    (csv_of(",", "utf-8"), ["--stub", "region"],
     "tabulo: --heading is needed: the dimensions across the table, often the time ('' for none)"),
    (csv_of(",", "utf-8"), ["--stub", "region", "--heading", ""],
     "tabulo: (standard input): column 'year' is used by no dimension, nor as the value or the status"),
    (csv_of(",", "utf-8"), ["--stub", "region", "--heading", "year", "--delimiter", "ab"],
     "tabulo: --delimiter needs one character (or 'tab'), not 'ab'"),
    (csv_of(",", "utf-8"), ["--stub", "region", "--heading", "year", "--decimals", "x"],
     "tabulo: --decimals needs a number from 0 to 15, not 'x'"),
    (csv_of(",", "utf-8"), ["--stub", "region", "--heading", "year", "--encoding", "no-such-set"],
     "unknown encoding"),
    (csv_of(";", "windows-1252"), ["--stub", "region", "--heading", "year", "--encoding", "utf-8"],
     "tabulo: (standard input): line 2: bytes that are not UTF-8"),
    (csv_of(",", "utf-8"), ["--stub", "region", "--heading", "year", "--time", "region"],
     "the times of 'region' are in no scale's form ('Malmö')"),
    (csv_of(",", "utf-8"), ["--stub", "region", "--heading", "year", "--time", "month"],
     "the time dimension 'month' is not in stub or heading"),
    (csv_of(",", "utf-8"), ["--stub", "region", "--heading", "year", "--last-updated", "2024-01-01"],
     "LAST-UPDATED '2024-01-01' is not a date written CCYYMMDD hh:mm"),
], ids=["no heading", "column unused", "delimiter", "decimals", "encoding", "not utf-8", "time form",
        "time not a dimension", "date"])
def test_pack_errors_say_what_to_do(source, arguments, message):
    done = pack(source, *arguments)
    assert done.returncode in (1, 2)
    assert message in done.stderr.decode()


@pytest.mark.parametrize("suffix, text", [
    ("px", 'NOTE="Provisional figures";\nNOTE[sv]="Preliminära uppgifter";\nCONTACT="Office";\n'),
    ("json", json.dumps([{"keyword": "NOTE", "value": "Provisional figures"},
                         {"keyword": "NOTE", "language": "sv", "value": ["Preliminära uppgifter"]},
                         {"keyword": "CONTACT", "value": "Office"}])),
])
def test_pack_statements_from_options_and_metadata_file(tmp_path, suffix, text):
    metadata = tmp_path / f"statements.{suffix}"
    metadata.write_text(text, encoding="utf-8")
    done = pack(csv_of(",", "utf-8").replace(b",value", b",value,flag").replace(b"\n", b",\n")
                .replace(b"region,year,value,flag,", b"region,year,value,flag"),
                "--stub", "region", "--heading", "year", "--status", "flag", "--decimals", "1",
                "--source", "Office", "--language", "en", "--contents", "People", "--units", "persons",
                "--time", "year", "--last-updated", "20240102 03:04", "--metadata", str(metadata))
    assert done.returncode == 0, done.stderr
    cube = tabulo.open(io.BytesIO(done.stdout))
    said = {(s.keyword, s.language): s.values for s in cube.metadata}
    assert said[("NOTE", None)] == ["Provisional figures"] and said[("CONTACT", None)] == ["Office"]
    assert said[("DECIMALS", None)] == ["1"] and said[("SOURCE", None)] == ["Office"]
    assert said[("LAST-UPDATED", None)] == ["20240102 03:04"] and said[("LANGUAGE", None)] == ["en"]
    assert (cube.contents, cube.units, cube.dimensions[1].time_scale) == ("People", "persons", "A1")


def test_a_metadata_file_that_cannot_be_read_is_named(tmp_path):
    metadata = tmp_path / "bad.json"
    metadata.write_text('[{"keyword": "NOTE"}]')
    done = pack(csv_of(",", "utf-8"), "--stub", "region", "--heading", "year", "--metadata", str(metadata))
    assert done.returncode == 1
    assert "bad.json: line 1: the JSON statements are not a list of objects" in done.stderr.decode()


FRAME = pa.table({"region": ["North", "North"], "year": ["2023", "2024"], "value": [1.0, 2.0]})


def header(**options) -> list[str]:
    out = io.BytesIO()
    tabulo.write_px(FRAME, out, stub=["region"], heading=["year"], **options)
    return out.getvalue().decode().split("DATA=")[0].splitlines()


def test_a_written_file_begins_as_the_format_orders_it():
    lines = header(language="en", metadata=[tabulo.Statement("LANGUAGES", ["en", "sv"])],
                   last_updated="20240102 03:04")
    keywords = [re.match(r"[A-Z-]+", line).group() for line in lines]
    assert keywords[:6] == ["CHARSET", "AXIS-VERSION", "CODEPAGE", "LANGUAGE", "LANGUAGES", "CREATION-DATE"]
    assert re.fullmatch(r'CREATION-DATE="\d{8} \d\d:\d\d";', lines[5])
    assert 'LAST-UPDATED="20240102 03:04";' in lines
    # A date given, or the metadata's, is kept.
    assert 'CREATION-DATE="20200101 10:00";' in header(creation_date="20200101 10:00")
    assert 'CREATION-DATE="20190101 09:00";' in header(
        metadata=[tabulo.Statement("CREATION-DATE", "20190101 09:00")])


@pytest.mark.parametrize("times, scale, given", [
    (["2023", "2024"], "A1", None),
    (["202301", "202312"], "M1", None),
    (["20231", "20234"], "Q1", None),
    (["2023Q1", "2023Q2"], "Q1", None),
    (["2023K1", "2023K2"], "Q1", None),
    (["2023M01", "2023M02"], "M1", None),
    (["2023H1", "2023H2"], "H1", None),
    (["2020W53", "2021W01"], "W1", None),
    (["20231", "20232"], "H1", "H1"),  # halves or quarters: said
])
def test_the_time_dimension_is_marked(times, scale, given):
    frame = FRAME.set_column(1, "year", pa.array(times))
    out = io.BytesIO()
    tabulo.write_px(frame, out, stub=["region"], heading=["year"], time="year", time_scale=given)
    written = out.getvalue().decode()
    assert f'TIMEVAL("year")=TLIST({scale}),"{times[0]}","{times[1]}";' in written
    assert tabulo.open(io.BytesIO(out.getvalue())).dimensions[1].time_scale == scale


@pytest.mark.parametrize("keyword", ["TITLE", "NOTE"])
def test_long_texts_are_wrapped_and_read_back_whole(keyword):
    text = " ".join(f"word{i}" for i in range(120))
    out = io.BytesIO()
    tabulo.write_px(FRAME, out, stub=["region"], heading=["year"],
                    metadata=[tabulo.Statement(keyword, text)])
    written = out.getvalue().decode()
    assert max(len(line) for line in written.splitlines()) <= 200
    cube = tabulo.open(io.BytesIO(out.getvalue()))
    assert [s.values for s in cube.metadata if s.keyword == keyword] == [[text]]


def test_statement_built_in_python():
    note = tabulo.Statement("VALUENOTE", "Estimated", language="sv", subkeys=("year", "2024"))
    assert (note.keyword, note.values, note.language, note.subkeys) == (
        "VALUENOTE", ["Estimated"], "sv", ("year", "2024"))
    assert tabulo.Statement("DECIMALS", 1).values == ["1"]
    assert repr(tabulo.Statement("NOTE", ["a", "b"])) == (
        "Statement(keyword='NOTE', language=None, subkeys=(), values=['a', 'b'])")
    with pytest.raises(TypeError, match="float"):
        tabulo.Statement("NOTE", 1.5)


@pytest.mark.parametrize("column, message", [
    (pa.array([2023.0, 2024.0]), "column 'year' holds float64; dimension columns must be text"),
    (pa.array([1, 2], pa.timestamp("us")), "column 'year' holds timestamp[us]; dimension columns"),
    (pa.array([True, False]), "column 'year' holds bool; dimension columns"),
    (pa.array([1.0, 2.0]).dictionary_encode(), "column 'year' holds a categorical of float64;"),
])
def test_column_types_in_words(column, message):
    with pytest.raises(tabulo.PxError, match=re.escape(message)):
        tabulo.write_px(FRAME.set_column(1, "year", column), io.BytesIO(), stub=["region"], heading=["year"])


def test_translated_names_follow_the_tables_order():
    out = io.BytesIO()
    tabulo.write_px(FRAME, out, stub=["region"], heading=["year"], language="en", metadata=[
        tabulo.Statement("LANGUAGES", ["en", "sv"]), tabulo.Statement("STUB", ["region"], language="sv"),
        tabulo.Statement("HEADING", ["år"], language="sv")])
    swedish = tabulo.open(io.BytesIO(out.getvalue()), language="sv")
    assert [d.name for d in swedish.dimensions] == ["region", "år"]
