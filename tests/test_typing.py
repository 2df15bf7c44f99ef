"""The type stub matches the module and checks real calls."""

import inspect
import pydoc
import subprocess
import sys

import pytest

import tabulo

pytestmark = pytest.mark.python_heavy

USAGE = """
import io
import pathlib
from typing import Protocol

import tabulo

tabulo.convert("a.px", "b.csv")
tabulo.convert(io.BytesIO(b""), io.BytesIO(), include_codes=True, select={"Year": [2021]})
tabulo.convert("a.px", "b.csv", skip_empty="yes")  # E: wrong skip_empty type
tabulo.convert(pathlib.Path("a.px"), b"b.csv")
tabulo.convert(b"a.px", io.BytesIO())
cube = tabulo.open(io.BytesIO(b""), encoding="latin-1", language="en")
rows: int = cube.to_csv(pathlib.Path("b.csv"), include_codes=True, select={"Year": ["2021"]}, status=True)
scale: str | None = cube.dimensions[0].time_scale
keywords: list[str] = [s.keyword for s in tabulo.open("a.px").metadata]
stream: tabulo.ArrowStream = cube.to_arrow(include_codes=True, select={"Year": ["2021"]}, batch_rows=1000)
cube.to_arrow(batch_rows="many")  # E: wrong batch_rows type


class ArrowSource(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...


def consume(source: ArrowSource) -> None: ...


consume(cube)
consume(stream)
schema = stream.__arrow_c_schema__()
cells: int = tabulo.write_px(cube, "b.px", stub=["Region"], heading="Year", values={"Year": [2020]},
                             metadata=cube.metadata, decimals=1)
tabulo.write_px(stream, io.BytesIO(), stub=["Region"], heading=["Year"], decimals="1")  # E: wrong decimals type
note = tabulo.Statement("NOTE", "Provisional", language="en")
tabulo.write_px(cube, "c.px", stub="Region", heading="Year", time="Year", time_scale="A1",
                metadata=[note, tabulo.Statement("VALUENOTE", ["A note"], subkeys=("Region", "North"))])
tabulo.Statement("NOTE", value=3.5)  # E: wrong value type
"""


def test_stub_agrees_with_the_module():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tabulo"],
        capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_checks_calls(tmp_path):
    (tmp_path / "usage.py").write_text(USAGE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(tmp_path / "usage.py")],
        capture_output=True, text=True,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    # Each line marked "# E: wrong NAME type" fails, naming NAME; no other line fails.
    marked = {n: line.rsplit("wrong ", 1)[1].split()[0]
              for n, line in enumerate(USAGE.splitlines(), 1) if "# E:" in line}
    failed = {int(e.split(":")[1]): e for e in errors}
    assert failed.keys() == marked.keys(), result.stdout
    assert all(marked[n] in failed[n] for n in marked), result.stdout


@pytest.mark.parametrize("function", [
    tabulo.open, tabulo.check, tabulo.write_px, tabulo.Cube.to_arrow, tabulo.Cube.to_parquet,
    tabulo.Cube.to_csv, tabulo.Statement.__init__,
], ids=lambda f: f.__name__)
def test_help_shows_python_signatures(function):
    signature = str(inspect.signature(function))
    assert not any(word in signature for word in ("object", "typing.", "Supports", "tabulo."))
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert f"\n\n{function.__name__}(" in shown and "pybind11" not in shown and ": object" not in shown
    assert not (function.__doc__ or "").startswith(function.__name__ + "(")


def test_open_signature():
    assert str(inspect.signature(tabulo.open)) == "(source, *, encoding=None, language=None, member=None)"
