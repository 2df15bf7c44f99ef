"""KEYS: sparse files give exactly what their dense twins give."""

import io
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tabulo
from helpers import TABULO, DATA_DIR, UNDER_ASAN, px

# Only to catch a hang, never a measure of speed.
HANG = 120

FLAG_SETS = [
    {},
    {"include_codes": True},
    {"include_codes": True, "include_labels": False, "skip_empty": True},
    {"select": {"marital status": ["married", "DI"], "sex": ["2"]}},
]


@pytest.mark.parametrize("flags", FLAG_SETS, ids=["labels", "codes", "codes-skip-empty", "select"])
def test_keys_file_converts_like_its_dense_twin(run, flags):
    """scb__be101ace_fixed.px is the same cube as scb__be101acekeys.px, written densely."""
    dense = (DATA_DIR / "scb__be101ace_fixed.px").read_bytes()
    sparse = (DATA_DIR / "scb__be101acekeys.px").read_bytes()
    expected = run(dense, **flags)
    assert run(sparse, **flags) == expected
    assert expected.count(b"\n") > 100


@pytest.mark.parametrize("flags", [{}, {"include_codes": True, "status": True}], ids=["labels", "codes-status"])
def test_keys_file_opens_like_its_dense_twin(tmp_path, flags):
    outputs = []
    for name in ("scb__be101ace_fixed.px", "scb__be101acekeys.px"):
        target = tmp_path / f"{name}.csv"
        rows = tabulo.open(DATA_DIR / name).to_csv(target, **flags)
        outputs.append((rows, target.read_bytes()))
    assert outputs[0] == outputs[1]
    assert outputs[0][0] == 8064


