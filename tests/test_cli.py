"""The command-line program `tabulo`, run as a subprocess from the environment's bin."""

from __future__ import annotations

import csv
import fcntl
import io
import json
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

import tabulo
from helpers import TABULO, DATA_DIR, cube, px, without_privileges

# Only to catch a hang, never a measure of speed.
HANG = 120

pytestmark = pytest.mark.skipif(not TABULO.exists(), reason="the tabulo program is not installed")

SAMPLE = DATA_DIR / "statgl__soxati4.px"


def run(*args: str | Path, stdin: bytes | None = None, **kwargs) -> subprocess.CompletedProcess:
    # Without input, no pipe that the test runner may hold open: the command reads a piped stdin.
    if stdin is None:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(
        [TABULO, *map(str, args)], input=stdin, capture_output=True, timeout=HANG, **kwargs
    )


def expected_raw(path: Path, **options) -> bytes:
    out = path.parent / (path.name + ".expected.csv")
    tabulo.convert(str(path), str(out), **options)
    return out.read_bytes()


def leftovers(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("."))


# ---- --raw is exactly tabulo.convert

RAW_CASES = [
    pytest.param([], {}, id="labels"),
    pytest.param(["--codes"], {"include_codes": True}, id="codes-and-labels"),
    pytest.param(["--codes", "--no-labels"], {"include_codes": True, "include_labels": False}, id="codes-only"),
    pytest.param(["--skip-missing"], {"skip_empty": True}, id="skip-missing"),
    pytest.param(["--select", "Region=S"], {"select": {"Region": ["S"]}}, id="select-code"),
    pytest.param(
        ["--select", "Region=North", "--select", "Year=2021,2022", "--codes"],
        {"select": {"Region": ["North"], "Year": ["2021", "2022"]}, "include_codes": True},
        id="select-two-dimensions",
    ),
]


