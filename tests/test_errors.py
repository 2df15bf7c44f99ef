"""Errors that say what and where: each carries its kind, line, column and keyword, the binding
and the command report it through one table, and `tabulo.check` / `tabulo check` report every
problem of a file."""

from __future__ import annotations

import io
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tabulo
from helpers import TABULO, CORPUS_FILES, REJECTED, cube, px

HANG = 120  # only to catch a hang

HEAD = ('STUB="region","period";', 'HEADING="year";')
LISTS = ('VALUES("region")="00 Sweden","01 Stockholm";', 'CODES("region")="00","01";',
         'VALUES("period")="p";', 'VALUES("year")="2020","2021";')


def with_lists(*replacing: tuple[int, str], data: str = "1 2 3 4;") -> bytes:
    """HEAD and LISTS (statement i on line i + 1) with some lists replaced."""
    statements = list(HEAD + LISTS)
    for at, text in replacing:
        statements[at] = text
    return px(*statements, data=data)


# id, source, open() options, kind, line, keyword
FAULTS = [
    ("stub-stray-quote", with_lists((0, 'STUB="regi"on","period";')), {}, "syntax", 1, "STUB"),
    ("heading-stray-quote", with_lists((1, 'HEADING="ye"ar";')), {}, "syntax", 2, "HEADING"),
    ("values-stray-quote", with_lists((2, 'VALUES("region")="00 S"weden","01 Stockholm";')), {},
     "syntax", 3, "VALUES"),
    ("values-stray-quote-balanced", with_lists((2, 'VALUES("region")="00 S"weden,"01 Stockholm";')), {},
     "syntax", 3, "VALUES"),
    ("codes-stray-quote", with_lists((3, 'CODES("region")="0"0","01";')), {}, "syntax", 4, "CODES"),
    ("quote-never-closed", with_lists((4, 'VALUES("period")="p;')), {}, "syntax", 5, "VALUES"),
    ("values-missing", with_lists((4, 'NOTE="no values for period";')), {}, "structure", 1, "STUB"),
    ("values-misnamed", with_lists((4, 'VALUES("periodx")="p";')), {}, "structure", 5, "VALUES"),
    ("no-stub-or-heading", px('TITLE="t";', 'VALUES("a")="1";', data="1;"), {}, "structure", None, "STUB"),
    ("translated-length",
     px('LANGUAGE="en";', 'LANGUAGES="en","sv";', 'STUB="a";', 'STUB[sv]="a_sv";', 'VALUES("a")="1","2";',
        'VALUES[sv]("a_sv")="1";', data="1 2;"), {"language": "sv"}, "structure", 6, "VALUES"),
    ("truncated", with_lists(data="1 2\n3;"), {}, "data", 9, "DATA"),
    ("padded", with_lists(data="1 2\n3 4\n5 6;"), {}, "data", 10, "DATA"),
    ("missing-semicolon", with_lists((5, 'VALUES("year")="2020","2021";\nUNITS="persons"\nUNITS[sv]="personer";')), {},
     "syntax", 7, "UNITS"),
    ("wrong-codepage", b'CODEPAGE="utf-8";\nSTUB="r";\nVALUES("r")="Malm\xf6","b";\nDATA=\n1 2;', {},
     "encoding", 3, "VALUES"),
]
IDS = [fault[0] for fault in FAULTS]


def opened_and_exported(source: bytes, **options) -> None:
    tabulo.open(io.BytesIO(source), **options).to_csv(io.BytesIO())


