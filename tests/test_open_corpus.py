"""tabulo.open() on real files published by statistics offices."""

from __future__ import annotations

import io

import pytest

import tabulo
from helpers import CORPUS_FILES, REJECTED



@pytest.mark.parametrize("name", [n for n in CORPUS_FILES if n not in REJECTED] or ["(no corpus)"])
def test_corpus_file_loads_in_dataframe_libraries(corpus_dir, tmp_path, name):
    pandas = pytest.importorskip("pandas")
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    opened_cube = tabulo.open(corpus_dir / name)
    target = tmp_path / "out.csv"
    rows = opened_cube.to_csv(target, include_codes=True)
    assert rows == opened_cube.cells
    target.read_bytes().decode("utf-8")  # strict: every byte is UTF-8

    frame = pandas.read_csv(target, dtype={"value": "float64"}, keep_default_na=False,
                            na_values={"value": [""]})
    assert len(frame) == rows and frame.columns[-1] == "value"

    polars_frame = polars.read_csv(target, infer_schema=False).with_columns(
        polars.col("value").cast(polars.Float64, strict=True))
    assert polars_frame.height == rows

    connection = duckdb.connect()
    count, all_numeric = connection.execute(
        "SELECT count(*), bool_and(value IS NULL OR TRY_CAST(value AS DOUBLE) IS NOT NULL) "
        "FROM read_csv(?, header = true, delim = ',', quote = '\"', escape = '\"', all_varchar = true)",
        [str(target)]).fetchone()
    assert count == rows and all_numeric is not False


@pytest.mark.parametrize("name, message", sorted(REJECTED.items()), ids=sorted(REJECTED))
def test_corpus_files_without_a_table(corpus_dir, name, message):
    with pytest.raises(tabulo.PxError, match=message):
        tabulo.open(corpus_dir / name)


def csv_lines(opened_cube: tabulo.Cube, **options) -> list[str]:
    out = io.BytesIO()
    opened_cube.to_csv(out, **options)
    return out.getvalue().decode("utf-8").splitlines()


def test_ssb_14216_checked_by_hand(corpus_dir):
    # Latin-1; CONTVARIABLE with PRECISION for one content value; DECIMALS=2.
    opened_cube = tabulo.open(corpus_dir / "ssb__14216.px")
    assert repr(opened_cube) == ("<tabulo.Cube '14216: Areal og befolkning i tettsteder, etter tettsted, "
                                 "statistikkvariabel og år' 3 dimensions, 4 cells, encoding iso-8859-1>")
    assert (opened_cube.language, opened_cube.languages) == ("no", ["no"])
    assert opened_cube.contents == "14216: Areal og befolkning i tettsteder,"
    assert opened_cube.shape == (1, 2, 2)
    assert [(d.name, d.role, d.time_scale, d.codes) for d in opened_cube.dimensions] == [
        ("tettsted", "stub", None, ["0801"]),
        ("statistikkvariabel", "heading", None, ["Areal", "Bosatte"]),
        ("år", "heading", "A1", ["2025", "2024"]),
    ]
    assert opened_cube.units == {"Areal av tettsted (km²)": "km²", "Bosatte": "personer"}
    assert opened_cube.decimals == {"Areal av tettsted (km²)": 2, "Bosatte": 2}
    precision = [s for s in opened_cube.metadata if s.keyword == "PRECISION"]
    assert [(s.subkeys, s.values) for s in precision] == [
        (("statistikkvariabel", "Areal av tettsted (km²)"), ["2"])]
    assert csv_lines(opened_cube, include_codes=True, status=True) == [
        "tettsted_code,tettsted_label,statistikkvariabel_code,statistikkvariabel_label,år_code,år_label,value,status",
        "0801,Oslo,Areal,Areal av tettsted (km²),2025,2025,275.87,",
        "0801,Oslo,Areal,Areal av tettsted (km²),2024,2024,276.30,",
        "0801,Oslo,Bosatte,Bosatte,2025,2025,1110887.00,",
        "0801,Oslo,Bosatte,Bosatte,2024,2024,1098061.00,",
    ]


