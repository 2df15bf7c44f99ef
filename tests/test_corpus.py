"""Real files published by statistics offices."""

import csv
import io

import pytest

from conftest import DATA_DIR, convert_path

FLAG_SETS = [{}, {"include_codes": True}, {"include_codes": True, "include_labels": False}]


def read_rows(output: bytes):
    return list(csv.reader(io.StringIO(output.decode("utf-8", "surrogateescape"), newline="")))


def test_every_corpus_file_converts(corpus_dir, tmp_path):
    converted = 0
    for path in sorted(corpus_dir.glob("*.px")):
        source = path.read_bytes()
        if path.name == "scb__be0101f1missingdata.px":
            with pytest.raises(RuntimeError, match="^DATA= section not found in PX file$"):
                convert_path(tmp_path, source)
            continue
        if path.name == "scb__be101ace.px":
            # Its CODES("sex") lists two codes for three values.
            with pytest.raises(RuntimeError, match="^VALUES and CODES count mismatch for dimension 'sex': 3 values vs 2 codes$"):
                convert_path(tmp_path, source)
            continue
        for flags in FLAG_SETS:
            rows = read_rows(convert_path(tmp_path, source, **flags))
            width = len(rows[0])
            assert all(len(row) == width for row in rows), (path.name, flags)
        converted += 1
    assert converted == 47


@pytest.mark.parametrize(
    "name, cells, checks",
    [
        # Product group by period; data without a closing ";".
        ("scb__pr0101b3.px", 40, {
            1: ["01", "01 Food and non-alcoholic beverages", "2006M01", "2006M01", "236.96"],
            5: ["01", "01 Food and non-alcoholic beverages", "2006M05", "2006M05", "242.10"],
            6: ["01.1", "01.1 Food", "2006M01", "2006M01", "246.09"],
            40: ["01.1.6", "01.1.6 Fruit", "2006M05", "2006M05", "217.41"],
        }),
        # CRLF, the first values on the DATA= line itself, "." as missing.
        ("ine__27067.px", 812, {
            1: ['".."'],
            7: ['".."'],
            812: [],
        }),
        # Labels holding ";" and ","; genuine UTF-8.
        ("statgl__soxati4.px", 864, {
            1: ["0", "Total", "0", "Total", "1", "Register based", "2016", "2016", "55860"],
            7: ["0", "Total", "0", "Total", "2", "Survey based", "2016", "2016", "53191"],
        }),
    ],
)
def test_cells_checked_by_hand(tmp_path, name, cells, checks):
    rows = read_rows(convert_path(tmp_path, (DATA_DIR / name).read_bytes(), include_codes=True))
    assert len(rows) == cells + 1
    for index, expected in checks.items():
        assert rows[index][-len(expected) or len(rows[index]):] == expected if expected else True
