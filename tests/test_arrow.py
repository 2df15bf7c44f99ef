"""A Cube read through the Arrow PyCapsule interface, against its own to_csv()."""

from __future__ import annotations

import csv
import gc
import io

import pytest

import tabulo
from helpers import CORPUS_FILES as ALL_CORPUS_FILES
from helpers import REJECTED, cube, px

pa = pytest.importorskip("pyarrow")

CORPUS_FILES = [name for name in ALL_CORPUS_FILES if name not in REJECTED] or ["(no corpus)"]


def opened(source: bytes = cube()) -> tabulo.Cube:
    return tabulo.open(io.BytesIO(source))


def csv_table(opened_cube: tabulo.Cube, **options) -> tuple[list[str], list[list[object]]]:
    """to_csv()'s header and rows, the value as a float or None, a blank status None."""
    out = io.BytesIO()
    opened_cube.to_csv(out, **options)
    header, *rows = csv.reader(io.StringIO(out.getvalue().decode("utf-8", "surrogateescape")))
    value = header.index("value")
    for row in rows:
        row[value] = float(row[value]) if row[value] != "" else None
        # A number's status is blank in CSV, null in Arrow (this table holds
        # no empty data value, whose status is "").
        if "status" in header and row[-1] == "":
            row[-1] = None
    return header, rows


def pyarrow_rows(source) -> tuple[list[str], list[list[object]]]:
    table = pa.table(source)
    return table.column_names, [list(row) for row in zip(*(c.to_pylist() for c in table.columns))]


def polars_rows(source) -> tuple[list[str], list[list[object]]]:
    polars = pytest.importorskip("polars")
    frame = polars.DataFrame(source)
    return frame.columns, [list(row) for row in frame.rows()]


def duckdb_rows(source) -> tuple[list[str], list[list[object]]]:
    duckdb = pytest.importorskip("duckdb")
    relation = duckdb.connect().sql("select * from source")
    return relation.columns, [list(row) for row in relation.fetchall()]


def pandas_rows(source) -> tuple[list[str], list[list[object]]]:
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame.from_arrow(source)
    rows = [[None if v != v else v for v in row] for row in frame.itertuples(index=False)]
    return list(frame.columns), rows


CONSUMERS = {"pyarrow": pyarrow_rows, "polars": polars_rows, "duckdb": duckdb_rows,
             "pandas": pandas_rows}

OPTION_CASES = {
    "defaults": {},
    "codes": {"include_codes": True},
    "codes-only": {"include_codes": True, "include_labels": False},
    "no-dimension-columns": {"include_labels": False},
    "skip-empty": {"skip_empty": True},
    "select": {"select": {"Region": ["S"], "Year": ["2020", "2022"]}},
    "status": {"status": True, "include_codes": True},
}


@pytest.mark.parametrize("consumer", CONSUMERS)
@pytest.mark.parametrize("options", OPTION_CASES.values(), ids=OPTION_CASES)
def test_inline_cube_matches_csv(tmp_path, consumer, options):
    source = cube('1 2.5 . -4 "-" 1e3;', 'DATASYMBOLNIL="-";')
    path = tmp_path / "in.px"
    path.write_bytes(source)
    for opened_cube in (opened(source), tabulo.open(path)):
        expected = csv_table(opened_cube, **options)
        assert CONSUMERS[consumer](opened_cube.to_arrow(batch_rows=4, **options)) == expected
        if not options:
            assert CONSUMERS[consumer](opened_cube) == expected


@pytest.mark.parametrize("consumer", ["pyarrow", "polars", "duckdb"])
@pytest.mark.parametrize("name", CORPUS_FILES)
def test_corpus_matches_csv(corpus_dir, consumer, name):
    opened_cube = tabulo.open(corpus_dir / name)
    # pyarrow also reads the codes; the others read the Cube's own defaults.
    options = {"include_codes": True} if consumer == "pyarrow" else {}
    source = opened_cube.to_arrow(batch_rows=1000, **options) if options else opened_cube
    header, rows = CONSUMERS[consumer](source)
    expected_header, expected_rows = csv_table(opened_cube, **options)
    assert header == expected_header
    assert len(rows) == len(expected_rows) == opened_cube.cells
    assert rows == expected_rows


