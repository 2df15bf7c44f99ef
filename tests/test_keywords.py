"""Every keyword of the format's documentation, with the value form the documentation gives it,
through both the reader and check: open() reads it and check() finds nothing wrong; malformed values
are check problems, and refuse the file only in a statement the reader interprets."""

from __future__ import annotations

import io

import pytest

import tabulo
from helpers import px

# A bilingual cube with every mandatory keyword; the statement under test goes on line 1, in place of
# the base's own statement of that keyword.
BASE = ['LANGUAGES="en","sv";', 'MATRIX="M1";', 'SUBJECT-CODE="BE";', 'SUBJECT-AREA="Population";',
        'CONTENTS="Population";', 'UNITS="persons";', 'DECIMALS=0;', 'TITLE="Population by region and year";',
        'STUB="region";', 'HEADING="year";', 'VALUES("region")="00 Sweden","01 Stockholm";',
        'CODES("region")="00","01";', 'VALUES("year")="1994","1995","1996";',
        'STUB[sv]="region";', 'HEADING[sv]="år";', 'VALUES[sv]("region")="00 Riket","01 Stockholms län";',
        'VALUES[sv]("år")="1994","1995","1996";', 'SUBJECT-AREA[sv]="Befolkning";', 'CONTENTS[sv]="Befolkning";',
        'UNITS[sv]="personer";', 'TITLE[sv]="Befolkning efter region och år";']
DATA = "1 2 3 4 5 6;"

