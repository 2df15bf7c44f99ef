"""One measured run, in a process of its own; started by bench/run.py.

    child.py MODE INPUT OUTPUT [OPTIONS...]

Prints one JSON line to the original stdout: the seconds spent in the work
itself ("call_s", without interpreter start-up and imports), the bytes
written ("out_bytes") and the peak RSS of this process ("peak_kib", VmHWM).
VmHWM rather than the parent's wait4() figure: a child's ru_maxrss also
counts the memory of the process that started it, as it was at exec time. Runs under the tabulo virtual environment (3.14) and
under the peers' one (3.11), so it imports each library only in its mode.
"""

from __future__ import annotations

import importlib
import json
import os
import sys
import time

# tabulo's own output block: larger writes take another kernel path here
# (large page-cache folios) that runs several times slower on this VM.
CHUNK = 256 << 10


def out_size(path: str) -> int:
    return 0 if path == os.devnull else os.stat(path).st_size


def peak_kib() -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# The peak a mode's call added over the memory it started with, when it
# measures one ("extra_kib").
EXTRA_KIB: int | None = None


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith(field)).split()[1])


def startup() -> int:
    return 0


def floor(src: str, dst: str, size: str) -> int:
    """Moves the bytes a conversion must move: reads the input and writes `size` bytes."""
    remaining = int(size)
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    fd = os.open(src, os.O_RDONLY)
    try:
        while os.readv(fd, [buf]):
            pass
    finally:
        os.close(fd)
    fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        while remaining:
            n = min(remaining, CHUNK)
            remaining -= os.write(fd, view[:n])
    finally:
        os.close(fd)
    return int(size)


def floor_object(src: str, _dst: str, size: str) -> tuple[int, float]:
    """The object case's floor: the input read into memory, `size` bytes written
    into a BytesIO in 64 KiB pieces, as the module hands them to write()."""
    import io

    with open(src, "rb") as f:
        source = io.BytesIO(f.read())
    piece = bytes(65536)
    target = io.BytesIO()
    remaining = int(size)
    started = time.perf_counter()
    source.read()
    while remaining > len(piece):
        remaining -= target.write(piece)
    target.write(piece[:remaining])
    elapsed = time.perf_counter() - started
    return target.tell(), elapsed


def tabulo_path(src: str, dst: str, codes: str) -> int:
    import tabulo

    tabulo.convert(src, dst, include_codes=codes == "codes")
    return out_size(dst)


def tabulo_check(src: str, _dst: str, _how: str) -> int:
    """Every rule over metadata and data; the problems found stand in for the output."""
    import tabulo

    return len(tabulo.check(src))


def tabulo_object(src: str, _dst: str, codes: str) -> tuple[int, float]:
    """BytesIO in and out. The file is read into memory before the clock starts."""
    import io

    import tabulo

    with open(src, "rb") as f:
        source = io.BytesIO(f.read())  # shares the bytes, no second copy
    target = io.BytesIO()
    started = time.perf_counter()
    tabulo.convert(source, target, include_codes=codes == "codes")
    elapsed = time.perf_counter() - started
    return target.tell(), elapsed


def tabulo_pair(src: str, dst: str, how: str) -> int:
    """Two conversions of the same input, in two threads or one after the other."""
    import threading

    import tabulo

    targets = [dst, dst] if dst == os.devnull else [dst + ".1", dst + ".2"]
    if how == "threads":
        threads = [threading.Thread(target=tabulo.convert, args=(src, t)) for t in targets]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        for t in targets:
            tabulo.convert(src, t)
    return sum(out_size(t) for t in targets)


# Dataframes through the Arrow stream. Each returns the bytes the result
# holds, so that peak RSS can be set against it.
def arrow_table(src: str, _dst: str, _how: str) -> int:
    import pyarrow

    import tabulo

    table = pyarrow.table(tabulo.open(src))
    return table.nbytes


def arrow_polars(src: str, _dst: str, _how: str) -> int:
    import polars

    import tabulo

    frame = polars.DataFrame(tabulo.open(src))
    return frame.estimated_size()


def arrow_pandas(src: str, _dst: str, _how: str) -> int:
    import pyarrow

    import tabulo

    frame = pyarrow.table(tabulo.open(src)).to_pandas()
    return int(frame.memory_usage(deep=False).sum())


def csv_pandas(src: str, dst: str, _how: str) -> int:
    """convert() to a file, then pandas.read_csv of it."""
    import pandas

    import tabulo

    tabulo.convert(src, dst)
    frame = pandas.read_csv(dst, keep_default_na=False, na_values={"value": [""]})
    return int(frame.memory_usage(deep=False).sum())


def arrow_pass(src: str, _dst: str, _how: str) -> int:
    """The stream pulled batch by batch and dropped: tabulo's share of the work."""
    import pyarrow

    import tabulo

    rows = 0
    for batch in pyarrow.RecordBatchReader.from_stream(tabulo.open(src)):
        rows += batch.num_rows
    return rows


