"""PX out: Cube.to_px() and `tabulo --to px`; what is written reads back as the same cube."""

from __future__ import annotations

import io
import subprocess
import sys
from pathlib import Path

import pytest

import tabulo
from helpers import TABULO, CORPUS_FILES, DATA_DIR, REJECTED, cube

# Written for what was written, and KEYS (the data is written dense).
REWRITTEN = {"CHARSET", "CODEPAGE", "KEYS"}


def to_px(opened: tabulo.Cube, **options) -> bytes:
    out = io.BytesIO()
    opened.to_px(out, **options)
    return out.getvalue()


def csv_of(opened: tabulo.Cube, **options) -> bytes:
    out = io.BytesIO()
    opened.to_csv(out, include_codes=True, status=True, **options)
    return out.getvalue()


def statements(opened: tabulo.Cube, languages: set[str | None] | None = None) -> list:
    return sorted(
        (s.keyword, s.language or "", s.subkeys, s.values)
        for s in opened.metadata
        if s.keyword not in REWRITTEN and s.keyword not in {"LANGUAGE", "LANGUAGES"}
    )


def same_cube(a: tabulo.Cube, b: tabulo.Cube) -> None:
    assert (a.shape, a.languages, a.language, a.title, a.units, a.decimals) == (
        b.shape, b.languages, b.language, b.title, b.units, b.decimals)
    for x, y in zip(a.dimensions, b.dimensions):
        assert (x.name, x.labels, x.codes, x.has_codes, x.role, x.time_scale) == (
            y.name, y.labels, y.codes, y.has_codes, y.role, y.time_scale)


@pytest.mark.parametrize("name", [n for n in CORPUS_FILES if n not in REJECTED] or ["(no corpus)"])
def test_corpus_file_round_trip(corpus_dir, name):
    source = tabulo.open(corpus_dir / name)
    for language in source.languages or [None]:
        original = tabulo.open(corpus_dir / name, language=language)
        again = tabulo.open(io.BytesIO(to_px(original)), language=language)
        same_cube(original, again)
        assert statements(again) == statements(original)
        assert csv_of(again) == csv_of(original)
    # A selection: each dimension's first and last value.
    select = {d.name: sorted({d.codes[0], d.codes[-1]}) for d in source.dimensions if d.codes}
    kept = tabulo.open(io.BytesIO(to_px(source, select=select)))
    assert kept.cells <= source.cells
    assert csv_of(kept) == csv_of(source, select=select)


def test_keys_file_written_dense():
    sparse = tabulo.open(DATA_DIR / "scb__be101acekeys.px")
    dense = tabulo.open(io.BytesIO(to_px(sparse)))
    assert csv_of(dense) == csv_of(sparse)
    assert not [s for s in dense.metadata if s.keyword == "KEYS"]


def test_encoding_and_errors():
    source = tabulo.open(io.BytesIO(cube("1 2 3 4 5 6;", 'TITLE="Regn i Malmö";')))
    latin = to_px(source, encoding="iso-8859-1")
    assert 'TITLE="Regn i Malm\xf6";'.encode("latin-1") in latin
    assert b'CODEPAGE="iso-8859-1";' in latin
    assert csv_of(tabulo.open(io.BytesIO(latin))) == csv_of(source)
    greek = tabulo.open(io.BytesIO(cube("1 2 3 4 5 6;", 'TITLE="Ελλάδα";')))
    with pytest.raises(tabulo.PxError, match="cannot be written in iso-8859-1"):
        to_px(greek, encoding="iso-8859-1")
    with pytest.raises(tabulo.PxError, match="unknown value"):
        to_px(source, select={"Year": ["2031"]})


