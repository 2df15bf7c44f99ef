"""Data values in the decoded reading: their encoding, the symbols among them,
the end of the data section, and one answer for each in CSV and in Arrow."""

from __future__ import annotations

import io
import re

import pytest

import tabulo
from helpers import px

pa = pytest.importorskip("pyarrow")

BLOCK = 65536  # the data reader's block: boundaries are worth a case each


def opened(source: bytes) -> tabulo.Cube:
    return tabulo.open(io.BytesIO(source))


def csv_bytes(source: bytes, **options) -> bytes:
    out = io.BytesIO()
    opened(source).to_csv(out, **options)
    return out.getvalue()


def arrow_table(source: bytes, **options):
    return pa.table(opened(source).to_arrow(**options))


def one_dimension(*extra: str, data: str, cells: int, encoding: str = "utf-8",
                  nl: str = "\n") -> bytes:
    labels = ",".join(f'"{n}"' for n in range(1, cells + 1))
    text = px(*extra, 'STUB="a";', f'VALUES("a")={labels};', data=data, nl=nl).decode()
    return text.encode(encoding)


def failures(source: bytes, **options) -> list[str]:
    """The messages of to_csv and of the Arrow stream: the two must agree."""
    messages = []
    with pytest.raises(tabulo.PxError) as failure:
        csv_bytes(source, **options)
    messages.append(str(failure.value))
    with pytest.raises(pa.ArrowInvalid) as failure:
        arrow_table(source, **options)
    messages.append(str(failure.value))
    return messages


# ---- Declared symbols outside ASCII, in any encoding

@pytest.mark.parametrize("encoding", ["cp1252", "latin-1", "utf-8"])
def test_non_ascii_symbols_are_recognised_in_every_encoding(encoding):
    source = one_dimension(f'CODEPAGE="{encoding}";', 'DATASYMBOL1="ø";', 'DATASYMBOLNIL="¬";',
                           data='ø "ø" ¬ 3.5 Ø;', cells=5, encoding=encoding)
    assert csv_bytes(source, status=True).decode() == (
        "a,value,status\n1,,ø\n2,,ø\n3,0,¬\n4,3.5,\n5,Ø,\n")
    assert csv_bytes(source, skip_empty=True).decode() == "a,value\n3,0\n4,3.5\n5,Ø\n"
    # Arrow reads the same symbols; the undeclared "Ø" is no number there.
    with pytest.raises(pa.ArrowInvalid, match="value 'Ø' of cell 5 is neither"):
        arrow_table(source, status=True)
    rows = arrow_table(one_dimension(f'CODEPAGE="{encoding}";', 'DATASYMBOL1="ø";',
                                     'DATASYMBOLNIL="¬";', data='ø "ø" ¬ 3.5;', cells=4,
                                     encoding=encoding), status=True).to_pylist()
    assert [(r["value"], r["status"]) for r in rows] == [
        (None, "ø"), (None, "ø"), (0.0, "¬"), (3.5, None)]


# ---- Bytes not valid in the file's encoding, with the data line

@pytest.mark.parametrize("codepage, bad, shown", [
    ("utf-8", b"\xff", "\\xff"), ("utf-8", b"\xc3(", "\\xc3("),
    ("utf-8", b"\xed\xa0\x80", "\\xed\\xa0\\x80"), ("utf-8", "ø\x01".encode() + b"\xff", "ø\\x01\\xff"),
    ("windows-1252", b"\xf8\x81", "\\xf8\\x81"),
], ids=["utf-8-ff", "utf-8-truncated", "utf-8-surrogate", "utf-8-valid-kept",
        "windows-1252-undefined"])