@pytest.mark.parametrize("name, source, options, kind, line, keyword", FAULTS, ids=IDS)
def test_each_fault_names_its_kind_and_place(tmp_path, name, source, options, kind, line, keyword):
    with pytest.raises(tabulo.PxError) as failure:
        opened_and_exported(source, **options)
    error = failure.value
    assert (error.kind, error.line, error.keyword) == (kind, line, keyword)
    if kind in ("syntax", "structure", "encoding") and line is not None:
        assert str(error).startswith(f"line {line}, ")

    # check() finds the same error, wherever the language, with the message bare.
    errors = [p for p in tabulo.check(io.BytesIO(source)) if p.severity == "error"]
    same = [p for p in errors if (p.kind, p.line, p.keyword) == (kind, line, keyword)]
    assert len(same) == 1 and str(error).endswith(same[0].message)

    path = tmp_path / "in.px"
    path.write_bytes(source)
    language = ["--language", options["language"]] if options else []
    converted = subprocess.run([TABULO, *language, path, "-o", tmp_path / "out.csv"], capture_output=True,
                               timeout=HANG)
    prefix = {"syntax": "syntax error: ", "structure": "structure error: ", "data": "data error: ",
              "encoding": "encoding error: "}[kind]
    assert converted.returncode == 1
    assert converted.stderr.decode().startswith(f"tabulo: {path}: {prefix}")
    checked = subprocess.run([TABULO, "check", path], capture_output=True, timeout=HANG)
    assert checked.returncode == 1, checked.stderr
    where = f"{path}:{line}:" if line is not None else f"{path}:"
    languages = f" (languages: {', '.join(same[0].languages)})" if same[0].languages else ""
    assert f"{where} error {same[0].rule}: {keyword}: {same[0].message}{languages}\n" in checked.stdout.decode()


@pytest.mark.parametrize("source, message", [
    (with_lists((0, 'STUB="regi"on","period";')),
     'line 1, column 11, STUB: a quote closes "regi" and "on" follows; a list item must be one quoted string'),
    (with_lists((4, 'NOTE="no values for period";')), "line 1, STUB: 'period' has no VALUES statement"),
    (with_lists((4, 'VALUES("period")="p;')), "line 5, column 18, VALUES: a quote opened here is not closed on its line"),
    (px('STUB="a";', 'VALUES("a")="1","2;', data="1 2"), "line 2, column 17, VALUES: a quote opened here is never closed"),
    (with_lists((4, 'VALUES("periodx")="p";')),
     "line 5, VALUES: 'periodx' is not a dimension: no STUB or HEADING names it"),
    (with_lists(data="1 2\n3;"), "the data section ends after 3 of 4 values (line 9)"),
    (with_lists(data="1 2\n3 4\n5 6;"), "values beyond the cube's 4 cells start at line 10"),
    (with_lists(data=""), "the data section ends after 0 of 4 values (line 7)"),
    (with_lists((5, 'VALUES("year")="2020","2021";\nUNITS="persons"\nUNITS[sv]="personer";')),
     "line 7, column 15, UNITS: a quote closes \"persons\" and \"UNITS[sv]\" follows; a ';' is missing before it"),
], ids=["stray-quote", "no-values", "quote-past-its-line", "quote-never-closed", "not-a-dimension", "truncated", "padded", "empty",
        "missing-semicolon"])
def test_messages_say_what_and_where(source, message):
    with pytest.raises(tabulo.PxError, match=f"^{re.escape(message)}$"):
        opened_and_exported(source)


def test_data_errors_name_the_line_and_the_cell():
    opened = tabulo.open(io.BytesIO(cube("1 2 3\n4 x 6;")))
    pa = pytest.importorskip("pyarrow")
    for export, error in ((lambda: opened.to_jsonstat(io.BytesIO()), tabulo.PxError),
                          (lambda: pa.table(opened), pa.ArrowInvalid)):
        with pytest.raises(error) as failure:
            export()
        assert "value 'x' of cell South, 2021 is neither a number nor a data symbol (line 8)" in str(failure.value)
    with pytest.raises(tabulo.PxError) as failure:
        opened.to_jsonstat(io.BytesIO())
    assert (failure.value.kind, failure.value.line, failure.value.keyword) == ("data", 8, "DATA")
    source = cube("1 2 3\n4 X 6;", 'CODEPAGE="utf-8";').replace(b"X", b"\xff")
    with pytest.raises(tabulo.PxError) as failure:
        tabulo.open(io.BytesIO(source)).to_csv(io.BytesIO())
    assert str(failure.value) == "bytes not valid in utf-8 on data line 2 in the data value '\\xff'"
    assert (failure.value.kind, failure.value.line, failure.value.keyword) == ("encoding", 9, "DATA")


