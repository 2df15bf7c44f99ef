"""to_arrow(time="date") and to_arrow(values="decimal"): the time dimension as
the first day of each period, the values exactly as written."""

from __future__ import annotations

import csv
import datetime
import io
from decimal import Decimal

import pytest

import tabulo
from helpers import CORPUS_FILES, REJECTED, px

pa = pytest.importorskip("pyarrow")


def timed(scale: str, codes: list[str]) -> bytes:
    listed = ",".join(f'"{c}"' for c in codes)
    return px('STUB="period";', f'VALUES("period")={listed};', f'TIMEVAL("period")=TLIST({scale});',
              'DECIMALS=0;', data=" ".join("1" for _ in codes) + ";")


def dates(source: bytes, **options) -> list[datetime.date]:
    table = pa.table(tabulo.open(io.BytesIO(source)).to_arrow(time="date", **options))
    assert table.schema.field("period").type == pa.date32()
    return table["period"].to_pylist()


D = datetime.date


@pytest.mark.parametrize(("scale", "codes", "expected"), [
    ("A1", ["2023", "2024"], [D(2023, 1, 1), D(2024, 1, 1)]),
    ("H1", ["2024H1", "2024H2"], [D(2024, 1, 1), D(2024, 7, 1)]),
    ("Q1", ["2024Q3", "2024K4", "20241"], [D(2024, 7, 1), D(2024, 10, 1), D(2024, 1, 1)]),
    ("M1", ["2024M03", "202412"], [D(2024, 3, 1), D(2024, 12, 1)]),
    # ISO weeks start on Monday; 2020 has a week 53.
    ("W1", ["2024W07", "2020W53", "2021W01"], [D(2024, 2, 12), D(2020, 12, 28), D(2021, 1, 4)]),
    # A scale TIMEVAL does not define: the code's letter tells.
    ("K", ["2024K2", "2024M05", "2024"], [D(2024, 4, 1), D(2024, 5, 1), D(2024, 1, 1)]),
])
def test_periods_as_their_first_day(scale, codes, expected):
    assert dates(timed(scale, codes)) == expected


def test_codes_labels_and_a_selection_all_give_dates():
    source = px('STUB="period";', 'VALUES("period")="first half","second half";',
                'CODES("period")="2024H1","2024H2";', 'TIMEVAL("period")=TLIST(H1);', 'DECIMALS=0;',
                data="1 2;")
    table = pa.table(tabulo.open(io.BytesIO(source)).to_arrow(
        time="date", include_codes=True, select={"period": ["2024H2"]}))
    assert table.column_names == ["period_code", "period_label", "value"]
    assert table["period_code"].to_pylist() == table["period_label"].to_pylist() == [D(2024, 7, 1)]
    # The dimension's metadata stays with the column.
    assert b"tabulo" in table.schema.field("period_label").metadata


@pytest.mark.parametrize(("scale", "codes", "named"), [
    ("Q1", ["2024Q1", "2024Q5"], "'2024Q5'"),
    ("M1", ["2024M13"], "'2024M13'"),
    ("W1", ["2021W53"], "'2021W53'"),  # 2021 has 52 weeks
    ("A1", ["2024H1"], "'2024H1'"),
    ("K", ["2024-01"], "'2024-01'"),
])
def test_a_code_that_is_no_period_is_named(scale, codes, named):
    opened = tabulo.open(io.BytesIO(timed(scale, codes)))
    with pytest.raises(tabulo.PxError, match=f"{named} of 'period' is not a period"):
        opened.to_arrow(time="date")


def test_dates_need_a_time_dimension_and_a_known_choice():
    opened = tabulo.open(io.BytesIO(px('STUB="a";', 'VALUES("a")="2024";', data="1;")))
    with pytest.raises(tabulo.PxError, match="no time dimension"):
        opened.to_arrow(time="date")
    with pytest.raises(ValueError, match="time must be 'text' or 'date'"):
        opened.to_arrow(time="dates")
    assert pa.table(opened.to_arrow())["a"].to_pylist() == ["2024"]


