"""Real files published by statistics offices."""

import csv
import io

import pytest

from helpers import DATA_DIR, convert_path

FLAG_SETS = [{}, {"include_codes": True}, {"include_codes": True, "include_labels": False}]


def read_rows(output: bytes):
    return list(csv.reader(io.StringIO(output.decode("utf-8", "surrogateescape"), newline="")))


@pytest.mark.python_heavy
def test_every_corpus_file_converts(corpus_dir, tmp_path):
    converted = 0
    for path in sorted(corpus_dir.glob("*.px")):
        source = path.read_bytes()
        if path.name == "scb__be0101f1missingdata.px":
            with pytest.raises(RuntimeError, match="^DATA= section not found in PX file$"):
                convert_path(tmp_path, source)
            continue
        if path.name == "ine__14001.px":
            # A ';' after every line: the first one ends the section in this reading.
            with pytest.raises(RuntimeError, match="^DATA section holds 8 values for 8064 cells$"):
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
        # Product group by period; CODES on one dimension; data without a closing ";".
        ("scb__pr0101b3.px", 40, {
            1: ["01", "01 Food and non-alcoholic beverages", "2006M01", "2006M01", "236.96"],
            5: ["01", "01 Food and non-alcoholic beverages", "2006M05", "2006M05", "242.10"],
            6: ["01.1", "01.1 Food", "2006M01", "2006M01", "246.09"],
            40: ["01.1.6", "01.1.6 Fruit", "2006M05", "2006M05", "238.17"],
        }),
        # CRLF; the first 56 values stand on the DATA= line itself; "." as missing.
        ("ine__27067.px", 812, {
            1: ["CA06", "06 Cantabria", "05 Extracción de antracita, hulla y lignito",
                "05 Extracción de antracita, hulla y lignito", "Índice", "Índice", "2018M12", "2018M12", '".."'],
            57: ["CA06", "06 Cantabria", "08 Otras industrias extractivas", "08 Otras industrias extractivas",
                 "Índice", "Índice", "2018M12", "2018M12", "100.0"],
            85: ["CA06", "06 Cantabria", "10 Industria de la alimentación", "10 Industria de la alimentación",
                 "Índice", "Índice", "2018M12", "2018M12", "102.787"],
            812: ["CA06", "06 Cantabria", "36 Captación, depuración y distribución de agua",
                  "36 Captación, depuración y distribución de agua", "Variación en lo que va de año",
                  "Variación en lo que va de año", "2018M06", "2018M06", ""],
        }),
        # Labels holding ";" and ","; genuine UTF-8.
        ("statgl__soxati4.px", 864, {
            1: ["X", "Total", "99", "Total", "1", "November", "2016", "2016", "55860"],
            7: ["X", "Total", "99", "Total", "2", "Annual average, permanent residents", "2016", "2016", "53191"],
            864: ["L", "90; Others outside the workforce", "3", "Post-secondary education",
                  "2", "Annual average, permanent residents", "2021", "2021", "221"],
        }),
    ],
)
def test_cells_checked_by_hand(tmp_path, name, cells, checks):
    output = convert_path(tmp_path, (DATA_DIR / name).read_bytes(), include_codes=True)
    encoding = "latin-1" if name.startswith("ine__") else "utf-8"
    rows = list(csv.reader(io.StringIO(output.decode(encoding), newline="")))
    assert len(rows) == cells + 1
    for index, expected in checks.items():
        assert rows[index] == expected
