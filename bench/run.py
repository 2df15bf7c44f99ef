"""Benchmarks: tabulo against the cost of moving its bytes and against PyPI peers.

    python bench/run.py [--sizes small,medium,large] [--runs 5] [--no-peers] [--cases all|dataframes|pack]

Every measurement is a whole process (bench/child.py) started afresh per run;
the table gives the median wall time with its min-max spread, the time spent
in the work alone and the peak RSS (VmHWM), both as the child reports them.
The Markdown report goes to stdout and to bench/results.md.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import generate  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CHILD = ROOT / "bench" / "child.py"
RESULTS = ROOT / "bench" / "results.md"
CACHE = generate.CACHE_DIR
OUT_DIR = CACHE / "out"
PEERS_VENV = CACHE / "peers-venv"
PEER_PACKAGES = ["pyaxis==0.4.3", "pxrd==0.0.3", "pandas-pcaxis==0.2"]
# (mode in child.py, name in the table)
PEERS = [
    ("pyaxis", "pyaxis 0.4.3: parse + DataFrame.to_csv"),
    ("pxrd", "pxrd 0.0.3: its px2csv command"),
    ("pandas-pcaxis", "pandas-pcaxis 0.2: parse + to_df(melt) + to_csv"),
]
PEER_TIMEOUT = 600.0
# A peer run this slow is not repeated: its spread is small next to its time.
PEER_REPEAT_BELOW = 30.0
PEER_MAX_RUNS = 3
MIB = 1024 * 1024


def tabulo_python() -> str:
    venv = ROOT / ".venv" / "bin" / "python"
    return str(venv) if venv.exists() else sys.executable


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


@dataclass
class Sample:
    wall: float
    call: float | None
    rss_kib: int  # the child's own VmHWM; wait4()'s ru_maxrss when it has none
    out_bytes: int | None
    error: str | None = None
    timed_out: bool = False
    steal: float = 0.0  # share of all CPUs' time the hypervisor took during the run
    extra_kib: int | None = None  # what the call added to the peak, where the child measures it


@dataclass
class Row:
    name: str
    cmd: list[str]
    outputs: list[Path] = field(default_factory=list)
    env: dict[str, str] | None = None
    timeout: float | None = None
    floor: str | None = None  # key of the floor row it is compared with
    samples: list[Sample] = field(default_factory=list)
    note: str | None = None

    def good(self) -> list[Sample]:
        return [s for s in self.samples if s.error is None and not s.timed_out]

    def wall(self) -> float | None:
        good = self.good()
        return statistics.median(s.wall for s in good) if good else None

    def call(self) -> float | None:
        calls = [s.call for s in self.good() if s.call is not None]
        return statistics.median(calls) if calls else None

    def best(self) -> float | None:
        good = self.good()
        return min(s.wall for s in good) if good else None

    def spread(self) -> tuple[float, float] | None:
        good = self.good()
        return (min(s.wall for s in good), max(s.wall for s in good)) if good else None

    def rss_mib(self) -> float | None:
        good = self.good()
        return max(s.rss_kib for s in good) / 1024 if good else None

    def out_bytes(self) -> int | None:
        for s in self.good():
            if s.out_bytes is not None:
                return s.out_bytes
        return None


def cpu_times() -> list[int]:
    with open("/proc/stat") as f:
        return [int(x) for x in f.readline().split()[1:]]


def busy_fraction(interval: float = 0.25) -> float:
    """Share of all CPUs busy over `interval`, from /proc/stat."""
    def snapshot() -> tuple[int, int]:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        idle = fields[3] + fields[4]  # idle + iowait
        return sum(fields[:8]), idle

    total0, idle0 = snapshot()
    time.sleep(interval)
    total1, idle1 = snapshot()
    return 1 - (idle1 - idle0) / max(1, total1 - total0)


QUIET_BELOW = 0.15
QUIET_WAIT = 180.0
disturbed_runs = 0


def wait_for_quiet() -> None:
    """Waits, for a while, until no other work (a compiler, say) holds a CPU."""
    global disturbed_runs
    deadline = time.monotonic() + QUIET_WAIT
    announced = False
    while busy_fraction() > QUIET_BELOW:
        if time.monotonic() > deadline:
            disturbed_runs += 1
            return
        if not announced:
            log("   waiting for the machine to be idle")
            announced = True
        time.sleep(2)


def run_once(row: Row) -> Sample:
    """Starts the child, waits for it with wait4() for its own rusage, cleans up."""
    for path in row.outputs:
        path.unlink(missing_ok=True)
    wait_for_quiet()
    env = dict(os.environ, **(row.env or {}))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        ticks_before = cpu_times()
        started = time.perf_counter()
        proc = subprocess.Popen(row.cmd, stdout=out, stderr=err, env=env,
                                start_new_session=True, cwd=ROOT)
        timer = None
        if row.timeout:
            timer = threading.Timer(row.timeout, os.killpg, (proc.pid, signal.SIGKILL))
            timer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - started
        ticks = [b - a for a, b in zip(ticks_before, cpu_times())]
        if timer:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")
    for path in row.outputs:
        path.unlink(missing_ok=True)
    # The outputs are gone before their pages reach the disk; what is left is
    # written now, outside any timing.
    os.sync()
    sample = Sample(wall=wall, call=None, rss_kib=usage.ru_maxrss, out_bytes=None,
                    steal=ticks[7] / max(1, sum(ticks[:8])))
    if proc.returncode != 0:
        if row.timeout and wall >= row.timeout:
            sample.timed_out = True
        else:
            lines = [l for l in stderr.strip().splitlines() if l.strip()]
            sample.error = lines[-1] if lines else f"exit status {proc.returncode}"
        return sample
    for line in reversed(stdout.splitlines()):
        if line.startswith("{"):
            result = json.loads(line)
            sample.call = result["call_s"]
            sample.out_bytes = result["out_bytes"]
            if result.get("peak_kib"):
                sample.rss_kib = result["peak_kib"]
            sample.extra_kib = result.get("extra_kib")
            break
    return sample


def warm_cache(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass


def module_digest() -> str:
    """A short hash of the installed extension: others may reinstall it mid-run."""
    found = subprocess.run([tabulo_python(), "-c", "import tabulo; print(tabulo.__file__)"],
                           capture_output=True, text=True).stdout.strip()
    if not found:
        return "not importable"
    import hashlib
    return hashlib.sha256(Path(found).read_bytes()).hexdigest()[:12]


def machine_info() -> dict[str, str]:
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = "unknown"
    try:
        kib = int(Path("/proc/meminfo").read_text().split()[1])
        memory = f"{kib / MIB:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    tabulo_version = subprocess.run(
        [tabulo_python(), "-c", "import sys; print(sys.version.split()[0])"],
        capture_output=True, text=True).stdout.strip()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                            capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "status", "--porcelain", "--", "src", "CMakeLists.txt"],
                           cwd=ROOT, capture_output=True, text=True).stdout.strip()
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": model,
        "nproc": nproc,
        "memory": memory,
        "kernel": f"{platform.system()} {platform.release()}",
        "python": tabulo_version,
        "commit": commit + (" (engine sources modified since)" if dirty else ""),
        "module": module_digest(),
    }


def ensure_peers() -> tuple[str | None, str]:
    """The peers' interpreter, installing them on first use; or None and why not."""
    python = PEERS_VENV / "bin" / "python"
    marker = PEERS_VENV / "bench-packages.txt"
    wanted = "\n".join(PEER_PACKAGES)
    if python.exists() and marker.exists() and marker.read_text() == wanted:
        return str(python), ""
    # Peers support older interpreters than tabulo's 3.14; the system's is used.
    base = os.environ.get("BENCH_PEER_PYTHON") or shutil.which("python3", path="/usr/bin:/bin")
    if base is None:
        return None, "no python3 for the peers' environment"
    log(f"creating {PEERS_VENV} with {base} and installing {' '.join(PEER_PACKAGES)}")
    try:
        subprocess.run([base, "-m", "venv", "--clear", str(PEERS_VENV)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "--quiet",
                        "--disable-pip-version-check", *PEER_PACKAGES], check=True)
    except subprocess.CalledProcessError as e:
        return None, f"installing the peers failed ({e})"
    marker.write_text(wanted)
    return str(python), ""


