"""The CSV header and the one quoting rule for every field."""

import csv
import io
import subprocess
import sys
from pathlib import Path

import pytest

import tabulo
from helpers import TABULO, cube, px

HANG = 120  # only to catch a hang

FLAGS = {
    "labels": {},
    "codes": {"include_codes": True, "include_labels": False},
    "both": {"include_codes": True},
    "neither": {"include_labels": False},
}


@pytest.mark.parametrize(
    "flags, header",
    [
        ("labels", b"Region,Year,value\n"),
        ("codes", b"Region,Year,value\n"),
        ("both", b"Region_code,Region_label,Year_code,Year_label,value\n"),
        ("neither", b",value\n"),
    ],
)
def test_header_for_each_flag_combination(run, flags, header):
    assert run(cube(), **FLAGS[flags]).startswith(header)


@pytest.mark.parametrize("flags", FLAGS)
def test_no_dimensions(run, flags):
    assert run(px('TITLE="x";', data="7;"), **FLAGS[flags]) == b",value\n,7\n"


@pytest.mark.parametrize(
    "label, field",
    [
        ("North,East", b'"North,East"'),
        ('Say ""hi"" now', b'"Say """"hi"""" now"'),
        ("tab\there", b"tab\there"),
        ("semi;colon", b"semi;colon"),
        ("caf\u00e9", "caf\u00e9".encode()),
    ],
    ids=["comma", "quote", "tab", "semicolon", "utf-8"],
)
def test_label_quoting(run, label, field):
    source = px('STUB="x";', f'VALUES("x")="{label}";', data="1;")
    assert run(source) == b"x,value\n" + field + b",1\n"


def test_carriage_return_in_label_is_not_quoted(run):
    source = b'STUB="x";\nVALUES("x")="a\rb";\nDATA=\n1;'
    # A lone CR ends the metadata line, so the label spans two lines joined by a space.
    assert run(source) == b"x,value\na b,1\n"
    source = b'STUB="x";\nVALUES("x")="a\x0bb";\nDATA=\n1;'
    assert run(source) == b"x,value\na\x0bb,1\n"


def test_dimension_name_needing_quotes(run):
    source = px('STUB="a,b";', 'VALUES("a,b")="x";', 'CODES("a,b")="X";', data="1;")
    assert run(source, include_codes=True) == b'"a,b_code","a,b_label",value\nX,x,1\n'
    assert run(source) == b'"a,b",value\nx,1\n'


@pytest.mark.parametrize(
    "token, field",
    [
        ("1,5", b'"1,5"'),
        ('".."', b'""".."""'),
        ("..", b".."),
        ("-", b"-"),
        ('a"b', b'"a""b"'),
        ("\x00\x80\xff", b"\x00\xc2\x80\xc3\xbf"),
    ],
    ids=["comma", "quoted-dots", "dots", "dash", "inner-quote", "binary"],
)
def test_value_quoting(run, token, field):
    assert run(px(data=token + ";")) == b",value\n," + field + b"\n"


def decoded_csv(source: bytes, **options) -> bytes:
    out = io.BytesIO()
    tabulo.open(io.BytesIO(source)).to_csv(out, **options)
    return out.getvalue()


# ---- The decoded reading's fields

# A CR-only file: a quoted text that spans a line keeps its CR.
CR_FILE = b'STUB="x\ry";\rVALUES("x\ry")="a\rb","c";\rDATA=\r1 "2\r";'
CR_CSV = b'"x\ry",value\n"a\rb",1\nc,"2\r"\n'


@pytest.mark.parametrize("options, expected", [
    ({}, CR_CSV),
    ({"include_codes": True}, b'"x\ry_code","x\ry_label",value\n"a\rb","a\rb",1\nc,c,"2\r"\n'),
], ids=["labels", "codes"])
def test_carriage_return_forces_quotes(options, expected):
    assert decoded_csv(CR_FILE, **options) == expected
    assert len(list(csv.reader(io.StringIO(expected.decode(), newline="")))) == 3


@pytest.mark.skipif(not TABULO.exists(), reason="the tabulo program is not installed")
def test_command_quotes_carriage_return():
    result = subprocess.run([TABULO, "-"], input=CR_FILE, capture_output=True, timeout=HANG)
    assert result.returncode == 0, result.stderr
    assert result.stdout == CR_CSV


ONE_DIMENSION = px('STUB="a";', 'VALUES("a")="1","2","3";', data='. 2 "";')


@pytest.mark.parametrize("source, options, expected, rows", [
    (ONE_DIMENSION, {"include_labels": False}, b'value\n""\n2\n""\n', 3),
    (ONE_DIMENSION, {"include_labels": False, "skip_empty": True}, b"value\n2\n", 1),
    (ONE_DIMENSION, {"include_labels": False, "status": True},
     b'value,status\n,.\n2,\n,\n', 3),
], ids=["no-dimension-columns", "skip-empty", "status"])
def test_a_lone_empty_field_is_not_an_empty_line(source, options, expected, rows):
    written = decoded_csv(source, **options)
    assert written == expected
    assert len(list(csv.reader(io.StringIO(written.decode())))) == 1 + rows


def test_raw_rows_keep_their_leading_empty_field():
    out = io.BytesIO()
    source = px('STUB="a";', 'VALUES("a")="1","2";', data=". 2;")
    tabulo.convert(io.BytesIO(source), out, include_labels=False)
    assert out.getvalue() == b",value\n,\n,2\n"
