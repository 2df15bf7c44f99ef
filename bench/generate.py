"""Realistic PC-Axis cubes for the benchmarks, from a fixed seed.

The cubes look like a statistics office's population tables: a few hundred
regions with long labels (some holding a comma, many non-ASCII UTF-8), sex,
age groups, measures, years and, for the largest, citizenship. Region, sex,
age and citizenship carry CODES; values have one decimal and about 2% are
missing ("..", "." or "\".\""). The data section has one stub row per line,
the year values of that row on the line, and ends in ";".

    python bench/generate.py [--sizes small,medium,large] [--force]

Files are written to .bench/ at the top of the repository and reused when
present; the file name carries GENERATOR_VERSION so that a change to the
layout is never mixed up with an older cache.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import sys
import time
from pathlib import Path

GENERATOR_VERSION = 1
SEED = 20240611
CACHE_DIR = Path(__file__).resolve().parent.parent / ".bench"

PLACES = [
    "Ängelholm", "Malmö", "Göteborg", "Jönköping", "Örebro", "Västerås", "Linköping",
    "Norrköping", "Umeå", "Luleå", "Skellefteå", "Åre", "Säffle", "Kalmar", "Växjö",
    "Sundsvall", "Gävle", "Borås", "Trollhättan", "Södertälje", "Eskilstuna", "Karlstad",
    "Halmstad", "Uppsala", "Nyköping", "Östersund", "Kiruna", "Visby", "Ystad", "Lund",
    "Kópavogur", "Reykjavík", "Tórshavn", "Nuuk", "Qaqortoq", "Ilulissat", "Sisimiut",
    "Ærøskøbing", "Køge", "Århus", "Odense", "Ålborg", "Tromsø", "Bodø", "Hønefoss",
    "Mo i Rana", "Łódź", "Kraków", "Gdańsk", "Poznań", "Wrocław", "Škofja Loka",
    "Ljubljana", "Maribor", "Cádiz", "A Coruña", "Logroño", "Santa Cruz de Tenerife",
    "Donostia / San Sebastián", "Castelló de la Plana", "Zürich", "Genève", "Neuchâtel",
    "Besançon", "Saint-Étienne", "Orléans", "Nîmes", "Düsseldorf", "München",
    "Mönchengladbach", "Plzeň", "České Budějovice", "Pärnu", "Tartu", "Jūrmala",
    "Šiauliai", "Székesfehérvár", "Győr", "Iași", "Timișoara",
]
COUNTIES = [
    "Skåne", "Västra Götaland", "Östergötland", "Norrbotten", "Västerbotten",
    "Jämtland Härjedalen", "Södermanland", "Värmland", "Dalarna", "Gävleborg",
    "Kronoberg", "Blekinge", "Halland", "Uppsala", "Örebro", "Västmanland", "Gotland",
]
# Each label is long; half of the forms hold a comma and so need CSV quoting.
REGION_FORMS = [
    "{place} municipality ({county} county)",
    "{place}, {county} county",
    "{place} urban area excluding rural districts of {county}",
    "Rest of {county} county, not elsewhere classified, around {place}",
    "{place} and surrounding localities in {county}",
    "{place} labour market region, {county}",
]

AGES = ["Total"] + [f"{a}-{a + 4} years" for a in range(0, 100, 5)] + [
    "100 years or older", "Age not stated"]
AGE_CODES = ["TOT"] + [f"Y{a}-{a + 4}" for a in range(0, 100, 5)] + ["Y_GE100", "UNK"]
MEASURES = [
    "Population on 31 December",
    "Mean disposable income, thousands of euros",
    "Share with tertiary education, per cent",
    "Median disposable income (€), persons aged 20 or older",
]
CITIZENSHIPS = ["Total", "Own country", "Other EU/EFTA country", "Rest of the world",
                "Stateless or not stated"]
CITIZENSHIP_CODES = ["TOT", "NAT", "EU", "OTH", "UNK"]
MISSING_TOKENS = ["..", ".", '"."']

# name -> (measures, citizenship, first year, years); 290 regions, 3 sexes and
# 23 age groups throughout. Cells: 100,050 / 2,001,000 / 20,010,000.
SIZES = {
    "small": (0, False, 2020, 5),
    "medium": (4, False, 2000, 25),
    "large": (4, True, 1975, 50),
}
REGION_COUNT = 290


def region_lists(rng: random.Random) -> tuple[list[str], list[str]]:
    labels: list[str] = ["Total, all regions"]
    seen = set(labels)
    while len(labels) < REGION_COUNT:
        label = rng.choice(REGION_FORMS).format(place=rng.choice(PLACES),
                                                county=rng.choice(COUNTIES))
        if label not in seen:
            seen.add(label)
            labels.append(label)
    codes = ["00"] + [f"{1000 + 7 * i:04d}" for i in range(1, REGION_COUNT)]
    return labels, codes


def dimensions(size: str, rng: random.Random) -> list[tuple[str, list[str], list[str] | None]]:
    """(name, labels, codes or None) in cube order; the last one is the heading."""
    measures, citizenship, first_year, years = SIZES[size]
    regions, region_codes = region_lists(rng)
    dims: list[tuple[str, list[str], list[str] | None]] = [("region", regions, region_codes)]
    if citizenship:
        dims.append(("citizenship", CITIZENSHIPS, CITIZENSHIP_CODES))
    dims.append(("sex", ["Total", "Men", "Women"], ["T", "1", "2"]))
    dims.append(("age", AGES, AGE_CODES))
    if measures:
        dims.append(("measure", MEASURES[:measures], None))
    dims.append(("year", [str(first_year + i) for i in range(years)], None))
    return dims


def quoted_list(items: list[str], wrap: bool = True) -> str:
    # Long lists wrap after a comma every few items, as published files do.
    parts = []
    for i, item in enumerate(items):
        if wrap and i and i % 6 == 0:
            parts.append("\n")
        parts.append(f'"{item}"')
        if i != len(items) - 1:
            parts.append(",")
    return "".join(parts)


def metadata(size: str, dims) -> str:
    stub = [d for d in dims[:-1]]
    heading = dims[-1]
    lines = [
        'CHARSET="ANSI";',
        'AXIS-VERSION="2013";',
        'CODEPAGE="utf-8";',
        'LANGUAGE="en";',
        'CREATION-DATE="20240611 09:00";',
        'DECIMALS=1;',
        'SHOWDECIMALS=1;',
        f'MATRIX="BENCH{size.upper()}";',
        'SUBJECT-CODE="BE";',
        'SUBJECT-AREA="Population";',
        'TITLE="Population and income by ' + ", ".join(d[0] for d in dims) + '";',
        'CONTENTS="Population and income";',
        'UNITS="persons, euros, per cent";',
        "STUB=" + ",".join(f'"{d[0]}"' for d in stub) + ";",
        f'HEADING="{heading[0]}";',
    ]
    for name, labels, _ in dims:
        lines.append(f'VALUES("{name}")={quoted_list(labels)};')
    lines.append(f'TIMEVAL("year")=TLIST(A1),{quoted_list(heading[1], wrap=False)};')
    for name, _, codes in dims:
        if codes is not None:
            lines.append(f'CODES("{name}")={quoted_list(codes)};')
    lines += [
        'ELIMINATION("sex")="Total";',
        'ELIMINATION("age")="Total";',
        'LAST-UPDATED="20240611 09:00";',
        'SOURCE="Generated for benchmarks";',
        'NOTE="Figures are synthetic; .. marks a value that is not available.";',
        "DATA=",
    ]
    return "\n".join(lines) + "\n"


def value_pool(rng: random.Random, count: int = 16384) -> list[str]:
    # Log-uniform magnitudes from 0.1 to a million, one decimal; 2% missing.
    pool = [f"{math.exp(rng.uniform(math.log(0.1), math.log(1e6))):.1f}" for _ in range(count)]
    for i in rng.sample(range(count), count // 50):
        pool[i] = rng.choice(MISSING_TOKENS)
    return pool


def cube_path(size: str) -> Path:
    return CACHE_DIR / f"cube-{size}-v{GENERATOR_VERSION}.px"


def cell_count(size: str) -> int:
    dims = dimensions(size, random.Random(SEED))
    return math.prod(len(d[1]) for d in dims)


def write_cube(size: str, path: Path) -> int:
    rng = random.Random(SEED)
    dims = dimensions(size, rng)
    pool = value_pool(rng)
    width = len(dims[-1][1])
    rows = math.prod(len(d[1]) for d in dims[:-1])
    choices = rng.choices
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w", encoding="utf-8", newline="\n") as out:
        out.write(metadata(size, dims))
        batch = 4096  # stub rows per write
        done = 0
        while done < rows:
            n = min(batch, rows - done)
            lines = [" ".join(choices(pool, k=width)) for _ in range(n)]
            done += n
            out.write("\n".join(lines) + (";\n" if done == rows else "\n"))
    os.replace(tmp, path)
    return rows * width


def ensure_cube(size: str, force: bool = False) -> Path:
    """The cached cube of `size`, generated first when missing."""
    path = cube_path(size)
    if force or not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        started = time.perf_counter()
        cells = write_cube(size, path)
        print(f"generated {path.name}: {cells:,} cells, {path.stat().st_size / 1e6:.1f} MB "
              f"in {time.perf_counter() - started:.1f} s", file=sys.stderr)
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=",".join(SIZES))
    parser.add_argument("--force", action="store_true", help="regenerate even when cached")
    args = parser.parse_args()
    for size in args.sizes.split(","):
        if size not in SIZES:
            parser.error(f"unknown size {size!r}; choose from {', '.join(SIZES)}")
        print(ensure_cube(size, args.force))


if __name__ == "__main__":
    main()