def fmt_s(value: float | None) -> str:
    if value is None:
        return "-"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    if value >= 1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def fmt_ratio(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:.0f}" if value >= 100 else f"{value:.2f}" if value < 10 else f"{value:.1f}"


@dataclass
class SizeResult:
    size: str
    cells: int
    in_bytes: int
    rows: dict[str, Row]
    load_before: float = 0.0


def measure_size(size: str, runs: int, peer_python: str | None, previous: SizeResult | None,
                 peers_note: list[str], baseline: tuple[Path, str] | None = None) -> SizeResult:
    src = generate.ensure_cube(size)
    cells = generate.cell_count(size)
    in_bytes = src.stat().st_size
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    py = tabulo_python()
    child = [py, str(CHILD)]
    out = OUT_DIR / f"{size}.csv"
    dev_null = os.devnull
    load_before = os.getloadavg()[0]
    log(f"== {size}: {cells:,} cells, {in_bytes / 1e6:.1f} MB (load average {load_before:.2f})")
    warm_cache(src)

    rows: dict[str, Row] = {}

    def add(key: str, row: Row) -> Row:
        rows[key] = row
        return row

    add("startup", Row("interpreter start-up + `import tabulo`", child + ["startup"]))
    add("path_file", Row("tabulo, path case -> file", child + ["path", str(src), str(out), "labels"],
                         [out], floor="floor_file"))
    add("path_null", Row("tabulo, path case -> /dev/null",
                         child + ["path", str(src), dev_null, "labels"], floor="floor_read"))
    add("codes_file", Row("tabulo, path case -> file, include_codes=True",
                          child + ["path", str(src), str(out), "codes"], [out],
                          floor="floor_file_codes"))
    add("codes_null", Row("tabulo, path case -> /dev/null, include_codes=True",
                          child + ["path", str(src), dev_null, "codes"], floor="floor_read"))
    add("check", Row("tabulo.check (every rule, metadata and data)",
                     child + ["check", str(src), dev_null, "-"], floor="floor_read"))
    add("object", Row("tabulo, object case: BytesIO -> BytesIO",
                      child + ["object", str(src), "-", "labels"], floor="floor_object"))
    pair_out = OUT_DIR / f"{size}-pair.csv"
    pair_files = [Path(str(pair_out) + ".1"), Path(str(pair_out) + ".2")]
    add("seq_null", Row("2 conversions one after the other -> /dev/null",
                        child + ["pair", str(src), dev_null, "sequential"]))
    add("thr_null", Row("2 conversions in 2 threads -> /dev/null",
                        child + ["pair", str(src), dev_null, "threads"]))
    add("seq_file", Row("2 conversions one after the other -> files",
                        child + ["pair", str(src), str(pair_out), "sequential"], pair_files))
    add("thr_file", Row("2 conversions in 2 threads -> files",
                        child + ["pair", str(src), str(pair_out), "threads"], pair_files))

    # Each row's runs follow one another after one warm-up run: here freed
    # memory goes cold within seconds (the VM hands it back to its host), and
    # touching it again costs more than the write itself, so rows measured
    # far apart from their warm-up would mostly measure that.
    def measure(*keys: str) -> None:
        """Warms each row up, then runs them in turn: a floor and the row it is
        compared with see the same state of the page cache and of memory."""
        for key in keys:
            log(f"   {rows[key].name}")
            warm = run_once(rows[key])
            if warm.error:
                raise SystemExit(f"{rows[key].name} failed on {size}: {warm.error}")
            rows[key].samples = []
        for _ in range(runs):
            for key in keys:
                # Floors count by their best run (see the notes), so they get more.
                for _ in range(2 if key.startswith("floor") else 1):
                    rows[key].samples.append(run_once(rows[key]))

    def output_size(key: str) -> str:
        sample = run_once(rows[key])
        if sample.error:
            raise SystemExit(f"{rows[key].name} failed on {size}: {sample.error}")
        return str(sample.out_bytes)

    # An earlier build, run in turn with the current one: before and after
    # under the same state of the machine.
    base_keys: list[str] = []
    if baseline is not None:
        base_dir, base_name = baseline
        base_env = {"PYTHONPATH": str(base_dir)}
        add("base_path_file", Row(f"{base_name}: path case -> file",
                                  child + ["path", str(src), str(out), "labels"], [out],
                                  env=base_env, floor="floor_file"))
        add("base_path_null", Row(f"{base_name}: path case -> /dev/null",
                                  child + ["path", str(src), dev_null, "labels"], env=base_env,
                                  floor="floor_read"))
        add("base_object", Row(f"{base_name}: object case: BytesIO -> BytesIO",
                               child + ["object", str(src), "-", "labels"], env=base_env,
                               floor="floor_object"))
        base_keys = ["base_path_file", "base_path_null", "base_object"]

    measure("startup")
    add("floor_file", Row("floor: read input, write a file of the output's size",
                          child + ["floor", str(src), str(out), output_size("path_file")], [out]))
    measure("path_file", "floor_file", *base_keys[:1])
    add("floor_file_codes", Row("floor: read input, write a file of the include_codes output's size",
                                child + ["floor", str(src), str(out), output_size("codes_file")],
                                [out]))
    measure("codes_file", "floor_file_codes")
    add("floor_read", Row("floor: read input only (output to /dev/null)",
                          child + ["floor", str(src), dev_null, "0"]))
    measure("floor_read")
    measure("path_null", *base_keys[1:2])
    measure("codes_null")
    measure("check")
    add("floor_object", Row("floor, object case: a BytesIO written to the output's size "
                            "in 64 KiB pieces",
                            child + ["floor_object", str(src), "-", output_size("path_file")]))
    measure("object", "floor_object", *base_keys[2:])
    measure("seq_null", "thr_null")
    measure("seq_file", "thr_file")

    if peer_python:
        for mode, name in PEERS:
            row = add(f"peer_{mode}", Row(name, [peer_python, str(CHILD), mode, str(src), str(out)],
                                          [out], env={"PYTHONUTF8": "1"}, timeout=PEER_TIMEOUT,
                                          floor="floor_file"))
            predicted = None
            if previous is not None and (prev := previous.rows.get(f"peer_{mode}")):
                if prev.wall() is not None:
                    predicted = prev.wall() * cells / previous.cells
            if predicted is not None and predicted > 1.5 * PEER_TIMEOUT:
                row.note = (f"skipped: {fmt_s(prev.wall())} s on {previous.size} predicts "
                            f"{predicted:.0f} s here, over the {PEER_TIMEOUT:.0f} s limit")
                log(f"   {mode}: {row.note}")
                continue
            for run in range(min(runs, PEER_MAX_RUNS)):
                log(f"   {mode} run {run + 1}")
                sample = run_once(row)
                row.samples.append(sample)
                if sample.error or sample.timed_out or sample.wall >= PEER_REPEAT_BELOW:
                    break
            last = row.samples[-1]
            if last.timed_out:
                row.note = f"stopped after {PEER_TIMEOUT:.0f} s (> {PEER_TIMEOUT:.0f} s)"
            elif last.error:
                row.note = f"fails: {last.error}"
    return SizeResult(size, cells, in_bytes, rows, load_before)


