"""JSON-stat 2.0 output: Cube.to_jsonstat() and `tabulo --to json-stat`, read back by a
JSON-stat reader and checked against the schema."""

from __future__ import annotations

import csv
import io
import json
import math
import subprocess
import sys
import warnings
from pathlib import Path

import pyarrow
import pytest

import tabulo
from helpers import TABULO, CORPUS_FILES, DATA_DIR, REJECTED, cube, px

pyjstat = pytest.importorskip("pyjstat.pyjstat")
validator = pytest.importorskip("jsonstat_validator")



def jsonstat(opened: tabulo.Cube, **options) -> dict:
    out = io.BytesIO()
    opened.to_jsonstat(out, **options)
    return json.loads(out.getvalue())


def csv_cells(opened: tabulo.Cube, **options) -> list[tuple[float | None, str]]:
    """(value, status) per cell, in cube order, from to_csv."""
    out = io.BytesIO()
    opened.to_csv(out, status=True, **options)
    rows = list(csv.reader(io.StringIO(out.getvalue().decode())))[1:]
    return [(float(r[-2]) if r[-2] != "" else None, r[-1]) for r in rows]


def same_cells(dataset: dict, cells: list[tuple[float | None, str]]) -> None:
    values = dataset["value"]
    status = dataset.get("status", {})
    assert len(values) == len(cells)
    for k, (value, symbol) in enumerate(cells):
        assert (values[k] is None) == (value is None), k
        if value is not None:
            assert math.isclose(values[k], value, rel_tol=1e-15), k
        assert status.get(str(k), "") == symbol, k


@pytest.mark.parametrize("name", [n for n in CORPUS_FILES if n not in REJECTED] or ["(no corpus)"])
def test_corpus_file_as_jsonstat(corpus_dir, name):
    opened = tabulo.open(corpus_dir / name)
    dataset = jsonstat(opened)
    validator.validate_jsonstat(dataset)
    assert dataset["size"] == list(opened.shape)
    same_cells(dataset, csv_cells(opened))
    # A JSON-stat reader takes it cell for cell.
    with warnings.catch_warnings():
        # pyjstat's writer calls its own deprecated reader.
        warnings.simplefilter("ignore", DeprecationWarning)
        frame = pyjstat.Dataset.read(json.dumps(dataset)).write("dataframe")
    assert len(frame) == opened.cells


def test_selection_status_and_metric_units():
    source = cube(
        '1 ".." 3 - 5 6;', 'CONTVARIABLE="Region";', 'UNITS("North")="mm";', 'UNITS("South")="cm";',
        'DECIMALS=1;', 'PRECISION("Region","South")=2;', 'TIMEVAL("Year")=TLIST(A1),"2020","2021","2022";',
    )
    opened = tabulo.open(io.BytesIO(source))
    dataset = jsonstat(opened)
    validator.validate_jsonstat(dataset)
    assert dataset["id"] == ["Region", "Year"] and dataset["size"] == [2, 3]
    assert dataset["role"] == {"time": ["Year"], "metric": ["Region"]}
    assert dataset["dimension"]["Region"]["category"]["unit"] == {
        "N": {"label": "mm", "decimals": 1}, "S": {"label": "cm", "decimals": 2}}
    assert dataset["value"] == [1, None, 3, 0, 5, 6]
    assert dataset["status"] == {"1": "..", "3": "-"}
    assert "status" not in jsonstat(opened, status=False)
    selected = jsonstat(opened, select={"Year": ["2021"]})
    assert selected["size"] == [2, 1] and selected["value"] == [None, 5]
    assert selected["dimension"]["Year"]["category"]["index"] == ["2021"]
    with pytest.raises(tabulo.PxError, match="unknown value"):
        jsonstat(opened, select={"Year": ["2031"]})


@pytest.mark.parametrize("extra, decimals", [
    ((), {"N": 0, "S": 0}),
    (('SHOWDECIMALS=2;',), {"N": 2, "S": 2}),
    (('DECIMALS=1;',), {"N": 1, "S": 1}),
    (('DECIMALS=3;', 'SHOWDECIMALS=1;'), {"N": 1, "S": 1}),
    (('PRECISION("Region","South")=3;',), {"N": 0, "S": 3}),
], ids=["none", "shown", "decimals", "shown-not-stored", "precision"])
def test_every_unit_has_its_decimals(extra, decimals):
    # A unit is shown with its PRECISION, else SHOWDECIMALS, else DECIMALS
    # (the figures' stored precision), else 0: without decimals it is no
    # valid JSON-stat.
    source = cube("1 2 3 4 5 6;", 'CONTVARIABLE="Region";', *extra)
    dataset = jsonstat(tabulo.open(io.BytesIO(source)))
    validator.validate_jsonstat(dataset)
    units = dataset["dimension"]["Region"]["category"]["unit"]
    assert {code: unit["decimals"] for code, unit in units.items()} == decimals


