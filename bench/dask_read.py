"""tabulo.dask.read_px on a local cluster of two worker processes against one
process, on the 20M-cell cube of bench/generate.py.

    .venv/bin/python bench/dask_read.py [--size large] [--runs 3] [--blocksize "16 MiB"]

Both sides read the whole cube and sum the values per sex: one process reads
it with pyarrow.table(tabulo.open(f)).to_pandas() on one thread; the cluster
reads it in ranges, each worker its own, and sends back the sums only. The
cluster starts before the timing. Prints a Markdown table of medians.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import generate  # noqa: E402


def one_process(path: Path) -> object:
    import pyarrow as pa

    import tabulo

    frame = pa.table(tabulo.open(path).to_arrow(threads=1)).to_pandas()
    return frame.groupby("sex", observed=True)["value"].sum()


def on_cluster(path: Path, blocksize: str) -> tuple[object, int]:
    import tabulo.dask

    frame = tabulo.dask.read_px(path, blocksize=blocksize)
    return frame.groupby("sex", observed=True)["value"].sum().compute(), frame.npartitions


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="large", choices=sorted(generate.SIZES))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--blocksize", default="16 MiB")
    options = parser.parse_args()
    from dask.distributed import Client, LocalCluster

    path = generate.ensure_cube(options.size)
    cells = generate.cell_count(options.size)
    alone, cluster = [], []
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as local, \
            Client(local):
        for _ in range(options.runs):
            started = time.perf_counter()
            expected = one_process(path)
            alone.append(time.perf_counter() - started)
            started = time.perf_counter()
            got, partitions = on_cluster(path, options.blocksize)
            cluster.append(time.perf_counter() - started)
            assert ((got - expected).abs() < 1e-6 * expected.abs().max()).all(), (got, expected)
    print(f"| {options.size} cube, {cells:,} cells | median s (of {options.runs}) | Mcells/s |")
    print("|---|---:|---:|")
    for name, times in ((f"one process, to_pandas()", alone),
                        (f"tabulo.dask, 2 workers, {partitions} partitions of {options.blocksize}", cluster)):
        median = statistics.median(times)
        print(f"| {name} | {median:.2f} | {cells / median / 1e6:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
