"""One file read on several threads gives what one thread gives, value for value."""

from __future__ import annotations

import io

import pytest

import tabulo
from helpers import TABULO, CORPUS_FILES as ALL_CORPUS_FILES
from helpers import REJECTED, px

pa = pytest.importorskip("pyarrow")

CORPUS_FILES = [name for name in ALL_CORPUS_FILES if name not in REJECTED] or ["(no corpus)"]


def batches(opened_cube: tabulo.Cube, threads: int, **choices) -> tuple[list, str | None]:
    """The batches read before any error, and the error's message."""
    read = []
    try:
        for batch in pa.RecordBatchReader.from_stream(
                opened_cube.to_arrow(threads=threads, **choices)):
            read.append(batch)
    except (pa.ArrowInvalid, pa.ArrowException) as error:
        return read, str(error)
    return read, None


def csv_written(opened_cube: tabulo.Cube, threads: int, **choices) -> tuple[bytes, str | None]:
    """The bytes to_csv() wrote, and its error's message."""
    out = io.BytesIO()
    try:
        opened_cube.to_csv(out, threads=threads, **choices)
    except tabulo.PxError as error:
        return out.getvalue(), str(error)
    return out.getvalue(), None


def assert_csv_agrees(opened_cube: tabulo.Cube, **choices) -> None:
    one = csv_written(opened_cube, 1, **choices)
    for threads in (2, 3):
        assert csv_written(opened_cube, threads, **choices) == one


def assert_threads_agree(opened_cube: tabulo.Cube, **choices) -> None:
    one, one_error = batches(opened_cube, 1, **choices)
    for threads in (2, 3):
        many, many_error = batches(opened_cube, threads, **choices)
        assert many_error == one_error
        assert [b.num_rows for b in many] == [b.num_rows for b in one]
        assert all(a.equals(b) for a, b in zip(many, one, strict=True))


@pytest.mark.parametrize("name", CORPUS_FILES)
def test_corpus(corpus_dir, monkeypatch, name):
    monkeypatch.setenv("TABULO_RANGE_BYTES", "4096")
    opened_cube = tabulo.open(corpus_dir / name)
    assert_threads_agree(opened_cube, batch_rows=1000, include_codes=True)
    assert_csv_agrees(opened_cube, include_codes=True)
    assert_csv_agrees(opened_cube, skip_empty=True, status=True)
    first = opened_cube.dimensions[0]
    assert_csv_agrees(opened_cube, select={first.name: [first.codes[-1]]})


def tricky_cube(nl: str, rows: int = 40) -> bytes:
    """Values of every shape a cut can fall in: quoted numbers and symbols,
    dot runs, nil, signs, exponents, texts not in ASCII, separators mixed."""
    shapes = ['"12.5"', '".."', "...", "-", "1e3", "-0.25", '""', "7", '"-"', "123456789.125",
              "0", "3,", "4;", '"."', "\t8"]
    lines = []
    for r in range(rows):
        lines.append(" ".join(shapes[(r * 7 + k) % len(shapes)] for k in range(10)))
    values = ",".join(f'"v{i}"' for i in range(10))
    stub = ",".join(f'"s{i}"' for i in range(rows + 2))
    data = nl.join(lines) + nl + "1 2 3 4 5 6 7 8 9 10" + nl + "1 2 3 4 5 6 7 8 9 10;" + nl
    return px('STUB="s";', 'HEADING="h";', f'VALUES("s")={stub};', f'VALUES("h")={values};',
              'DATASYMBOLNIL="-";', data=data, nl=nl)


