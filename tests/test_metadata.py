"""Metadata statements, as the header and rows show them."""

import pathlib
import subprocess
import sys

import pytest

from helpers import TABULO, cube, px

ROWS = b"North,2020,1\nNorth,2021,2\nNorth,2022,3\nSouth,2020,4\nSouth,2021,5\nSouth,2022,6\n"
FULL = b"Region,Year,value\n" + ROWS


@pytest.mark.parametrize("nl", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_line_ends_do_not_matter(run, nl):
    source = cube().decode().replace("\n", nl).encode()
    assert run(source) == FULL


def header(run, *statements, data="1;", **options):
    return run(px(*statements, data=data), **options).split(b"\n", 1)[0]


@pytest.mark.parametrize(
    "statements, expected",
    [
        (['STUB="a",', '"b";'], b"a,b,value"),
        (['STUB="a",', "", '"b";'], b"a,b,value"),
        (['  STUB = "a";'], b"a,value"),
        (['"STUB"="a";'], b"a,value"),
        (['STUB\t="a";'], b",value"),
        (['STUB="a=b";'], b"a=b,value"),
        (['STUB="a;b";'], b"a;b,value"),
        ([";", "NO EQUALS SIGN;", 'STUB="a";'], b"a,value"),
        (['AXIS-VERSION="2000"', 'STUB="a";'], b",value"),
        (['STUB="a";HEADING="b";'], b'"a"";HEADING=""b",value'),
        (["", 'STUB="a";', "", "", 'HEADING="b";', ""], b"a,b,value"),
        (['STUB[da]="x";', 'STUB="a";', 'stub="y";'], b"a,value"),
        (['NOTE="first line', "DATA=1 2 3", 'end";', 'STUB="a";'], b"a,value"),
        (['NOTE="a note over', 'two lines";', 'STUB="a";'], b"a,value"),
        (['NOTE="three', "lines", 'of text";', 'HEADING="h";'], b"h,value"),
        (['NOTE="a" "b', 'c" "";', 'STUB="a";'], b"a,value"),
    ],
    ids=[
        "continuation", "empty-line-inside", "spaces-around-key", "quoted-key",
        "tab-stays-in-key", "first-equals-splits", "quoted-semicolon", "dropped-statements",
        "missing-semicolon-swallows-next", "two-statements-one-line", "empty-lines",
        "suffix-and-case", "data-inside-quotes", "note-over-two-lines", "note-over-three-lines",
        "odd-quotes-then-close",
    ],
)
def test_statements(run, statements, expected):
    assert header(run, *statements) == expected


@pytest.mark.parametrize(
    "source",
    [
        b"",
        px('STUB="a";', 'VALUES("a")="x";', data=None),
        px('STUB="a";', "  DATA=", "1;", data=None),
        px('STUB="a";', "data=", "1;", data=None),
        px('NOTE="open', "DATA=", "1;", data=None),
    ],
    ids=["empty", "no-data-line", "indented", "lower-case", "inside-quotes"],
)
def test_missing_data_line(run, source):
    with pytest.raises(RuntimeError, match="^DATA= section not found in PX file$"):
        run(source)
    assert run.last_output() == b""


def test_values_on_the_data_line_are_data(run):
    """Files that start their values right after DATA= keep every cell in place."""
    source = cube(data="").replace(b"DATA=\n", b"DATA=1 2 3\n4 5 6;")
    assert run(source) == FULL
    assert run(cube(data="").replace(b"DATA=\n", b"DATA=1 2 3 4 5 6")) == FULL


def test_data_line_as_last_line(run):
    """No values at all: the count check names both numbers."""
    for source in (cube(data="").rstrip(b"\n"), cube(data="").rstrip(b"\n") + b"\r\n"):
        with pytest.raises(RuntimeError, match="^DATA section holds 0 values for 6 cells$"):
            run(source)


def test_open_statement_is_dropped_at_data_line(run):
    assert header(run, 'STUB="a";', 'HEADING="b"') == b"a,value"


def test_conversions_are_independent(run):
    first = run(cube())
    run(px('STUB="other";', data="9;"))
    assert run(cube()) == first


# 65536^5 cells: no message or summary can give their number.
UNCOUNTED = px('STUB=' + ",".join(f'"d{i}"' for i in range(5)) + ";",
               *[f'VALUES("d{i}")=' + ",".join(f'"{v}"' for v in range(65536)) + ";" for i in range(5)],
               data="1 2;")


def test_count_of_more_cells_than_counted(run):
    with pytest.raises(RuntimeError, match="^DATA section holds 2 values for more than 18446744073709551615 cells$"):
        run(UNCOUNTED)


@pytest.mark.parametrize("form, expected", [([], "Cells:      more than 18446744073709551615\n"),
                                            (["--json"], '"cells": null,')])
def test_info_of_more_cells_than_counted(tmp_path, form, expected):
    program = TABULO
    source = tmp_path / "in.px"
    source.write_bytes(UNCOUNTED)
    result = subprocess.run([program, "info", "--raw", *form, source], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0 and expected in result.stdout, result.stderr
