"""The metadata a cube's Arrow schema carries, and the PX file written back
from it, through Parquet."""

from __future__ import annotations

import io
import json

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tabulo
from helpers import CORPUS_FILES, REJECTED, px

NOTED = px(
    'CHARSET="ANSI";', 'LANGUAGE="en";', 'LANGUAGES="en","sv";',
    'MATRIX="T1";', 'SUBJECT-AREA="Population";', 'SUBJECT-CODE="BE";',
    'TITLE="People by region and year";', 'TITLE[sv]="Folk efter region och år";',
    'CONTENTS="People";', 'CONTENTS[sv]="Folk";', 'UNITS="persons";', 'UNITS[sv]="personer";',
    'DECIMALS=1;', 'SHOWDECIMALS=0;', 'SOURCE="Office";', 'SOURCE[sv]="Byrå";',
    'NOTE="A table note";', 'NOTE[sv]="En not";',
    'CONTACT="Ann, 123";', 'LAST-UPDATED="20240101 09:00";',
    'STUB="region";', 'STUB[sv]="region";', 'HEADING="year";', 'HEADING[sv]="år";',
    'VALUES("region")="North","South";', 'VALUES[sv]("region")="Norr","Söder";',
    'VALUES("year")="2023","2024";', 'VALUES[sv]("år")="2023","2024";',
    'CODES("region")="N","S";', 'CODES[sv]("region")="N","S";',
    'TIMEVAL("year")=TLIST(A1),"2023","2024";', 'TIMEVAL[sv]("år")=TLIST(A1),"2023","2024";',
    'ELIMINATION("region")=YES;', 'VARIABLE-TYPE("region")="Geo";',
    'NOTE("region")="Borders of 2020";', 'VALUENOTE("region","South")="With the islands";',
    data='1.5 2 ".." 4.5;')


def schema_of(source, **options) -> pa.Schema:
    return pa.table(tabulo.open(io.BytesIO(source), **options).to_arrow(include_codes=True)).schema


def test_the_schema_carries_the_table_and_each_dimension():
    schema = schema_of(NOTED)
    table = json.loads(schema.metadata[b"tabulo"])
    assert table["version"] == 1
    assert {k: table[k] for k in ("title", "contents", "source", "language", "languages", "units",
                                  "decimals", "showdecimals", "notes", "contact", "last_updated",
                                  "stub", "heading", "time")} == {
        "title": "People by region and year", "contents": "People", "source": "Office",
        "language": "en", "languages": ["en", "sv"], "units": "persons", "decimals": 1,
        "showdecimals": 0, "notes": ["A table note"], "contact": "Ann, 123",
        "last_updated": "20240101 09:00", "stub": ["region"], "heading": ["year"],
        "time": {"dimension": "year", "scale": "A1"}}
    assert {"keyword": "NOTE", "language": "sv", "subkeys": [], "values": ["En not"]} in table["statements"]
    region = json.loads(schema.field("region_code").metadata[b"tabulo"])
    assert region == {
        "version": 1, "dimension": "region", "role": "code", "placement": "stub", "has_codes": True,
        "variable_type": "Geo", "elimination": "YES", "time_scale": None,
        "notes": ["Borders of 2020"], "value_notes": {"S": ["With the islands"]},
        "codes": ["N", "S"], "labels": ["North", "South"]}
    assert json.loads(schema.field("year_label").metadata[b"tabulo"])["role"] == "label"


def test_the_metadata_is_in_the_language_read():
    table = json.loads(schema_of(NOTED, language="sv").metadata[b"tabulo"])
    assert (table["title"], table["units"], table["heading"]) == ("Folk efter region och år", "personer", ["år"])


def test_parquet_keeps_it_and_writes_the_file_back(tmp_path):
    opened = tabulo.open(io.BytesIO(NOTED))
    pq.write_table(pa.table(opened.to_arrow(include_codes=True, status=True)), tmp_path / "t.parquet")
    read = pq.read_table(tmp_path / "t.parquet")
    assert json.loads(read.schema.metadata[b"tabulo"])["version"] == 1
    out = io.BytesIO()
    assert tabulo.write_px(read, out) == 4
    again = tabulo.open(io.BytesIO(out.getvalue()), language="sv")
    assert [d.labels for d in again.dimensions] == [["Norr", "Söder"], ["2023", "2024"]]
    assert pa.table(again.to_arrow(status=True))["status"].to_pylist() == [None, None, "..", None]


