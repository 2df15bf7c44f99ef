"""The select filter: which cells are kept, and how bad selections are reported."""

import collections
import io
import re
import types

import pytest

import tabulo
from helpers import cube, px

HEADER = b"Region,Year,value\n"


class Yielding:
    """An iterable whose iterator is a fresh generator each time; `fail` raises part-way."""

    def __init__(self, *items, fail=False):
        self.items, self.fail = items, fail

    def __iter__(self):
        yield from self.items
        if self.fail:
            raise ZeroDivisionError("part-way")
CELLS = {
    ("N", "2020"): b"North,2020,1\n", ("N", "2021"): b"North,2021,2\n", ("N", "2022"): b"North,2022,3\n",
    ("S", "2020"): b"South,2020,4\n", ("S", "2021"): b"South,2021,5\n", ("S", "2022"): b"South,2022,6\n",
}


def kept(*cells):
    return HEADER + b"".join(CELLS[cell] for cell in cells)


@pytest.mark.parametrize(
    "select, expected",
    [
        (None, kept(*CELLS)),
        ({}, kept(*CELLS)),
        ({"Region": ["S"]}, kept(("S", "2020"), ("S", "2021"), ("S", "2022"))),
        ({"Region": ["South"]}, kept(("S", "2020"), ("S", "2021"), ("S", "2022"))),
        ({"Region": ["S", "South"]}, kept(("S", "2020"), ("S", "2021"), ("S", "2022"))),
        ({"Region": ["N", "South"], "Year": [2021]}, kept(("N", "2021"), ("S", "2021"))),
        ({"Year": ["2022", "2020", "2022"]}, kept(("N", "2020"), ("N", "2022"), ("S", "2020"), ("S", "2022"))),
        ({"Year": ("2020",)}, kept(("N", "2020"), ("S", "2020"))),
        ({"Year": {"2020": None}}, kept(("N", "2020"), ("S", "2020"))),
        ({"Year": Yielding("2021")}, kept(("N", "2021"), ("S", "2021"))),
        ({"Year": []}, HEADER),
        ({" Region;": ["N"], '"Year"': ["2020"]}, kept(("N", "2020"))),
        (collections.OrderedDict(Region=["N"]), kept(("N", "2020"), ("N", "2021"), ("N", "2022"))),
        (collections.defaultdict(list, Region=["N"]), kept(("N", "2020"), ("N", "2021"), ("N", "2022"))),
    ],
    ids=[
        "none", "empty-dict", "by-code", "by-label", "code-and-label", "two-dimensions", "duplicates",
        "tuple", "dict-value", "generator", "empty-list", "trimmed-keys", "ordered-dict", "default-dict",
    ],
)
def test_selection_keeps_listed_cells(run, select, expected):
    assert run(cube(), select=select) == expected


def test_selection_works_whatever_columns_are_written(run):
    assert run(cube(), select={"Region": ["South"]}, include_codes=True, include_labels=False) == (
        b"Region,Year,value\nS,2020,4\nS,2021,5\nS,2022,6\n"
    )
    assert run(cube(), select={"Region": ["N"], "Year": ["2022"]}, include_labels=False) == b",value\n,3\n"


def test_selection_with_skip_empty(run):
    assert run(cube("1 . 3 4 5 ."), select={"Year": ["2021", "2022"]}, skip_empty=True) == (
        HEADER + b"North,2022,3\nSouth,2021,5\n"
    )


def test_code_of_one_value_is_the_label_of_another(run):
    source = px('STUB="x";', 'VALUES("x")="a","b","c";', 'CODES("x")="b","c","z";', data="1 2 3;")
    assert run(source, select={"x": ["b"]}) == b"x,value\na,1\nb,2\n"


def test_selection_on_repeated_dimension(run):
    source = px('STUB="d","d";', 'VALUES("d")="p","q";', data="1 2 3 4;")
    assert run(source, select={"d": ["q"]}) == b"d,d,value\nq,q,4\n"


