"""CSV for spreadsheet programs: another delimiter and a byte order mark,
from Cube.to_csv and the command alike; convert() keeps its commas."""

from __future__ import annotations

import csv
import io
import subprocess

import pytest

import tabulo
from helpers import TABULO, cube, px

# Labels that hold each delimiter and a comma.
SOURCE = px('STUB="Region";', 'HEADING="Year";', 'VALUES("Region")="North; upper","South|x","East\tY","W, q";',
            'CODES("Region")="N","S","E","W";', 'VALUES("Year")="2020";', data='1.5 ".." 3 4')


def rows(data: bytes, delimiter: str) -> list[list[str]]:
    return list(csv.reader(io.StringIO(data.decode("utf-8-sig")), delimiter=delimiter))


@pytest.mark.parametrize("delimiter", [";", "\t", "|", ","])
@pytest.mark.parametrize("bom", [False, True])
def test_to_csv_delimiter_and_bom(delimiter, bom):
    opened = tabulo.open(io.BytesIO(SOURCE))
    plain, chosen = io.BytesIO(), io.BytesIO()
    opened.to_csv(plain, include_codes=True, status=True)
    opened.to_csv(chosen, include_codes=True, status=True, delimiter=delimiter, bom=bom)
    written = chosen.getvalue()
    assert written.startswith(b"\xef\xbb\xbf") == bom
    # The same table, read with its delimiter.
    assert rows(written, delimiter) == rows(plain.getvalue(), ",")
    if delimiter == "," and not bom:
        assert written == plain.getvalue()
    # The command writes the same bytes.
    name = "tab" if delimiter == "\t" else delimiter
    command = subprocess.run([TABULO, "--codes", "--status", "--delimiter", name, *(["--bom"] if bom else []), "-"],
                             input=SOURCE, capture_output=True, timeout=120)
    assert (command.returncode, command.stdout) == (0, written), command.stderr


@pytest.mark.parametrize("delimiter", ["", ";;", '"', "\n", "\r", "§"])
def test_delimiter_must_be_one_plain_character(delimiter):
    with pytest.raises(ValueError) as failure:  # the caller's mistake, not the file's
        tabulo.open(io.BytesIO(cube())).to_csv(io.BytesIO(), delimiter=delimiter)
    assert failure.value.kind == "usage"
    assert str(failure.value).startswith("the CSV delimiter is one ASCII character other than '\"', CR and LF, not ")


def test_threads_and_delimiter():
    opened = tabulo.open(io.BytesIO(SOURCE))
    one, two = io.BytesIO(), io.BytesIO()
    opened.to_csv(one, delimiter=";", threads=1)
    opened.to_csv(two, delimiter=";", threads=2)
    assert one.getvalue() == two.getvalue()