@pytest.mark.parametrize("nl", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_invalid_bytes_in_data_name_the_line_and_value(codepage, bad, shown, nl):
    source = one_dimension(f'CODEPAGE="{codepage}";', data=nl.join(["1", "2", "", "3 4X5 6;"]),
                           cells=6, nl=nl).replace(b"X", bad)
    assert failures(source) == [
        f"bytes not valid in {codepage} on data line 4 in the data value '4{shown}5'"] * 2


@pytest.mark.parametrize("pad", range(12))
@pytest.mark.parametrize("nl", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_invalid_bytes_line_across_a_block_boundary(pad, nl):
    # The data section is the rest of the DATA= line (line 0), then a line of
    # `pad` spaces, then the rows: the bad value starts from 6 bytes before
    # the block's end to 5 after, and a CR LF falls across it for some pad.
    rows = (BLOCK - 8) // (1 + len(nl))
    data = " " * pad + nl + f"1{nl}" * rows + "22X22;"
    source = one_dimension('CODEPAGE="utf-8";', data=data, cells=rows + 1, nl=nl)
    source = source.replace(b"X", b"\xff")
    assert failures(source) == [
        f"bytes not valid in utf-8 on data line {rows + 2} in the data value '22\\xff22'"] * 2


@pytest.mark.parametrize("pad", range(54, 68))
def test_invalid_bytes_found_across_a_64_byte_word(pad):
    # The reader classifies the bytes 64 at a time: the bad byte falls on
    # either side of a word's end, or the value runs across it.
    source = one_dimension('CODEPAGE="utf-8";', data=" " * pad + "1 2222X22;", cells=2)
    source = source.replace(b"X", b"\xff")
    assert failures(source) == [
        "bytes not valid in utf-8 on data line 1 in the data value '2222\\xff22'"] * 2


def test_quoted_value_spanning_lines_is_named_by_its_first_line():
    source = one_dimension('CODEPAGE="utf-8";', data='1\n"2\nX";', cells=2).replace(b"X", b"\xfe")
    assert failures(source) == ["bytes not valid in utf-8 on data line 2 in the data value '2\n\\xfe'"] * 2


def test_invalid_bytes_in_an_unselected_cell_or_past_the_end():
    source = one_dimension('CODEPAGE="utf-8";', data="1 X 3", cells=3).replace(b"X", b"\xff")
    assert csv_bytes(source, select={"a": ["1", "3"]}) == b"a,value\n1,1\n3,3\n"
    source = one_dimension('CODEPAGE="utf-8";', data="1 2 X", cells=2).replace(b"X", b"\xff")
    assert failures(source) == ["values beyond the cube's 2 cells start at line 5"] * 2


def test_raw_reading_passes_data_bytes_through():
    source = one_dimension(data="1 2X;", cells=2).replace(b"X", b"\xff")
    out = io.BytesIO()
    tabulo.convert(io.BytesIO(source), out)
    assert out.getvalue() == b"a,value\n1,1\n2,2\xff\n"


# ---- One status for each symbol, the same in CSV and Arrow

def test_status_is_the_same_in_csv_and_arrow():
    tokens = ['"........"', "..........", '"......"', ".", '""', "-", "x", '"x"', "5",
              "........", "...."]
    source = one_dimension('DATASYMBOL1="x";', data=" ".join(tokens) + ";", cells=len(tokens))
    statuses = ["........", "..........", "......", ".", "", "-", "x", "x", None,
                "........", "...."]
    lines = csv_bytes(source, status=True).decode().splitlines()[1:]
    assert [line.split(",")[2] for line in lines] == [s or "" for s in statuses]
    for batch_rows in (1, 3, 65536):
        table = arrow_table(source, status=True, batch_rows=batch_rows)
        assert table.column("status").to_pylist() == statuses
        for chunk in table.column("status").chunks:
            symbols = chunk.dictionary.to_pylist()
            assert len(symbols) == len(set(symbols))


# ---- Control bytes after the final ';'

@pytest.mark.parametrize("tail", [
    b"\x1a", b"\x00" * 100, b"\r\n\x1a", b"\r\n\x1a\r\n", b" \x00\x00 \x1a \x00",
    b"\x00" * (BLOCK + 10),
], ids=["eof-mark", "nul-padding", "eof-mark-on-next-line", "eof-mark-then-newline",
        "mixed-control", "padding-past-a-block"])
def test_control_bytes_after_the_final_semicolon_are_not_values(tail):
    source = one_dimension(data="1 2 .;", cells=3) + tail
    expected = b"a,value\n1,1\n2,2\n3,\n"
    assert csv_bytes(source) == expected
    assert arrow_table(source).column("value").to_pylist() == [1.0, 2.0, None]
    out = io.BytesIO()
    tabulo.convert(io.BytesIO(source), out)
    assert out.getvalue() == expected


@pytest.mark.parametrize("before", [BLOCK - 1, BLOCK - 2], ids=["semicolon-ends-block", "mark-starts-block"])
def test_final_semicolon_and_control_bytes_at_a_block_boundary(before):
    # The data section starts with the line end after "DATA=".
    data = " " * (before - 1 - len("1 2 3")) + "1 2 3"
    source = one_dimension(data=data + ";\x1a", cells=3)
    assert csv_bytes(source) == b"a,value\n1,1\n2,2\n3,3\n"


@pytest.mark.parametrize("data, message", [
    ("1 2 3; x", "values beyond the cube's 3 cells start at line 4"),
    ("1 2 3;\x1a x", "values beyond the cube's 3 cells start at line 4"),
    ("1 2 3 \x1a", "values beyond the cube's 3 cells start at line 4"),
    ("1 2 3 \x1a;", "values beyond the cube's 3 cells start at line 4"),
    ("1 2 3; \x1ax", "values beyond the cube's 3 cells start at line 4"),
    ("1 2;\x1a", "the data section ends after 2 of 3 values (line 4)"),
    ("1;\n\x1a\x00;3", "value '\\x1a\\x00' on data line 2 is neither a number nor a data symbol"),
], ids=["text", "text-after-mark", "mark-without-semicolon", "mark-before-semicolon",
        "mark-glued-to-text", "short-data", "mark-among-values"])
def test_anything_else_after_the_values_still_fails(data, message):
    assert failures(one_dimension(data=data, cells=3)) == [message] * 2




def test_invalid_bytes_in_a_keys_row():
    source = px('CODEPAGE="utf-8";', 'STUB="r";', 'HEADING="y";', 'VALUES("r")="N","S";',
                'VALUES("y")="1","2";', 'KEYS("r")=VALUES;', data='"S",3 4X;').replace(b"X", b"\xff")
    assert failures(source) == ["bytes not valid in utf-8 on data line 1 in the data value '4\\xff'"] * 2


@pytest.mark.parametrize("encoding", ["cp1252", "utf-8"])
def test_keys_rows_decode_their_values_and_symbols(encoding):
    source = px(f'CODEPAGE="{encoding}";', 'DATASYMBOL1="ø";', 'STUB="r";', 'HEADING="y";',
                'VALUES("r")="N","S";', 'VALUES("y")="1","2";', 'KEYS("r")=VALUES;',
                data='"S",ø 4;').decode().encode(encoding)
    assert csv_bytes(source, status=True).decode() == (
        "r,y,value,status\nN,1,0,\nN,2,0,\nS,1,,ø\nS,2,4,\n")
    rows = arrow_table(source, status=True).to_pylist()
    assert [(r["value"], r["status"]) for r in rows] == [(0.0, None), (0.0, None), (None, "ø"), (4.0, None)]




# ---- One grammar of numbers, the same on every road

# A token, and what it is: its value, "other" (no number), "overflow" or
# "underflow" (a number float64 cannot hold).
NUMBER_TOKENS = [
    ("5", 5.0), ("-5", -5.0), ("+5", 5.0), ("5.", 5.0), (".5", 0.5), ("-.5", -0.5),
    ("-0", -0.0), ("007", 7.0), ("1E3", 1000.0), ("1e+5", 1e5), ("2.5e-3", 2.5e-3),
    ("12345678901234567890", 12345678901234567890.0), ("1e-310", 1e-310),
    ("1e400", "overflow"), ("-1e400", "overflow"), ("1e-400", "underflow"),
    ("0e-400", 0.0), ("0.000e999", 0.0),
    ("+-5", "other"), ("--5", "other"), ("-+5", "other"), ("1e", "other"), ("e5", "other"),
    (".", None), ("-.", "other"), ("1.2.3", "other"), ("1,000", "other"), ("1 000", "other"),
    ("nan", "other"), ("inf", "other"), ("-inf", "other"), ("0x10", "other"), ("1e5.5", "other"),
    # Up to 8 bytes after the sign are read at once: the point at each place,
    # 8 and 9 digits, bytes just outside the digits, rounding.
    *[(t, float(t)) for t in ("12345678", "-12345678", "1234567.8", ".1234567", "1234.5678",
                              "123456789", "1234567.89", "-0.000001", "0.1", "0.3", "99999999",
                              "00000000", "9007199.254740993", "0.30000000000000004")],
    ("12/4", "other"), ("12:4", "other"), ("1..2", "other"), ("12.3.4", "other"), ("-1-2", "other"),
]
NUMBER_IDS = [token for token, _ in NUMBER_TOKENS]


def token_cube(token: str, **extra) -> bytes:
    # A token with a space or comma only stands in a file quoted.
    written = f'"{token}"' if set(token) & {" ", ","} else token
    return one_dimension(data=f"1 {written} 3;", cells=3)


def expected_message(token: str, expected) -> str:
    return {"other": f"value '{token}' of cell 2 is neither a number nor a data symbol",
            "overflow": f"value '{token}' of cell 2 is a number too large for float64",
            "underflow": f"value '{token}' of cell 2 is a number too small for float64"}[expected]


def assert_same_number(got: float, expected: float) -> None:
    assert got == expected and str(got) == str(expected)  # -0.0 keeps its sign


@pytest.mark.parametrize("token, expected", NUMBER_TOKENS, ids=NUMBER_IDS)
def test_every_numeric_road_reads_a_token_alike(tmp_path, monkeypatch, token, expected):
    if expected is None:
        return  # a data symbol
    source = token_cube(token)
    path = tmp_path / "cube.px"
    path.write_bytes(source)
    monkeypatch.setenv("TABULO_RANGE_BYTES", "2")  # threads cut even this section
    for threads in (1, 2):
        if isinstance(expected, float):
            values = pa.table(tabulo.open(path).to_arrow(threads=threads)).column("value").to_pylist()
            assert_same_number(values[1], expected)
        else:
            with pytest.raises(pa.ArrowInvalid, match=re.escape(expected_message(token, expected))):
                pa.table(tabulo.open(path).to_arrow(threads=threads))
    out = io.BytesIO()
    if isinstance(expected, float):
        opened(source).to_jsonstat(out)
        assert_same_number(float(json_values(out.getvalue())[1]), expected)
    else:
        with pytest.raises(tabulo.PxError, match=re.escape(expected_message(token, expected))):
            opened(source).to_jsonstat(out)
    problems = [(p.severity, p.message) for p in tabulo.check(io.BytesIO(source)) if p.keyword == "DATA"]
    if isinstance(expected, float):
        assert problems == []
    else:
        # What a numeric export refuses, check calls an error.
        assert len(problems) == 1 and problems[0][0] == "error"
        assert problems[0][1].startswith(expected_message(token, expected))


def json_values(document: bytes) -> list:
    import json
    return json.loads(document, parse_int=float)["value"]  # "-0" stays -0.0


@pytest.mark.parametrize("token, expected", NUMBER_TOKENS, ids=NUMBER_IDS)
def test_px_output_writes_numbers_bare_and_refuses_what_float64_cannot_hold(token, expected):
    out = io.BytesIO()
    if expected in ("overflow", "underflow"):
        with pytest.raises(tabulo.PxError, match=re.escape(expected_message(token, expected))):
            opened(token_cube(token)).to_px(out)
        return
    opened(token_cube(token)).to_px(out)
    data = out.getvalue().split(b"DATA=\n")[1]
    # A number as it stood, anything else quoted as a symbol is.
    assert data.split(b"\n")[1] == (token.encode() if isinstance(expected, float) else f'"{token}"'.encode())


@pytest.mark.parametrize("token, expected", NUMBER_TOKENS, ids=NUMBER_IDS)
def test_a_table_text_value_reads_as_the_file_reads_it(token, expected):
    table = pa.table({"a": ["1", "2", "3"], "value": ["1", token, "3"]})
    out = io.BytesIO()
    if isinstance(expected, float):
        tabulo.write_px(table, out, stub=["a"], heading=[])
        values = pa.table(opened(out.getvalue()).to_arrow()).column("value").to_pylist()
        assert values[1] == expected
    elif expected is None:
        tabulo.write_px(table, out, stub=["a"], heading=[])  # a data symbol, kept
    else:
        message = {"other": "is not a number", "overflow": "is a number too large for float64",
                   "underflow": "is a number too small for float64"}[expected]
        with pytest.raises(tabulo.PxError,
                           match=re.escape(f"row 1: value '{token}' of column 'value' {message}")):
            tabulo.write_px(table, out, stub=["a"], heading=[])