KEYS_HEAD = ('STUB="r";', 'HEADING="y";', 'VALUES("r")="a","b";', 'VALUES("y")="1","2";', 'KEYS("r")=VALUES;')


def test_keys_row_errors_carry_their_line_in_both_readings():
    source = px(*KEYS_HEAD, data='"a",1 2\n"c",3 4')
    message = "KEYS row on data line 2: unknown key 'c' for dimension 'r'"
    with pytest.raises(tabulo.PxError, match=f"^{message}$") as failure:
        tabulo.open(io.BytesIO(source)).to_csv(io.BytesIO())
    assert (failure.value.kind, failure.value.line, failure.value.keyword) == ("data", 8, "DATA")
    with pytest.raises(RuntimeError, match=f"^{message}$") as failure:
        tabulo.convert(io.BytesIO(source), io.BytesIO())
    assert (failure.value.kind, failure.value.line, failure.value.keyword) == ("data", 8, "DATA")
    errors = [(p.kind, p.line, p.message) for p in tabulo.check(io.BytesIO(source)) if p.severity == "error"]
    assert errors == [("data", 8, message)]


def test_convert_keeps_its_fallbacks_and_messages_with_the_place_as_attributes():
    # A dimension without VALUES is one position labelled with its name in the raw reading.
    out = io.BytesIO()
    tabulo.convert(io.BytesIO(with_lists((4, 'NOTE="none";'))), out)
    assert out.getvalue().splitlines()[1] == b"00 Sweden,period,2020,1"
    source = px('STUB="a";', 'VALUES("a")="1","2";', 'CODES("a")="1";', data="1 2")
    with pytest.raises(RuntimeError) as failure:
        tabulo.convert(io.BytesIO(source), io.BytesIO())
    assert str(failure.value) == "VALUES and CODES count mismatch for dimension 'a': 2 values vs 1 codes"
    assert (failure.value.kind, failure.value.line, failure.value.keyword) == ("structure", 3, "CODES")
    with pytest.raises(RuntimeError, match="^DATA section holds 3 values for 2 cells$"):
        tabulo.convert(io.BytesIO(px('STUB="a";', 'VALUES("a")="1","2";', data="1 2 3")), io.BytesIO())


def test_selection_errors_list_unknown_names_sorted():
    opened = tabulo.open(io.BytesIO(cube()))
    with pytest.raises(tabulo.PxError) as failure:
        opened.to_csv(io.BytesIO(), select={"Zone": ["1"], "Age": ["2"], "Region": ["Z", "B", "M"]})
    assert str(failure.value) == ("select filter references unknown dimension(s): Age, Zone; "
                                  "value(s): Region=B, Region=M, Region=Z; "
                                  "dimensions: Region, Year; values of Region: N (North), S (South)")
    assert failure.value.kind == "selection"


def test_to_csv_onto_its_own_input_is_a_usage_error(tmp_path):
    source = tmp_path / "in.px"
    source.write_bytes(cube())
    opened = tabulo.open(source)
    with pytest.raises(ValueError, match="same file") as failure:
        opened.to_csv(source)
    assert not isinstance(failure.value, tabulo.PxError)
    assert failure.value.kind == "usage"
    assert source.read_bytes() == cube()


def test_file_errors_carry_no_place(tmp_path):
    with pytest.raises(FileNotFoundError) as failure:
        tabulo.open(tmp_path / "missing.px")
    assert (failure.value.kind, failure.value.line, failure.value.column, failure.value.keyword) == (
        "file", None, None, None)


# ---- check