def test_a_table_without_the_metadata_needs_its_structure():
    with pytest.raises(tabulo.PxError, match="no tabulo metadata"):
        tabulo.write_px(pa.table({"region": ["a"], "value": [1.0]}), io.BytesIO())


def statements(opened: tabulo.Cube) -> set:
    return {(s.keyword, s.language or "", s.subkeys, tuple(s.values))
            for s in opened.metadata if s.keyword not in {"CHARSET", "CODEPAGE", "KEYS"}}


@pytest.mark.python_heavy
@pytest.mark.parametrize("name", [n for n in CORPUS_FILES if n not in REJECTED] or ["(no corpus)"])
def test_corpus_through_parquet_and_back(corpus_dir, tmp_path, name):
    for language in tabulo.open(corpus_dir / name).languages or [None]:
        original = tabulo.open(corpus_dir / name, language=language)
        pq.write_table(pa.table(original.to_arrow(include_codes=True, status=True)), tmp_path / "t.parquet")
        out = io.BytesIO()
        tabulo.write_px(pq.read_table(tmp_path / "t.parquet"), out)
        again = tabulo.open(io.BytesIO(out.getvalue()), language=language)
        assert [(d.name, d.labels, d.codes, d.role) for d in again.dimensions] == [
            (d.name, d.labels, d.codes, d.role) for d in original.dimensions]
        assert again.languages == original.languages
        assert statements(original) <= statements(again)
        assert pa.table(again.to_arrow(include_codes=True, status=True)).equals(
            pa.table(original.to_arrow(include_codes=True, status=True)))


def test_to_parquet_writes_row_groups_with_the_metadata(tmp_path):
    opened = tabulo.open(io.BytesIO(NOTED))
    assert opened.to_parquet(tmp_path / "t.parquet", row_group_size=3, include_codes=True) == 4
    read = pq.ParquetFile(tmp_path / "t.parquet")
    assert (read.metadata.num_row_groups, read.metadata.row_group(0).column(0).compression) == (2, "ZSTD")
    table = read.read()
    assert json.loads(table.schema.metadata[b"tabulo"])["title"] == "People by region and year"
    assert table.equals(pa.table(opened.to_arrow(include_codes=True)))
    out = io.BytesIO()
    tabulo.write_px(table, out)
    assert tabulo.open(io.BytesIO(out.getvalue())).dimensions[0].codes == ["N", "S"]


def test_to_parquet_names_pyarrow_when_it_is_absent(tmp_path):
    script = (
        "import sys, io, tabulo\n"
        "sys.modules['pyarrow'] = None\n"
        f"cube = tabulo.open(io.BytesIO({NOTED!r}))\n"
        "try:\n"
        f"    cube.to_parquet({str(tmp_path / 'x.parquet')!r})\n"
        "except ImportError as e:\n"
        "    print(e)\n")
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert "pyarrow" in out and "not installed" in out


def test_the_module_says_its_version():
    from importlib.metadata import version
    assert tabulo.__version__ == version("tabulo")


@pytest.mark.python_heavy
def test_polars_and_duckdb_read_the_parquet_with_its_metadata(tmp_path):
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    path = tmp_path / "t.parquet"
    tabulo.open(io.BytesIO(NOTED)).to_parquet(path, include_codes=True, time="date")
    frame = polars.read_parquet(path)
    assert frame.columns == ["region_code", "region_label", "year_code", "year_label", "value"]
    assert frame["year_label"].dtype == polars.Date and frame["value"].null_count() == 1
    assert json.loads(polars.read_parquet_metadata(path)["tabulo"])["title"] == "People by region and year"
    connection = duckdb.connect()
    assert connection.sql(f"select count(*) from '{path}'").fetchall() == [(4,)]
    stored = dict(connection.sql(f"select decode(key), decode(value) from parquet_kv_metadata('{path}')").fetchall())
    assert json.loads(stored["tabulo"])["time"] == {"dimension": "year", "scale": "A1"}
