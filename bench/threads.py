"""The Arrow stream, the dataframes and the CSV on one and two threads, the
installed module against an earlier build, whole processes run in turn.

    python bench/threads.py --baseline DIR [--size large] [--runs 3]

DIR holds the earlier build's tabulo*.so. Each sample is a fresh process;
the figure is the work in the call, after the imports, and the peak RSS.
A case the earlier build cannot run (threads=) is measured on the new one
only.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import generate

HERE = Path(__file__).resolve().parent
OUT_DIR = HERE.parent / ".bench" / "out"

CHILD = r'''
import json, os, resource, sys, time
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
import tabulo
case, src, out = sys.argv[2], sys.argv[3], sys.argv[4]
threads = {} if sys.argv[5] == "-" else {"threads": int(sys.argv[5])}
if case in ("table", "polars", "pandas", "stream"):
    import pyarrow
if case == "polars":
    import polars
if case == "floor":
    data = open(src, "rb").read()
start = time.perf_counter()
if case == "convert":
    tabulo.convert(src, out)
elif case == "csv":
    tabulo.open(src).to_csv(out, **threads)
elif case == "stream":
    cube = tabulo.open(src)
    for batch in pyarrow.RecordBatchReader.from_stream(cube.to_arrow(**threads)):
        pass
elif case == "table":
    pyarrow.table(tabulo.open(src).to_arrow(**threads))
elif case == "polars":
    polars.DataFrame(tabulo.open(src).to_arrow(**threads))
elif case == "pandas":
    pyarrow.table(tabulo.open(src).to_arrow(**threads)).to_pandas()
elif case == "floor":
    with open(out, "wb") as f:
        f.write(data)
call = time.perf_counter() - start
print(json.dumps({"call": call, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
'''

# name, case, output ("null" or "file"), threads ("-": the default), new only
CASES = [
    ("convert -> /dev/null", "convert", "null", "-", False),
    ("Arrow stream pulled batch by batch, 1 thread", "stream", "null", "1", False),
    ("Arrow stream pulled batch by batch, 2 threads", "stream", "null", "2", True),
    ("pyarrow.table(cube), default threads", "table", "null", "-", False),
    ("polars.DataFrame(cube), default threads", "polars", "null", "-", False),
    ("pyarrow.table(cube).to_pandas(), default threads", "pandas", "null", "-", False),
    ("to_csv -> /dev/null, 1 thread", "csv", "null", "1", False),
    ("to_csv -> /dev/null, 2 threads", "csv", "null", "2", True),
    ("to_csv -> file, 1 thread", "csv", "file", "1", False),
    ("to_csv -> file, 2 threads", "csv", "file", "2", True),
    ("floor: the same CSV bytes from memory -> file", "floor", "file", "-", True),
]


def run(module_dir: str, case: str, src: Path, out: str, threads: str) -> dict:
    if module_dir and threads != "-":
        threads = "-"  # the earlier build has no threads=: its one way
    done = subprocess.run([sys.executable, "-c", CHILD, module_dir, case, str(src), out, threads],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"{case}: {done.stderr.strip()[-300:]}")
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--size", default="large")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    src = generate.ensure_cube(args.size)
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    csv_out = OUT_DIR / f"{args.size}-threads.csv"
    floor_src = OUT_DIR / f"{args.size}-threads-source.csv"
    run("", "csv", src, str(floor_src), "1")  # the bytes the floor writes
    print(f"{args.size}: {generate.cell_count(args.size):,} cells; in-call s, median of "
          f"{args.runs} (min-max); peak RSS MiB")
    print("| case | earlier build | this build | peak RSS earlier / this |")
    print("| --- | ---: | ---: | ---: |")
    for name, case, output, threads, new_only in CASES:
        out = os.devnull if output == "null" else str(csv_out)
        source = floor_src if case == "floor" else src
        samples: dict[str, list[dict]] = {"old": [], "new": []}
        for _ in range(args.runs):
            if not new_only:
                samples["old"].append(run(args.baseline, case, source, out, threads))
            samples["new"].append(run("", case, source, out, threads))

        def cell(key: str) -> str:
            calls = [s["call"] for s in samples[key]]
            if not calls:
                return "-"
            return f"{statistics.median(calls):.3f} ({min(calls):.3f}-{max(calls):.3f})"

        def rss(key: str) -> str:
            return f"{max(s['rss'] for s in samples[key]):.0f}" if samples[key] else "-"

        print(f"| {name} | {cell('old')} | {cell('new')} | {rss('old')} / {rss('new')} |",
              flush=True)


if __name__ == "__main__":
    main()
