"""A table fetched from a PxWeb API in pieces of 150,000 cells, against
reading the same file: the local test server (tests/pxweb_server.py) over a
generated cube of 2.4M cells.

    python bench/pxweb.py [--cells-per-call 150000] [--runs 3]

Prints the median wall time of tabulo.pxweb.table(...) with the Arrow table
made from it, of the same from tabulo.open(file), and the number of calls.
The server slices each piece with tabulo on its own threads: its time is in
the figure, as a real server's would be.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa

import tabulo

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from pxweb_server import Behaviour, PxWebServer  # noqa: E402

SHAPE = {"region": 400, "age": 20, "year": 30, "sex": 10}


def generate(path: Path) -> None:
    columns = {name: [] for name in SHAPE}
    values = []
    for r in range(SHAPE["region"]):
        for a in range(SHAPE["age"]):
            for y in range(SHAPE["year"]):
                for s in range(SHAPE["sex"]):
                    columns["region"].append(f"R{r:04}")
                    columns["age"].append(f"A{a:02}")
                    columns["year"].append(str(1990 + y))
                    columns["sex"].append(f"S{s}")
                    values.append(float((r * 7 + a * 3 + y + s) % 1000))
    table = pa.table({**columns, "value": values})
    tabulo.write_px(table, str(path), stub=["region", "age"], heading=["year", "sex"], title="Bench")


def timed(work, runs: int) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells-per-call", type=int, default=150000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tabulo-pxweb-") as scratch:
        path = Path(scratch) / "big.px"
        generate(path)
        server = PxWebServer({"BIG": path}, Behaviour(max_cells=args.cells_per_call, max_calls=1000)).start()
        try:
            fetched = timed(lambda: pa.table(tabulo.pxweb.table(server.v2("BIG")).to_arrow()), args.runs)
            calls = server.data_calls // args.runs
        finally:
            server.stop()
        direct = timed(lambda: pa.table(tabulo.open(path).to_arrow()), args.runs)
    cells = 1
    for size in SHAPE.values():
        cells *= size
    print(f"{cells} cells, {calls} calls of at most {args.cells_per_call} cells, median of {args.runs} runs")
    print(f"fetched from the local PxWeb server: {fetched:.3f} s; read from the file: {direct:.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
