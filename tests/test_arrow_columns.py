"""Arrow batches, built by columns, against the row-by-row CSV of the same cube."""

from __future__ import annotations

import csv
import io

import pytest

import tabulo
from helpers import CORPUS_FILES as ALL_CORPUS_FILES
from helpers import REJECTED, px

pa = pytest.importorskip("pyarrow")
pa_csv = pytest.importorskip("pyarrow.csv")

CORPUS_FILES = [name for name in ALL_CORPUS_FILES if name not in REJECTED] or ["(no corpus)"]


def csv_columns(opened_cube: tabulo.Cube, **options) -> dict[str, list[object]]:
    """to_csv()'s columns as text, the value as a float or None."""
    out = io.BytesIO()
    opened_cube.to_csv(out, **options)
    header = next(csv.reader(io.StringIO(out.getvalue().split(b"\n", 1)[0].decode())))
    table = pa_csv.read_csv(
        io.BytesIO(out.getvalue()),
        parse_options=pa_csv.ParseOptions(newlines_in_values=True),
        convert_options=pa_csv.ConvertOptions(
            column_types=dict.fromkeys(header, pa.string()), strings_can_be_null=False))
    columns = {name: table.column(name).to_pylist() for name in header}
    columns["value"] = [float(v) if v else None for v in columns["value"]]
    return columns


def arrow_columns(source) -> dict[str, list[object]]:
    """The table's columns as text, a number's null status blank as CSV writes it."""
    table = pa.table(source)
    columns = {}
    for name, column in zip(table.column_names, table.columns):
        if name == "value":
            columns[name] = column.to_pylist()
        else:
            columns[name] = column.cast(pa.string()).fill_null("").to_pylist()
    return columns


def ends_of_each(opened_cube: tabulo.Cube) -> dict[str, list[str]]:
    """A selection keeping the first and last code of every dimension of more than two."""
    return {d.name: [d.codes[0], d.codes[-1]] for d in opened_cube.dimensions if len(d) > 2}


CHOICES = {
    "labels": {},
    "codes-and-labels": {"include_codes": True},
    "no-dimension-columns": {"include_labels": False},
    "skip-empty": {"skip_empty": True},
    "status": {"status": True},
    "skip-empty-status-codes": {"skip_empty": True, "status": True, "include_codes": True},
}


def languages_of(path) -> list[str | None]:
    return tabulo.open(path).languages or [None]


@pytest.mark.parametrize("name", CORPUS_FILES)
def test_corpus_every_language_and_choice(corpus_dir, name):
    path = corpus_dir / name
    for language in languages_of(path):
        opened_cube = tabulo.open(path, language=language)
        selections = [None]
        if ends_of_each(opened_cube):
            selections.append(ends_of_each(opened_cube))
        for choices in CHOICES.values():
            for select in selections:
                chosen = dict(choices, select=select) if select else choices
                expected = csv_columns(opened_cube, **chosen)
                # An odd batch size puts batch ends inside the runs of every dimension.
                got = arrow_columns(opened_cube.to_arrow(batch_rows=997, **chosen))
                assert got == expected, (language, chosen)


def wide_cube(size: int) -> bytes:
    """A heading dimension of `size` values by a stub of two, a few values missing."""
    values = ",".join(f'"v{i}"' for i in range(size))
    data = " ".join("." if i % 1001 == 7 else str(i % 9973) for i in range(2 * size))
    return px('STUB="Side";', 'HEADING="Wide";', 'VALUES("Side")="a","b";',
              f'VALUES("Wide")={values};', data=data + ";")


@pytest.mark.parametrize(("size", "index_type"), [
    (127, pa.int8()), (128, pa.int16()), (32767, pa.int16()),
    pytest.param(32768, pa.int32(), marks=pytest.mark.python_heavy)])
def test_narrowest_index_type_per_dictionary(size, index_type):
    opened_cube = tabulo.open(io.BytesIO(wide_cube(size)))
    for choices in ({}, {"skip_empty": True}, {"select": {"Wide": ["v0", f"v{size - 1}"]}}):
        table = pa.table(opened_cube.to_arrow(batch_rows=4099, **choices))
        assert table.schema.field("Wide").type == pa.dictionary(index_type, pa.string())
        assert table.schema.field("Side").type == pa.dictionary(pa.int8(), pa.string())
        assert arrow_columns(table) == csv_columns(opened_cube, **choices)


def test_repeated_texts_share_an_index_in_the_narrow_type():
    # 200 positions but 100 texts: the dictionary, not the positions, sets the width.
    values = ",".join(f'"t{i % 100}"' for i in range(200))
    source = px('STUB="Twice";', f'VALUES("Twice")={values};',
                data=" ".join(str(i) for i in range(200)) + ";")
    table = pa.table(tabulo.open(io.BytesIO(source)))
    assert table.schema.field("Twice").type == pa.dictionary(pa.int8(), pa.string())
    assert table.column("Twice").to_pylist() == [f"t{i % 100}" for i in range(200)]


@pytest.mark.parametrize("size", [127, 128, pytest.param(32768, marks=pytest.mark.python_heavy)])
def test_narrow_indices_read_by_every_consumer(size):
    opened_cube = tabulo.open(io.BytesIO(wide_cube(size)))
    expected = [f"v{i}" for i in range(size)] * 2
    polars = pytest.importorskip("polars")
    assert polars.DataFrame(opened_cube)["Wide"].to_list() == expected
    pandas = pytest.importorskip("pandas")
    frame = pa.table(opened_cube).to_pandas()
    assert isinstance(frame["Wide"].dtype, pandas.CategoricalDtype)
    assert frame["Wide"].tolist() == expected
    duckdb = pytest.importorskip("duckdb")
    rows = duckdb.connect().sql("select Wide from opened_cube").fetchall()
    assert [row[0] for row in rows] == expected
