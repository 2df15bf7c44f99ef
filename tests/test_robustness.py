"""Robustness: real files with every option, threads, leaks, hostile input."""

import csv
import gc
import io
import os
import subprocess
import sys
import threading

import pytest

import tabulo
from helpers import UNDER_ASAN, cube, px

FLAG_SETS = [
    {"include_codes": c, "include_labels": l, "skip_empty": s}
    for c in (False, True) for l in (False, True) for s in (False, True)
]


def corpus_files(corpus_dir):
    # No data line; VALUES/CODES count mismatch; a ';' after every data line.
    skip = {"scb__be0101f1missingdata.px", "scb__be101ace.px", "ine__14001.px"}
    return [p for p in sorted(corpus_dir.glob("*.px")) if p.name not in skip]


def read_csv(path):
    return list(csv.reader(io.StringIO(path.read_bytes().decode("utf-8", "surrogateescape"), newline="")))


def first_code_selection(path, tmp_path):
    """{dimension: [its first code]} from the file's own first row, when names and codes are UTF-8."""
    target = tmp_path / "codes.csv"
    tabulo.convert(str(path), str(target), include_codes=True, include_labels=False)
    header, first = read_csv(target)[:2]
    select = {name: [code] for name, code in zip(header[:-1], first[:-1])}
    try:
        "".join(header + first).encode("utf-8")
    except UnicodeEncodeError:
        return None
    return select or None


@pytest.mark.python_heavy
def test_real_files_with_every_option_and_a_selection(corpus_dir, tmp_path):
    selected = 0
    for path in corpus_files(corpus_dir):
        target = tmp_path / "out.csv"
        for flags in FLAG_SETS:
            tabulo.convert(str(path), str(target), **flags)
            lines = target.read_bytes().split(b"\n")
            assert lines[-1] == b"" and len(lines) >= 2, (path.name, flags)
        select = first_code_selection(path, tmp_path)
        if select is None:
            continue
        tabulo.convert(str(path), str(target), include_codes=True)
        everything = read_csv(target)
        tabulo.convert(str(path), str(target), include_codes=True, select=select)
        chosen = read_csv(target)
        wanted = [codes[0] for codes in select.values()]
        expected = [
            row for row in everything[1:]
            if all(w in (row[2 * d], row[2 * d + 1]) for d, w in enumerate(wanted))
        ]
        assert chosen[0] == everything[0] and chosen[1:] == expected and expected, path.name
        selected += 1
    assert selected >= 20


def test_threads_converting_files_give_the_same_bytes(corpus_dir, tmp_path):
    paths = corpus_files(corpus_dir)[:24]
    alone = {}
    for path in paths:
        tabulo.convert(str(path), str(tmp_path / f"alone-{path.name}.csv"), include_codes=True)
        alone[path.name] = (tmp_path / f"alone-{path.name}.csv").read_bytes()

    errors = []

    def work(share):
        try:
            for path in share:
                target = tmp_path / f"thread-{path.name}.csv"
                tabulo.convert(str(path), str(target), include_codes=True)
                assert target.read_bytes() == alone[path.name], path.name
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(paths[i::8],)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_threads_in_the_object_case():
    sources = [cube(" ".join(str(i * 10 + k) for k in range(6))) for i in range(8)]
    expected = []
    for source in sources:
        out = io.BytesIO()
        tabulo.convert(io.BytesIO(source), out)
        expected.append(out.getvalue())
    results = [None] * 8

    class SlowWriter:
        """A write() that lets the lock go, so calls overlap."""

        def __init__(self):
            self.out = io.BytesIO()

        def write(self, data):
            os.sched_yield()
            self.out.write(data)

    def work(i):
        for _ in range(50):
            writer = SlowWriter()
            tabulo.convert(io.BytesIO(sources[i]), writer)
            assert writer.out.getvalue() == expected[i]
        results[i] = True

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 8


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_many_calls_leak_nothing(tmp_path):
    good = tmp_path / "good.px"
    good.write_bytes(cube())
    bad_counts = tmp_path / "bad.px"
    bad_counts.write_bytes(px('STUB="x";', 'VALUES("x")="a","b";', 'CODES("x")="A";', data="1;"))
    target = str(tmp_path / "out.csv")

    class Raises:
        def read(self):
            raise OSError("read failed")

        def write(self, data):
            raise OSError("write failed")

    class BadStr:
        def __str__(self):
            raise ValueError("no str")

    calls = [
        lambda: tabulo.convert(str(good), target, include_codes=True),
        lambda: tabulo.convert(str(good), target, select={"Region": ["N"], "Year": [2021]}),
        lambda: tabulo.convert(io.BytesIO(cube()), io.BytesIO(), skip_empty=True),
        lambda: tabulo.convert(str(good), target, select={"Sex": ["x"]}),
        lambda: tabulo.convert(str(good), target, select=[1]),
        lambda: tabulo.convert(str(tmp_path / "absent.px"), target),
        lambda: tabulo.convert(str(bad_counts), target),
        lambda: tabulo.convert(io.BytesIO(b"no data"), io.BytesIO()),
        lambda: tabulo.convert(Raises(), io.BytesIO()),
        lambda: tabulo.convert(io.BytesIO(cube()), Raises()),
        lambda: tabulo.convert(io.BytesIO(cube()), Raises(), select={"Sex": ["x"]}),
        lambda: tabulo.convert(str(good), target, select={BadStr(): []}),
        lambda: tabulo.convert(io.BytesIO(cube()), io.BytesIO(), select={"Year": [BadStr()]}),
    ]

    def round_of(n):
        for i in range(n):
            try:
                calls[i % len(calls)]()
            except (RuntimeError, OSError, ValueError):
                pass

    round_of(2000)
    gc.collect()
    before_rss, before_blocks = rss_kib(), sys.getallocatedblocks()
    round_of(10_000)
    gc.collect()
    grown_kib = rss_kib() - before_rss
    grown_blocks = sys.getallocatedblocks() - before_blocks
    # ASan holds freed memory in quarantine, so resident memory grows with
    # the churn of allocations there; the object count still must not.
    if not UNDER_ASAN:
        assert grown_kib < 2048, grown_kib
    assert grown_blocks < 1000, grown_blocks


