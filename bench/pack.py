"""PX written from a table: the cube as a pyarrow table written back with
tabulo.write_px, beside reading it (pyarrow.table(tabulo.open(...))).
Run by `bench/run.py --cases pack`; its section of bench/results.md is replaced.

The rows run in turn, run by run (read, write, write shuffled, read, ...), so
that a busy moment of the shared machine falls on all of them alike.
"""

from __future__ import annotations

import os
from pathlib import Path

import generate
import run as bench

BEGIN = "<!-- pack: bench/run.py --cases pack -->"
END = "<!-- end of pack -->"
ROWS = [
    ("read", "arrow_table", "labels", "read: pyarrow.table(tabulo.open(...))"),
    ("write", "px_write", "ordered", "write: tabulo.write_px(table) in cube order"),
    ("shuffled", "px_write", "shuffled", "write: tabulo.write_px(table), rows shuffled"),
]


def measure(size: str, runs: int, baseline: tuple[Path, str] | None = None) -> bench.SizeResult:
    src = generate.ensure_cube(size)
    cells = generate.cell_count(size)
    bench.OUT_DIR.mkdir(parents=True, exist_ok=True)
    out = bench.OUT_DIR / f"{size}.px"
    bench.log(f"== pack, {size}: {cells:,} cells")
    bench.warm_cache(src)
    rows = {key: bench.Row(name, [bench.tabulo_python(), str(bench.CHILD), mode, str(src), str(out), how],
                           [out])
            for key, mode, how, name in ROWS}
    if baseline is not None:
        # An earlier build's writes, run in turn with the current ones.
        base_dir, base_name = baseline
        for key, mode, how, name in ROWS[1:]:
            rows["base_" + key] = bench.Row(f"{base_name}: {name}",
                                            [bench.tabulo_python(), str(bench.CHILD), mode, str(src), str(out), how],
                                            [out], env={"PYTHONPATH": str(base_dir)})
    for row in rows.values():
        bench.run_once(row)  # warm-up
    for _ in range(runs):
        for row in rows.values():
            row.samples.append(bench.run_once(row))
    return bench.SizeResult(size, cells, src.stat().st_size, rows)


def section(results: list[bench.SizeResult], info: dict[str, str], runs: int) -> str:
    lines = [BEGIN, "## PX written from a table", "",
             f"{info['date']}, commit {info['commit']}, {info['cpu']}, `nproc` {info['nproc']}, "
             f"a machine shared with other builds; {runs} paired runs: the rows run in turn, "
             "run by run, each a fresh process, after one warm-up run each. In-call: the work "
             "alone (for the writes, after the table is made). Write's extra MiB: what the "
             "call added to the process's peak over its memory before the call (the table "
             "held), the most of its runs; the bound is 9 bytes a cell.", ""]
    for r in results:
        read = r.rows["read"].call()
        lines += [f"### {r.size}: {r.cells:,} cells", "",
                  "| case | runs | wall s, median | in-call s | min-max in-call | M cells/s in-call "
                  "| x the read (in-call) | peak RSS MiB | write's extra MiB | bound MiB | output MiB |",
                  "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        bound = f"{9 * r.cells / bench.MIB:.0f}"
        for key, row in r.rows.items():
            call = row.call()
            if call is None:
                lines.append(f"| {row.name} | {len(row.samples)} | - | failed | - | - | - | - | - | - | - |")
                continue
            calls = [s.call for s in row.good() if s.call is not None]
            extras = [s.extra_kib for s in row.good() if s.extra_kib is not None]
            extra = f"{max(extras) / 1024:.0f}" if extras else "-"
            output = "-" if key == "read" else f"{row.out_bytes() / bench.MIB:.0f}"
            lines.append(
                f"| {row.name} | {len(row.good())} | {bench.fmt_s(row.wall())} | {bench.fmt_s(call)} | "
                f"{bench.fmt_s(min(calls))}-{bench.fmt_s(max(calls))} | {r.cells / call / 1e6:.1f} | "
                f"{bench.fmt_ratio(call / read) if key != 'read' else '1.00'} | {row.rss_mib():.0f} | "
                f"{extra} | {bound if key != 'read' else '-'} | {output} |")
        lines.append("")
    lines.append(END)
    return "\n".join(lines)


def main(sizes: list[str], runs: int, output: Path, info: dict[str, str],
         baseline: tuple[Path, str] | None = None) -> str:
    text = section([measure(size, runs, baseline) for size in sizes], info, runs)
    bench.put_section(output, text, BEGIN, END)
    return text


if __name__ == "__main__":
    raise SystemExit("run it as: bench/run.py --cases pack [--sizes ...] [--runs N]")
