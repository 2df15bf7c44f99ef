"""The type stub matches the module and checks real calls."""

import subprocess
import sys

USAGE = """
import io
import pathlib
import tabulo

tabulo.convert("a.px", "b.csv")
tabulo.convert(io.BytesIO(b""), io.BytesIO(), include_codes=True, select={"Year": [2021]})
tabulo.convert("a.px", "b.csv", skip_empty="yes")  # E: wrong flag type
tabulo.convert(pathlib.Path("a.px"), b"b.csv")
tabulo.convert(b"a.px", io.BytesIO())
cube = tabulo.open(io.BytesIO(b""), encoding="latin-1", language="en")
rows: int = cube.to_csv(pathlib.Path("b.csv"), include_codes=True, select={"Year": ["2021"]}, status=True)
scale: str | None = cube.dimensions[0].time_scale
keywords: list[str] = [s.keyword for s in tabulo.open("a.px").metadata]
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
    assert len(errors) == 1 and "usage.py:8:" in errors[0] and "skip_empty" in errors[0], result.stdout
