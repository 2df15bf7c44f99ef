"""A batch with the tabulo program: the corpus 10 times over, with -j 1 and -j 2.

    python bench/batch.py [--corpus DIR] [--copies 10] [--runs 3] [--check]

Every input is a separate file (the corpus copied COPIES times into a
temporary directory), converted with `tabulo -d OUT` in one process, or with
--check checked as a folder with `tabulo check DIR`. Prints
the median wall time of each -j and the speed-up of -j 2 over -j 1.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABULO = Path(sys.executable).parent / "tabulo"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--copies", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--check", action="store_true", help="tabulo check DIR instead of converting")
    args = parser.parse_args()
    sources = sorted(args.corpus.glob("*.px"))
    if not sources:
        sys.exit(f"no .px files in {args.corpus}")
    with tempfile.TemporaryDirectory(prefix="tabulo-batch-") as scratch:
        inputs = []
        for copy in range(args.copies):
            directory = Path(scratch) / "in" / str(copy)
            directory.mkdir(parents=True)
            for source in sources:
                inputs.append(shutil.copy(source, directory / f"{copy}_{source.name}"))
        size = sum(os.path.getsize(p) for p in inputs) / 1e6
        print(f"{len(inputs)} files, {size:.1f} MB, {os.cpu_count()} CPUs, median of {args.runs} runs")
        medians = {}
        for jobs in (1, 2):
            times = []
            for _ in range(args.runs):
                out = Path(scratch) / f"out{jobs}"
                shutil.rmtree(out, ignore_errors=True)
                start = time.perf_counter()
                # Some corpus files are broken on purpose: exit status 1 is expected.
                command = ([TABULO, "check", "-j", str(jobs), Path(scratch) / "in"] if args.check
                           else [TABULO, "-q", "-j", str(jobs), "-d", out, *inputs])
                subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                               timeout=600)
                times.append(time.perf_counter() - start)
            medians[jobs] = statistics.median(times)
            print(f"-j {jobs}: {medians[jobs]:.3f} s ({size / medians[jobs]:.0f} MB/s)")
        print(f"speed-up of -j 2: {medians[1] / medians[2]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
