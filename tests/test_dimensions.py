"""Dimensions, their labels and codes, and the VALUES/CODES count check."""

import pytest

from helpers import px


def csv(run, *statements, data="1 2 3 4 5 6 7 8 9;", **options):
    return run(px(*statements, data=data), **options).decode()


def values_for(expected: str) -> str:
    """Data with one value per row of the expected CSV: 1, 2, 3, ..."""
    return " ".join(str(i) for i in range(1, expected.count("\n"))) + ";"


@pytest.mark.parametrize(
    "statements, expected",
    [
        (['HEADING="h";', 'STUB="s1","s2";'], "h,s1,s2,value\nh,s1,s2,1\n"),
        (['STUB="a";', 'STUB="b";'], "a,b,value\na,b,1\n"),
        (['STUB="a","a";', 'VALUES("a")="x","y";'],
         "a,a,value\nx,x,1\nx,y,2\ny,x,3\ny,y,4\n"),
        (['STUB="";', 'HEADING="",,"b";'], "b,value\nb,1\n"),
        (['STUB="x";', 'VALUES("x")="a","","b";'], "x,value\na,1\nb,2\n"),
        (['STUB="x";', 'VALUES("x")="a,b","c;d";'], 'x,value\n"a,b",1\nc;d,2\n'),
        (['STUB="x";', 'VALUES("x")="a";', 'VALUES("x")="b","c";'], "x,value\na,1\n"),
        (['STUB="x";', 'VALUES(" x ")="a","b";'], "x,value\na,1\nb,2\n"),
        (['STUB="x";', 'VALUES("x") = "a","b";'], "x,value\nx,1\n"),
        (['STUB="x";', 'VALUES ("x")="a","b";'], "x,value\nx,1\n"),
        (['STUB="x";', 'VALUES[en]("x")="a","b";'], "x,value\nx,1\n"),
        (['STUB="x";', ' VALUES("x")="a","b";'], "x,value\nx,1\n"),
        (['STUB="x";', 'values("x")="a","b";'], "x,value\nx,1\n"),
        ([' STUB="x";', 'VALUES("x")="a","b";'], "x,value\na,1\nb,2\n"),
        (['STUB="x";', 'VALUES("x")="1","2";CODES("x")="A","B";'],
         'x,value\n1,1\n"2"";CODES(""x"")=""A",2\nB,3\n'),
        (['STUB="x";', 'VALUES("x")="a","b";', 'VALUES("unused")="c";'], "x,value\na,1\nb,2\n"),
        (['STUB="x";', 'VALUES("x")="a",', '"b";'], "x,value\na,1\nb,2\n"),
    ],
    ids=[
        "heading-first", "two-stubs", "duplicate-names", "empty-names", "empty-label-dropped",
        "comma-and-semicolon-in-labels", "first-values-wins", "trimmed-name", "space-before-equals",
        "space-before-paren", "language-suffix", "indented-values", "lower-case-keyword",
        "indented-stub", "values-and-codes-on-one-line", "values-for-unknown-name",
        "values-over-two-lines",
    ],
)
def test_dimension_table(run, statements, expected):
    assert csv(run, *statements, data=values_for(expected)) == expected


@pytest.mark.parametrize(
    "statements, expected",
    [
        (['STUB="x";'], "x_code,x_label,value\nx,x,1\n"),
        (['STUB="x";', 'CODES("x")="c1","c2";'], "x_code,x_label,value\nc1,x,1\n"),
        (['STUB="x";', 'CODES("x")=;'], "x_code,x_label,value\nx,x,1\n"),
        (['STUB="x";', 'VALUES("x")="a","b";'], "x_code,x_label,value\na,a,1\nb,b,2\n"),
        (['STUB="x";', 'VALUES("x")="a","b";', 'CODES("x")="A","B";', 'CODES("x")="Q";'],
         "x_code,x_label,value\nA,a,1\nB,b,2\n"),
    ],
    ids=["no-values-no-codes", "codes-without-values", "empty-codes-without-values",
         "labels-as-codes", "first-codes-wins"],
)
def test_fallback_codes_and_labels(run, statements, expected):
    assert csv(run, *statements, data=values_for(expected), include_codes=True) == expected


@pytest.mark.parametrize("select", [None, {"y": ["1"]}], ids=["plain", "selected"])
def test_dimension_without_values_gives_no_rows(run, select):
    statements = ['STUB="x","y";', 'VALUES("x")=;', 'VALUES("y")="1","2";']
    assert csv(run, *statements, select=select) == "x,y,value\n"
    statements = ['STUB="x";', 'VALUES("x")="", "";', 'CODES("x")=;']
    assert csv(run, *statements, include_codes=True) == "x_code,x_label,value\n"


@pytest.mark.parametrize(
    "statements, message",
    [
        (['STUB="Region";', 'VALUES("Region")="a","b","c";', 'CODES("Region")="A","B";'],
         "VALUES and CODES count mismatch for dimension 'Region': 3 values vs 2 codes"),
        (['STUB="a","b";', 'VALUES("b")="1";', 'CODES("b")="1","2","3","4","5","6","7","8","9","10";',
          'VALUES("a")="1","2";', 'CODES("a")="1";'],
         "VALUES and CODES count mismatch for dimension 'a': 2 values vs 1 codes"),
        (['STUB="x";', 'VALUES("x")=;', 'CODES("x")="A";'],
         "VALUES and CODES count mismatch for dimension 'x': 0 values vs 1 codes"),
    ],
    ids=["three-vs-two", "first-in-order", "empty-values"],
)
def test_count_mismatch(run, statements, message):
    with pytest.raises(RuntimeError) as failure:
        run(px(*statements, data="1;"))
    assert str(failure.value) == message
    assert run.last_output() == b""


def test_count_check_ignores_names_outside_the_cube(run):
    statements = ['STUB="x";', 'VALUES("other")="a","b";', 'CODES("other")="A";']
    assert csv(run, *statements, data="1;") == "x,value\nx,1\n"


@pytest.mark.parametrize(
    "name, shown",
    [(b"\xe4r", "\\xe4r"), (b"a\x00b", "a\x00b"), ("Ä".encode(), "Ä"), (b"\xff\xfe", "\\xff\\xfe")],
    ids=["latin-1", "nul", "utf-8", "invalid-pair"],
)
def test_messages_keep_every_byte_of_a_name(run, name, shown):
    source = (b'STUB="' + name + b'";\nVALUES("' + name + b'")="a","b";\nCODES("' + name
              + b'")="A";\nDATA=\n1;')
    with pytest.raises(RuntimeError) as failure:
        run(source)
    assert str(failure.value) == f"VALUES and CODES count mismatch for dimension '{shown}': 2 values vs 1 codes"
