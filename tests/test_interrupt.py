"""Ctrl-C: KeyboardInterrupt reaches the caller soon, wherever the conversion waits."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import px

CHILD = """
import io, os, sys, tabulo
case, source, target = sys.argv[1:4]
if case == "objects":
    source, target = io.BytesIO(open(source, "rb").read()), open(target, "wb")
elif case == "path-to-object":
    target = io.BytesIO()
elif case == "object-to-path":
    source = io.BytesIO(open(source, "rb").read())
print("ready", flush=True)
try:
    tabulo.convert(source, target)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""

CELLS = 40_000_000
# The object case writes through Python's file object as fast as the path
# case: more cells keep its end far beyond the half second before the signal.
OBJECT_CELLS = 100_000_000


def long_cube(path, cells=CELLS):
    """40 million cells: seconds of work, far more than the half second before the signal."""
    with open(path, "wb") as f:
        f.write(px(
            'STUB="a","b";', 'HEADING="c";',
            'VALUES("a")=' + ",".join(f'"a{i}"' for i in range(200)) + ";",
            'VALUES("b")=' + ",".join(f'"b{i}"' for i in range(200)) + ";",
            'VALUES("c")=' + ",".join(f'"c{i}"' for i in range(cells // 40_000)) + ";",
        ))
        f.write(b"1 " * cells + b";")


@pytest.mark.parametrize(
    "case",
    ["fifo-without-writer", "fifo-that-stays-silent", "output-fifo-without-reader",
     "output-fifo-reader-stopped", "dev-zero", "dev-urandom", "long-conversion", "objects",
     "path-to-object", "object-to-path"],
)
def test_ctrl_c_interrupts_the_conversion(tmp_path, case):
    source = tmp_path / "in.px"
    target = tmp_path / "out" / "out.csv"
    target.parent.mkdir()
    target.write_bytes(b"old output\n")
    held = []
    if case in ("fifo-without-writer", "fifo-that-stays-silent", "path-to-object"):
        os.mkfifo(source)
        if case != "fifo-without-writer":
            held.append(os.open(source, os.O_RDWR))  # a writer that writes nothing
    elif case.startswith("output-fifo"):
        long_cube(source)
        target.unlink()
        target = tmp_path / "out" / "out.fifo"
        os.mkfifo(target)
        if case == "output-fifo-reader-stopped":
            # A reader that opens the FIFO and never reads: the pipe fills and
            # the write blocks after moving part of a block.
            held.append(os.open(target, os.O_RDONLY | os.O_NONBLOCK))
    elif case.startswith("dev-"):
        source = "/dev/" + case[4:]
    else:
        long_cube(source, OBJECT_CELLS if case == "objects" else CELLS)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, case, str(source), str(target)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
        child.wait()
        for fd in held:
            os.close(fd)
    assert (child.returncode, out) == (3, "interrupted\n"), err
    if case == "objects":
        # Rows written stay written, but the conversion stopped well before its end.
        assert target.stat().st_size < OBJECT_CELLS * 5
    elif target.name == "out.csv":
        assert target.read_bytes() == b"old output\n"
    assert os.listdir(target.parent) == [target.name]  # no temporary left


OPEN_CHILD = """
import io, sys, tabulo
case, source, target = sys.argv[1:4]
if case == "export-from-bytes":
    source = io.BytesIO(open(source, "rb").read())
if case == "export-to-object":
    target = io.BytesIO()
opened = None if case == "open-fifo" else tabulo.open(source)
print("ready", flush=True)
try:
    (opened or tabulo.open(source)).to_csv(target)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


@pytest.mark.parametrize(
    "case", ["open-fifo", "export-to-path", "export-from-bytes", "export-to-object", "export-to-stopped-fifo"]
)
def test_ctrl_c_interrupts_open_and_export(tmp_path, case):
    source = tmp_path / "in.px"
    target = tmp_path / "out" / "out.csv"
    target.parent.mkdir()
    target.write_bytes(b"old output\n")
    held = []
    if case == "open-fifo":
        os.mkfifo(source)
    else:
        long_cube(source)
    if case == "export-to-stopped-fifo":
        target.unlink()
        target = tmp_path / "out" / "out.fifo"
        os.mkfifo(target)
        held.append(os.open(target, os.O_RDONLY | os.O_NONBLOCK))
    child = subprocess.Popen(
        [sys.executable, "-c", OPEN_CHILD, case, str(source), str(target)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
        child.wait()
        for fd in held:
            os.close(fd)
    assert (child.returncode, out) == (3, "interrupted\n"), err
    if target.name == "out.csv":
        assert target.read_bytes() == b"old output\n"
    assert os.listdir(target.parent) == [target.name]  # no temporary left