@pytest.mark.parametrize(("args", "options"), RAW_CASES)
def test_raw_matches_convert(tmp_path, args, options):
    path = tmp_path / "in.px"
    path.write_bytes(cube("1 . 3 4 5 6;"))
    result = run("--raw", *args, path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected_raw(path, **options)


@pytest.mark.parametrize(("args", "options"), RAW_CASES[:4])
def test_raw_matches_convert_on_sample(tmp_path, args, options):
    result = run("--raw", *args, SAMPLE)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected_raw(_copy(SAMPLE, tmp_path), **options)


# ---- the default output is what tabulo.open(...).to_csv(...) writes

OPEN_CASES = [
    pytest.param([], {}, {}, id="labels"),
    pytest.param(["--codes", "--status"], {}, {"include_codes": True, "status": True}, id="codes-status"),
    pytest.param(["--no-labels", "--codes", "--skip-missing"], {},
                 {"include_codes": True, "include_labels": False, "skip_empty": True}, id="codes-skip"),
    pytest.param(["--language", "da", "--select", "tid=2019,2020"], {"language": "da"},
                 {"select": {"tid": ["2019", "2020"]}}, id="language-select"),
]


@pytest.mark.parametrize(("args", "open_options", "csv_options"), OPEN_CASES)
def test_default_output_matches_to_csv(tmp_path, args, open_options, csv_options):
    expected = tmp_path / "expected.csv"
    tabulo.open(SAMPLE, **open_options).to_csv(expected, **csv_options)
    result = run(*args, SAMPLE)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected.read_bytes()


def _copy(path: Path, directory: Path) -> Path:
    target = directory / path.name
    target.write_bytes(path.read_bytes())
    return target


# ---- the decoded reading, checked by hand

MULTILINGUAL = (
    b'CHARSET="ANSI";\nLANGUAGES="en","sv";\n'
    b'STUB="Region";\nSTUB[sv]="Omr\xe5de";\nHEADING="Year";\nHEADING[sv]="\xc5r";\n'
    b'VALUES("Region")="North","South";\nVALUES[sv]("Omr\xe5de")="Norr","S\xf6der";\n'
    b'CODES("Region")="N","S";\nCODES[sv]("Omr\xe5de")="N","S";\n'
    b'VALUES("Year")="2020","2021";\nVALUES[sv]("\xc5r")="2020","2021";\n'
    b'DATA=\n1 ".." 3 "-";\n'
)

DECODED_CASES = [
    pytest.param([], "Region,Year,value\nNorth,2020,1\nNorth,2021,\nSouth,2020,3\nSouth,2021,0\n", id="symbols"),
    pytest.param(["--skip-missing"], "Region,Year,value\nNorth,2020,1\nSouth,2020,3\nSouth,2021,0\n", id="skip-missing"),
    pytest.param(
        ["--language", "sv", "--codes", "--status"],
        "Område_code,Område_label,År_code,År_label,value,status\n"
        "N,Norr,2020,2020,1,\nN,Norr,2021,2021,,..\nS,Söder,2020,2020,3,\nS,Söder,2021,2021,0,-\n",
        id="language-codes-status",
    ),
    pytest.param(
        ["--language", "sv", "--select", "Område=Söder"],
        "Område,År,value\nSöder,2020,3\nSöder,2021,0\n",
        id="select-utf8-name",
    ),
    pytest.param(
        ["--encoding", "iso-8859-1", "--language", "sv", "--no-labels", "--codes", "--select", "År=2021"],
        "Område,År,value\nN,2021,\nS,2021,0\n",
        id="encoding-codes-only",
    ),
]


@pytest.mark.parametrize(("args", "expected"), DECODED_CASES)
def test_decoded_output(tmp_path, args, expected):
    path = tmp_path / "ml.px"
    path.write_bytes(MULTILINGUAL)
    result = run(*args, path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode() == expected


@pytest.mark.parametrize(
    ("select", "values"),
    [
        pytest.param("Age=0\\,5 years", ["0,5 years"], id="escaped-comma"),
        pytest.param("Age=0\\,5 years,a\\=b", ["0,5 years", "a=b"], id="escaped-equals-in-value"),
        pytest.param("Age=x\\\\y", ["x\\y"], id="escaped-backslash"),
    ],
)
def test_select_escapes(tmp_path, select, values):
    labels = ",".join(f'"{v}"' for v in ["0,5 years", "a=b", "x\\y", "other"])
    path = tmp_path / "age.px"
    path.write_bytes(px('STUB="Age";', f"VALUES(\"Age\")={labels};", data="1 2 3 4;"))
    result = run("--select", select, path)
    assert result.returncode == 0, result.stderr
    rows = list(csv.reader(io.StringIO(result.stdout.decode())))[1:]
    assert [row[0] for row in rows] == values


# ---- standard streams

def test_standard_input_and_output_match_files(tmp_path):
    out = tmp_path / "out.csv"
    assert run(SAMPLE, "-o", out).returncode == 0
    for args in (["-", "-o", "-"], ["-"]):
        result = run(*args, stdin=SAMPLE.read_bytes())
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout == out.read_bytes()


def test_keys_file_from_a_pipe(tmp_path):
    """A pipe cannot seek back to KEYS rows: their values are kept instead."""
    keys = DATA_DIR / "scb__be101acekeys.px"
    dense = run("--codes", DATA_DIR / "scb__be101ace_fixed.px")
    piped = run("--codes", "-", stdin=keys.read_bytes())
    assert (piped.returncode, piped.stderr) == (0, b"")
    assert piped.stdout == dense.stdout and dense.stdout.count(b"\n") == 8065


def test_closed_pipe_ends_quietly(tmp_path):
    big = tmp_path / "big.px"
    write_large(big, rows=2000, columns=500)
    reader = subprocess.Popen(["head", "-n", "1"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    result = subprocess.run([TABULO, big], stdout=reader.stdin, stderr=subprocess.PIPE, timeout=HANG)
    reader.stdin.close()
    reader.wait(timeout=HANG)
    assert (result.returncode, result.stderr) == (141, b"")


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="no /dev/full")
@pytest.mark.parametrize("to_stdout", [False, True], ids=["dash-o", "stdout"])
def test_full_disk_is_an_error(to_stdout):
    if to_stdout:
        with open("/dev/full", "wb") as full:
            result = subprocess.run([TABULO, SAMPLE], stdout=full, stderr=subprocess.PIPE, timeout=HANG)
    else:
        result = run(SAMPLE, "-o", "/dev/full")
    assert result.returncode == 1
    assert result.stderr.decode().startswith(f"tabulo: {SAMPLE}: Failed to write output file")
    assert "No space left on device" in result.stderr.decode()


@pytest.mark.parametrize("name", ["/dev/stdout", "/dev/fd/1"])
@pytest.mark.parametrize("stdout", ["appended", "pipe"])
def test_output_to_a_descriptor_name_writes_through_it(tmp_path, name, stdout):
    expected = run(SAMPLE).stdout
    if stdout == "pipe":
        result = run(SAMPLE, "-o", name)
        assert (result.returncode, result.stderr, result.stdout) == (0, b"", expected)
        return
    log = tmp_path / "log.txt"
    log.write_bytes(b"earlier line\n")
    inode = log.stat().st_ino
    with open(log, "ab") as out:
        result = subprocess.run([TABULO, SAMPLE, "-o", name], stdout=out, stderr=subprocess.PIPE, timeout=HANG)
    assert (result.returncode, result.stderr) == (0, b"")
    assert log.read_bytes() == b"earlier line\n" + expected
    assert log.stat().st_ino == inode


@pytest.mark.parametrize("how", ["-o", "-d"])
def test_read_only_directory_refuses_an_existing_output(tmp_path, read_only_directory, how):
    source = tmp_path / "out.px"
    source.write_bytes(cube())
    target = read_only_directory / "out.csv"
    args = ["-o", target, source] if how == "-o" else ["-d", read_only_directory, source]
    result = subprocess.run([TABULO, *map(str, args)], capture_output=True, timeout=HANG,
                            preexec_fn=without_privileges)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"tabulo: {source}: Failed to open output file '{target}': the directory does not allow a "
        "temporary file beside it, and the file is not written in place (Permission denied)\n"
    )
    assert target.read_bytes() == b"old output\n"
    assert os.listdir(read_only_directory) == ["out.csv"]


@pytest.mark.parametrize(
    ("args", "reason", "status"),
    [
        pytest.param(["missing.px"], "Failed to open input file 'missing.px': No such file", 1, id="missing-input"),
        # Writing onto the input is a usage error, whatever the file holds.
        pytest.param(["in.px", "-o", "in.px"], "Input and output are the same file", 2, id="same-file"),
        pytest.param(["in.px", "-o", "no/dir/x.csv"], "Failed to open output file 'no/dir/x.csv'", 1, id="no-directory"),
        pytest.param(["--encoding", "no-such-charset", "in.px"], "encoding error: unknown encoding", 1,
                     id="unknown-encoding"),
    ],
)
def test_failures_name_the_input(tmp_path, args, reason, status):
    (tmp_path / "in.px").write_bytes(cube())
    result = run(*args, cwd=tmp_path)
    assert result.returncode == status
    message = result.stderr.decode()
    input_name = next(a for a in args if a.endswith(".px") and not a.startswith("-"))
    assert message.startswith(f"tabulo: {input_name}: {reason}")
    assert message.count("\n") == 1
    assert (tmp_path / "in.px").read_bytes() == cube()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px"]


# ---- batches

def make_batch(directory: Path) -> list[Path]:
    directory.mkdir()
    inputs = []
    for name in sorted(p.name for p in DATA_DIR.glob("*.px")):
        inputs.append(_copy(DATA_DIR / name, directory))
    broken = directory / "broken.px"
    broken.write_bytes(px('STUB="a";', 'VALUES("a")="x","y";', data="1 2 3;"))
    inputs.insert(1, broken)
    (directory / "Upper.PX").write_bytes(cube())
    inputs.append(directory / "Upper.PX")
    return inputs


def test_directory_batch_with_a_broken_file(tmp_path):
    inputs = make_batch(tmp_path / "in")
    out = tmp_path / "out"
    out.mkdir()
    (out / "broken.csv").write_bytes(b"earlier result\n")
    result = run("-d", out, *inputs)
    assert result.returncode == 1
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"tabulo: {inputs[1]}: ")
    assert (out / "broken.csv").read_bytes() == b"earlier result\n"
    assert leftovers(out) == []
    for path in inputs:
        if path.name != "broken.px":
            written = out / (path.name[:-3] + ".csv")
            assert written.read_bytes() == run(path).stdout


def test_parallel_jobs_match_one_job(tmp_path):
    inputs = make_batch(tmp_path / "in")
    inputs.append(tmp_path / "missing.px")
    outcomes = {}
    for jobs in ("1", "2"):
        out = tmp_path / f"out{jobs}"
        result = run("-j", jobs, "--codes", "-d", out, *inputs)
        files = {p.name: p.read_bytes() for p in out.iterdir()}
        outcomes[jobs] = (result.returncode, result.stderr, files)
    assert outcomes["1"] == outcomes["2"]
    assert outcomes["1"][0] == 1
    assert outcomes["1"][1].count(b"\n") == 2


def test_corpus_batch_in_parallel(tmp_path, corpus_dir):
    inputs = sorted(corpus_dir.glob("*.px"))
    one = run("-j", "1", "-d", tmp_path / "one", *inputs)
    two = run("-j", "2", "-d", tmp_path / "two", *inputs)
    assert (one.returncode, one.stderr) == (two.returncode, two.stderr)
    for path in (tmp_path / "one").iterdir():
        assert path.read_bytes() == (tmp_path / "two" / path.name).read_bytes()


# ---- usage

@pytest.mark.parametrize(
    "args",
    [
        pytest.param([], id="no-input"),
        pytest.param(["a.px", "b.px"], id="several-without-d"),
        pytest.param(["-d", "out", "-"], id="stdin-with-d"),
        pytest.param(["-d", "out", "-o", "x.csv", "a.px"], id="d-and-o"),
        pytest.param(["-d", "out", "x/a.px", "y/a.px"], id="same-output-twice"),
        pytest.param(["-j", "0", "a.px"], id="zero-jobs"),
        pytest.param(["-j", "two", "a.px"], id="jobs-not-a-number"),
        pytest.param(["--select", "Region", "a.px"], id="select-without-equals"),
        pytest.param(["--select", "Region=a\\", "a.px"], id="select-lone-backslash"),
        pytest.param(["--raw", "--status", "a.px"], id="raw-with-status"),
        pytest.param(["--json", "a.px"], id="json-outside-info"),
        pytest.param(["--frobnicate", "a.px"], id="unknown-option"),
        pytest.param(["a.px", "-o"], id="missing-argument"),
        pytest.param(["info", "a.px", "b.px"], id="info-two-inputs"),
        pytest.param(["info", "--codes", "a.px"], id="info-conversion-option"),
    ],
)
def test_usage_errors(tmp_path, args):
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert b"usage: tabulo" in result.stderr
    assert result.stdout == b""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(("flag", "expected"), [("--help", b"--select"), ("--version", b"tabulo 0.")])
def test_help_and_version(flag, expected):
    result = run(flag)
    assert (result.returncode, result.stderr) == (0, b"")
    assert expected in result.stdout


# ---- interruption

def write_large(path: Path, rows: int, columns: int) -> None:
    row = " ".join(["1.5"] * columns) + "\n"
    with path.open("w") as f:
        f.write('STUB="a";\nHEADING="b";\n')
        f.write('VALUES("a")=' + ",".join(f'"a{i}"' for i in range(rows)) + ";\n")
        f.write('VALUES("b")=' + ",".join(f'"b{i}"' for i in range(columns)) + ";\nDATA=\n")
        for _ in range(rows):
            f.write(row)
        f.write(";\n")


def wait_for_temporary(directory: Path, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + HANG
    while not leftovers(directory):
        assert process.poll() is None, "finished before it could be interrupted"
        assert time.monotonic() < deadline
        time.sleep(0.001)


@pytest.mark.slow
def test_interrupt_large_file_removes_temporary(tmp_path):
    big = tmp_path / "big.px"
    write_large(big, rows=8000, columns=4000)
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen([TABULO, "--codes", big, "-o", out / "big.csv"], stderr=subprocess.PIPE)
    wait_for_temporary(out, process)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=HANG)
    assert process.returncode == 130
    assert err == b"tabulo: interrupted\n"
    assert list(out.iterdir()) == []


def test_interrupt_while_blocked_on_a_pipe(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen([TABULO, "-", "-o", out / "x.csv"], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdin.write(b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1 ')
    process.stdin.flush()
    wait_for_temporary(out, process)
    process.send_signal(signal.SIGINT)
    # The pipe stays open: only the signal can end the read.
    process.wait(timeout=HANG)
    process.stdin.close()
    with process.stderr:
        err = process.stderr.read()
    assert process.returncode == 130
    assert err == b"tabulo: interrupted\n"
    assert list(out.iterdir()) == []


def wait_until_full(pipe_reader: int, process: subprocess.Popen) -> None:
    """Until the pipe holds all it can: the writer is blocked then."""
    capacity = fcntl.fcntl(pipe_reader, 1032)  # F_GETPIPE_SZ
    deadline = time.monotonic() + HANG
    while int.from_bytes(fcntl.ioctl(pipe_reader, termios.FIONREAD, b"\0" * 4), "little") < capacity:
        assert process.poll() is None, "finished before the pipe filled"
        assert time.monotonic() < deadline
        time.sleep(0.01)


@pytest.mark.parametrize("output", ["fifo", "standard-output"])
def test_interrupt_while_the_reader_of_the_output_stopped(tmp_path, output):
    """The reader stays but reads nothing: a write that moved part of a block
    and then waits must still give way to Ctrl-C."""
    big = tmp_path / "big.px"
    write_large(big, rows=2000, columns=500)
    out = tmp_path / "out"
    out.mkdir()
    if output == "fifo":
        fifo = out / "out.fifo"
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        process = subprocess.Popen([TABULO, big, "-o", fifo], stderr=subprocess.PIPE)
    else:
        process = subprocess.Popen([TABULO, big], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        reader = process.stdout.fileno()
    try:
        wait_until_full(reader, process)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=HANG)
        with process.stderr:
            err = process.stderr.read()
    finally:
        process.kill()
        process.wait()
        if output == "fifo":
            os.close(reader)
        else:
            process.stdout.close()
    assert (process.returncode, err) == (130, b"tabulo: interrupted\n")
    assert os.listdir(out) == (["out.fifo"] if output == "fifo" else [])


# ---- info

def test_info_text():
    result = run("info", SAMPLE)
    assert (result.returncode, result.stderr) == (0, b"")
    text = result.stdout.decode()
    assert "Languages:  en, da, kl (reading en)" in text
    assert "Cells:      864" in text
    # A value a line, its code beside its label; codes that repeat the labels are left out.
    assert ("  labour force status (stub, 12 values)\n    X  Total\n    A  00; Employed without further details\n"
            in text)
    assert "    ... 7 more (--all shows every value)\n" in text
    assert "  time (heading, 6 values)\n    2016\n" in text
    every = run("info", "--all", SAMPLE).stdout.decode()
    assert "more (--all" not in every
    assert every.count("\n    ") == 12 + 6 + 2 + 6


@pytest.mark.parametrize("language", ["", "da"])
def test_info_json_is_the_whole_model(language):
    args = ["--language", language] if language else []
    result = run("info", "--json", *args, SAMPLE)
    assert (result.returncode, result.stderr) == (0, b"")
    model = json.loads(result.stdout)
    assert model["languages"] == ["en", "da", "kl"]
    assert model["language"] == (language or "en")
    assert model["cells"] == 864
    dims = model["dimensions"]
    assert [d["role"] for d in dims] == ["stub", "stub", "stub", "heading"]
    assert [d["size"] for d in dims] == [len(d["labels"]) for d in dims] == [12, 6, 2, 6]
    assert dims[0]["codes"][:2] == ["X", "A"]
    keywords = {s["keyword"] for s in model["statements"]}
    assert {"STUB", "HEADING", "VALUES", "CODES"} <= keywords
    assert any(s["language"] == "kl" for s in model["statements"])
    # The column names of a conversion come from the same names.
    header = run(*args, SAMPLE).stdout.decode().splitlines()[0]
    assert header.split(",")[:-1] == [d["name"] for d in dims]


def test_info_json_escapes_text(tmp_path):
    path = tmp_path / "q.px"
    path.write_bytes(px('TITLE="back\\slash / ""q""";', 'STUB="a\tb";', 'VALUES("a\tb")="x\x01";', data="1;"))
    result = run("info", "--json", path)
    assert result.returncode == 0, result.stderr
    model = json.loads(result.stdout)
    assert model["dimensions"][0]["name"] == "a\tb"
    assert model["dimensions"][0]["labels"] == ["x\x01"]
    assert model["title"].startswith("back\\slash / ")


def test_info_json_corpus_multilingual(corpus_dir):
    path = corpus_dir / "statgl__bexltall.px"
    result = run("info", "--json", path)
    assert result.returncode == 0, result.stderr
    model = json.loads(result.stdout.decode("utf-8"))
    assert len(model["languages"]) > 1
    assert model["encoding"]
    assert model["dimensions"] and all(d["labels"] for d in model["dimensions"])
    text = run("info", "--language", model["languages"][1], path)
    assert text.returncode == 0 and b"Dimensions:" in text.stdout


@pytest.mark.parametrize("command", ["info", "check"])
def test_info_and_check_interrupted(tmp_path, command):
    fifo = tmp_path / "in.px"
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR)  # a writer that writes nothing
    try:
        process = subprocess.Popen([TABULO, command, fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=HANG)
    finally:
        os.close(writer)
    assert (process.returncode, out, err) == (130, b"", b"tabulo: interrupted\n")


# Text that would act on a terminal: a title, OSC and CSI sequences, a C1
# control in UTF-8, and in the raw reading a Latin-1 byte.
def hostile(raw: bool) -> bytes:
    text = px(
        'CODEPAGE="utf-8";',
        'TITLE="\x1b]0;owned\x07 \x1b[31mred";',
        'STUB="dim\x1b[2J";',
        'VALUES("dim\x1b[2J")="a\u009b1m","Malmö";',
        data="1 2;",
    )
    return text.replace("ö".encode(), b"\xf6") if raw else text


@pytest.mark.parametrize("raw", [False, True], ids=["decoded", "raw"])
def test_info_escapes_control_characters_and_stray_bytes(tmp_path, raw):
    path = tmp_path / "hostile.px"
    path.write_bytes(hostile(raw))
    flags = ["--raw"] if raw else []
    text = run("info", *flags, path)
    assert (text.returncode, text.stderr) == (0, b""), text.stderr
    shown = text.stdout.decode("utf-8", errors="strict")
    assert raw or "Title:      \\x1b]0;owned\\x07 \\x1b[31mred\n" in shown  # the raw reading keeps no title
    assert "  dim\\x1b[2J (stub, 2 values)\n" in shown
    assert "    a\\u009b1m\n    " + ("Malm\\xf6" if raw else "Malmö") + "\n" in shown
    model = json.loads(run("info", "--json", *flags, path).stdout.decode("utf-8", errors="strict"))
    assert raw or model["title"] == "\x1b]0;owned\x07 \x1b[31mred"
    assert model["dimensions"][0]["name"] == "dim\x1b[2J"
    assert model["dimensions"][0]["labels"] == ["a\u009b1m", "Malm\\xf6" if raw else "Malmö"]


@pytest.mark.parametrize(
    ("name", "statements", "shown"),
    [
        pytest.param(b"in\x1b[2J\xff.px", None, "in\\x1b[2J\\xff.px: Failed to open input file", id="file-name"),
        pytest.param(b"in.px", ['STUB="x\x1b[2J";', 'VALUES("x\x1b[2J")="a","b";', 'CODES("x\x1b[2J")="A";'],
                     "dimension 'x\\x1b[2J'", id="dimension-name"),
    ],
)
def test_error_messages_escape_control_characters(tmp_path, name, statements, shown):
    path = os.path.join(os.fsencode(tmp_path), name)
    if statements:
        with open(path, "wb") as f:
            f.write(px(*statements, data="1 2;"))
    for args in (["info"], ["--raw"], []):
        result = subprocess.run([TABULO, *args, path], capture_output=True, timeout=HANG)
        assert result.returncode == 1
        assert b"\x1b" not in result.stderr and b"\xff" not in result.stderr
        assert shown in result.stderr.decode("ascii")


def test_info_missing_file(tmp_path):
    result = run("info", tmp_path / "nope.px")
    assert result.returncode == 1
    assert result.stderr.decode().startswith(f"tabulo: {tmp_path / 'nope.px'}: Failed to open input file")


# ---- progress

def read_terminal(master: int, until: bytes, seconds: float) -> bytes:
    seen = b""
    deadline = time.monotonic() + seconds
    while until not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
    return seen


@pytest.mark.parametrize("quiet", [False, True], ids=["terminal", "quiet"])
def test_progress_only_on_a_terminal(tmp_path, quiet):
    master, terminal = pty.openpty()
    args = [TABULO, *(["-q"] if quiet else []), "-", "-o", tmp_path / "x.csv"]
    with subprocess.Popen(args, stdin=subprocess.PIPE, stderr=terminal) as process:
        os.close(terminal)
        process.stdin.write(b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1 ')
        process.stdin.flush()
        # The input stays open: the run lasts until the line shows (or a while, quiet).
        seen = read_terminal(master, b"MB/s", HANG if not quiet else 1.0)
        process.stdin.write(b"2;\n")
        process.stdin.close()
        process.wait(timeout=HANG)
        seen += read_terminal(master, b"\x1b[K\r\x1b[K", 0.5 if quiet else HANG)
    os.close(master)
    assert process.returncode == 0
    assert (tmp_path / "x.csv").read_bytes() == b"a,value\nx,1\ny,2\n"
    if quiet:
        assert seen == b""
    else:
        assert b"0/1 files, " in seen and seen.endswith(b"\r\x1b[K")