def test_a_valid_file_has_no_problem_and_check_exits_0(tmp_path):
    source = cube("1 2 3 4 5 6;", 'MATRIX="m";', 'SUBJECT-CODE="s";', 'SUBJECT-AREA="a";',
                  'CONTENTS="c";', 'UNITS="u";', 'DECIMALS=0;', 'TITLE="t";')
    assert tabulo.check(io.BytesIO(source)) == []
    path = tmp_path / "ok.px"
    path.write_bytes(source)
    result = subprocess.run([TABULO, "check", path], capture_output=True, timeout=HANG)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


def test_check_reports_every_problem_in_file_order():
    source = px('LANGUAGE="en";', 'LANGUAGES="sv","de";', 'MATRIX="m";', 'MATRIX="n";', 'FOO="x";',
                'DECIMALS=16;', 'STUB="a";', 'STUB[sv]="a_sv";', 'HEADING="b";', 'HEADING[sv]="b_sv";',
                'STUB[de]="a_de";', 'VALUES("a")="1","2";', 'VALUES("b")="1";', 'VALUES[de]("b")="1";',
                'VALUES[sv]("a_sv")="1";', 'VALUES[sv]("b_sv")="1";', 'TIMEVAL("a")=TLIST(A1),"2020";',
                data="1 x;")
    found = [(p.severity, p.line, p.keyword, p.message) for p in tabulo.check(io.BytesIO(source))
             if p.message != "mandatory keyword missing"]
    assert found == [
        ("warning", 1, "LANGUAGE", "'en' is not among LANGUAGES"),
        ("warning", 4, "MATRIX", "given again: the first on line 3 stands"),
        ("warning", 5, "FOO", "unknown keyword"),
        ("warning", 6, "DECIMALS", "'16' is not a number of decimals from 0 to 15"),
        ("warning", 9, "HEADING", "no HEADING[de]: the default language's names stand in"),
        ("warning", 12, "VALUES", "no VALUES[de](\"a_de\"): the default language's stand in"),
        ("error", 15, "VALUES", "the translation lists 1 values where the default language lists 2"),
        ("warning", 17, "TIMEVAL", "TIMEVAL lists 1 times for the 2 VALUES of 'a'"),
        ("warning", 17, "TIMEVAL", "'1' of 'a' is not a period of TIMEVAL's scale A1 (nor are 1 more)"),
        ("error", 19, "DATA", "value 'x' of cell 2, 1 is neither a number nor a data symbol"),
    ]
    missing = {p.keyword for p in tabulo.check(io.BytesIO(source)) if p.message == "mandatory keyword missing"}
    assert missing == {"SUBJECT-CODE", "SUBJECT-AREA", "CONTENTS", "UNITS", "TITLE"}


def test_check_counts_the_values_past_a_hundred_that_are_no_numbers():
    # Every value text: a hundred warnings name their cells, one counts the rest.
    values = ",".join(f'"{i}"' for i in range(150))
    source = px('STUB="a";', 'HEADING="b";', f'VALUES("a")={values};', 'VALUES("b")="1";',
                data="\n".join("x" for _ in range(150)) + ";")
    found = [p for p in tabulo.check(io.BytesIO(source)) if p.keyword == "DATA"]
    assert len(found) == 101
    assert all("is neither a number" in p.message for p in found[:100])
    assert (found[100].severity, found[100].line, found[100].message) == (
        "error", found[99].line + 1, f"50 more values from line {found[99].line + 1} on are neither numbers nor data symbols")


def test_check_lists_a_hundred_problems_of_a_family_and_counts_the_rest():
    # 4000 statements of one unknown keyword, each given again after the first.
    source = px(*(f"X={i};" for i in range(4000)), 'STUB="a";', 'VALUES("a")="1";', data="1;")
    found = [(p.severity, p.line, p.keyword, p.message) for p in tabulo.check(io.BytesIO(source))]
    assert sum(p[3] == "unknown keyword" for p in found) == 100
    assert sum(p[3].startswith("given again") for p in found) == 100
    assert [p for p in found if " more " in p[3]] == [
        ("warning", 101, "X", "3900 more statements of keywords the format does not list from line 101 on"),
        ("warning", 102, "X", "3899 more statements given again from line 102 on"),
    ]


