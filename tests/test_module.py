"""The module as Python sees it: import, signature, docstring, arguments."""

import pydoc
import sys
import types

import pytest

import tabulo
from helpers import convert_path, cube

DOC_LINES = [
    "",
    "        Convert a PX (PC-Axis) file to CSV.",
    "        Args:",
    "            input: Input file path (str) or file-like object (must have read()).",
    "            output: Output file path (str) or file-like object (must have write()).",
    "            include_codes: Include code columns (default: False)",
    "            include_labels: Include label columns (default: True)",
    "                        skip_empty: Skip rows whose value is missing (.) (default: False)",
    "            select: Optional dict mapping a dimension name to the list of value",
    '                    codes (or labels) to keep, e.g. {"Tiedot": ["ntp-cp"]}.',
    "                    Only rows matching every selected dimension are emitted, so",
    "                    filtering happens in C++ before any CSV is produced. Unknown",
    "                    dimensions or values raise an error. (default: None = no filter)",
    "            # Input must be UTF-8. Only UTF-8 is supported.",
    "        ",
]


def test_module_surface():
    assert sys.version_info[:2] == (3, 14)
    assert tabulo.__doc__ is None
    # Submodules (tabulo.dask) join the names once imported.
    assert [name for name, value in vars(tabulo).items()
            if not name.startswith("__") and not isinstance(value, types.ModuleType)] == [
        "convert", "PxError", "Statement", "Dimension", "Cube", "ArrowStream", "Problem", "check", "catalog", "open",
        "write_px",
    ]
    assert tabulo.__spec__.origin.endswith(".so")


SIGNATURE = (
    "convert(input: object, output: object, include_codes: bool = False,"
    " include_labels: bool = True, skip_empty: bool = False, select: object = None) -> None"
)


def test_docstring_and_signature_are_exact():
    doc = "\n".join(DOC_LINES)
    assert len(doc) == 915
    # pybind11 shows the signature line, an empty line, the docstring and a line feed.
    assert tabulo.convert.__doc__ == SIGNATURE + "\n\n" + doc + "\n"
    text = pydoc.render_doc(tabulo.convert)
    assert "include_labels: bool = True" in text
    assert "Convert a PX (PC-Axis) file to CSV." in text


def test_arguments_by_position_and_keyword(tmp_path):
    source = cube()
    (tmp_path / "in.px").write_bytes(source)
    tabulo.convert(str(tmp_path / "in.px"), str(tmp_path / "a.csv"), True, False, True, None)
    tabulo.convert(
        output=str(tmp_path / "b.csv"), input=str(tmp_path / "in.px"),
        skip_empty=True, include_labels=False, include_codes=True,
    )
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()
    assert (tmp_path / "a.csv").read_bytes().startswith(b"Region,Year,value\nN,2020,1\n")


@pytest.mark.parametrize(
    "flags, first_row",
    [
        ({"include_codes": 1}, b"N,North,2020,2020,1\n"),
        ({"include_codes": 2.5, "include_labels": 0}, b"N,2020,1\n"),
        ({"include_labels": None}, b",1\n"),
        ({"skip_empty": None, "include_codes": None}, b"North,2020,1\n"),
    ],
    ids=["int-true", "float-and-zero", "none-is-false", "none-defaults"],
)
def test_flags_take_numeric_truth(tmp_path, flags, first_row):
    assert convert_path(tmp_path, cube(), **flags).split(b"\n", 1)[1].startswith(first_row)


@pytest.mark.parametrize(
    "call",
    [
        lambda: tabulo.convert("a.px", "b.csv", include_labels="yes"),
        lambda: tabulo.convert("a.px", "b.csv", skip_empty=[]),
        lambda: tabulo.convert("a.px"),
        lambda: tabulo.convert("a.px", "b.csv", colour=True),
    ],
    ids=["str-flag", "list-flag", "missing-output", "unknown-keyword"],
)
def test_bad_arguments_raise_type_error_first(tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="supported"):
        call()
    assert list(tmp_path.iterdir()) == []
