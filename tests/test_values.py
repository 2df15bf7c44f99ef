"""Data values in the decoded reading: their encoding, the symbols among them,
the end of the data section, and one answer for each in CSV and in Arrow."""

from __future__ import annotations

import io

import pytest

import tabulo
from conftest import px

pa = pytest.importorskip("pyarrow")

BLOCK = 65536  # the data reader's block: boundaries are worth a case each


def opened(source: bytes) -> tabulo.Cube:
    return tabulo.open(io.BytesIO(source))


def csv_bytes(source: bytes, **options) -> bytes:
    out = io.BytesIO()
    opened(source).to_csv(out, **options)
    return out.getvalue()


def arrow_table(source: bytes, **options):
    return pa.table(opened(source).to_arrow(**options))


def one_dimension(*extra: str, data: str, cells: int, encoding: str = "utf-8",
                  nl: str = "\n") -> bytes:
    labels = ",".join(f'"{n}"' for n in range(1, cells + 1))
    text = px(*extra, 'STUB="a";', f'VALUES("a")={labels};', data=data, nl=nl).decode()
    return text.encode(encoding)


def failures(source: bytes, **options) -> list[str]:
    """The messages of to_csv and of the Arrow stream: the two must agree."""
    messages = []
    with pytest.raises(tabulo.PxError) as failure:
        csv_bytes(source, **options)
    messages.append(str(failure.value))
    with pytest.raises(pa.ArrowInvalid) as failure:
        arrow_table(source, **options)
    messages.append(str(failure.value))
    return messages


# ---- One status for each symbol, the same in CSV and Arrow

def test_status_is_the_same_in_csv_and_arrow():
    tokens = ['"........"', "..........", '"......"', ".", '""', "-", "x", '"x"', "5",
              "........", "...."]
    source = one_dimension('DATASYMBOL1="x";', data=" ".join(tokens) + ";", cells=len(tokens))
    statuses = ["........", "..........", "......", ".", "", "-", "x", "x", None,
                "........", "...."]
    lines = csv_bytes(source, status=True).decode().splitlines()[1:]
    assert [line.split(",")[2] for line in lines] == [s or "" for s in statuses]
    for batch_rows in (1, 3, 65536):
        table = arrow_table(source, status=True, batch_rows=batch_rows)
        assert table.column("status").to_pylist() == statuses
        for chunk in table.column("status").chunks:
            symbols = chunk.dictionary.to_pylist()
            assert len(symbols) == len(set(symbols))