# The peak of this process's own memory: ru_maxrss would also count what the
# parent held when it forked.
MEASURE = """
import sys, tabulo
def peak_kib():
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
try:
    tabulo.convert(sys.argv[1], sys.argv[2], include_codes=True)
    outcome = "ok"
except RuntimeError as e:
    outcome = str(e)[:80]
print(peak_kib(), outcome)
"""


def convert_in_child(source, target):
    result = subprocess.run(
        [sys.executable, "-c", MEASURE, str(source), str(target)],
        check=True, capture_output=True, text=True, timeout=600,
    )
    peak, outcome = result.stdout.split(" ", 1)
    return int(peak) * 1024, outcome.strip()


def write_parts(path, *parts):
    with open(path, "wb") as f:
        for part in parts:
            f.write(part)
    return os.path.getsize(path)


@pytest.fixture
def baseline(tmp_path):
    write_parts(tmp_path / "tiny.px", cube())
    peak, _ = convert_in_child(tmp_path / "tiny.px", tmp_path / "tiny.csv")
    return peak


MB = 1 << 20


@pytest.mark.slow
@pytest.mark.parametrize(
    "case, factor",
    [("token-200mb", 3), ("metadata-line-100mb", 3), ("dimensions-100k", 40), ("values-10m", 5),
     ("one-name-100-times", 5)],
)
def test_hostile_input_stays_bounded(tmp_path, baseline, case, factor):
    source, target = tmp_path / "in.px", tmp_path / "out.csv"
    if case == "token-200mb":
        size = write_parts(source, px(data=""), b"7" * (200 * MB), b";")
        expected, rows = "ok", 1
    elif case == "metadata-line-100mb":
        size = write_parts(source, b'NOTE="' + b"n" * (100 * MB))
        expected, rows = "DATA= section not found in PX file", None
    elif case == "dimensions-100k":
        names = ",".join(f'"d{i}"' for i in range(100_000)).encode()
        size = write_parts(source, b"STUB=" + names + b";\nDATA=\n1;")
        expected, rows = "ok", 1
    elif case == "one-name-100-times":
        # Each occurrence is a dimension of its own, sharing the one list.
        labels = ",".join(f'"{i}"' for i in range(1_000_000)).encode()
        stub = ",".join(['"x"'] * 100).encode()
        size = write_parts(source, b"STUB=" + stub + b';\nVALUES("x")=' + labels + b";\nDATA=\n1;")
        expected, rows = "DATA section holds 1 values for more than 18446744073709551615 cells", None
    else:
        labels = ",".join(f'"{i}"' for i in range(10_000_000)).encode()
        size = write_parts(source, b'STUB="x";\nVALUES("x")=' + labels + b";\nDATA=\n1 2 3;")
        expected, rows = "DATA section holds 3 values for 10000000 cells", None
    peak, outcome = convert_in_child(source, target)
    assert outcome == expected
    if rows is not None:
        assert target.read_bytes().count(b"\n") == rows + 1
    if not UNDER_ASAN:
        assert peak - baseline < factor * size + 16 * MB, (peak - baseline) / size


@pytest.mark.parametrize(
    "source, expected",
    [
        (cube(" \t\r\n" * 50_000 + "1 2 3 4 5 6"), b"Region,Year,value\n"
         b"North,2020,1\nNorth,2021,2\nNorth,2022,3\nSouth,2020,4\nSouth,2021,5\nSouth,2022,6\n"),
        (cube("\x00 \x00\x00 .\x00 \x00 1 2;"),
         b"Region,Year,value\nNorth,2020,\x00\nNorth,2021,\x00\x00\nNorth,2022,.\x00\nSouth,2020,\x00\n"
         b"South,2021,1\nSouth,2022,2\n"),
        (b'STUB="a\x00b";\nVALUES("a\x00b")="\x00","\xff\xfe";\n\x00\x00=\x00;\nDATA=\n1 2;',
         b"a\x00b,value\n\x00,1\n\xff\xfe,2\n"),
        (b"\xef\xbb\xbfSTUB=\"a\";\nDATA=\n1;", b"a,value\na,1\n"),
    ],
    ids=["only-separators", "nul-tokens", "nul-and-invalid-utf8-metadata", "byte-order-mark"],
)
def test_odd_bytes(run, source, expected):
    assert run(source) == expected


@pytest.mark.slow
def test_one_value_dimensions_cost_nothing_per_cell(tmp_path):
    """400,000 cells and 400,000 trailing dimensions of one value: linear time, so
    the child finishes long before the timeout (the cost was once quadratic)."""
    count = 400_000
    source = tmp_path / "in.px"
    names = ",".join(f'"d{i}"' for i in range(count))
    labels = ",".join(f'"{i}"' for i in range(count))
    write_parts(source, f'STUB="a",{names};\nVALUES("a")={labels};\nDATA=\n'.encode(),
                " ".join(str(i) for i in range(count)).encode())
    script = "import sys, tabulo; tabulo.convert(sys.argv[1], sys.argv[2], include_labels=False)"
    subprocess.run([sys.executable, "-c", script, str(source), str(tmp_path / "out.csv")],
                   check=True, timeout=120)
    assert (tmp_path / "out.csv").read_bytes().count(b"\n") == count + 1