def size_table(result: SizeResult) -> list[str]:
    rows = result.rows
    lines = [
        f"### {result.size}: {result.cells:,} cells, input {result.in_bytes / 1e6:.1f} MB, "
        f"output {(rows['path_file'].out_bytes() or 0) / 1e6:.0f} MB "
        f"({(rows['codes_file'].out_bytes() or 0) / 1e6:.0f} MB with codes)",
        "",
        "| case | runs | wall s, median | min-max | in-call s | M cells/s | x best floor | peak RSS MiB |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    order = ["startup", "floor_read", "floor_file", "floor_file_codes", "floor_object",
             "path_file", "path_null", "codes_file", "codes_null", "check", "object"]
    order += [k for k in rows if k.startswith("base_")] + [k for k in rows if k.startswith("peer_")]
    for key in order:
        row = rows[key]
        wall = row.wall()
        if wall is None:
            reason = row.note or "failed"
            if row.samples and row.samples[-1].timed_out:
                shown = f"> {PEER_TIMEOUT:.0f}"
            else:
                shown = "-"
            lines.append(f"| {row.name} | {len(row.samples)} | {shown} | {reason} | - | - | - | "
                         f"{fmt_s(max((s.rss_kib for s in row.samples), default=0) / 1024) if row.samples else '-'} |")
            continue
        low, high = row.spread()
        ratio = None
        if row.floor and rows.get(row.floor) and rows[row.floor].best():
            ratio = wall / rows[row.floor].best()
        rate = "-" if key.startswith("floor") or key == "startup" else f"{result.cells / wall / 1e6:.1f}"
        lines.append(
            f"| {row.name} | {len(row.good())} | {fmt_s(wall)} | {fmt_s(low)}-{fmt_s(high)} | "
            f"{fmt_s(row.call())} | {rate} | {fmt_ratio(ratio)} | {row.rss_mib():.1f} |")
    lines.append("")
    return lines


