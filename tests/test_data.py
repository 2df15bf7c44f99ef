"""The data section: tokens, cells in odometer order, missing values."""

import pytest

from helpers import cube, px

HEADER = b"Region,Year,value\n"
ROWS = [b"North,2020,", b"North,2021,", b"North,2022,", b"South,2020,", b"South,2021,", b"South,2022,"]


def rows(*values: bytes) -> bytes:
    return HEADER + b"".join(row + value + b"\n" for row, value in zip(ROWS, values))


def test_worked_example_for_each_flag_combination(run):
    assert run(cube()) == rows(b"1", b"2", b"3", b"4", b"5", b"6")
    assert run(cube(), include_codes=True).split(b"\n")[1] == b"N,North,2020,2020,1"
    assert run(cube(), include_codes=True, include_labels=False).split(b"\n")[1] == b"N,2020,1"
    assert run(cube(), include_labels=False) == b",value\n" + b"".join(b",%d\n" % i for i in range(1, 7))


def test_missing_values(run):
    data = '1 . 3 "." 5 6;'
    assert run(cube(data)) == rows(b"1", b"", b"3", b"", b"5", b"6")
    kept = run(cube(data), skip_empty=True)
    assert kept == HEADER + b"North,2020,1\nNorth,2022,3\nSouth,2021,5\nSouth,2022,6\n"


@pytest.mark.parametrize(
    "data, values",
    [
        ("1 2 3 4 5 6", [b"1", b"2", b"3", b"4", b"5", b"6"]),
        ("  1  \t\r\n  2 \n\n3 4 5 6", [b"1", b"2", b"3", b"4", b"5", b"6"]),
        ("1\r\n2\r\n3 4 5 6;", [b"1", b"2", b"3", b"4", b"5", b"6"]),
        ('"a b" c d e f', [b'"""a"', b'"b"""', b"c", b"d", b"e", b"f"]),
        ("1\x0b2 \x0c 3 4 5 6", [b"1\x0b2", b"\x0c", b"3", b"4", b"5", b"6"]),
        (".. - \".\" . 5 6", [b"..", b"-", b"", b"", b"5", b"6"]),
    ],
    ids=[
        "no-terminator", "separator-runs", "crlf", "quotes-do-not-group",
        "control-bytes-are-token-bytes", "only-dot-and-quoted-dot-are-missing",
    ],
)
def test_tokens_fill_cells_in_order(run, data, values):
    assert run(cube(data)) == rows(*values)


@pytest.mark.parametrize(
    "data, count",
    [
        ("1 2;", 2),
        ("1 2 3 4 5 6 7 8;", 8),
        ("1 2 3 4 5 6 7 8", 8),
        ("1 2 3", 3),
        (";1 2 3 4 5 6", 0),
        ("3;4 5 6 7 8 9", 1),
        ("", 0),
    ],
    ids=["too-few", "too-many", "too-many-no-terminator", "too-few-no-terminator",
         "terminator-first", "stops-at-terminator", "empty"],
)
def test_value_count_must_match_cells(run, data, count):
    """A cut download or surplus values are errors; the section ends at ';' or the input's end."""
    with pytest.raises(RuntimeError, match=f"^DATA section holds {count} values for 6 cells$"):
        run(cube(data))


def test_rows_before_a_count_error(run):
    """File objects keep the rows written before the error; a path output is left unwritten."""
    with pytest.raises(RuntimeError, match="holds 2 values"):
        run(cube("1 2;"))
    written = run.last_output()
    assert written in (b"", rows(b"1", b"2"))


def test_no_dimensions_takes_one_value(run):
    assert run(px(data="7;")) == b",value\n,7\n"
    assert run(px(data=".;"), skip_empty=True) == b",value\n"


def test_single_position_dimensions_carry(run):
    source = px('STUB="a","b","c";', 'VALUES("b")="x","y";', data="1 2;")
    assert run(source) == b"a,b,c,value\na,x,c,1\na,y,c,2\n"


@pytest.mark.parametrize("offset", [-3, -1, 0, 1, 65536 - 1])
def test_tokens_across_block_boundaries(run, offset):
    """Tokens that end, start or run across the 64 KiB block boundaries of the data section."""
    count = 40000
    labels = ",".join(f'"{i}"' for i in range(count))
    head = px('STUB="n";', f'VALUES("n")={labels};', data="")
    values = [f"v{i}" for i in range(count)]
    # Pad the first token so that the second one sits around the first boundary.
    values[0] = "x" * (65536 + offset - 1)
    values[5] = "y" * 200_000  # spans several blocks
    source = head + " ".join(values).encode()
    out = run(source).split(b"\n")
    assert out[0] == b"n,value"
    assert out[1:-1] == [f"{i},{v}".encode() for i, v in enumerate(values)]
    assert out[-1] == b""


def test_token_ending_exactly_at_block_end_then_input_end(run):
    head = px(data="")
    for length in (65536, 65535, 65537, 3 * 65536):
        assert run(head + b"z" * length) == b",value\n," + b"z" * length + b"\n"


@pytest.mark.parametrize("skip_empty", [False, True])
def test_generated_cube(run, skip_empty):
    """Three dimensions, 1.2 million cells, every 7th value missing."""
    sizes = {"r": 200, "s": 3, "y": 2000}
    statements = ['STUB="r","s";', 'HEADING="y";']
    for name, size in sizes.items():
        statements.append(f'VALUES("{name}")=' + ",".join(f'"{name}{i}"' for i in range(size)) + ";")
    cells = 200 * 3 * 2000
    data = " ".join("." if i % 7 == 0 else str(i) for i in range(cells)) + ";"
    out = run(px(*statements, data=data), skip_empty=skip_empty).split(b"\n")
    assert out[0] == b"r,s,y,value"
    expected_rows = cells - (cells + 6) // 7 if skip_empty else cells
    assert len(out) == expected_rows + 2 and out[-1] == b""
    if skip_empty:
        assert out[1] == b"r0,s0,y1,1"
    else:
        assert out[1] == b"r0,s0,y0,"
        assert out[2001] == b"r0,s1,y0,2000"
    assert out[-2] == b"r199,s2,y1999,1199999"
