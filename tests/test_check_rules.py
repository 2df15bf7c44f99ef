"""check as the publisher's gate: every problem names its rule; the rules are one table that
the README lists; the command's filters, --strict, SARIF and folders."""

from __future__ import annotations

import io
import json
import re
import subprocess
import zipfile
from pathlib import Path

import jsonschema
import pytest

import tabulo
from helpers import TABULO

HANG = 60

# A small valid bilingual file: each mistake below is one edit of one of its lines.
VALID = [
    'CHARSET="ANSI";',
    'AXIS-VERSION="2013";',
    'LANGUAGE="en";',
    'LANGUAGES="en","sv";',
    'CREATION-DATE="20250101 10:00";',
    'DECIMALS=1;',
    'MATRIX="POP01";',
    'SUBJECT-CODE="BE";',
    'SUBJECT-AREA="Population";',
    'SUBJECT-AREA[sv]="Befolkning";',
    'CONTENTS="Population";',
    'CONTENTS[sv]="Befolkning";',
    'UNITS="persons";',
    'UNITS[sv]="personer";',
    'TITLE="Population by region and year";',
    'TITLE[sv]="Befolkning efter region och år";',
    'STUB="region";',
    'STUB[sv]="region";',
    'HEADING="year";',
    'HEADING[sv]="år";',
    'VALUES("region")="North","South";',
    'VALUES[sv]("region")="Norr","Söder";',
    'VALUES("year")="2023","2024";',
    'VALUES[sv]("år")="2023","2024";',
    'CODES("region")="N","S";',
    'CODES[sv]("region")="N","S";',
    'TIMEVAL("year")=TLIST(A1),"2023","2024";',
    'TIMEVAL[sv]("år")=TLIST(A1),"2023","2024";',
    'NOTE="Counted at the end of the year.";',
    'NOTE[sv]="Räknat vid årets slut.";',
    'DATA=',
    '1.5 2.5',
    '3.5 4.5;',
]


def line_of(start: str) -> int:
    return next(i for i, text in enumerate(VALID, 1) if text.startswith(start))


def edited(start: str, new: str) -> bytes:
    lines = list(VALID)
    lines[line_of(start) - 1] = new
    return ("\n".join(lines) + "\n").encode()


# A publisher's mistake: the line it edits (by its start), the line as edited, the rule, and
# the line it is reported at when not the edited one.
MISTAKES = [
    ("stray-quote", 'VALUES("region")', 'VALUES("region")="North"x,"South";', "PX101"),
    ("unquoted-item", 'NOTE="', 'NOTE=Counted;', "PX105"),
    ("swallowed-statement", 'NOTE="', 'NOTE="Counted at the end of the year."', "PX103"),
    ("unknown-keyword", 'NOTE="', 'NOTES="Counted.";', "PX110"),
    ("given-again", 'SUBJECT-CODE', 'MATRIX="POP02";', "PX111"),
    ("date-form", 'CREATION-DATE', 'CREATION-DATE="27.02.2013";', "PX113"),
    ("decimals-range", 'DECIMALS', 'DECIMALS=16;', "PX114"),
    ("language-unlisted", 'LANGUAGE=', 'LANGUAGE="de";', "PX115"),
    ("empty-value", 'SUBJECT-CODE', 'SUBJECT-CODE="";', "PX118"),
    ("undeclared-language", 'TITLE[sv]', 'TITLE[de]="Bevölkerung";', "PX119"),
    ("codes-count", 'CODES("region")', 'CODES("region")="N";', "PX204"),
    ("translated-values", 'VALUES[sv]("region")', 'VALUES[sv]("region")="Norr";', "PX206"),
    # Placed at the default language's statement that stands in.
    ("stand-in", 'VALUES[sv]("år")', 'VALUES[sv]("year")="2023","2024";', "PX207", 'VALUES("year")'),
    ("timeval-count", 'TIMEVAL("year")', 'TIMEVAL("year")=TLIST(A1),"2023";', "PX209"),
    ("timeval-times", 'TIMEVAL("year")', 'TIMEVAL("year")=TLIST(A1),"2023","2025";', "PX210"),
    ("period-form", 'VALUES("year")', 'VALUES("year")="2023","2024H1";', "PX211", 'TIMEVAL("year")'),
    ("duplicate-code", 'CODES("region")', 'CODES("region")="N","N";', "PX212"),
    ("duplicate-label", 'VALUES("year")', 'VALUES("year")="2023","2023";', "PX213"),
    ("content-units", 'NOTE="', 'CONTVARIABLE="region";', "PX214"),
    ("content-last-updated", 'NOTE="', 'CONTVARIABLE="region";', "PX215"),
    ("not-a-number", '1.5 2.5', '1.5 n/a', "PX301"),
    ("extra-decimals", '1.5 2.5', '1.5 2.55', "PX302"),
    ("data-count", '3.5 4.5;', '3.5;', "PX300"),
    ("data-end", '3.5 4.5;', '3.5 4.5', "PX306"),
    ("number-out-of-range", '1.5 2.5', '1.5 1e400', "PX303"),
    ("unquoted-values-item", 'VALUES("region")', 'VALUES("region")=North,"South";', "PX105"),
    ("line-length", 'NOTE="', 'NOTE="' + "Counted at the end of the year. " * 9 + '";', "PX106"),
    # Placed at the default language's text that stands in.
    ("untranslated-text", 'TITLE[sv]', 'NOTE[de]="Gezählt";', "PX120", 'TITLE="'),
    ("extra-decimals-exponent", '1.5 2.5', '1.5 255E-2', "PX302"),
]