def valued(data: str, decimals: str = "DECIMALS=2;", *extra: str) -> tabulo.Cube:
    return tabulo.open(io.BytesIO(px(
        'STUB="region";', 'HEADING="year";', 'VALUES("region")="North","South";',
        'VALUES("year")="2020","2021";', decimals, *extra, data=data)))


def test_values_as_decimals_of_the_declared_scale():
    table = pa.table(valued('1.5 -0.25 ".." "-";').to_arrow(values="decimal"))
    assert table.schema.field("value").type == pa.decimal128(38, 2)
    assert table["value"].to_pylist() == [Decimal("1.50"), Decimal("-0.25"), None, Decimal("0.00")]
    exact = pa.table(valued("1.10 1E2 12345678901234567890123456789012345.6 0.000;").to_arrow(values="decimal"))
    assert exact["value"].to_pylist() == [
        Decimal("1.10"), Decimal("100.00"), Decimal("12345678901234567890123456789012345.60"), Decimal("0.00")]


@pytest.mark.parametrize(("data", "message"), [
    ("1 2.345 3 4;", r"value '2\.345' of cell North, 2021 has more decimals than DECIMALS declares"),
    ("1 2 3 1" + "0" * 37 + ";", "of cell South, 2021 has more digits than decimal128 holds"),
])
def test_a_value_the_decimal_cannot_hold_names_its_cell(data, message):
    stream = valued(data).to_arrow(values="decimal")
    with pytest.raises(Exception, match=message):
        pa.table(stream)


def test_the_largest_decimals_of_the_contents():
    opened = valued("1.5 2 3.25 4;", 'DECIMALS=0;', 'CONTVARIABLE="region";',
                    'PRECISION("region","South")=2;', 'UNITS("North")="n";', 'UNITS("South")="n";')
    assert pa.table(opened.to_arrow(values="decimal")).schema.field("value").type == pa.decimal128(38, 2)
    with pytest.raises(tabulo.PxError, match="no DECIMALS"):
        valued("1 2 3 4;", "").to_arrow(values="decimal")


def test_parquet_keeps_dates_and_decimals(tmp_path):
    opened = tabulo.open(io.BytesIO(timed("Q1", ["2024Q1", "2024Q2"])))
    opened.to_parquet(tmp_path / "t.parquet", time="date", values="decimal")
    import pyarrow.parquet as pq
    table = pq.read_table(tmp_path / "t.parquet")
    assert (table.schema.field("period").type, table.schema.field("value").type) == (
        pa.date32(), pa.decimal128(38, 0))
    assert table["period"].to_pylist() == [D(2024, 1, 1), D(2024, 4, 1)]


def scale_of(opened: tabulo.Cube) -> int:
    decimals = opened.decimals
    if isinstance(decimals, dict):
        return max(d for d in decimals.values() if d is not None)
    return decimals


@pytest.mark.python_heavy
@pytest.mark.parametrize("name", [n for n in CORPUS_FILES if n not in REJECTED] or ["(no corpus)"])
def test_corpus_values_as_decimals_are_their_text(corpus_dir, name):
    opened = tabulo.open(corpus_dir / name)
    if opened.decimals is None or opened.decimals == {}:
        pytest.skip("no DECIMALS")
    out = io.BytesIO()
    opened.to_csv(out, status=True)
    rows = list(csv.DictReader(io.StringIO(out.getvalue().decode())))
    scale = scale_of(opened)
    unit = Decimal(1).scaleb(-scale)
    texts = [r["value"] for r in rows]
    expected = [None if r["status"] and r["value"] == "" else Decimal(r["value"] or 0) for r in rows]
    beyond = [t for t in texts if t and Decimal(t) != Decimal(t).quantize(unit)]
    stream = opened.to_arrow(values="decimal")
    if beyond:
        with pytest.raises(Exception, match=f"value '{beyond[0]}' of cell .* more decimals"):
            pa.table(stream)
        return
    assert pa.table(stream)["value"].to_pylist() == expected