def test_types_status_and_batches():
    source = opened(cube('1 ".." - "" 5 6', 'DATASYMBOL1="x";'))
    batches = list(pa.RecordBatchReader.from_stream(
        source.to_arrow(status=True, include_codes=True, batch_rows=4)))
    assert [batch.num_rows for batch in batches] == [4, 2]
    small_dictionary = pa.dictionary(pa.int8(), pa.string())
    expected = [
        ("Region_code", small_dictionary, False),
        ("Region_label", small_dictionary, False),
        ("Year_code", small_dictionary, False),
        ("Year_label", small_dictionary, False),
        ("value", pa.float64(), True),
        ("status", pa.dictionary(pa.int32(), pa.string()), True),
    ]
    assert [(f.name, f.type, f.nullable) for f in batches[0].schema] == expected
    table = pa.Table.from_batches(batches)
    assert table.column("value").to_pylist() == [1.0, None, 0.0, None, 5.0, 6.0]
    assert table.column("status").to_pylist() == [None, "..", "-", "", None, None]
    # One dictionary for the whole stream.
    region = table.column("Region_label")
    assert region.chunk(0).dictionary.to_pylist() == ["North", "South"]
    assert region.chunk(0).dictionary.equals(region.chunk(1).dictionary)


@pytest.mark.parametrize(
    "options", [{}, {"include_codes": True, "status": True}], ids=["cube-defaults", "codes-status"])
def test_schema_capsule_matches_the_stream(options):
    opened_cube = opened()
    source = opened_cube.to_arrow(**options) if options else opened_cube
    assert pa.schema(source) == pa.table(source).schema


@pytest.mark.parametrize("data, message", [
    ("1 2 3 4 x 6", "value 'x' of cell South, 2021 is neither a number nor a data symbol"),
    (r"1 2 3", r"the data section ends after 3 of 6 values \(line 7\)"),
], ids=["not-a-number", "short-data"])
def test_failure_mid_stream(data, message):
    stream = pa.RecordBatchReader.from_stream(opened(cube(data)).to_arrow(batch_rows=2))
    assert stream.read_next_batch().num_rows == 2
    with pytest.raises(pa.ArrowInvalid, match=message):
        stream.read_all()


@pytest.mark.parametrize("consumer", ["polars", "duckdb"])
def test_failure_reaches_other_consumers(consumer):
    with pytest.raises(Exception, match=r"the data section ends after 3 of 6 values \(line 7\)"):
        CONSUMERS[consumer](opened(cube("1 2 3")))


@pytest.mark.parametrize("select, error, message", [
    ({"Nowhere": ["x"]}, tabulo.PxError, "unknown dimension"),
    ({"Region": ["West"]}, tabulo.PxError, "West"),
    (["Region"], TypeError, "select"),
], ids=["unknown-dimension", "unknown-value", "not-a-dict"])
def test_bad_selection_fails_before_any_stream(select, error, message):
    with pytest.raises(error, match=message):
        opened().to_arrow(select=select)


def test_batch_rows_must_be_positive():
    with pytest.raises(ValueError, match="batch_rows"):
        opened().to_arrow(batch_rows=0)


def test_stream_outlives_the_cube_and_reads_afresh_each_time(tmp_path):
    path = tmp_path / "in.px"
    path.write_bytes(cube())
    stream = tabulo.open(path).to_arrow(include_codes=True, batch_rows=2)
    capsule = tabulo.open(path).__arrow_c_stream__()
    gc.collect()
    first = pa.table(stream)
    assert pa.table(stream) == first  # a second, whole pass
    half = pa.RecordBatchReader.from_stream(stream)
    assert half.read_next_batch().num_rows == 2
    assert pa.table(stream) == first  # passes do not share a position
    assert pa.RecordBatchReader._import_from_c_capsule(capsule).read_all().num_rows == 6
    path.unlink()
    # The file is opened again for each pass.
    with pytest.raises(FileNotFoundError):
        pa.table(stream)