# keyword: a statement with the documented value form.
DOCUMENTED = {
    "AGGREGALLOWED": "AGGREGALLOWED=NO;",
    "ATTRIBUTE-ID": 'ATTRIBUTE-ID="ObsStatus","ObsConf";',
    "ATTRIBUTE-TEXT": 'ATTRIBUTE-TEXT("ObsStatus")="Observation status";',
    "ATTRIBUTES": 'ATTRIBUTES="A","F";',
    "AUTOPEN": "AUTOPEN=YES;",
    "AXIS-VERSION": 'AXIS-VERSION="2013";',
    "BASEPERIOD": 'BASEPERIOD="2010=100";',
    "CELLNOTE": 'CELLNOTE("*","1995")="Preliminary";',
    "CELLNOTEX": 'CELLNOTEX("00 Sweden","1995")="Preliminary";',
    "CFPRICES": 'CFPRICES="C";',
    "CHARSET": 'CHARSET="ANSI";',
    "CODEPAGE": 'CODEPAGE="utf-8";',
    "CODES": 'CODES("year")="1994","1995","1996";',
    "CONFIDENTIAL": "CONFIDENTIAL=1;",
    "CONTACT": 'CONTACT="Statistics, phone 123"\n"e-mail info@example.org";',
    "CONTENTS": 'CONTENTS="Population";',
    # With its UNITS and LAST-UPDATED per content, as a contents variable asks.
    "CONTVARIABLE": 'CONTVARIABLE="region";\nUNITS("00 Sweden")="persons";\nUNITS("01 Stockholm")="persons";\n'
                    'UNITS[sv]("00 Riket")="personer";\nUNITS[sv]("01 Stockholms län")="personer";\n'
                    'LAST-UPDATED("00 Sweden")="20130227 10:00";\nLAST-UPDATED("01 Stockholm")="20130227 10:00";',
    "COPYRIGHT": "COPYRIGHT=YES;",
    "CREATION-DATE": 'CREATION-DATE="20130227 10:00";',
    "DATABASE": 'DATABASE="Population database";',
    "DATANOTE": 'DATANOTE="A";',
    "DATANOTECELL": 'DATANOTECELL("*","1995")="P";',
    "DATANOTESUM": 'DATANOTESUM="S";',
    "DATASYMBOL1": 'DATASYMBOL1="..";',
    "DATASYMBOL2": 'DATASYMBOL2="...";',
    "DATASYMBOL3": 'DATASYMBOL3="....";',
    "DATASYMBOL4": 'DATASYMBOL4=".....";',
    "DATASYMBOL5": 'DATASYMBOL5="......";',
    "DATASYMBOL6": 'DATASYMBOL6="-";',
    "DATASYMBOLNIL": 'DATASYMBOLNIL="-";',
    "DATASYMBOLSUM": 'DATASYMBOLSUM=".......";',
    "DAYADJ": "DAYADJ=NO;",
    "DECIMALS": "DECIMALS=1;",
    "DEFAULT-GRAPH": "DEFAULT-GRAPH=2;",
    "DESCRIPTION": 'DESCRIPTION="Population by region and year";',
    "DESCRIPTIONDEFAULT": "DESCRIPTIONDEFAULT=YES;",
    "DIRECTORY-PATH": 'DIRECTORY-PATH="BE/BE0101";',
    "DOMAIN": 'DOMAIN("region")="RegionCounty";',
    "DOUBLECOLUMN": 'DOUBLECOLUMN("region")=YES;',
    "ELIMINATION": 'ELIMINATION("region")="00 Sweden";',
    "FIRST-PUBLISHED": 'FIRST-PUBLISHED="19950315 09:30";',
    "HEADING": 'HEADING="year";',
    "HIERARCHIES": 'HIERARCHIES("region")="00","00":"01";',
    "HIERARCHYLEVELS": 'HIERARCHYLEVELS("region")=2;',
    "HIERARCHYLEVELSOPEN": 'HIERARCHYLEVELSOPEN("region")=1;',
    "HIERARCHYNAMES": 'HIERARCHYNAMES("region")="Country","County";',
    "INFO": 'INFO="See the documentation";',
    "INFOFILE": 'INFOFILE="BE0101";',
    "KEYS": 'KEYS("region")=CODES;',
    "LANGUAGE": 'LANGUAGE="en";',
    "LANGUAGES": 'LANGUAGES="en","sv";',
    "LAST-UPDATED": 'LAST-UPDATED="20130226 14:45";',
    "LINK": 'LINK="https://example.org/table";',
    "MAP": 'MAP("region")="Sweden_county";',
    "MATRIX": 'MATRIX="BE0101A1";',
    "META-ID": 'META-ID="KORTNAVN:population";',
    "NEXT-UPDATE": 'NEXT-UPDATE="20140226 09:30";',
    "NOTE": 'NOTE="Figures for 1996 are preliminary.";',
    "NOTEX": 'NOTEX("region")="Regions as of 1 January.";',
    "OFFICIAL-STATISTICS": "OFFICIAL-STATISTICS=YES;",
    "PARTITIONED": 'PARTITIONED("region")="County",1,2;',
    "PRECISION": 'PRECISION("region","01 Stockholm")=1;',
    "PRESTEXT": 'PRESTEXT("region")=2;',
    "PX-SERVER": 'PX-SERVER="px.example.org";',
    "REFPERIOD": 'REFPERIOD="31 December";',
    "ROUNDING": "ROUNDING=1;",
    "SEASADJ": "SEASADJ=NO;",
    "SHOWDECIMALS": "SHOWDECIMALS=0;",
    "SOURCE": 'SOURCE="Statistics Office";',
    "STOCKFA": 'STOCKFA="S";',
    "STUB": 'STUB="region";',
    "SUBJECT-AREA": 'SUBJECT-AREA="Population";',
    "SUBJECT-CODE": 'SUBJECT-CODE="BE";',
    "SURVEY": 'SURVEY="Population register";',
    "SYNONYMS": 'SYNONYMS="inhabitants";',
    "TABLEID": 'TABLEID="BE0101A1";',
    "TIMEVAL": 'TIMEVAL("year")=TLIST(A1,"1994"-"1996");',
    "TITLE": 'TITLE="Population by region and year";',
    "UNITS": 'UNITS="persons";',
    "UPDATE-FREQUENCY": 'UPDATE-FREQUENCY="Annually";',
    "VALUENOTE": 'VALUENOTE("region","01 Stockholm")="County";',
    "VALUENOTEX": 'VALUENOTEX("region","00 Sweden")="The whole country";',
    "VALUES": 'VALUES("region")="00 Sweden","01 Stockholm";',
    "VARIABLE-TYPE": 'VARIABLE-TYPE("year")="Time";',
    "VARIABLECODE": 'VARIABLECODE("region")="Region";',
}


def with_statement(statement: str) -> bytes:
    data = '"00",1 2 3\n"01",4 5 6' if statement.startswith("KEYS") else DATA
    head = statement.split("=")[0]
    return px(statement, *(b for b in BASE if b.split("=")[0] != head), data=data)


def problems_of(source: bytes) -> list[tuple[str, int | None, str, str]]:
    return [(p.severity, p.line, p.keyword, p.message) for p in tabulo.check(io.BytesIO(source))]


@pytest.mark.parametrize("keyword", sorted(DOCUMENTED))
def test_every_documented_keyword_reads_and_checks_clean(keyword):
    statement = DOCUMENTED[keyword]
    assert statement.startswith(keyword)
    source = with_statement(statement)
    opened = tabulo.open(io.BytesIO(source))
    assert opened.to_csv(io.BytesIO()) == 6
    assert opened.metadata[0].keyword == keyword
    problems = problems_of(source)
    assert [p for p in problems if p[0] == "error" or p[1] == 1] == []