def test_dict_subclass_is_read_from_its_storage(run):
    class Tricky(dict):
        def items(self):
            return [("Region", ["N"])]

        def __iter__(self):
            return iter(["Region"])

    assert run(cube(), select=Tricky(Year=["2020"])) == kept(("N", "2020"), ("S", "2020"))


def test_first_of_colliding_keys_wins(run):
    source = px('STUB="1";', 'VALUES("1")="a","b";', data="1 2;")
    assert run(source, select={1: ["a"], "1": ["b"]}) == b"1,value\na,1\n"


def message_parts(message):
    """(unknown dimensions, unknown values), each as a set: their order follows hashing."""
    match = re.fullmatch(
        r"select filter references unknown (?:dimension\(s\): (.*?))?(?:; )?(?:value\(s\): (.*))?", message
    )
    assert match, message
    dims, values = match.groups()
    return (set(dims.split(", ")) if dims is not None else set(),
            set(values.split(", ")) if values is not None else set())


@pytest.mark.parametrize(
    "select, dims, values",
    [
        ({"Sex": ["m"]}, {"Sex"}, set()),
        ({"Region": ["XX"]}, set(), {"Region=XX"}),
        ({"Sex": [], "Region": ["XX", "N"]}, {"Sex"}, {"Region=XX"}),
        ({"Region": ["XX", "XX", "YY"], "Year": ["2020", "2030"]}, set(), {"Region=XX", "Region=YY", "Year=2030"}),
        ({"Region": [" N"]}, set(), {"Region= N"}),
        ({"region": ["N"]}, {"region"}, set()),
        ({' "Sex";': ["m"]}, {"Sex"}, set()),
        ({'" ;': ["m"]}, {""}, set()),
        ({"Year": [b"2020"]}, set(), {"Year=b'2020'"}),
        ({"Year": [None, True, 2.0]}, set(), {"Year=None", "Year=True", "Year=2.0"}),
        ({"A": [], "B": [], "Region": ["N"]}, {"A", "B"}, set()),
    ],
    ids=[
        "unknown-dimension", "unknown-value", "both", "several-values", "value-with-space",
        "case-counts", "trimmed-key-reported", "key-trims-to-empty",
        "bytes-item", "non-str-items", "several-dimensions",
    ],
)
def test_unknown_selection_is_reported(run, select, dims, values):
    with pytest.raises(RuntimeError) as failure:
        run(cube(), select=select)
    assert message_parts(str(failure.value)) == (dims, values)
    # A file named by a path is replaced only by a whole output.
    assert run.last_output() == (HEADER if run.kind == "object" else b"")


def test_message_layout():
    """Dimensions first, then values, with nothing after the last item."""
    with pytest.raises(RuntimeError) as failure:
        tabulo.convert(__import__("io").BytesIO(cube()), __import__("io").BytesIO(),
                       select={"Sex": ["m"], "Region": ["XX"]})
    assert str(failure.value) == "select filter references unknown dimension(s): Sex; value(s): Region=XX"


def test_file_without_dimensions_reports_every_key(run):
    with pytest.raises(RuntimeError) as failure:
        run(px(data="1;"), select={"a": [], " b ": ["x"]})
    assert message_parts(str(failure.value)) == ({"a", "b"}, set())


def test_repeated_dimension_reports_its_values_twice(run):
    source = px('STUB="d","d";', 'VALUES("d")="p","q";', data="1 2 3 4;")
    with pytest.raises(RuntimeError) as failure:
        run(source, select={"d": ["zz"]})
    assert str(failure.value) == "select filter references unknown value(s): d=zz, d=zz"


def test_non_utf8_names_in_messages(run):
    source = b'STUB="\xe4r";\nVALUES("\xe4r")="a";\nDATA=\n1;'
    with pytest.raises(RuntimeError) as failure:
        run(source, select={"\xe4r": ["a"], "x\x00y": ["b"]})
    # The file's name is the byte 0xE4, the selection's the UTF-8 of "ä": they differ.
    assert message_parts(str(failure.value)) == ({"är", "x\x00y"}, set())