def test_stopping_early_and_never_starting():
    reader = pa.RecordBatchReader.from_stream(opened().to_arrow(batch_rows=1))
    assert reader.read_next_batch().num_rows == 1
    del reader
    # Never imported: each capsule releases what it holds.
    stream_capsule = opened().__arrow_c_stream__()
    schema_capsule = opened().to_arrow(status=True).__arrow_c_schema__()
    del stream_capsule, schema_capsule
    gc.collect()


def test_requested_schema_is_ignored():
    opened_cube = opened()
    schema = pa.schema([("Region", pa.string())])
    capsule = opened_cube.__arrow_c_stream__(schema.__arrow_c_schema__())
    table = pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
    assert table.schema == pa.schema(opened_cube)


def test_repr_names_the_columns():
    assert repr(opened().to_arrow(include_codes=True)) == (
        "<tabulo.ArrowStream Region_code, Region_label, Year_code, Year_label, value>")


def test_pandas_through_pyarrow():
    pytest.importorskip("pandas")
    frame = pa.table(opened()).to_pandas()
    assert list(frame.columns) == ["Region", "Year", "value"]
    assert str(frame["Region"].dtype) == "category"
    assert frame["value"].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def test_parquet_recipe(tmp_path):
    parquet = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "in.px"
    path.write_bytes(cube("1 . 3 4 5 6;"))
    parquet.write_table(pa.table(tabulo.open(path)), tmp_path / "x.parquet")
    assert parquet.read_table(tmp_path / "x.parquet") == pa.table(tabulo.open(path))


# Repeated labels and codes: one dictionary entry each.

REPEATS = px('STUB="place";', 'HEADING="sex";',
             'VALUES("place")="Rindal","Oslo","Rindal","Total","Total";',
             'CODES("place")="1567","0301","5061","T","T";', 'VALUES("sex")="m","f";',
             data="1 2 3 4 5 6 7 8 9 10")


def test_repeated_labels_share_one_dictionary_entry():
    table = pa.table(opened(REPEATS).to_arrow(include_codes=True, batch_rows=3))
    for name, unique in (("place_label", ["Rindal", "Oslo", "Total"]),
                         ("place_code", ["1567", "0301", "5061", "T"])):
        for chunk in table.column(name).chunks:
            assert chunk.dictionary.to_pylist() == unique
    assert table.column("place_label").to_pylist() == [
        "Rindal", "Rindal", "Oslo", "Oslo", "Rindal", "Rindal", "Total", "Total", "Total", "Total"]
    # The codes still tell the two Rindal apart.
    assert table.column("place_code").to_pylist()[:6] == ["1567", "1567", "0301", "0301",
                                                          "5061", "5061"]
    sums = table.group_by("place_label").aggregate([("value", "sum")]).to_pylist()
    assert {r["place_label"]: r["value_sum"] for r in sums} == {
        "Rindal": 1 + 2 + 5 + 6, "Oslo": 3 + 4, "Total": 7 + 8 + 9 + 10}


def test_repeated_labels_reach_pandas():
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame.from_arrow(opened(REPEATS))
    assert list(frame["place"].cat.categories) == ["Rindal", "Oslo", "Total"]
    assert frame.groupby("place", observed=True)["value"].sum().to_dict() == {
        "Rindal": 14.0, "Oslo": 7.0, "Total": 34.0}


def test_corpus_file_with_a_repeated_label(corpus_dir):
    pandas = pytest.importorskip("pandas")
    opened_cube = tabulo.open(corpus_dir / "nav__kossumhe2430000.px")
    frame = pandas.DataFrame.from_arrow(opened_cube)
    assert len(frame) == opened_cube.cells
    header, rows = csv_table(opened_cube)
    for column, name in enumerate(header[:-1]):
        assert list(frame[name].astype(str)) == [row[column] for row in rows]
