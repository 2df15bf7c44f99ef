"""Converting between files named by paths: opening, closing and their failures."""

import os
import pathlib
import subprocess
import sys

import pytest

import tabulo
from conftest import cube, px


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "in.px"
    path.write_bytes(cube())
    return path


def test_missing_input_leaves_output_untouched(tmp_path):
    target = tmp_path / "out.csv"
    target.write_bytes(b"keep me")
    with pytest.raises(RuntimeError, match="^Failed to open input file$"):
        tabulo.convert(str(tmp_path / "absent.px"), str(target))
    assert target.read_bytes() == b"keep me"
    with pytest.raises(RuntimeError, match="^Failed to open input file$"):
        tabulo.convert(str(tmp_path / "absent.px"), str(tmp_path / "new.csv"))
    assert not (tmp_path / "new.csv").exists()


def test_output_in_missing_directory(source, tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to open output file$"):
        tabulo.convert(str(source), str(tmp_path / "no" / "such" / "dir.csv"))


def test_input_that_cannot_be_read(tmp_path):
    """A directory opens but cannot be read: an error, not a missing DATA line."""
    with pytest.raises(RuntimeError, match="^Failed to read input file$"):
        tabulo.convert(str(tmp_path), str(tmp_path / "out.csv"))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_output_that_cannot_be_written(source):
    with pytest.raises(RuntimeError, match="^Failed to write output file$"):
        tabulo.convert(str(source), "/dev/full")


@pytest.mark.parametrize("link", ["same", "relative", "hardlink", "symlink"])
def test_input_and_output_the_same_file(source, tmp_path, monkeypatch, link):
    monkeypatch.chdir(tmp_path)
    before = source.read_bytes()
    other = {
        "same": str(source),
        "relative": "./in.px",
        "hardlink": str(tmp_path / "hard.px"),
        "symlink": str(tmp_path / "soft.px"),
    }[link]
    if link == "hardlink":
        os.link(source, other)
    if link == "symlink":
        os.symlink(source, other)
    with pytest.raises(RuntimeError, match="same file"):
        tabulo.convert(str(source), other)
    assert source.read_bytes() == before


def test_missing_data_line_leaves_empty_output(tmp_path):
    (tmp_path / "in.px").write_bytes(px('STUB="a";', data=None))
    with pytest.raises(RuntimeError, match="^DATA= section not found in PX file$"):
        tabulo.convert(str(tmp_path / "in.px"), str(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes() == b""


def test_bad_select_opens_no_file(source, tmp_path):
    target = tmp_path / "out.csv"
    target.write_bytes(b"keep me")
    with pytest.raises(RuntimeError, match="^select must be a dict"):
        tabulo.convert(str(source), str(target), select=[("Region", ["N"])])
    assert target.read_bytes() == b"keep me"


def test_str_subclasses_take_the_path_case(source, tmp_path):
    class Name(str):
        pass

    tabulo.convert(Name(source), Name(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes().startswith(b"Region,Year,value\n")


def test_path_like_input_takes_the_object_case(source, tmp_path):
    with pytest.raises(AttributeError, match="read"):
        tabulo.convert(pathlib.Path(source), str(tmp_path / "out.csv"))
    assert not (tmp_path / "out.csv").exists()


def test_unencodable_path_is_a_cast_error(source):
    with pytest.raises(RuntimeError, match="cast"):
        tabulo.convert(str(source), "out-\udc80.csv")


def test_lock_is_released_during_a_conversion(tmp_path):
    """The input is a FIFO fed by a Python thread of the same process: the
    conversion can only finish if it lets that thread run."""
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    script = """
import sys, threading, tabulo
fifo, out, data = sys.argv[1], sys.argv[2], sys.argv[3].encode()
def feed():
    with open(fifo, "wb") as f:
        f.write(data)
feeder = threading.Thread(target=feed)
feeder.start()
tabulo.convert(fifo, out)
feeder.join()
"""
    data = cube().decode()
    subprocess.run(
        [sys.executable, "-c", script, str(fifo), str(tmp_path / "out.csv"), data],
        timeout=60, check=True,
    )
    assert (tmp_path / "out.csv").read_bytes().count(b"\n") == 7