def test_the_fixture_is_valid():
    assert tabulo.check(io.BytesIO(edited("NOTE=", VALID[line_of("NOTE=") - 1]))) == []


@pytest.mark.parametrize(("period", "rules"), [
    *((p, []) for p in ["2024", "2024H2", "2024Q3", "2024K3", "2024M03", "202403", "2020W53"]),
    ("2024W53", ["PX211"]),  # 2024 has 52 ISO weeks
])
def test_period_codes_as_offices_write_them(period, rules):
    scale = {"H": "H1", "Q": "Q1", "K": "Q1", "M": "M1", "W": "W1"}.get(period[4:5], "M1" if len(period) == 6 else "A1")
    lines = [line for line in VALID if "year" not in line and "år" not in line]
    lines[lines.index('DATA=')] = 'HEADING="year";\nVALUES("year")="%s";\nTIMEVAL("year")=TLIST(%s),"%s";\nDATA=' % (
        period, scale, period)
    source = "\n".join(lines).replace("1.5 2.5\n3.5 4.5;", "1.5\n3.5;") + "\n"
    assert [p.rule for p in tabulo.check(io.BytesIO(source.encode())) if p.rule.startswith("PX21")] == rules


@pytest.mark.parametrize("data", ["1.5 2.5\n3.5 4x5;", "1.5 2.5\n3.5 1e999;"])
def test_a_value_that_is_no_number_is_named_with_its_cell(data):
    source = edited("1.5 2.5", data.split("\n")[0]).replace(b"3.5 4.5;", data.split("\n")[1].encode())
    [found] = tabulo.check(io.BytesIO(source))
    assert found.line == line_of("3.5 4.5;") and "South, 2024" in found.message, found


def test_the_data_is_read_after_a_slip_in_a_statement_no_reader_interprets():
    source = edited("3.5 4.5;", "3.5;").replace(b'NOTE="Counted at the end of the year.";',
                                                 b'NOTE="Counted"x;')
    assert {p.rule for p in tabulo.check(io.BytesIO(source))} >= {"PX101", "PX300"}


@pytest.mark.parametrize(("line", "rules"), [
    ('NOTE="' + "å" * 248 + '";', []),  # 256 characters in 504 bytes
    ('NOTE="' + "a" * 249 + '";', ["PX106"]),  # 257
    ('NOTE="' + "a " * 100 + '"\n"' + "a " * 100 + '";', []),  # a long text as the format splits it
], ids=["characters-not-bytes", "one-past", "split"])
def test_line_length_counts_characters(line, rules):
    assert [p.rule for p in tabulo.check(io.BytesIO(edited('NOTE="', line)))] == rules


def test_a_problem_of_several_languages_is_said_once_with_them(tmp_path):
    # Swedish has no CODES of its own: the default's, with a code twice, stand in.
    source = edited('CODES("region")', 'CODES("region")="N","N";').replace(b'CODES[sv]("region")="N","S";\n', b"")
    assert [(p.rule, p.languages) for p in tabulo.check(io.BytesIO(source))] == [("PX212", ["en", "sv"])]
    assert [(p.rule, p.languages) for p in tabulo.check(io.BytesIO(edited("DECIMALS", "DECIMALS=16;")))] == [
        ("PX114", [])]  # a statement's own, whatever the language
    path = tmp_path / "a.px"
    path.write_bytes(source)
    text = subprocess.run([TABULO, "check", path], capture_output=True, timeout=HANG).stdout.decode()
    assert text.splitlines() == [f"{path}:{line_of('CODES(')}: error PX212: CODES: 'N' is listed twice for "
                                 "'region' (languages: en, sv)"]
    listed = subprocess.run([TABULO, "check", "--format", "json", path], capture_output=True, timeout=HANG)
    assert [p["languages"] for p in json.loads(listed.stdout)["problems"]] == [["en", "sv"]]