@pytest.mark.parametrize(
    "select",
    [[("Region", ["N"])], types.MappingProxyType({"Region": ["N"]}), "Region", 0],
    ids=["list-of-pairs", "mapping-proxy", "str", "int"],
)
def test_select_must_be_a_dict(run, select):
    with pytest.raises(RuntimeError) as failure:
        run(cube(), select=select)
    assert str(failure.value) == "select must be a dict mapping dimension name to a list of value codes/labels"
    assert run.last_output() == b""


class BadStr:
    def __str__(self):
        raise ArithmeticError("no str")


@pytest.mark.parametrize(
    "select, error",
    [
        ({"Year": None}, TypeError),
        ({"Year": 2020}, TypeError),
        ({BadStr(): ["x"]}, ArithmeticError),
        ({"Year": [BadStr()]}, ArithmeticError),
        ({"Year": Yielding("2020", fail=True)}, ZeroDivisionError),
        ({"\udc80": ["x"]}, UnicodeEncodeError),
        ({"Year": ["\udc80"]}, UnicodeEncodeError),
    ],
    ids=["none-value", "int-value", "key-str-raises", "item-str-raises", "iterator-raises",
         "surrogate-key", "surrogate-item"],
)
def test_python_errors_in_select_pass_through_before_any_io(tmp_path, select, error):
    class Untouchable:
        def __getattr__(self, name):
            pytest.fail(f"{name} was looked up")

    with pytest.raises(error):
        tabulo.convert(Untouchable(), Untouchable(), select=select)
    with pytest.raises(error):
        tabulo.convert(str(tmp_path / "absent.px"), str(tmp_path / "out.csv"), select=select)
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize(
    "value, expected",
    [
        ("2020", HEADER + b"North,2020,1\nSouth,2020,4\n"),
        (b"2021", HEADER + b"North,2021,2\nSouth,2021,5\n"),
        ("\u00c5r 2020", None),
    ],
    ids=["str", "bytes", "non-ascii-str"],
)
def test_str_or_bytes_value_is_one_value(run, value, expected):
    if expected is None:
        with pytest.raises(RuntimeError) as failure:
            run(cube(), select={"Year": value})
        assert message_parts(str(failure.value)) == (set(), {"Year=\u00c5r 2020"})
    else:
        assert run(cube(), select={"Year": value}) == expected


def test_str_value_is_not_split_into_characters(run):
    """Codes N and S exist: "NS" must not select both."""
    with pytest.raises(RuntimeError) as failure:
        run(cube(), select={"Region": "NS"})
    assert message_parts(str(failure.value)) == (set(), {"Region=NS"})


def test_bytes_value_must_be_utf8(run):
    with pytest.raises(UnicodeDecodeError):
        run(cube(), select={"Region": b"\xff"})


SPACED_NAME = px('STUB=" Region ";', 'VALUES(" Region ")="N","S";', data="1 2;")
SPACED_KEYS = [" Region ", "Region", '"Region"', " Region"]


# The decoded reading keeps a quoted name's spaces, the raw one trims them:
# either way keys and names are compared after the same trimming.
@pytest.mark.parametrize("key", SPACED_KEYS)
def test_name_with_spaces_is_selected_after_trimming(run, key):
    assert run(SPACED_NAME, select={key: ["S"]}) == b"Region,value\nS,2\n"


@pytest.mark.parametrize("key", SPACED_KEYS)
def test_name_with_spaces_is_selected_after_trimming_when_decoded(key):
    out = io.BytesIO()
    tabulo.open(io.BytesIO(SPACED_NAME)).to_csv(out, select={key: ["S"]})
    assert out.getvalue() == b" Region ,value\nS,2\n"