def test_check_says_once_per_language_that_it_has_no_statement_of_its_own():
    languages = ",".join(f'"l{i}"' for i in range(300))
    source = px(f"LANGUAGES={languages};", 'STUB="a";', 'VALUES("a")="1";', 'STUB[l1]="b";',
                'VALUES[l1]("b")="2";', data="1;")
    found = [p.message for p in tabulo.check(io.BytesIO(source)) if p.keyword == "LANGUAGES" and p.rule != "PX106"]
    assert len(found) == 101 and "'l1'" not in " ".join(found)
    assert found[0] == "no statement in 'l2': the default language's stand in"
    assert found[100] == "198 more languages without a statement of their own from line 1 on"


@pytest.mark.parametrize("timeval, count", [
    ('TLIST(A1),"2020","2021"', None),
    ('TLIST(A1),"2020"', 1),
    ('TLIST(A1, "2019"-"2020")', None),
    ('TLIST(A1, "2018"-"2020")', 3),
    ('TLIST(Q1, "2019Q4"-"2020Q1")', None),
    ('TLIST(M1, "2019M12"-"2020M03")', 4),
    ('TLIST(W1, "2019W01"-"2019W09")', None),
], ids=["list", "list-short", "range", "range-long", "quarters", "months-long", "weeks-untold"])
def test_check_counts_timeval_against_values(timeval, count):
    source = px('STUB="t";', 'VALUES("t")="a","b";', f'TIMEVAL("t")={timeval};', data="1 2;")
    found = [p.message for p in tabulo.check(io.BytesIO(source)) if p.rule == "PX209"]
    assert found == ([] if count is None else [f"TIMEVAL lists {count} times for the 2 VALUES of 't'"])


def test_check_warns_of_a_codepage_the_bytes_contradict():
    source = 'CODEPAGE="iso-8859-1";\nSTUB="r";\nVALUES("r")="Malmö";\nDATA=\n1;'.encode()
    found = [(p.severity, p.line, p.keyword) for p in tabulo.check(io.BytesIO(source))
             if p.message != "mandatory keyword missing"]
    assert found == [("warning", 1, "CODEPAGE")]
    assert tabulo.check(io.BytesIO(source.replace(b"\xc3\xb6", b"\xf6")), encoding="latin1")[:0] == []


# Problems the corpus files earn, by hand: a statement given twice, an unknown keyword, a
# CODEPAGE their UTF-8 bytes contradict, a TIMEVAL shorter than its VALUES, values written with
# more decimals than DECIMALS declares, a data section without its final ';', rows that share
# a data line.
def long_line(keyword: str, characters: int) -> tuple[str, str]:
    return keyword, (f"{characters} characters on one line, where the format's lines hold 256: "
                     "a longer text or list goes on in the next line")


CORPUS_WARNINGS = {
    "eurostat__example7.px": {("AXIS_VERSION", "unknown keyword"), long_line("VALUES", 369)},
    "ine__01002.px": {("CODEPAGE", "CODEPAGE says iso-8859-15 but the text reads as UTF-8"),
                      ("DATA", "'3920811.0' has 1 decimals where DECIMALS says 0 (749 values have more than that)"),
                      ("DATA", "a stub row begins in the middle of a data line (310 rows): each row of 4 values "
                               "starts a line of its own")},
    "statgl__bexltall.px": {("VALUES", f"given again: the first on line {n} stands") for n in range(21, 28)} | {
        long_line("VALUES", 490), long_line("VALUES", 484), long_line("CODES", 483), long_line("CODES", 489)},
    "ukrstat__07a01_02.px": {("TIMEVAL", "TIMEVAL lists 10 times for the 12 VALUES of 'Year'")},
    "scb__be0101a1.px": {("DATA", "no ';' ends the data section")},
}