def test_a_hierarchy_keeps_its_pairs_as_written():
    opened = tabulo.open(io.BytesIO(with_statement('HIERARCHIES("region")="00","00":"01";')))
    [hierarchy] = [s for s in opened.metadata if s.keyword == "HIERARCHIES"]
    assert hierarchy.values == ["00", '"00":"01"']
    written = io.BytesIO()
    opened.to_px(written)
    assert b'HIERARCHIES("region")="00","00":"01";' in written.getvalue()
    assert [p for p in problems_of(written.getvalue()) if p[0] == "error"] == []


# A slip in the form of a value the reader does not interpret: open() reads the file, check() says
# what is wrong. keyword, statement, severity, message.
MALFORMED = [
    ("yes-no", 'AUTOPEN=MAYBE;', "warning", "'MAYBE' is neither YES nor NO"),
    ("integer", 'DEFAULT-GRAPH=two;', "warning", "'two' is not an integer"),
    ("date", 'CREATION-DATE="27.02.2013";', "warning", "'27.02.2013' is not a date written CCYYMMDD hh:mm"),
    ("date-month", 'LAST-UPDATED="20131326 10:00";', "warning",
     "'20131326 10:00' is not a date written CCYYMMDD hh:mm"),
    ("timeval-scale", 'TIMEVAL("year")=TLIST(Y1),"1994","1995","1996";', "warning",
     'not a time list: TLIST(scale) and the times, or TLIST(scale, "first"-"last"), the scale A1, H1, Q1, M1 or W1'),
    ("timeval-range", 'TIMEVAL("year")=TLIST(A1,"1994");', "warning",
     'not a time list: TLIST(scale) and the times, or TLIST(scale, "first"-"last"), the scale A1, H1, Q1, M1 or W1'),
    ("string-list", 'MATRIX="a","b";', "warning", "takes one value; 2 are given"),
    ("no-value", 'SOURCE=;', "warning", "no value"),
    ("partition", 'PARTITIONED("region")="County",first;', "warning",
     "not a partition: a name, the start and the length"),
    ("hierarchy-slip", 'HIERARCHIES("region")="00","00"-"01";', "error",
     'a quote closes "00" and "-" follows; a list item must be one quoted string'),
    ("note-slip", 'NOTE="Figures are" preliminary;', "error",
     'a quote closes "Figures are" and "preliminary" follows; a text is quoted strings only'),
    ("note-missing-semicolon", 'NOTE="Figures are preliminary."\nNOTE[sv]="Preliminära uppgifter.";', "error",
     "a quote closes \"Figures are preliminary.\" and \"NOTE[sv]\" follows; a ';' is missing before it"),
]


@pytest.mark.parametrize("name, statement, severity, message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_a_malformed_value_is_a_check_problem_only(name, statement, severity, message):
    source = with_statement(statement)
    assert tabulo.open(io.BytesIO(source)).to_csv(io.BytesIO()) == 6
    keyword = statement.split("=")[0].split("(")[0]
    assert [p for p in problems_of(source) if p[1] == 1] == [(severity, 1, keyword, message)]


# A slip in a statement the reader interprets refuses the file at its place, and check reports it.
REFUSED = [
    ("units-missing-semicolon", 'UNITS="persons"\nUNITS[sv]="personer";',
     "line 1, column 15, UNITS: a quote closes \"persons\" and \"UNITS[sv]\" follows; a ';' is missing before it"),
    ("title-slip", 'TITLE="Population" by region;',
     'line 1, column 18, TITLE: a quote closes "Population" and "by" follows; a text is quoted strings only'),
    ("datasymbol-slip", 'DATASYMBOL1=".."x;',
     'line 1, column 16, DATASYMBOL1: a quote closes ".." and "x" follows; a text is quoted strings only'),
]


@pytest.mark.parametrize("name, statement, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_slip_in_an_interpreted_statement_refuses_the_file(name, statement, message):
    source = with_statement(statement)
    with pytest.raises(tabulo.PxError) as failure:
        tabulo.open(io.BytesIO(source))
    assert str(failure.value) == message and failure.value.kind == "syntax"
    errors = [p for p in tabulo.check(io.BytesIO(source)) if p.severity == "error"]
    assert [(p.line, p.column, p.kind) for p in errors] == [(1, failure.value.column, "syntax")]
    assert message.endswith(errors[0].message)


def test_text_strings_one_after_another_make_one_text():
    source = with_statement('UNITS="per" "sons"\n "";')
    assert tabulo.open(io.BytesIO(source)).units == "persons"
    assert problems_of(source) == []
