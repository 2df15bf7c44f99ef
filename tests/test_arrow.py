"""The Arrow stream of a cube, imported by pyarrow, against convert()'s CSV."""

from __future__ import annotations

import csv
import io

import pytest

import tabulo
from conftest import cube

pa = pytest.importorskip("pyarrow")

# Files the raw reading streams whole: every value a number or ".".
RAW_CORPUS = [
    "bfs__px-x-0602000000_107.px",
    "ine__epa_es_1.px",
    "scb__be0101a1.px",
    "ssb__multiplecontent.px",
    "statfi__020_ati_tau_102_en.px",
    "statgl__soxati4.px",
]


class _Stream:
    """The PyCapsule protocol around one capsule."""

    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def reader(source, **options):
    return pa.RecordBatchReader.from_stream(_Stream(tabulo._arrow_stream_capsule(source, **options)))


def csv_rows(source: bytes, **options) -> tuple[list[str], list[list[str]]]:
    out = io.BytesIO()
    tabulo.convert(io.BytesIO(source), out, **options)
    header, *rows = csv.reader(io.StringIO(out.getvalue().decode("utf-8", "surrogateescape")))
    return header, rows


def as_csv_rows(table) -> list[list[str]]:
    """The table's cells as convert() writes them: numbers compared as floats."""
    columns = [column.to_pylist() for column in table.columns]
    rows = []
    for cells in zip(*columns):
        *dimensions, value = cells
        # The raw reading's bytes that are not UTF-8 come as binary.
        dimensions = [
            d.decode("utf-8", "surrogateescape") if isinstance(d, bytes) else d for d in dimensions
        ]
        rows.append([*dimensions, "" if value is None else value])
    return rows


def assert_matches_csv(source, csv_source: bytes, batch_rows: int = 3, **options) -> None:
    table = reader(source, reading="raw", batch_rows=batch_rows, **options).read_all()
    header, rows = csv_rows(csv_source, **options)
    assert table.column_names == header
    ours = as_csv_rows(table)
    assert len(ours) == len(rows)
    for got, expected in zip(ours, rows):
        assert got[:-1] == expected[:-1]
        assert got[-1] == (float(expected[-1]) if expected[-1] != "" else "")


OPTION_CASES = [
    {},
    {"include_codes": True},
    {"include_codes": True, "include_labels": False},
    {"skip_empty": True},
    {"select": {"Region": ["S"], "Year": ["2020", "2022"]}},
]


@pytest.mark.parametrize("options", OPTION_CASES, ids=str)
def test_inline_cube_matches_csv(tmp_path, options):
    source = cube("1 2.5 . -4 1e3 6;")
    path = tmp_path / "in.px"
    path.write_bytes(source)
    assert_matches_csv(source, source, **options)
    assert_matches_csv(str(path), source, **options)


def test_decoded_types_status_and_batches():
    source = cube('1 ".." - "" 5 6', 'DATASYMBOL1="x";')
    batches = list(reader(source, status=True, include_codes=True, batch_rows=4))
    assert [batch.num_rows for batch in batches] == [4, 2]
    schema = batches[0].schema
    string_dictionary = pa.dictionary(pa.int32(), pa.string())
    assert [(f.name, f.type, f.nullable) for f in schema] == [
        ("Region_code", string_dictionary, False),
        ("Region_label", string_dictionary, False),
        ("Year_code", string_dictionary, False),
        ("Year_label", string_dictionary, False),
        ("value", pa.float64(), True),
        ("status", string_dictionary, True),
    ]
    table = pa.Table.from_batches(batches)
    assert table.column("value").to_pylist() == [1.0, None, 0.0, None, 5.0, 6.0]
    assert table.column("status").to_pylist() == [None, "..", "-", "", None, None]
    # One dictionary for the whole stream.
    region = table.column("Region_label")
    assert region.chunk(0).dictionary.to_pylist() == ["North", "South"]
    assert region.chunk(0).dictionary.equals(region.chunk(1).dictionary)


@pytest.mark.parametrize(
    ("data", "message"),
    [
        ("1 2 3 4 x 6", "value 'x' of cell South, 2021 is neither a number nor a data symbol"),
        ("1 2 3", "DATA section holds 3 values for 6 cells"),
    ],
)
def test_failure_mid_stream(data, message):
    stream = reader(cube(data), batch_rows=2)
    assert stream.read_next_batch().num_rows == 2
    with pytest.raises(pa.ArrowInvalid, match=message):
        stream.read_all()


def test_unknown_select_fails_before_the_stream():
    with pytest.raises(RuntimeError, match="unknown dimension"):
        tabulo._arrow_stream_capsule(cube(), select={"Nowhere": ["x"]})


def test_stopping_early_and_never_starting():
    stream = reader(cube(), batch_rows=1)
    assert stream.read_next_batch().num_rows == 1
    del stream
    capsule = tabulo._arrow_stream_capsule(cube())
    del capsule  # never imported: the capsule releases the stream


@pytest.mark.parametrize("name", RAW_CORPUS)
def test_corpus_matches_csv(corpus_dir, name):
    path = corpus_dir / name
    assert_matches_csv(str(path), path.read_bytes(), batch_rows=1000, include_codes=True)