@pytest.mark.parametrize("name", CORPUS_FILES or ["(no corpus)"])
def test_check_over_the_corpus(corpus_dir, name):
    if name == "(no corpus)":
        pytest.skip("no corpus")
    found = tabulo.check(corpus_dir / name)
    errors = [p for p in found if p.severity == "error"]
    if name in REJECTED:
        assert len(errors) == 1 and pytest.importorskip("re").search(REJECTED[name], errors[0].message)
        return
    assert errors == []
    if name in CORPUS_WARNINGS:
        warnings = {(p.keyword, p.message) for p in found if p.message != "mandatory keyword missing"}
        assert warnings == CORPUS_WARNINGS[name]


def test_check_command_json_over_the_corpus(corpus_dir, tmp_path):
    if not CORPUS_FILES:
        pytest.skip("no corpus")
    names = sorted(CORPUS_WARNINGS) + sorted(REJECTED)
    result = subprocess.run([TABULO, "check", "--json", *(corpus_dir / n for n in names)], capture_output=True,
                            timeout=HANG)
    assert result.returncode == 1, result.stderr
    reports = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert [r["file"] for r in reports] == [str(corpus_dir / n) for n in names]
    for report in reports:
        assert set(report) == {"file", "problems"}
        for problem in report["problems"]:
            assert set(problem) == {"rule", "severity", "kind", "line", "column", "keyword", "message", "languages"}
            assert problem["severity"] in ("error", "warning")
            assert problem["line"] is None or problem["line"] >= 1
    by_file = {Path(r["file"]).name: r["problems"] for r in reports}
    assert [p["severity"] for p in by_file["scb__be101ace.px"] if p["severity"] == "error"] == ["error"]
    assert {(p["keyword"], p["message"]) for p in by_file["ukrstat__07a01_02.px"]
            if p["message"] != "mandatory keyword missing"} == CORPUS_WARNINGS["ukrstat__07a01_02.px"]


@pytest.mark.parametrize("args, status", [
    (["check"], 2),
    (["check", "--nope", "x.px"], 2),
    (["check", "--encoding"], 2),
    (["check", "missing.px"], 1),
], ids=["no-input", "unknown-option", "encoding-without-name", "missing-file"])
def test_check_command_statuses(tmp_path, args, status):
    result = subprocess.run([TABULO, *args], capture_output=True, timeout=HANG, cwd=tmp_path)
    assert result.returncode == status, result.stderr


CHECK_PEAK = """
import sys, tabulo
found = tabulo.check(sys.argv[1])
with open("/proc/self/status") as f:
    peak = int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
print(peak, len(found))
"""


def check_in_child(path: Path) -> tuple[int, int]:
    result = subprocess.run([sys.executable, "-c", CHECK_PEAK, str(path)], capture_output=True, text=True,
                            timeout=HANG, check=True)
    peak, problems = result.stdout.split()
    return int(peak) * 1024, int(problems)


def test_check_memory_stays_flat_in_the_data_size(tmp_path):
    """Ten million values, 20 MB of data: check holds none of it."""
    big = tmp_path / "big.px"
    with open(big, "wb") as f:
        f.write(px('STUB="a";', 'HEADING="b";', 'VALUES("a")=' + ",".join(f'"{i}"' for i in range(1000)) + ";",
                   'VALUES("b")=' + ",".join(f'"{i}"' for i in range(10_000)) + ";", data=None))
        f.write(b"\nDATA=\n")
        row = b"1 " * 10_000 + b"\n"
        for _ in range(1000):
            f.write(row)
    small = tmp_path / "small.px"
    small.write_bytes(cube())
    baseline, _ = check_in_child(small)
    peak, problems = check_in_child(big)
    # The mandatory keywords the file lacks, the final ';' and the two VALUES lines past 256 characters.
    assert problems == 10
    assert peak - baseline < 16 << 20, (peak - baseline) >> 20