def threads_table(results: list[SizeResult]) -> list[str]:
    lines = [
        "| size | output | one after the other, s | min-max | two threads, s | min-max | speed-up "
        "| CPU stolen by the host during the threads' runs |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]

    def call_spread(row: Row) -> str:
        calls = [s.call for s in row.good() if s.call is not None]
        return f"{fmt_s(min(calls))}-{fmt_s(max(calls))}" if calls else "-"

    for r in results:
        for target, seq, thr in (("/dev/null", "seq_null", "thr_null"), ("files", "seq_file", "thr_file")):
            a, b = r.rows[seq].call(), r.rows[thr].call()
            speed = a / b if a and b else None
            lines.append(f"| {r.size} | {target} | {fmt_s(a)} | {call_spread(r.rows[seq])} | "
                         f"{fmt_s(b)} | {call_spread(r.rows[thr])} | {fmt_ratio(speed)} | "
                         f"{statistics.median(x.steal for x in r.rows[thr].samples):.0%} |")
    lines.append("")
    return lines


def memory_table(results: list[SizeResult]) -> list[str]:
    lines = [
        "| size | path case -> file | path case -> /dev/null | object case | object case budget: "
        "input + output + 16 MiB |",
        "| --- | ---: | ---: | ---: | ---: |",
    ]
    for r in results:
        budget = (r.in_bytes + (r.rows["path_file"].out_bytes() or 0)) / MIB + 16
        lines.append(f"| {r.size} | {r.rows['path_file'].rss_mib():.1f} | "
                     f"{r.rows['path_null'].rss_mib():.1f} | {r.rows['object'].rss_mib():.1f} | "
                     f"{budget:.0f} |")
    lines.append("")
    return lines


def verdict(ok: bool | None) -> str:
    return "not measured" if ok is None else "met" if ok else "**missed**"


def targets(results: list[SizeResult]) -> list[str]:
    by_size = {r.size: r for r in results}
    large, medium, small = by_size.get("large"), by_size.get("medium"), by_size.get("small")
    lines = ["| target | measured | verdict |", "| --- | --- | --- |"]

    if large:
        t, tb = large.rows["path_file"].wall(), large.rows["path_file"].best()
        f, fb = large.rows["floor_file"].wall(), large.rows["floor_file"].best()
        lines.append(f"| path case -> file, default flags, at most 2.0 x the floor (20M cells) | "
                     f"median {fmt_s(t)} s / best floor {fmt_s(fb)} s = {t / fb:.2f} x; best "
                     f"{fmt_s(tb)} s / best floor = {tb / fb:.2f} x (floor median {fmt_s(f)} s) | "
                     f"{verdict(t / fb <= 2.0)} |")
    else:
        lines.append("| path case -> file at most 2.0 x the floor (20M cells) | - | not measured |")

    peer = medium.rows.get("peer_pyaxis") if medium else None
    if peer and peer.wall():
        t, p = medium.rows["path_file"].wall(), peer.wall()
        tc, pc = medium.rows["path_file"].call(), peer.call()
        lines.append(f"| at least 100 x faster than pyaxis parse + to_csv (2M cells) | "
                     f"{fmt_s(p)} s / {fmt_s(t)} s = {p / t:.0f} x (in-call {pc / tc:.0f} x) | "
                     f"{verdict(p / t >= 100)} |")
    else:
        lines.append("| at least 100 x faster than pyaxis (2M cells) | - | not measured |")

    if small and large:
        growth = large.rows["path_file"].rss_mib() - small.rows["path_file"].rss_mib()
        lines.append(f"| path case peak RSS grows by less than 8 MiB, 100k -> 20M cells | "
                     f"{small.rows['path_file'].rss_mib():.1f} -> {large.rows['path_file'].rss_mib():.1f} MiB, "
                     f"+{growth:.1f} MiB | {verdict(growth < 8)} |")
    else:
        lines.append("| path case RSS growth 100k -> 20M cells | - | not measured |")

    if large:
        obj = large.rows["object"]
        held = (large.in_bytes + (obj.out_bytes() or 0)) / MIB
        over = obj.rss_mib() - held
        lines.append(f"| object case peak RSS at most input + output + 16 MiB (20M cells) | "
                     f"{obj.rss_mib():.0f} MiB = input + output ({held:.0f} MiB) + {over:.1f} MiB | "
                     f"{verdict(over <= 16)} |")
        t, n = obj.wall(), large.rows["path_null"].wall()
        tc, nc = obj.call(), large.rows["path_null"].call()
        lines.append(f"| object case within 1.5 x the time of path case -> /dev/null (20M cells) | "
                     f"{fmt_s(t)} s / {fmt_s(n)} s = {t / n:.2f} x (in-call {tc / nc:.2f} x) | "
                     f"{verdict(t / n <= 1.5)} |")
        a, b = large.rows["seq_null"].call(), large.rows["thr_null"].call()
        fa, fb = large.rows["seq_file"].call(), large.rows["thr_file"].call()
        lines.append(f"| two threads at least 1.7 x the throughput of one (20M cells, /dev/null) | "
                     f"{fmt_s(a)} s / {fmt_s(b)} s = {a / b:.3f} x (to files: {fa / fb:.2f} x); "
                     f"best runs {min(x.call for x in large.rows['seq_null'].good()) / min(x.call for x in large.rows['thr_null'].good()):.2f} x; "
                     f"host stole {statistics.median(x.steal for x in large.rows['thr_null'].samples):.0%} of the CPU time | "
                     f"{verdict(a / b >= 1.7)} |")
    lines.append("")
    return lines


def report(results: list[SizeResult], info: dict[str, str], runs: int, peer_notes: list[str],
           peer_versions: str) -> str:
    lines = [
        "# Benchmark results",
        "",
        f"Machine: {info['cpu']}, `nproc` {info['nproc']}, {info['memory']} memory, {info['kernel']}. "
        f"Date: {info['date']}. tabulo at commit {info['commit']} (module sha256 {info['module']}), "
        f"Python {info['python']}; "
        f"{runs} runs per tabulo row (after one warm-up run), peers "
        f"up to {PEER_MAX_RUNS} (one when a run takes {PEER_REPEAT_BELOW:.0f} s or more), "
        f"{peer_versions}.",
        "",
    ]
    for r in results:
        lines += size_table(r)
    lines += ["### Two conversions in one process (in-call seconds, medians)", ""]
    lines += threads_table(results)
    lines += ["### Peak RSS of tabulo, MiB", ""]
    lines += memory_table(results)
    lines += ["### Targets", ""]
    lines += targets(results)
    notes = []
    seen: dict[tuple[str, str], list[str]] = {}
    for r in results:
        for row in r.rows.values():
            if row.note:
                seen.setdefault((row.name, row.note), []).append(r.size)
    for (name, note), where in seen.items():
        notes.append(f"- {', '.join(where)}, {name}: {note}")
    notes += [f"- {n}" for n in peer_notes]
    loads = ", ".join(f"{r.size} {r.load_before:.2f}" for r in results)
    notes.append("- x best floor: the row's median over the best run of its floor. Writing "
                 "gigabytes into the page cache of this VM is bimodal: the same write runs at "
                 "4-5 GB/s or several times slower, as the host backs the guest's memory, so "
                 "the floors' medians would overstate the cost of moving the bytes.")
    notes.append(f"- 1-minute load average before each size: {loads}. Each run starts only once "
                 f"the CPUs are idle (under {QUIET_BELOW:.0%} busy over 0.25 s), waiting up to "
                 f"{QUIET_WAIT:.0f} s; runs that started on a busy machine all the same: "
                 f"{disturbed_runs}.")
    lines += ["### Notes", ""] + notes + [""]
    return "\n".join(lines)


# Dataframes through the Arrow stream, against convert() and against pyaxis
# parsing to a DataFrame. (key, mode in child.py, name in the table)
DATAFRAME_ROWS = [
    ("convert_null", "path", "tabulo.convert -> /dev/null"),
    ("arrow_pass", "arrow_pass", "Arrow stream pulled batch by batch, nothing kept"),
    ("arrow_table", "arrow_table", "pyarrow.table(cube)"),
    ("arrow_polars", "arrow_polars", "polars.DataFrame(cube)"),
    ("arrow_pandas", "arrow_pandas", "pyarrow.table(cube).to_pandas()"),
    ("csv_pandas", "csv_pandas", "tabulo.convert -> file, then pandas.read_csv"),
    ("arrow_parquet", "arrow_parquet", "pyarrow.parquet.write_table(pyarrow.table(cube)) (result: file)"),
    ("arrow_to_parquet", "arrow_to_parquet", "cube.to_parquet() (result: file)"),
]
DATAFRAMES_BEGIN = "<!-- dataframes: bench/run.py --cases dataframes -->"
DATAFRAMES_END = "<!-- end of dataframes -->"
# pyaxis takes minutes and gigabytes past this many cells.
PYAXIS_FRAME_MAX_CELLS = 2_500_000


def measure_dataframes(size: str, runs: int, peer_python: str | None) -> SizeResult:
    src = generate.ensure_cube(size)
    cells = generate.cell_count(size)
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    out = OUT_DIR / f"{size}.csv"
    log(f"== dataframes, {size}: {cells:,} cells")
    warm_cache(src)
    rows: dict[str, Row] = {}
    for key, mode, name in DATAFRAME_ROWS:
        dst = os.devnull if mode == "path" else str(out)
        rows[key] = Row(name, [tabulo_python(), str(CHILD), mode, str(src), dst, "labels"], [out])
    if peer_python and cells <= PYAXIS_FRAME_MAX_CELLS:
        rows["pyaxis_frame"] = Row("pyaxis 0.4.3: parse to a DataFrame",
                                   [peer_python, str(CHILD), "pyaxis_frame", str(src), str(out)],
                                   env={"PYTHONUTF8": "1"}, timeout=PEER_TIMEOUT)
    for key, row in rows.items():
        log(f"   {row.name}")
        warm = run_once(row)
        if warm.error:
            row.note = f"fails: {warm.error}"
            continue
        for _ in range(min(runs, PEER_MAX_RUNS) if key.startswith("pyaxis") else runs):
            row.samples.append(run_once(row))
    return SizeResult(size, cells, src.stat().st_size, rows)


def dataframes_section(results: list[SizeResult], info: dict[str, str], runs: int) -> str:
    lines = [DATAFRAMES_BEGIN, "## Dataframes through the Arrow stream", "",
             f"{info['date']}, commit {info['commit']}, {info['cpu']}, `nproc` {info['nproc']}; "
             f"{runs} runs per row after one warm-up run, each a fresh process. "
             "In-call: the work alone, after the imports. Result MiB: what the table or "
             "frame holds, as its library counts it.", ""]
    for r in results:
        base = r.rows["convert_null"].call()
        lines += [f"### {r.size}: {r.cells:,} cells", "",
                  "| case | runs | wall s, median | in-call s | M cells/s in-call "
                  "| x faster than convert -> /dev/null (in-call) | peak RSS MiB | result MiB |",
                  "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for key, row in r.rows.items():
            call = row.call()
            if call is None:
                lines.append(f"| {row.name} | {len(row.samples)} | - | {row.note or 'failed'} "
                             "| - | - | - | - |")
                continue
            result = row.out_bytes() if key not in ("convert_null", "arrow_pass") else None
            lines.append(
                f"| {row.name} | {len(row.good())} | {fmt_s(row.wall())} | {fmt_s(call)} | "
                f"{r.cells / call / 1e6:.1f} | {fmt_ratio(base / call if base else None)} | "
                f"{row.rss_mib():.0f} | {'-' if result is None else f'{result / MIB:.0f}'} |")
        lines.append("")
    lines.append(DATAFRAMES_END)
    return "\n".join(lines)


def put_section(path: Path, section: str, begin: str, end: str) -> None:
    """Puts the section in place of the previous one between its markers, or at the end."""
    text = path.read_text() if path.exists() else ""
    if begin in text and end in text:
        before, rest = text.split(begin, 1)
        after = rest.split(end, 1)[1]
        text = before + section + after
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    path.write_text(text)


def write_dataframes(path: Path, section: str) -> None:
    put_section(path, section, DATAFRAMES_BEGIN, DATAFRAMES_END)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=",".join(generate.SIZES))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--output", type=Path, default=RESULTS)
    parser.add_argument("--cases", choices=["all", "dataframes", "pack"], default="all",
                        help="dataframes: only the Arrow rows, their section of the report; "
                             "pack: only PX written from a table, its section")
    parser.add_argument("--baseline", type=Path, metavar="DIR",
                        help="a directory holding an earlier build of the module, measured in "
                             "turn with the installed one (path and object rows)")
    parser.add_argument("--baseline-name", default="baseline",
                        help="how the baseline's rows are named, e.g. 'tabulo at 170023b'")
    args = parser.parse_args()
    baseline = (args.baseline.resolve(), args.baseline_name) if args.baseline else None
    sizes = args.sizes.split(",")
    for size in sizes:
        if size not in generate.SIZES:
            parser.error(f"unknown size {size!r}; choose from {', '.join(generate.SIZES)}")
    sizes.sort(key=list(generate.SIZES).index)

    started = time.perf_counter()
    peer_python, peer_notes = None, []
    peer_versions = "peers not run"
    if not args.no_peers:
        peer_python, why = ensure_peers()
        if peer_python is None:
            peer_notes.append(f"peers not run: {why}")
        else:
            version = subprocess.run([peer_python, "-c", "import sys; print(sys.version.split()[0])"],
                                     capture_output=True, text=True).stdout.strip()
            peer_versions = f"peers on Python {version}"
    info = machine_info()
    if args.cases == "pack":
        import pack

        print(pack.main(sizes, args.runs, args.output, info, baseline))
        shutil.rmtree(OUT_DIR, ignore_errors=True)
        return
    if args.cases == "dataframes":
        frames = [measure_dataframes(size, args.runs, peer_python) for size in sizes]
        section = dataframes_section(frames, info, args.runs)
        write_dataframes(args.output, section)
        print(section)
        shutil.rmtree(OUT_DIR, ignore_errors=True)
        return
    results: list[SizeResult] = []
    for size in sizes:
        results.append(measure_size(size, args.runs, peer_python,
                                    results[-1] if results else None, peer_notes, baseline))
    if module_digest() != info["module"]:
        peer_notes.append("the installed tabulo module was rebuilt during this run: "
                          "rows may mix two builds; run again")
    text = report(results, info, args.runs, peer_notes, peer_versions)
    args.output.write_text(text)
    frames = [measure_dataframes(size, args.runs, peer_python) for size in sizes]
    write_dataframes(args.output, dataframes_section(frames, info, args.runs))
    print(text)
    log(f"done in {time.perf_counter() - started:.0f} s; written to {args.output}")
    shutil.rmtree(OUT_DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