def test_units_per_content_value():
    source = edited('NOTE="', 'CONTVARIABLE="region";\nLAST-UPDATED("North")="20250101 10:00";').replace(
        b'UNITS="persons";', b'UNITS("North")="persons";')
    found = [(p.rule, p.message, p.languages) for p in tabulo.check(io.BytesIO(source))]
    # Given for one content: the other is named, and UNITS counts as given. A date is said
    # once, in the default language.
    assert found == [
        ("PX214", "no UNITS(\"value\") for the content value 'South' of 'region'", ["en"]),
        ("PX215", "no LAST-UPDATED(\"value\") for the content value 'South' of 'region'", ["en"]),
        ("PX214", "no UNITS(\"value\") for the content values 'Norr', 'Söder' of 'region'", ["sv"]),
    ]


def keyed(rows: str) -> bytes:
    lines = VALID[: VALID.index("DATA=")] + ['KEYS("region")=CODES;', "DATA=", rows]
    return ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize(("rows", "rule"), [
    ('"N",1.5 2.5\n"S",3.5 4.5;', None),
    ('"N",1.5 2.5\n"W",3.5 4.5;', "PX304"),  # no region has the code W
    ('"N",1.5 2.5\n"N",3.5 4.5;', "PX305"),
], ids=["valid", "unknown-key", "duplicate-key-row"])
def test_keys_rows_that_no_reader_takes(rows, rule):
    found = [(p.rule, p.line) for p in tabulo.check(io.BytesIO(keyed(rows)))]
    assert found == ([(rule, line_of("DATA=") + 3)] if rule else [])