def generated_pair(seed: int) -> tuple[bytes, bytes]:
    """One cube written densely and with KEYS: rows shuffled, zero rows left out
    (at the start, in the middle and at the end), keys mixing codes and labels."""
    rng = random.Random(seed)
    r_labels = ["north", "south, coast", "east", "west"]
    r_codes = ["N", "S", "E", "W"]
    s_labels = ["a b", "c;d", "e"]
    heading = 4  # y (2) x t (2)
    head = [
        'STUB="r","s";',
        'HEADING="y","t";',
        "VALUES(\"r\")=" + ",".join(f'"{v}"' for v in r_labels) + ";",
        "CODES(\"r\")=" + ",".join(f'"{v}"' for v in r_codes) + ";",
        "VALUES(\"s\")=" + ",".join(f'"{v}"' for v in s_labels) + ";",
        'VALUES("y")="2020","2021";',
        'VALUES("t")="q1","q2";',
    ]
    rows = []
    for r in range(len(r_labels)):
        for s in range(len(s_labels)):
            values = [rng.choice(["0", str(rng.randint(1, 999)), '"."', '".."', "-"]) for _ in range(heading)]
            rows.append((r, s, values))
    # All zeros at the start, in the middle and at the end, and a few more.
    for index in {0, len(rows) // 2, len(rows) - 1, *rng.sample(range(len(rows)), 3)}:
        rows[index] = (rows[index][0], rows[index][1], ["0"] * heading)
    dense = px(*head, data="\n".join(" ".join(v) for _, _, v in rows) + ";")
    present = [row for row in rows if any(v != "0" for v in row[2])]
    rng.shuffle(present)
    lines = []
    for r, s, values in present:
        # KEYS("r")=CODES, but a label is taken too; KEYS("s")=VALUES.
        r_key = r_labels[r] if rng.random() < 0.3 else r_codes[r]
        lines.append(f'"{r_key}","{s_labels[s]}",' + " ".join(values))
    sparse = px(*head, 'KEYS("r")=CODES;', 'KEYS("s")=VALUES;', data="\n".join(lines) + ";")
    return dense, sparse


@pytest.mark.parametrize("seed", range(8))
def test_generated_keys_cube_matches_dense(run, seed):
    dense, sparse = generated_pair(seed)
    for flags in FLAG_SETS[:3]:
        assert run(sparse, **flags) == run(dense, **flags), flags
    # The decoded reading: symbols and nil, with their status.
    opened = [io.BytesIO() for _ in range(2)]
    for source, target in zip((dense, sparse), opened):
        tabulo.open(io.BytesIO(source)).to_csv(target, include_codes=True, status=True)
    assert opened[0].getvalue() == opened[1].getvalue()


def test_keys_corpus_cells_checked_by_hand(corpus_dir):
    out = {}
    for name in ("eurostat__example5.px", "eurostat__example7.px", "scb__be0101f1symbnotkeys.px"):
        buffer = io.BytesIO()
        tabulo.convert(io.BytesIO((corpus_dir / name).read_bytes()), buffer, include_codes=True)
        out[name] = buffer.getvalue().decode("latin-1").splitlines()
    example5 = out["eurostat__example5.px"]
    assert len(example5) == 1 + 2 * 4 * 3 * 3
    assert example5[1] == '2007,2007,BG,Bulgaria,Y30,30 years,ED0-2,"Pre-primary, primary and lower secondary education (levels 0-2)",33.97'
    # "2010","IT" is absent from the file: a row of zeros.
    italy_2010 = [line for line in example5 if line.startswith("2010,2010,IT,")]
    assert len(italy_2010) == 9 and all(line.endswith(",0") for line in italy_2010)
    example7 = out["eurostat__example7.px"]
    assert example7[1].startswith("ES11,Galicia,2000,2000,14300")
    # Keys with spaces; symbols stay as they stand in this reading.
    symbols = out["scb__be0101f1symbnotkeys.px"]
    assert symbols[1] == "00,00 Sweden,20,20,2003,2003,BE0101F1,Inmigrated,1,men,456"
    assert symbols[2] == "00,00 Sweden,20,20,2003,2003,BE0101F1,Inmigrated,2,women,"


@pytest.mark.parametrize("kind", ["VALUES", "CODES"])
def test_keys_of_a_bilingual_file_are_those_of_its_default_language(kind):
    # English label "b" is the key of the second Swedish position: read in English, the rows still
    # land where the Swedish keys put them.
    source = px('LANGUAGE="sv";', 'LANGUAGES="sv","en";', 'STUB="r";', 'STUB[en]="r";', 'HEADING="y";',
                'HEADING[en]="y";', 'VALUES("r")="a","b";', 'VALUES[en]("r")="b","c";', 'CODES("r")="a","b";',
                'CODES[en]("r")="b","c";', 'VALUES("y")="1","2";', 'VALUES[en]("y")="1","2";',
                f'KEYS("r")={kind};', data='"b",3 4\n"a",1 2')
    rows = {}
    for language in ("sv", "en"):
        out = io.BytesIO()
        tabulo.open(io.BytesIO(source), language=language).to_csv(out)
        rows[language] = out.getvalue().decode().splitlines()
    assert rows["sv"] == ["r,y,value", "a,1,1", "a,2,2", "b,1,3", "b,2,4"]
    assert rows["en"] == ["r,y,value", "b,1,1", "b,2,2", "c,1,3", "c,2,4"]
    assert [p for p in tabulo.check(io.BytesIO(source)) if p.severity == "error"] == []


@pytest.mark.parametrize(
    "data, message",
    [
        ('"Q","e",1 2 3 4', "KEYS row on data line 1: unknown key 'Q' for dimension 'r'"),
        ('"N","e",1 2 3 4\n"N","e",1 2 3 4', 'KEYS row on data line 2 ("N","e"): row given twice'),
        ('"N","e",1 2 3', 'KEYS row on data line 1 ("N","e"): 3 values where the heading has 4 cells'),
    ],
    ids=["unknown-key", "row-twice", "short-row"],
)
def test_keys_errors_name_the_row(run, data, message):
    _, sparse = generated_pair(0)
    head = sparse[: sparse.index(b"DATA=")]
    with pytest.raises(RuntimeError) as failure:
        run(head + b"DATA=\n" + data.encode())
    assert str(failure.value) == message


# ---- however the rows end

TWIN_HEAD = ('STUB="r";', 'HEADING="c";', 'VALUES("r")="a","b","c";', 'VALUES("c")="x","y";')


@pytest.mark.parametrize(
    "rows, nl",
    [
        ('"a",1 2;\n"c",5 6;', "\n"),
        ('"a",1 2;\n"c",5 6;', "\r\n"),
        ('"a",1 2\n"c",5 6;', "\r"),
        ('"a",1 2;\n"c",5 6;', "\r"),
        ('"a",1 2\n\n;\n \t\n"c",5 6', "\n"),
        ('"a",1 2; "c",5 6;', "\n"),
        ('"a",1 2\n"c",5 6;\n\x1a', "\r\n"),
        ('"a",1 2\n"c",5 6;\n\x00\x00\x00', "\n"),
    ],
    ids=["semicolon-per-row", "semicolon-per-row-crlf", "cr", "cr-semicolon-per-row",
         "blank-lines-and-a-lone-semicolon", "two-rows-on-a-line", "dos-end-of-file-mark",
         "nul-padding"],
)
def test_keys_rows_however_they_end(run, rows, nl):
    """A ';' after a row is no end when more rows follow; CR alone ends a row."""
    sparse = px(*TWIN_HEAD, 'KEYS("r")=VALUES;', data=rows.replace("\n", nl), nl=nl)
    dense = px(*TWIN_HEAD, data="1 2 0 0 5 6;", nl=nl)
    assert run(sparse, include_codes=True) == run(dense, include_codes=True)
    opened = [io.BytesIO(), io.BytesIO()]
    for source, target in zip((dense, sparse), opened):
        tabulo.open(io.BytesIO(source)).to_csv(target, status=True)
    assert opened[0].getvalue() == opened[1].getvalue() == (
        b"r,c,value,status\na,x,1,\na,y,2,\nb,x,0,\nb,y,0,\nc,x,5,\nc,y,6,\n"
    )


# ---- keys are the dimension's own positions

NO_VALUES = ('STUB="b","a";', 'CODES("a")="c1","c2";', 'VALUES("b")="x","y";', 'KEYS("a")=CODES;')


@pytest.mark.parametrize(
    "row, expected",
    [
        ('"y","c1",5', b"b,a,value\nx,a,0\ny,a,5\n"),
        ('"y","a",5', b"b,a,value\nx,a,0\ny,a,5\n"),
        ('"x","c2",5', "KEYS row on data line 0: unknown key 'c2' for dimension 'a'"),
    ],
    ids=["its-code", "its-label", "a-code-beyond-its-positions"],
)
def test_keys_match_only_the_dimensions_positions(row, expected):
    """`a` has no VALUES: one position, labelled 'a', whose code is c1, in the raw reading; the
    decoded one refuses the dimension."""
    source = px(*NO_VALUES, data=None) + b"\nDATA= " + row.encode()
    with pytest.raises(tabulo.PxError, match="^line 1, STUB: 'a' has no VALUES statement$"):
        tabulo.open(io.BytesIO(source))
    for convert in (lambda out: tabulo.convert(io.BytesIO(source), out),):
        out = io.BytesIO()
        if isinstance(expected, bytes):
            convert(out)
            assert out.getvalue() == expected
        else:
            with pytest.raises((RuntimeError, tabulo.PxError)) as failure:
                convert(out)
            assert str(failure.value) == expected


# ---- selections and absent rows

@pytest.mark.parametrize("seed", range(4))
def test_generated_keys_cube_selected_like_dense(run, seed):
    dense, sparse = generated_pair(seed)
    select = {"r": ["N", "west"], "t": ["q2"]}
    assert run(sparse, select=select) == run(dense, select=select)
    opened = [io.BytesIO() for _ in range(2)]
    for source, target in zip((dense, sparse), opened):
        tabulo.open(io.BytesIO(source)).to_csv(target, include_codes=True, status=True, select=select)
    assert opened[0].getvalue() == opened[1].getvalue()
    batches = tabulo.open(io.BytesIO(sparse)).to_arrow(select=select)
    import pyarrow as pa

    assert pa.table(batches).num_rows == opened[0].getvalue().count(b"\n") - 1


def huge_keys_cube(path, heading_values: int, stub_values: int, rows: str = "") -> None:
    """A KEYS file whose cube is far larger than its input: few rows, or none."""
    values = lambda n: ",".join(f'"{i}"' for i in range(n))
    path.write_bytes(px(
        'STUB="a","b";', 'HEADING="c","d";',
        f'VALUES("a")={values(stub_values)};', f'VALUES("b")={values(stub_values)};',
        f'VALUES("c")={values(heading_values)};', f'VALUES("d")={values(heading_values)};',
        'KEYS("a")=VALUES;', data=rows + ";",
    ))


MEASURE = """
import sys, tabulo
source, how = sys.argv[1:3]
select = {"a": ["3"], "b": ["1"], "c": ["2"], "d": ["0", "1"]}
if how == "convert":
    tabulo.convert(source, sys.argv[3], select=select)
elif how == "open":
    tabulo.open(source).to_csv(sys.argv[3], select=select)
else:
    import pyarrow as pa
    table = pa.table(tabulo.open(source).to_arrow(select=select))
    with open(sys.argv[3], "w") as f:
        f.write(",".join(table.column_names) + "\\n")
        f.writelines(",".join(str(v) for v in row.values()) + "\\n" for row in table.to_pylist())
with open("/proc/self/status") as f:
    print(int(next(line for line in f if line.startswith("VmHWM:")).split()[1]))
"""


@pytest.mark.parametrize("how", ["convert", "open", "arrow"])
def test_absent_rows_cost_no_memory_per_cell_and_a_selection_skips_them(tmp_path, how):
    """9 million heading cells, 90,000 rows, one present: 900 billion cells of
    which a selection wants two. Old code built 9 million "0" strings per
    absent row and went through every cell."""
    source, target = tmp_path / "in.px", tmp_path / "out.csv"
    row = " ".join("7" if i == 2 * 3000 + 1 else "0" for i in range(3000 * 3000))
    huge_keys_cube(source, heading_values=3000, stub_values=300, rows=f'"3","1",{row}')
    result = subprocess.run(
        [sys.executable, "-c", MEASURE, str(source), how, str(target)],
        capture_output=True, text=True, timeout=HANG,
    )
    assert result.returncode == 0, result.stderr
    value = (lambda v: f"{v}.0") if how == "arrow" else str
    assert target.read_text().splitlines() == ["a,b,c,d,value", f"3,1,2,0,{value(0)}", f"3,1,2,1,{value(7)}"]
    if not UNDER_ASAN:
        # The input and its one row, not 9 million strings per absent row.
        assert int(result.stdout) < 200 * 1024, result.stdout


def test_interrupt_reaches_a_keys_file_without_rows(tmp_path):
    """Absent rows read no input: Ctrl-C still stops their output soon."""
    source = tmp_path / "in.px"
    huge_keys_cube(source, heading_values=1000, stub_values=1000)
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED, str(source)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HANG)
    finally:
        child.kill()
        child.wait()
    assert out == "interrupted\n", err