def test_command_writes_px(tmp_path):
    sample = DATA_DIR / "statgl__soxati4.px"
    done = subprocess.run([TABULO, "--to", "px", "--language", "da", "--select", "tid=2021", sample],
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    written = tabulo.open(io.BytesIO(done.stdout))
    assert written.languages == ["da"] and written.shape == (12, 6, 2, 1)
    original = tabulo.open(sample, language="da")
    assert csv_of(written) == csv_of(original, select={"tid": ["2021"]})


def test_a_label_holding_quotes_is_refused_not_written_bare():
    # Read leniently, but the format has no way to write it back.
    source = b'STUB="r";\nVALUES("r")=say "hi","x";\nDATA=\n1 2;\n'
    opened = tabulo.open(io.BytesIO(source))
    assert opened.dimensions[0].labels == ['say "hi"', "x"]
    with pytest.raises(tabulo.PxError, match="the item 'say \"hi\"' holds a quote"):
        to_px(opened)
    problems = [p for p in tabulo.check(io.BytesIO(source)) if p.severity == "error"]
    assert [(p.line, p.column, p.keyword, p.message) for p in problems] == [
        (2, 13, "VALUES", 'the item say "hi" is not quoted; a text item must be one quoted string')]


@pytest.mark.parametrize("statement", [
    'NOTE=abc;', 'VALUES("r")="a",b;', 'TITLE="a" "b" c;',
])
def test_check_names_an_unquoted_text_item(statement):
    source = f'STUB="r";\nVALUES("r")="a","b";\n{statement}\nDATA=\n1 2;\n'.encode()
    problems = [p for p in tabulo.check(io.BytesIO(source)) if p.severity == "error"]
    assert len(problems) == 1 and problems[0].line == 3
    assert problems[0].message.endswith((" is not quoted; a text item must be one quoted string",
                                         "; a text is quoted strings only"))


def test_check_takes_the_items_written_bare():
    source = (b'STUB="r";\nHEADING="t";\nVALUES("r")="a","b";\nVALUES("t")="2020";\n'
              b'TIMEVAL("t")=TLIST(A1, "2020"-"2020");\nDECIMALS=1;\nELIMINATION("r")=YES;\n'
              b'PRECISION("r","a")=2;\nKEYS("r")=VALUES;\nDATA=\n"a" 1\n"b" 2;\n')
    assert [p for p in tabulo.check(io.BytesIO(source)) if "quoted" in p.message] == []


# Sets in which the format's ASCII syntax cannot be written byte for byte:
# wider units, EBCDIC, ASCII escaped (UTF-7), shifts into double bytes whose
# bytes include '"' (ISO-2022), letters in the control bytes (VISCII).
NO_ASCII_SYNTAX = ["utf-16", "utf-16le", "utf-32", "ucs-2", "utf-7", "cp500", "ibm037",
                   "iso-2022-jp", "iso-2022-kr", "viscii"]
# Multibyte sets whose second bytes are letters or punctuation, never '"'.
ASCII_SYNTAX = {"shift_jis": "ソ表", "cp932": "ソ表", "big5": "許功蓋", "gbk": "中文",
                "gb18030": "中文😀", "euc-jp": "日本", "euc-kr": "한국", "windows-1252": "Æøå"}


def labelled_cube(label: str) -> bytes:
    return cube("1 2 3 4 5 6;").replace(b'"South"', f'"{label}"'.encode())


@pytest.mark.parametrize("encoding", NO_ASCII_SYNTAX)
def test_a_set_that_cannot_carry_the_syntax_is_refused_by_every_writer(encoding):
    import pyarrow as pa
    message = f"^encoding '{encoding}' cannot write a PX file"
    opened = tabulo.open(io.BytesIO(cube()))
    with pytest.raises(tabulo.PxError, match=message):
        to_px(opened, encoding=encoding)
    with pytest.raises(tabulo.PxError, match=message):
        tabulo.write_px(pa.table({"r": ["a"], "value": [1]}), io.BytesIO(), stub=["r"], heading=[],
                        encoding=encoding)


@pytest.mark.parametrize("encoding, label", ASCII_SYNTAX.items(), ids=ASCII_SYNTAX)
def test_a_multibyte_set_round_trips(encoding, label):
    opened = tabulo.open(io.BytesIO(labelled_cube(label)))
    written = to_px(opened, encoding=encoding)
    assert f'CODEPAGE="{encoding}"'.encode() in written
    again = tabulo.open(io.BytesIO(written))
    assert again.dimensions[0].labels == ["North", label]
    assert csv_of(again) == csv_of(opened)


MULTILINGUAL = [n for n in CORPUS_FILES if n not in REJECTED and n.startswith(("statgl__bexltall", "statgl__tux01", "scb__tab002", "statfi__issue220", "bfs__"))]


@pytest.mark.parametrize("name", MULTILINGUAL or ["(no corpus)"])
def test_the_first_language_asked_for_becomes_the_default(corpus_dir, name):
    source = tabulo.open(corpus_dir / name)
    wanted = source.languages[::-1]  # the file's default last
    written = to_px(source, languages=wanted)
    again = tabulo.open(io.BytesIO(written))
    assert again.language == wanted[0] and again.languages[0] == wanted[0]
    assert sorted(again.languages) == sorted(wanted)
    # Each language reads as it did, the old default included.
    for language in wanted:
        a = tabulo.open(corpus_dir / name, language=language)
        b = tabulo.open(io.BytesIO(written), language=language)
        assert (a.title, a.units, a.decimals, a.shape) == (b.title, b.units, b.decimals, b.shape)
        assert [(d.name, d.labels, d.codes) for d in a.dimensions] == [
            (d.name, d.labels, d.codes) for d in b.dimensions]
        assert csv_of(a) == csv_of(b)


def test_a_translation_listing_other_dimensions_writes_with_a_selection():
    # STUB[en] names two dimensions where the cube has one: its statements
    # cannot be matched by position, and the selection must not index them.
    source = (
        b'CHARSET="ANSI";\nLANGUAGE="sv";\nLANGUAGES="sv","en";\nMATRIX="T";\n'
        b'TITLE="t";\nTITLE[en]="t";\nCONTENTS="c";\nCONTENTS[en]="c";\nUNITS="n";\nUNITS[en]="n";\n'
        b'STUB="region";\nSTUB[en]="region","extra";\nHEADING="year";\nHEADING[en]="year";\n'
        b'VALUES("region")="A","B";\nVALUES[en]("region")="A","B";\n'
        b'VALUES("year")="2020","2021";\nVALUES[en]("year")="2020","2021";\n'
        b'NOTE[en]("year")="n";\nDATA=\n1 2\n3 4;\n'
    )
    opened = tabulo.open(io.BytesIO(source))
    with pytest.raises(tabulo.PxError, match="would not read back: .*STUB/HEADING in language 'en'"):
        to_px(opened, select={"region": ["B"], "year": ["2021"]})