def arrow_parquet(src: str, dst: str, _how: str) -> int:
    """Parquet by hand: the whole table in memory, then written."""
    import pyarrow
    import pyarrow.parquet

    import tabulo

    target = dst + ".parquet"
    pyarrow.parquet.write_table(pyarrow.table(tabulo.open(src)), target)
    return out_size(target)


def arrow_to_parquet(src: str, dst: str, _how: str) -> int:
    """Parquet a row group at a time."""
    import tabulo

    target = dst + ".parquet"
    tabulo.open(src).to_parquet(target)
    return out_size(target)


def px_write(src: str, dst: str, order: str) -> tuple[int, float]:
    """The cube as a pyarrow table (made before the clock starts), written
    back as PX: in the cube's order, or with its rows shuffled."""
    import pyarrow

    import tabulo

    cube = tabulo.open(src)
    table = pyarrow.table(cube)
    if order == "shuffled":
        import numpy

        table = table.take(numpy.random.default_rng(1).permutation(table.num_rows))
    stub = [d.name for d in cube.dimensions if d.role == "stub"]
    heading = [d.name for d in cube.dimensions if d.role == "heading"]
    # The peak so far was making the table: from here on, the writer's.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS:")
    started = time.perf_counter()
    tabulo.write_px(table, dst, stub=stub, heading=heading, metadata=cube.metadata)
    elapsed = time.perf_counter() - started
    global EXTRA_KIB
    EXTRA_KIB = status_kib("VmHWM:") - before
    return out_size(dst), elapsed


def peer_pyaxis_frame(src: str, _dst: str) -> int:
    from pyaxis import pyaxis

    frame = pyaxis.parse(src, encoding="utf-8")["DATA"]
    return int(frame.memory_usage(deep=False).sum())


def limit_memory() -> None:
    # Keeps a runaway peer from taking the machine down with it.
    import resource

    limit = int(os.environ.get("BENCH_PEER_MEMORY", 18 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def peer_pyaxis(src: str, dst: str) -> int:
    from pyaxis import pyaxis

    parsed = pyaxis.parse(src, encoding="utf-8")
    parsed["DATA"].to_csv(dst, index=False)
    return out_size(dst)


def peer_pandas_pcaxis(src: str, dst: str) -> int:
    from pandas_pcaxis import PxParser

    with open(src, "rb") as f:
        px = PxParser(encoding="utf-8").parse(f.read())
    # Keeps the Total rows that ELIMINATION would drop: every cell, as the others.
    px.to_df(melt=True, drop_sums=False).to_csv(dst, index=False)
    return out_size(dst)


def peer_pxrd(src: str, dst: str) -> int:
    """pxrd's own px2csv command, its output sent to the file."""
    from pxrd import px2csv

    with open(dst, "w", encoding="utf-8", newline="") as out:
        sys.stdout = out
        sys.argv = ["px2csv", src]
        try:
            px2csv.main()
        finally:
            sys.stdout = sys.__stdout__
    return out_size(dst)


MODES = {
    "startup": startup,
    "floor": floor,
    "floor_object": floor_object,
    "path": tabulo_path,
    "check": tabulo_check,
    "object": tabulo_object,
    "pair": tabulo_pair,
    "pyaxis": peer_pyaxis,
    "pandas-pcaxis": peer_pandas_pcaxis,
    "pxrd": peer_pxrd,
    "arrow_table": arrow_table,
    "arrow_polars": arrow_polars,
    "arrow_pandas": arrow_pandas,
    "arrow_pass": arrow_pass,
    "arrow_parquet": arrow_parquet,
    "arrow_to_parquet": arrow_to_parquet,
    "csv_pandas": csv_pandas,
    "pyaxis_frame": peer_pyaxis_frame,
    "px_write": px_write,
}


# Imported before the clock starts, so that call_s is the work alone.
IMPORTS = {
    "startup": "tabulo", "path": "tabulo", "object": "tabulo", "pair": "tabulo",
    "pyaxis": "pyaxis.pyaxis", "pandas-pcaxis": "pandas_pcaxis", "pxrd": "pxrd.px2csv",
    "arrow_table": "pyarrow", "arrow_polars": "polars", "arrow_pandas": "pandas",
    "arrow_pass": "pyarrow", "csv_pandas": "pandas", "pyaxis_frame": "pyaxis.pyaxis",
    "px_write": "pyarrow", "arrow_parquet": "pyarrow.parquet", "arrow_to_parquet": "pyarrow.parquet",
}
PEERS = ("pyaxis", "pandas-pcaxis", "pxrd", "pyaxis_frame")


def main() -> None:
    mode, *args = sys.argv[1:]
    if mode in PEERS:
        limit_memory()
    if mode in IMPORTS:
        importlib.import_module(IMPORTS[mode])
    if mode.startswith(("arrow_", "csv_", "px_")):
        importlib.import_module("tabulo")
    started = time.perf_counter()
    result = MODES[mode](*args)
    elapsed = time.perf_counter() - started
    if isinstance(result, tuple):
        result, elapsed = result
    print(json.dumps({"call_s": elapsed, "out_bytes": result, "peak_kib": peak_kib(), "extra_kib": EXTRA_KIB}),
          file=sys.__stdout__, flush=True)


if __name__ == "__main__":
    main()