@pytest.mark.parametrize("nl", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_every_cut_of_a_small_cube(monkeypatch, nl):
    source = tricky_cube(nl)
    expected, error = batches(tabulo.open(io.BytesIO(source)), 1, batch_rows=37)
    assert error is None and sum(b.num_rows for b in expected) == 420
    # Range lengths from one byte up: the cuts fall on every byte of the
    # section, inside quoted values, between CR and LF, inside dot runs.
    expected_csv = csv_written(tabulo.open(io.BytesIO(source)), 1, status=True)
    for range_bytes in [*range(1, 60), 97, 250]:
        monkeypatch.setenv("TABULO_RANGE_BYTES", str(range_bytes))
        opened_cube = tabulo.open(io.BytesIO(source))
        got, error = batches(opened_cube, 2, batch_rows=37)
        assert error is None, range_bytes
        assert all(a.equals(b) for a, b in zip(got, expected, strict=True)), range_bytes
        assert csv_written(opened_cube, 2, status=True) == expected_csv, range_bytes


def test_every_cut_of_a_file(tmp_path, monkeypatch):
    path = tmp_path / "tricky.px"
    path.write_bytes(tricky_cube("\r\n"))
    opened_cube = tabulo.open(path)
    expected, _ = batches(opened_cube, 1, batch_rows=64)
    expected_csv = (tmp_path / "one.csv", opened_cube.to_csv(tmp_path / "one.csv", threads=1))
    for range_bytes in range(1, 80, 3):
        monkeypatch.setenv("TABULO_RANGE_BYTES", str(range_bytes))
        got, error = batches(opened_cube, 2, batch_rows=64)
        assert error is None
        assert all(a.equals(b) for a, b in zip(got, expected, strict=True)), range_bytes
        rows = opened_cube.to_csv(tmp_path / "two.csv", threads=2, skip_empty=False)
        assert rows == expected_csv[1]
        assert (tmp_path / "two.csv").read_bytes() == expected_csv[0].read_bytes(), range_bytes


SECTIONS = {
    # A quoted value across lines: a cut inside it cannot start a range.
    "quoted-line-end": ('1 2 "3\n" 4\n5 6;', "line"),
    # Control bytes after the last ';' are no values; among values they are.
    "end-of-file-mark": ("1 2 3\n4 5 6;\n\x1a\n", None),
    "control-among-values": ("1 2 3\n\x00\n4 5 6;", None),
    "short": ("1 2 3\n4 5", None),
    "long": ("1 2 3\n4 5 6\n7 8", None),
    "not-a-number": ("1 2 3\n4 x 6", None),
    "invalid-utf-8": ("1 2 3\n4 \xff 6", None),
}


@pytest.mark.parametrize("section", SECTIONS.values(), ids=SECTIONS)
def test_sections_that_cannot_be_cut_or_fail(tmp_path, monkeypatch, section):
    data, _ = section
    source = px('CHARSET="ANSI";', 'CODEPAGE="utf-8";', 'STUB="Region";', 'HEADING="Year";',
                'VALUES("Region")="North","South";', 'VALUES("Year")="2020","2021","2022";',
                data=None) + b"\nDATA=\n" + data.encode("latin-1")
    path = tmp_path / "cube.px"
    path.write_bytes(source)
    for range_bytes in range(1, 12):
        monkeypatch.setenv("TABULO_RANGE_BYTES", str(range_bytes))
        assert_threads_agree(tabulo.open(path), batch_rows=2)
        assert_csv_agrees(tabulo.open(path), include_codes=True)


def test_threads_argument_is_checked():
    opened_cube = tabulo.open(io.BytesIO(tricky_cube("\n")))
    for wrong in (0, -1):
        with pytest.raises(ValueError, match="threads"):
            opened_cube.to_arrow(threads=wrong)
        with pytest.raises(ValueError, match="threads"):
            opened_cube.to_csv(io.BytesIO(), threads=wrong)
    for wrong in (1.5, 2.0, "2", True):
        with pytest.raises(TypeError, match="threads must be an int or None"):
            opened_cube.to_arrow(threads=wrong)
        with pytest.raises(TypeError, match="threads must be an int or None"):
            opened_cube.to_csv(io.BytesIO(), threads=wrong)
    with pytest.raises(ValueError, match="threads"):
        opened_cube.to_arrow(threads=2**70)


def test_command_gives_one_file_its_jobs(tmp_path):
    import os
    import subprocess
    import sys
    from pathlib import Path

    tabulo_command = TABULO
    path = tmp_path / "tricky.px"
    path.write_bytes(tricky_cube("\r\n"))
    outputs = {}
    for jobs, range_bytes in [(1, 0), (2, 7), (3, 29), (2, 100000)]:
        env = dict(os.environ, TABULO_RANGE_BYTES=str(range_bytes))
        done = subprocess.run([tabulo_command, "-j", str(jobs), "--codes", path],
                              capture_output=True, env=env, timeout=120)
        assert done.returncode == 0, done.stderr
        outputs[(jobs, range_bytes)] = done.stdout
    assert len(set(outputs.values())) == 1
