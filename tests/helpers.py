"""What the tests share beside their fixtures: where the data lies, an inline PC-Axis builder,
the two ways of calling convert(), and the corpus files that open() reads."""

from __future__ import annotations

import io
import os
import sys
from pathlib import Path

import tabulo

DATA_DIR = Path(__file__).parent / "data"

# Under AddressSanitizer memory is multiplied by shadow memory and redzones:
# peak-memory bounds do not hold there, everything else does.
with open("/proc/self/maps") as _maps:
    UNDER_ASAN = any("/libasan" in line for line in _maps)
CORPUS_DIR = Path(__file__).resolve().parents[2] / "shared" / "corpus"

# The command under test: the one installed beside the interpreter, or the
# sanitized build's where the sanitizer run names it.
TABULO = Path(os.environ.get("TABULO_PROGRAM") or Path(sys.executable).parent / "tabulo")


def without_privileges() -> None:
    """For preexec_fn: the child keeps its uid, but root loses the
    capabilities that let it write into any directory, so that permissions
    hold for it as for anyone else."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    for capability in range(64):
        libc.prctl(24, capability, 0, 0, 0)  # PR_CAPBSET_DROP; refused without privileges


def px(*statements: str, data: str | None = "", nl: str = "\n") -> bytes:
    """A PC-Axis file: the statements, one per line, then DATA= and `data`.

    data=None leaves the data line out altogether.
    """
    lines = list(statements)
    if data is not None:
        lines.append("DATA=")
        lines.append(data)
    return nl.join(lines).encode()


def cube(data: str = "1 2 3 4 5 6;", *extra: str) -> bytes:
    """Region (North/South, codes N/S) by Year (2020-2022, no codes)."""
    return px(
        'STUB="Region";',
        'HEADING="Year";',
        'VALUES("Region")="North","South";',
        'CODES("Region")="N","S";',
        'VALUES("Year")="2020","2021","2022";',
        *extra,
        data=data,
    )


def convert_path(tmp_path: Path, source: bytes, **options) -> bytes:
    """Converts through files named by paths; returns the CSV bytes."""
    source_path = tmp_path / "in.px"
    target_path = tmp_path / "out.csv"
    source_path.write_bytes(source)
    target_path.unlink(missing_ok=True)
    try:
        tabulo.convert(str(source_path), str(target_path), **options)
    finally:
        written = target_path.read_bytes() if target_path.exists() else b""
        convert_path.last_output = written
    return written


def convert_object(_tmp_path: Path, source: bytes, **options) -> bytes:
    """Converts from one BytesIO into another; returns the CSV bytes."""
    target = io.BytesIO()
    try:
        tabulo.convert(io.BytesIO(source), target, **options)
    finally:
        convert_object.last_output = target.getvalue()
    return target.getvalue()


# What no reading can make a table of: no DATA line; CODES("sex") lists two
# codes for three values.
REJECTED = {
    "scb__be0101f1missingdata.px": "DATA= section not found in PX file$",
    "scb__be101ace.px": "VALUES and CODES count mismatch for dimension 'sex': 3 values vs 2 codes$",
}
CORPUS_FILES = sorted(p.name for p in CORPUS_DIR.glob("*.px")) if CORPUS_DIR.is_dir() else []


def write_back(opened: tabulo.Cube) -> bytes:
    """The cube through its own Arrow form and metadata."""
    dimensions = opened.dimensions
    out = io.BytesIO()
    tabulo.write_px(
        opened.to_arrow(include_codes=True, status=True), out,
        stub=[d.name for d in dimensions if d.role == "stub"],
        heading=[d.name for d in dimensions if d.role == "heading"],
        labels={d.name: d.name + "_label" for d in dimensions},
        codes={d.name: d.name + "_code" for d in dimensions if d.has_codes},
        status="status", metadata=opened.metadata)
    return out.getvalue()
