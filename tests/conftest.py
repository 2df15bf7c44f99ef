"""Fixtures shared by the tests; plain helpers are in helpers.py."""

from __future__ import annotations

from pathlib import Path

import pytest

from helpers import CORPUS_DIR, convert_object, convert_path

@pytest.fixture(params=["path", "object"])
def run(request, tmp_path):
    """run(px_bytes, **options) -> CSV bytes, through both kinds of argument.

    After a failure, run.last_output() gives what had been written; run.kind
    is "path" or "object".
    """
    convert = convert_path if request.param == "path" else convert_object

    def runner(source: bytes, **options) -> bytes:
        return convert(tmp_path, source, **options)

    runner.last_output = lambda: convert.last_output
    runner.kind = request.param
    return runner


@pytest.fixture
def read_only_directory(tmp_path):
    """A directory that takes no new file, holding a writable out.csv."""
    directory = tmp_path / "ro"
    directory.mkdir()
    (directory / "out.csv").write_bytes(b"old output\n")
    (directory / "out.csv").chmod(0o666)
    directory.chmod(0o555)
    yield directory
    directory.chmod(0o755)


@pytest.fixture
def corpus_dir() -> Path:
    if not CORPUS_DIR.is_dir():
        pytest.skip("the shared corpus is not present in this checkout")
    return CORPUS_DIR