NOTED = cube(
    '1 ".." 3 4 5 6;', 'LANGUAGE="en";', 'LANGUAGES="en","sv";', 'NOTEX="Read the notes";', 'NOTE="A table note";',
    'NOTE[sv]="En not";', 'DECIMALS=2;', 'SHOWDECIMALS=1;', 'UNITS="persons";',
    'NOTE("Region")="Borders of 2020";', 'VALUENOTEX("Region","South")="With the islands";',
    'VALUENOTE("Year","2021")="Revised";', 'CELLNOTE("North","2021")="Estimated";',
    'CELLNOTEX("*","2022")="Provisional";', 'DATANOTECELL("South","*")="e";',
    'CELLNOTE("North","2031")="On no cell";', 'TIMEVAL("Year")=TLIST(A1),"2020","2021","2022";')


def test_notes_at_every_level():
    dataset = jsonstat(tabulo.open(io.BytesIO(NOTED)))
    validator.validate_jsonstat(dataset)
    assert dataset["note"] == ["Read the notes", "A table note"]
    region, year = dataset["dimension"]["Region"], dataset["dimension"]["Year"]
    assert region["note"] == ["Borders of 2020"] and "note" not in year
    assert region["category"]["note"] == {"S": ["With the islands"]}
    assert year["category"]["note"] == {"2021": ["Revised"]}
    assert dataset["extension"] == {
        "units": "persons", "decimals": 2, "showdecimals": 1,
        "cell_notes": [
            {"cell": {"Region": "*", "Year": "2022"}, "note": "Provisional", "mandatory": True},
            {"cell": {"Region": "N", "Year": "2021"}, "note": "Estimated", "mandatory": False}],
        "cell_data_notes": [{"cell": {"Region": "S", "Year": "*"}, "note": "e"}]}
    # A selection keeps the notes of what it keeps.
    selected = jsonstat(tabulo.open(io.BytesIO(NOTED)), select={"Region": ["S"]})
    assert selected["dimension"]["Region"]["category"]["note"] == {"S": ["With the islands"]}
    assert [n["cell"] for n in selected["extension"]["cell_notes"]] == [{"Region": "*", "Year": "2022"}]
    # The notes in the language read.
    assert jsonstat(tabulo.open(io.BytesIO(NOTED), language="sv"))["note"] == ["En not"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert len(pyjstat.Dataset.read(json.dumps(dataset)).write("dataframe")) == 6


def test_command_writes_jsonstat(tmp_path):
    sample = DATA_DIR / "statgl__soxati4.px"
    done = subprocess.run([TABULO, "--to", "json-stat", sample], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == jsonstat(tabulo.open(sample))
    done = subprocess.run([TABULO, "--to", "json-stat", "-d", tmp_path / "out", sample],
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "out" / "statgl__soxati4.json").read_bytes())["size"] == [12, 6, 2, 6]


@pytest.mark.parametrize("args, message", [
    (["--to", "xml"], "--to takes one of csv, json-stat, px, not 'xml'"),
    (["--to", "json-stat", "--raw"], "--to json-stat does not go with --raw"),
])
def test_command_refuses_what_it_cannot_write(args, message):
    done = subprocess.run([TABULO, *args, DATA_DIR / "statgl__soxati4.px"], capture_output=True, timeout=120)
    assert done.returncode == 2
    assert done.stderr.decode().startswith(f"tabulo: {message}\n")


def test_a_cube_without_cells_under_a_selection():
    """A dimension without values: no cell, whatever the selection keeps."""
    opened = tabulo.open(io.BytesIO(b'STUB="r","s";\nVALUES("r")="a","b";\nVALUES("s")=;\nDATA=\n'))
    assert opened.cells == 0
    dataset = jsonstat(opened, select={"r": ["b"]})
    assert (dataset["size"], dataset["value"]) == ([1, 0], [])
    pa = pytest.importorskip("pyarrow")
    assert pa.table(opened.to_arrow(select={"r": ["b"]})).num_rows == 0


def test_repeated_names_made_unique_alike_in_every_export():
    # "a" twice beside a dimension named "a_2": the given name keeps itself,
    # the repeat takes the first suffix no name holds, in CSV, Arrow and
    # JSON-stat alike.
    opened = tabulo.open(io.BytesIO(px(
        'STUB="a","a";', 'HEADING="a_2";', 'VALUES("a")="x","y";', 'VALUES("a_2")="z";',
        data="1 2 3 4;")))
    out = io.BytesIO()
    opened.to_csv(out)
    header = out.getvalue().decode().splitlines()[0].split(",")
    dataset = io.BytesIO()
    opened.to_jsonstat(dataset)
    assert header == ["a", "a_3", "a_2", "value"]
    assert json.loads(dataset.getvalue())["id"] == header[:-1]
    assert pyarrow.table(opened).column_names == header