def test_scb_be0101n1_checked_by_hand(corpus_dir):
    # Latin-1 names; six two-value dimensions; a note continued on a second line.
    opened_cube = tabulo.open(corpus_dir / "scb__be0101n1.px")
    assert opened_cube.title == "Folkmängden efter region, civilstånd, ålder, kön, tabellinnehåll och år"
    assert opened_cube.shape == (2, 2, 2, 2, 2, 2) and opened_cube.cells == 64
    assert [d.name for d in opened_cube.dimensions] == [
        "region", "civilstånd", "ålder", "kön", "tabellinnehåll", "år"]
    assert opened_cube.dimensions[0].labels == ["Upplands Väsby", "Vallentuna"]
    assert opened_cube.units == {"Folkmängd": "antal", "Folkökning": "antal"}
    assert opened_cube.decimals == {"Folkmängd": 0, "Folkökning": 0}
    notes = {(s.keyword, s.subkeys): s.values for s in opened_cube.metadata if "NOTE" in s.keyword}
    assert notes[("VALUENOTE", ("tabellinnehåll", "Folkökning"))] == [
        "Folkökningen definieras som skillnaden mellan folkmängden vid årets början och årets slut."]
    assert notes[("NOTEX", ())][0].endswith(
        "##Registrerat partnerskap reglerade parförhållanden mellan personer av samma kön och fanns "
        "från 1995 till 2009. Registrerade partners räknas som Gifta, Separerade partners som Skilda "
        "och Efterlevande partners som Änka/änklingar.")
    assert csv_lines(opened_cube, include_codes=True)[1:6] == [
        "0114,Upplands Väsby,OG,ogifta,45-54,45-54 år,1,män,BE0101N1,Folkmängd,2020,2020,1054",
        "0114,Upplands Väsby,OG,ogifta,45-54,45-54 år,1,män,BE0101N1,Folkmängd,2021,2021,1026",
        "0114,Upplands Väsby,OG,ogifta,45-54,45-54 år,1,män,BE0101N2,Folkökning,2020,2020,-1",
        "0114,Upplands Väsby,OG,ogifta,45-54,45-54 år,1,män,BE0101N2,Folkökning,2021,2021,-28",
        "0114,Upplands Väsby,OG,ogifta,45-54,45-54 år,2,kvinnor,BE0101N1,Folkmängd,2020,2020,815",
    ]


@pytest.mark.parametrize(
    "language, contents, header, first_row, genders",
    [
        ("en", "Life tables, 1990-",
         "measure,calc type,gender,age,no of years,place of birth,time,value",
         "ex,A,F,0,q1,N,2015,70.26623781", ["F", "M", "T"]),
        ("da", "Overlevelsestavler 1990-",
         "dødelighedsmål,beregningsgrundlag,køn,alder,antal år i basis,fødested,tid,value",
         "Dødskvotient,lexis a-grupper,I alt,0,1 år,I alt,2015,70.26623781", ["I alt", "Mænd", "Kvinder"]),
        ("kl", "kl Overlevelsestavler, 1990-",
         "kl dødelighedsmål,kl beregningsgrundlag,suiaassuseq,ukiut,kl antal år i basis,inunngorfik,piffissaq,value",
         "kl Dødskvotient,kl a,Katillugit,0,kl 1 år,Katillugit,2015,70.26623781", ["Katillugit", "Angutit", "Arnat"]),
    ],
    ids=["en", "da", "kl"],
)
def test_statgl_bexltall_in_each_language(corpus_dir, language, contents, header, first_row, genders):
    # Undeclared single-byte text: windows-1252.
    opened_cube = tabulo.open(corpus_dir / "statgl__bexltall.px", language=language)
    assert (opened_cube.encoding, opened_cube.language, opened_cube.languages) == (
        "windows-1252", language, ["en", "da", "kl"])
    assert opened_cube.contents == contents
    assert opened_cube.dimensions[2].labels == genders
    assert opened_cube.shape == (4, 2, 3, 96, 3, 3, 6)
    lines = csv_lines(opened_cube)
    assert lines[:2] == [header, first_row] and len(lines) == 124416 + 1
