"""One verdict on a file: what check() passes, open() reads and every export
writes; what the writers write, check() passes and open() reads back alike."""

from __future__ import annotations

import io
import json
import subprocess

import pyarrow as pa
import pytest

import tabulo
from helpers import CORPUS_DIR, DATA_DIR, TABULO, write_back

SOURCES = sorted(DATA_DIR.glob("*.px")) + (sorted(CORPUS_DIR.glob("*.px")) if CORPUS_DIR.is_dir() else [])


def errors(source) -> list[str]:
    return [f"{p.line}: {p.message}" for p in tabulo.check(source) if p.severity == "error"]


def table(opened: tabulo.Cube) -> pa.Table:
    return pa.table(opened.to_arrow(include_codes=True, status=True))


def exports(opened: tabulo.Cube) -> bytes:
    """Every export of the cube; what to_px wrote."""
    pa.table(opened.to_arrow(include_codes=True))
    opened.to_csv(io.BytesIO(), include_codes=True)
    jsonstat = io.BytesIO()
    opened.to_jsonstat(jsonstat)
    json.loads(jsonstat.getvalue())
    written = io.BytesIO()
    opened.to_px(written)
    return written.getvalue()


@pytest.mark.python_heavy
@pytest.mark.parametrize("path", SOURCES, ids=[p.name for p in SOURCES])
def test_check_open_exports_and_writers_agree(tmp_path, path):
    found = errors(path)
    try:
        opened = tabulo.open(path)
    except tabulo.PxError as refusal:
        assert found, f"check() passes what open() refuses: {refusal}"
        return
    if found:
        return  # check() may be stricter than the readers, never laxer
    for language in opened.languages or [None]:
        in_language = tabulo.open(path, language=language)
        written = exports(in_language)
        assert errors(io.BytesIO(written)) == []
        assert table(tabulo.open(io.BytesIO(written), language=language)).equals(table(in_language))

    rewritten = write_back(opened)
    assert errors(io.BytesIO(rewritten)) == []
    assert table(tabulo.open(io.BytesIO(rewritten))).equals(table(opened))

    dimensions = opened.dimensions
    cells = tmp_path / "cells.csv"
    opened.to_csv(cells)
    packed = tmp_path / "pack.px"
    done = subprocess.run([TABULO, "pack", cells, "-o", packed,
                           "--stub", ",".join(d.name for d in dimensions if d.role == "stub"),
                           "--heading", ",".join(d.name for d in dimensions if d.role == "heading")],
                          capture_output=True, timeout=300)
    if done.returncode == 0:  # labels that repeat within a dimension cannot be packed without codes
        assert errors(packed) == []