INTERRUPTED = """
import io, sys, tabulo
class Discard(io.RawIOBase):
    def writable(self): return True
    def write(self, b): return len(b)
cube = tabulo.open(sys.argv[1])
print("ready", flush=True)
try:
    cube.to_csv(Discard())
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


# ---- sources that cannot seek back, and standard input past its start

def write_keys_rows(path, count: int = 10_000) -> bytes:
    """`count` rows, each present, over 256 KiB: more than a pipe holds or a block reads."""
    source = px(
        'AXIS-VERSION="2013";', 'STUB="r";', 'HEADING="c";',
        'VALUES("r")=' + ",".join(f'"r{i}"' for i in range(count)) + ";",
        'VALUES("c")="a","b";', 'KEYS("r")=VALUES;',
        data="\n".join(f'"r{i}",{i} {i + 1}' for i in reversed(range(count))) + ";",
    )
    path.write_bytes(source)
    return source


def expected_rows(count: int = 10_000) -> bytes:
    return b"r,c,value\n" + b"".join(f"r{i},a,{i}\nr{i},b,{i + 1}\n".encode() for i in range(count))


PIPE_CHILD = """
import io, os, sys, threading, tabulo
case, source = sys.argv[1:3]
def convert_twice(cube):
    outs = []
    for _ in range(2):
        out = io.BytesIO()
        cube.to_csv(out)
        outs.append(out.getvalue())
    assert outs[0] == outs[1]
    return outs[0]
