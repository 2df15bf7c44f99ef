"""`tabulo catalog` and tabulo.catalog(): one row per table of a folder or
archive, from the reading a check makes, the same in every form."""

from __future__ import annotations

import csv
import io
import json
import subprocess
import sys
import zipfile

import pytest

import tabulo
from helpers import TABULO, cube

pytestmark = pytest.mark.skipif(not TABULO.exists(), reason="the tabulo program is not installed")

LISTS = ("languages", "rules")


def run(*args) -> subprocess.CompletedProcess:
    return subprocess.run([TABULO, *map(str, args)], capture_output=True, timeout=300,
                          stdin=subprocess.DEVNULL)


def as_csv_row(row: dict) -> dict:
    """A row of tabulo.catalog() as the command's CSV writes it."""
    flat = {key: "" if value is None else str(value) for key, value in row.items()}
    for key in LISTS:
        flat[key] = ";".join(row[key])
    flat["dimensions"] = ";".join(f"{d['name']}:{d['size']}" for d in row["dimensions"])
    return flat


@pytest.fixture
def database(tmp_path, corpus_dir):
    """A folder of corpus files, one of them gzipped, and a zip archive of
    three more in a folder below."""
    import gzip

    names = sorted(p.name for p in corpus_dir.glob("*.px"))
    folder = tmp_path / "db"
    (folder / "archives").mkdir(parents=True)
    for name in names[:4]:
        (folder / name).write_bytes((corpus_dir / name).read_bytes())
    (folder / (names[4] + ".gz")).write_bytes(gzip.compress((corpus_dir / names[4]).read_bytes()))
    with zipfile.ZipFile(folder / "archives" / "tables.zip", "w") as archive:
        for name in names[5:8]:
            archive.write(corpus_dir / name, f"inner/{name}")
        archive.writestr("README.txt", "not a table")
    return folder, names


def test_the_command_and_python_agree_on_the_corpus(corpus_dir):
    rows = tabulo.catalog(corpus_dir, jobs=2)
    assert [r["path"] for r in rows] == sorted(str(p) for p in corpus_dir.glob("*.px"))
    as_json = run("catalog", "--to", "json", "-j", "2", corpus_dir)
    assert as_json.returncode == 0, as_json.stderr
    assert json.loads(as_json.stdout) == rows
    as_csv = run("catalog", corpus_dir)
    assert as_csv.returncode == 0, as_csv.stderr
    assert list(csv.DictReader(io.StringIO(as_csv.stdout.decode()))) == [as_csv_row(r) for r in rows]


def test_problems_are_those_check_finds(corpus_dir):
    checked = run("check", "--format", "json", corpus_dir)
    found = {}
    for line in checked.stdout.decode().splitlines():
        report = json.loads(line)
        found[report["file"]] = report["problems"]
    rows = tabulo.catalog(corpus_dir)
    assert len(found) == len(rows)
    for row in rows:
        problems = found[row["path"]]
        assert row["errors"] == sum(p["severity"] == "error" for p in problems), row["path"]
        assert row["warnings"] == sum(p["severity"] == "warning" for p in problems), row["path"]
        assert row["rules"] == sorted({p["rule"] for p in problems}), row["path"]


def test_shape_is_the_opened_cube(corpus_dir):
    for row in tabulo.catalog(corpus_dir):
        if row["errors"]:
            continue
        opened = tabulo.open(row["path"])
        assert [(d["name"], d["size"]) for d in row["dimensions"]] == [(d.name, len(d)) for d in opened.dimensions]
        assert (row["cells"], row["title"], row["languages"]) == (opened.cells, opened.title, opened.languages)


def test_archive_members_and_folders(database):
    folder, names = database
    rows = tabulo.catalog(folder, jobs=3)
    assert [(r["path"].removeprefix(str(folder) + "/"), r["member"]) for r in rows] == [
        ("archives/tables.zip", f"inner/{name}") for name in names[5:8]
    ] + [(name, None) for name in names[:4]] + [(names[4] + ".gz", None)]
    for row in rows:
        opened = tabulo.open(row["path"], member=row["member"])
        assert row["cells"] == opened.cells and row["title"] == opened.title
    # An archive named alone, and the command on the folder.
    assert tabulo.catalog(folder / "archives" / "tables.zip") == rows[:3]
    as_json = run("catalog", "--to", "json", folder)
    assert json.loads(as_json.stdout) == rows


def test_fields_of_one_table(tmp_path):
    (tmp_path / "t.px").write_bytes(cube(
        "1 2 3 4 5 6;",
        'MATRIX="T01";', 'TITLE="Births by region";', 'UNITS="persons";',
        'TIMEVAL("Year")=TLIST(A1),"2020","2021","2022";',
        'LAST-UPDATED="20240105 09:00";'))
    [row] = tabulo.catalog(tmp_path)
    assert row == {
        "path": str(tmp_path / "t.px"), "member": None, "matrix": "T01", "title": "Births by region",
        "languages": [], "dimensions": [{"name": "Region", "size": 2}, {"name": "Year", "size": 3}],
        "cells": 6, "time_first": "2020", "time_last": "2022", "last_updated": "20240105 09:00",
        "units": "persons", "errors": row["errors"], "warnings": row["warnings"], "rules": row["rules"],
    }
    assert row["errors"] == 0


def test_a_table_that_cannot_be_read_is_a_row_with_its_problem(tmp_path):
    (tmp_path / "a.px").write_bytes(cube())
    (tmp_path / "b.px").write_bytes(b'STUB="Region";\n')  # no data line
    (tmp_path / "c.zip").write_bytes(b"PK\x03\x04 cut short")
    rows = tabulo.catalog(tmp_path)
    assert [r["errors"] > 0 for r in rows] == [False, True, True]
    listed = run("catalog", tmp_path)
    assert listed.returncode == 0, listed.stderr
    assert len(listed.stdout.decode().splitlines()) == 4


def test_same_matrix_twice_is_a_problem_of_the_second(tmp_path):
    for name in ("a.px", "b.px"):
        (tmp_path / name).write_bytes(cube("1 2 3 4 5 6;", 'MATRIX="T01";'))
    first, second = tabulo.catalog(tmp_path)
    assert set(second["rules"]) - set(first["rules"])


@pytest.mark.parametrize("args, message", [
    (["--to", "parquet", "."], b"python -m tabulo catalog"),
    (["--to", "xml", "."], b"--to takes csv or json"),
    ([], b"no DIR"),
])
def test_usage_errors(args, message):
    refused = run("catalog", *args)
    assert refused.returncode == 2
    assert message in refused.stderr


@pytest.mark.python_heavy
def test_parquet_from_python(database, tmp_path):
    parquet = pytest.importorskip("pyarrow.parquet")
    pa = pytest.importorskip("pyarrow")
    folder, _ = database
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, "-m", "tabulo", "catalog", folder, "--to", "parquet", "-d", out],
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    written = parquet.read_table(out / "catalog.parquet").to_pylist()
    rows = tabulo.catalog(folder)
    assert [{k: v for k, v in r.items() if k != "parquet"} for r in written] == rows
    for row in written:
        if row["errors"]:
            assert row["parquet"] is None
            continue
        table = parquet.read_table(row["parquet"])
        expected = pa.table(tabulo.open(row["path"], member=row["member"]))
        assert table.num_rows == expected.num_rows and table.column_names == expected.column_names
        assert table.column("value").equals(expected.column("value"))
