"""Ctrl-C: KeyboardInterrupt reaches the caller soon, wherever the conversion waits; and the
interpreter lock stays free for other threads while an export runs."""

import os
import signal
import subprocess
import sys
import time

import pytest

from helpers import px

CHILD = """
import io, os, signal, sys, tabulo
case, source, target = sys.argv[1:4]
options = {}
if case.endswith("-restarting"):
    # As some libraries install theirs: a blocked read() is restarted, never interrupted.
    signal.siginterrupt(signal.SIGINT, False)
if case == "objects":
    source, target = io.BytesIO(open(source, "rb").read()), open(target, "wb")
elif case == "objects-selective":
    # Writes nothing for seconds: only the reading can see the signal.
    source, target = io.BytesIO(open(source, "rb").read()), io.BytesIO()
    options = {"select": {"a": ["a0"], "b": ["b0"], "c": ["c0"]}}
elif case == "path-to-object":
    target = io.BytesIO()
elif case == "object-to-path":
    source = io.BytesIO(open(source, "rb").read())
print("ready", flush=True)
try:
    tabulo.convert(source, target, **options)
except KeyboardInterrupt:
    # Its few rows are handed over at the end only: none means it stopped before.
    if options and target.getvalue():
        print("interrupted after the end", flush=True)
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
    ["fifo-without-writer", "fifo-that-stays-silent", "fifo-that-stays-silent-restarting",
     "output-fifo-without-reader", "output-fifo-reader-stopped", "dev-zero", "dev-urandom",
     "long-conversion", "objects", "objects-selective", "path-to-object", "object-to-path"],
)
def test_ctrl_c_interrupts_the_conversion(tmp_path, case):
    source = tmp_path / "in.px"
    target = tmp_path / "out" / "out.csv"
    target.parent.mkdir()
    target.write_bytes(b"old output\n")
    held = []
    if case.startswith("fifo-") or case == "path-to-object":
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
        long_cube(source, OBJECT_CELLS if case.startswith("objects") else CELLS)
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
options = {}
if case.startswith("export-from-bytes"):
    source = io.BytesIO(open(source, "rb").read())
if case.endswith("to-object"):
    target = io.BytesIO()
if case.endswith("selective-to-object"):
    # Writes nothing for seconds: only the reading can see the signal.
    options = {"select": {"a": ["a0"], "b": ["b0"], "c": ["c0"]}}
opened = None if case == "open-fifo" else tabulo.open(source)
print("ready", flush=True)
try:
    (opened or tabulo.open(source)).to_csv(target, **options)
except KeyboardInterrupt:
    # Its few rows are handed over at the end only: none means it stopped before.
    if options and target.getvalue():
        print("interrupted after the end", flush=True)
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


@pytest.mark.parametrize(
    "case",
    ["open-fifo", "export-to-path", "export-from-bytes", "export-to-object", "export-to-stopped-fifo",
     "export-from-bytes-selective-to-object"],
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
        long_cube(source, OBJECT_CELLS if "selective" in case else CELLS)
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


ARROW_CHILD = """
import io, signal, sys, time, tabulo
case, source, consumer = sys.argv[1:4]
if case.endswith("-restarting"):
    signal.siginterrupt(signal.SIGINT, False)
if consumer == "pyarrow":
    import pyarrow
    read = pyarrow.table
else:
    import polars  # installs its own SIGINT handler, which restarts a blocked read()
    read = polars.DataFrame
read({"x": [1]})  # the first table imports more (pyarrow: pandas): done before the signal
print("ready", flush=True)
sys.stdin.readline()
consumer_error = None
try:
    if case.startswith("bytes-selective"):
        data = io.BytesIO(open(source, "rb").read())
        stream = tabulo.open(data).to_arrow(select={"a": ["a0"], "b": ["b0"], "c": ["c0"]})
        print("reading", flush=True)  # the signal comes while the consumer reads
    else:
        # A path that cannot seek back is read whole by open(): the stall is met there.
        print("reading", flush=True)
        stream = tabulo.open(source)
    try:
        read(stream)
    except Exception as error:
        # The consumer's own error; the KeyboardInterrupt follows as soon as Python runs.
        consumer_error = error
        for _ in range(1000):
            time.sleep(0.01)
except KeyboardInterrupt:
    if consumer_error is not None:
        error = consumer_error
        print(type(error).__name__, "interrupted" if "interrupted" in str(error) else error, flush=True)
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""

SMALL_CUBE = px('STUB="a";', 'HEADING="b";', 'VALUES("a")="a0","a1";', 'VALUES("b")="b0","b1";', data="")


@pytest.mark.parametrize("case, consumer, consumer_error", [
    # A FIFO whose writer stalls mid-data: open() keeps the bytes of a path
    # that cannot seek back, and waits for them in slices that see the signal.
    ("fifo-stalls-mid-data", "pyarrow", ""),
    # ... also where a signal handler restarts a blocked read(), as polars' does.
    ("fifo-stalls-mid-data-restarting", "pyarrow", ""),
    ("fifo-stalls-mid-data", "polars", ""),
    # Held bytes never block; a selective stream reads for seconds between
    # batches, pulled by pyarrow without the lock: the stream fails with EINTR,
    # which pyarrow raises as an OSError with the stream's message.
    ("bytes-selective", "pyarrow", "OSError interrupted\n"),
    # polars pulls them holding the lock, with its own handler.
    ("bytes-selective", "polars", "ComputeError interrupted\n"),
])
def test_ctrl_c_interrupts_an_arrow_consumer(tmp_path, case, consumer, consumer_error):
    pytest.importorskip(consumer)
    source = tmp_path / "in.px"
    writer = None
    if case == "bytes-selective":
        long_cube(source, OBJECT_CELLS)
    else:
        os.mkfifo(source)
        writer = os.open(source, os.O_RDWR)  # a writer that stays
        os.write(writer, SMALL_CUBE + b"1 2 ")  # the metadata, then two values of four
    child = subprocess.Popen(
        [sys.executable, "-c", ARROW_CHILD, case, str(source), consumer],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline() == "reading\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
        child.wait()
        if writer is not None:
            os.close(writer)
    assert (child.returncode, out) == (3, consumer_error + "interrupted\n"), err


LOCK_CHILD = """
import io, sys, threading, time, tabulo
case, source = sys.argv[1:3]
data = open(source, "rb").read()
select = {"a": ["a0"]}
ticks = 0
done = False

def tick():
    global ticks
    while not done:
        ticks += 1
        time.sleep(0.001)

ticker = threading.Thread(target=tick)
ticker.start()
time.sleep(0.05)
before = ticks
if case == "convert":
    tabulo.convert(io.BytesIO(data), io.BytesIO(), select=select)
else:
    tabulo.open(io.BytesIO(data)).to_csv(io.BytesIO(), select=select)
during = ticks - before
done = True
ticker.join()
print(during)
"""


@pytest.mark.parametrize("case", ["convert", "to_csv"])
def test_other_threads_run_during_an_object_case_export(tmp_path, case):
    """Held bytes are read without the lock: a thread that needs it keeps running."""
    source = tmp_path / "in.px"
    long_cube(source)
    child = subprocess.run(
        [sys.executable, "-c", LOCK_CHILD, case, str(source)],
        capture_output=True, text=True, timeout=120,
    )
    assert child.returncode == 0, child.stderr
    # Every millisecond of the export the thread could tick; with the lock held
    # throughout it ticks not once.
    assert int(child.stdout) >= 10
