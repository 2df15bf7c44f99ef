"""Fixtures shared by the tests; plain helpers are in helpers.py."""

from __future__ import annotations

from pathlib import Path

import pytest

from helpers import CORPUS_DIR, convert_object, convert_path

# Corpus files this large spend their time under the sanitizer in the
# comparisons made in Python, not in native code that the small ones do not
# also run.
LARGE_CORPUS_FILE = 250 * 1024


def pytest_collection_modifyitems(items):
    for item in items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        for value in params.values():
            name = getattr(value, "name", value)
            if isinstance(name, str) and name.endswith(".px"):
                path = CORPUS_DIR / name
                if path.is_file() and path.stat().st_size > LARGE_CORPUS_FILE:
                    item.add_marker(pytest.mark.python_heavy)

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