if case == "open-dev-stdin":
    out = convert_twice(tabulo.open("/dev/stdin"))
elif case == "convert-dev-stdin":
    target = io.BytesIO()
    tabulo.convert("/dev/stdin", target)
    out = target.getvalue()
else:
    fifo = sys.argv[3]
    os.mkfifo(fifo)
    def feed():
        with open(fifo, "wb") as f:
            f.write(open(source, "rb").read())
    threading.Thread(target=feed, daemon=True).start()
    if case == "open-fifo":
        out = convert_twice(tabulo.open(fifo))
    else:
        target = io.BytesIO()
        tabulo.convert(fifo, target)
        out = target.getvalue()
sys.stdout.buffer.write(out)
"""


@pytest.mark.parametrize("case", ["open-dev-stdin", "convert-dev-stdin", "open-fifo", "convert-fifo"])
def test_keys_from_a_source_that_cannot_seek(tmp_path, case):
    source = tmp_path / "in.px"
    data = write_keys_rows(source)
    result = subprocess.run(
        [sys.executable, "-c", PIPE_CHILD, case, str(source), str(tmp_path / "fifo")],
        input=data, capture_output=True, timeout=HANG,
    )
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == expected_rows()




@pytest.mark.skipif(not TABULO.exists(), reason="the tabulo program is not installed")
@pytest.mark.parametrize("raw", [False, True], ids=["decoded", "raw"])
@pytest.mark.parametrize("shell", ["{ read -r first; \"$0\" $1 -; } < \"$2\"", "cat \"$2\" | \"$0\" $1 -"],
                         ids=["stdin-past-its-first-line", "pipe"])
def test_command_reads_keys_from_standard_input(tmp_path, raw, shell):
    source = tmp_path / "in.px"
    write_keys_rows(source)
    result = subprocess.run(
        ["bash", "-c", shell, str(TABULO), "--raw" if raw else "", str(source)],
        capture_output=True, timeout=HANG,
    )
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected_rows()