@pytest.mark.parametrize("mistake", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_each_mistake_names_its_rule_at_its_line(mistake, tmp_path):
    _, start, new, rule, *at = mistake
    source = edited(start, new)
    line = line_of(at[0] if at else start)
    found = {(p.rule, p.line) for p in tabulo.check(io.BytesIO(source))}
    assert (rule, line) in found, found
    severity = next(r["severity"] for r in RULES if r["id"] == rule)
    path = tmp_path / "a.px"
    path.write_bytes(source)
    result = subprocess.run([TABULO, "check", path], capture_output=True, timeout=HANG)
    assert f"{path}:{line}: {severity} {rule}: " in result.stdout.decode()
    assert result.returncode == (1 if severity == "error" else 0)


def rules_of_sarif(log: dict) -> list[dict]:
    return log["runs"][0]["tool"]["driver"]["rules"]


def _rules() -> list[dict]:
    rows = subprocess.run([TABULO, "check", "--rules"], capture_output=True, timeout=HANG, check=True)
    table = [line.split(" | ") for line in rows.stdout.decode().splitlines()[2:]]
    return [{"id": row[0].lstrip("| "), "severity": row[1], "name": row[2]} for row in table]


RULES = _rules() if TABULO.exists() else []


def test_the_readme_lists_the_rules_of_the_table():
    readme = (Path(__file__).parents[1] / "README.md").read_text()
    section = re.search(r"<!-- rules: start -->\n(.*)<!-- rules: end -->", readme, re.S).group(1)
    listed = subprocess.run([TABULO, "check", "--rules"], capture_output=True, timeout=HANG, check=True)
    assert section == listed.stdout.decode()
    ids = [r["id"] for r in RULES]
    assert ids == sorted(set(ids)) and all(re.fullmatch(r"PX\d{3}", i) for i in ids)
    assert {m[3] for m in MISTAKES} <= set(ids)


def test_strict_select_and_ignore(tmp_path):
    path = tmp_path / "a.px"
    path.write_bytes(edited("DECIMALS", "DECIMALS=16;"))  # a warning only

    def run(*options):
        result = subprocess.run([TABULO, "check", *options, path], capture_output=True, timeout=HANG)
        return result.returncode, re.findall(r" (?:error|warning) (PX\d+):", result.stdout.decode())

    assert run() == (0, ["PX114"])
    assert run("--strict") == (1, ["PX114"])
    assert run("--strict", "--ignore", "PX114") == (0, [])
    assert run("--select", "PX2,PX3") == (0, [])
    assert run("--select=PX1") == (0, ["PX114"])
    assert run("--select", "PX7")[0] == 2  # no such rule
    problems = tabulo.check(path, select="PX1", ignore=["PX114"])
    assert problems == []
    assert [p.rule for p in tabulo.check(path, select=["PX11"])] == ["PX114"]
    with pytest.raises(ValueError):
        tabulo.check(path, select="QQ")


def test_sarif_log(tmp_path):
    (tmp_path / "a b.px").write_bytes(edited("1.5 2.5", "1.5 n/a"))
    (tmp_path / "c.px").write_bytes(edited("DECIMALS", "DECIMALS=16;"))
    result = subprocess.run([TABULO, "check", "--format", "sarif", tmp_path / "a b.px", tmp_path / "c.px"],
                            capture_output=True, timeout=HANG)
    assert result.returncode == 1
    log = json.loads(result.stdout)
    jsonschema.validate(log, json.loads((Path(__file__).parent / "data" / "sarif-schema-2.1.0.json").read_text()),
                        format_checker=jsonschema.Draft7Validator.FORMAT_CHECKER)
    # The fields code-scanning tools read.
    assert log["version"] == "2.1.0" and len(log["runs"]) == 1
    run = log["runs"][0]
    assert run["tool"]["driver"]["name"] == "tabulo"
    assert [(r["id"], r["defaultConfiguration"]["level"]) for r in rules_of_sarif(log)] == [
        (r["id"], r["severity"]) for r in RULES]
    assert all(r["shortDescription"]["text"] for r in rules_of_sarif(log))
    results = [(r["ruleId"], r["level"], r["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
                r["locations"][0]["physicalLocation"]["region"]["startLine"]) for r in run["results"]]
    base = "file://" + str(tmp_path).replace(" ", "%20")
    assert results == [("PX301", "error", base + "/a%20b.px", line_of("1.5 2.5")),
                       ("PX114", "warning", base + "/c.px", line_of("DECIMALS"))]
    assert all(r["message"]["text"] for r in run["results"])


def test_a_folder(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.px").write_bytes(edited("NOTE=", VALID[line_of("NOTE=") - 1]))
    (tmp_path / "sub" / "b.px").write_bytes(edited("1.5 2.5", "1.5 n/a"))
    with zipfile.ZipFile(tmp_path / "sub" / "c.zip", "w") as archive:
        archive.writestr("c.px", edited("MATRIX", 'MATRIX="POP02";'))
    (tmp_path / "notes.txt").write_text("not a table")
    result = subprocess.run([TABULO, "check", tmp_path], capture_output=True, timeout=HANG)
    assert result.returncode == 1
    out = result.stdout.decode()
    # b.px has the MATRIX of a.px; c.zip another.
    assert re.findall(r"^(\S+?):(?:\d+:)? (?:error|warning) (PX\d+)", out, re.M) == [
        (str(tmp_path / "sub" / "b.px"), "PX301"), (str(tmp_path / "sub" / "b.px"), "PX900")]
    assert result.stderr.decode() == "3 files, 1 with errors, 1 with warnings\n"


@pytest.mark.parametrize(("other", "rule", "how"), [
    (edited("NOTE=", VALID[line_of("NOTE=") - 1]), "PX900", ""),  # the same file twice
    (edited("CHARSET", 'CODEPAGE="iso-8859-1";').decode().encode("latin-1"), "PX901",
     ", in utf-8 where this file is in iso-8859-1"),
    (b"\n".join(line.encode() for line in VALID if "[sv]" not in line).replace(b'"en","sv"', b'"en"'), "PX901",
     ", in en, sv where this file is in en"),
], ids=["twice", "another-encoding", "another-language"])
def test_the_same_table_in_several_files(tmp_path, other, rule, how):
    (tmp_path / "a.px").write_bytes(edited("NOTE=", VALID[line_of("NOTE=") - 1]))
    (tmp_path / "b.px").write_bytes(other)
    result = subprocess.run([TABULO, "check", tmp_path], capture_output=True, timeout=HANG)
    said = f"{tmp_path / 'b.px'}: warning {rule}: MATRIX: 'POP01' is the MATRIX of {tmp_path / 'a.px'} too{how}"
    assert result.stdout.decode().splitlines() == [said + (": one table is one file, its languages in LANGUAGES"
                                                           if how else "")]


@pytest.mark.parametrize("form", ["text", "json", "sarif"])
def test_a_folder_on_several_threads_reads_as_on_one(tmp_path, form):
    mistakes = MISTAKES[:12]
    for i, (_, start, new, *_) in enumerate(mistakes):
        (tmp_path / f"{i:02}.px").write_bytes(edited(start, new))
    (tmp_path / "valid.px").write_bytes(edited("NOTE=", VALID[line_of("NOTE=") - 1]))
    (tmp_path / "broken.px").write_bytes(b"STUB=\"a\";\nDATA=\n1;")
    runs = [subprocess.run([TABULO, "check", "--format", form, *jobs, tmp_path], capture_output=True,
                           timeout=HANG) for jobs in ([], ["-j", "1"], ["-j", "3"], ["--jobs=8"])]
    assert runs[0].stdout.count(b"PX") > len(mistakes)
    assert {(r.returncode, r.stdout, r.stderr) for r in runs} == {(runs[0].returncode, runs[0].stdout, runs[0].stderr)}
    assert runs[0].stderr.decode() == f"{len(mistakes) + 2} files, 6 with errors, 13 with warnings\n"
