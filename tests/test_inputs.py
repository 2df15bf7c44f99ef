"""Compressed sources: gzip and zip, told by their first bytes, through open(), convert() and
the command."""

from __future__ import annotations

import gzip
import io
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import tabulo
from helpers import TABULO, DATA_DIR

SAMPLE = DATA_DIR / "statgl__soxati4.px"
KEYS = DATA_DIR / "scb__be101acekeys.px"
HANG = 120


def zipped(*members: tuple[str, bytes]) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in members:
            archive.writestr(name, content)
    return out.getvalue()


def two_gzip_members(data: bytes) -> bytes:
    half = len(data) // 2
    return gzip.compress(data[:half]) + gzip.compress(data[half:])


# name: how the PX file's bytes are wrapped, and the member to name (None: the default).
WRAPPINGS = {
    "gzip": (gzip.compress, None),
    "gzip-two-members": (two_gzip_members, None),
    "zip": (lambda data: zipped(("dir/table.px", data)), None),
    "zip-with-notes": (lambda data: zipped(("readme.txt", b"notes"), ("T.PX", data)), None),
    "zip-named-member": (lambda data: zipped(("a.px", b"x"), ("b.px", data)), "b.px"),
}


def to_csv(cube: tabulo.Cube, **options) -> bytes:
    out = io.BytesIO()
    cube.to_csv(out, **options)
    return out.getvalue()


@pytest.mark.parametrize("source", [SAMPLE, KEYS], ids=["dense", "keys"])
@pytest.mark.parametrize("wrapping", WRAPPINGS)
def test_compressed_reads_as_plain(tmp_path, source, wrapping):
    wrap, member = WRAPPINGS[wrapping]
    plain = source.read_bytes()
    path = tmp_path / "in.bin"
    path.write_bytes(wrap(plain))
    expected = to_csv(tabulo.open(source), include_codes=True, status=True)

    by_path = tabulo.open(path, member=member)
    assert to_csv(by_path, include_codes=True, status=True) == expected
    assert by_path.member == (None if wrapping.startswith("gzip") else member or by_path.member)
    with open(path, "rb") as f:
        assert to_csv(tabulo.open(f, member=member), include_codes=True, status=True) == expected

    if member is None:
        raw = io.BytesIO()
        tabulo.convert(str(source), raw, include_codes=True)
        out = tmp_path / "out.csv"
        tabulo.convert(str(path), str(out), include_codes=True)
        assert out.read_bytes() == raw.getvalue()

    args = [TABULO, "--codes", "--status", path] + (["--member", member] if member else [])
    done = subprocess.run(args, capture_output=True, timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
    # Standard input cannot seek: the same rows through one pass.
    with open(path, "rb") as f:
        done = subprocess.run(args[:-1] + ["-"] + args[4:], stdin=f, capture_output=True, timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected


def test_zip_member_is_reported():
    with zipfile.ZipFile(io.BytesIO(zipped(("x/y.px", SAMPLE.read_bytes())))) as archive:
        assert archive.namelist() == ["x/y.px"]
    cube = tabulo.open(io.BytesIO(zipped(("x/y.px", SAMPLE.read_bytes()))))
    assert cube.member == "x/y.px"
    assert tabulo.open(SAMPLE).member is None


SAMPLE_BYTES = SAMPLE.read_bytes()
SAMPLE_GZ = gzip.compress(SAMPLE_BYTES)

# (bytes, member, message after "Failed to read input file 'NAME': ")
BROKEN = {
    "truncated-gzip": (SAMPLE_GZ[: len(SAMPLE_GZ) // 2], None, "the gzip data ends early"),
    "corrupt-gzip": (SAMPLE_GZ[:30] + b"\xff" * 200 + SAMPLE_GZ[230:], None, "the gzip data is corrupt"),
    "several-members": (
        zipped(("b.px", SAMPLE_BYTES), ("a.px", SAMPLE_BYTES)),
        None,
        "the zip archive holds several PX files; name the member to read ('b.px', 'a.px')",
    ),
    "unknown-member": (
        zipped(("a.px", SAMPLE_BYTES)),
        "c.px",
        "no such member in the zip archive (it holds no member 'c.px'; its PX files: 'a.px')",
    ),
    "no-px-member": (zipped(("a.txt", b"a"), ("b.txt", b"b")), None, "the zip archive holds no PX file"),
    "member-of-plain-file": (SAMPLE_BYTES, "a.px", "a member was named, but the file is no zip archive"),
    "corrupt-zip": (zipped(("a.px", SAMPLE_BYTES))[:200], None, "the zip archive cannot be read"),
}


@pytest.mark.parametrize("case", BROKEN)
def test_broken_sources_fail_clearly(tmp_path, case):
    data, member, message = BROKEN[case]
    path = tmp_path / "in.bin"
    path.write_bytes(data)
    head = f"Failed to read input file '{path}': {message}"

    with pytest.raises(tabulo.PxError, match="^" + re.escape(head)):
        to_csv(tabulo.open(path, member=member))
    with pytest.raises(tabulo.PxError, match=re.escape(message)):
        to_csv(tabulo.open(io.BytesIO(data), member=member))
    if member is None:
        target = tmp_path / "out.csv"
        target.write_bytes(b"kept")
        with pytest.raises(RuntimeError, match="^" + re.escape(head)):
            tabulo.convert(str(path), str(target))
        assert target.read_bytes() == b"kept"

    args = [TABULO, path, "-o", tmp_path / "cmd.csv"] + (["--member", member] if member else [])
    done = subprocess.run(args, capture_output=True, timeout=HANG)
    assert done.returncode == 1
    # A named member is part of the input's name: "tabulo: ARCHIVE:MEMBER: ...".
    name = f"{path}:{member}" if member else str(path)
    assert done.stderr.decode().startswith(f"tabulo: {name}: {head}")
    assert not (tmp_path / "cmd.csv").exists()


def test_directory_gets_every_member(tmp_path):
    archive = tmp_path / "tables.zip"
    archive.write_bytes(zipped(("a.px", SAMPLE_BYTES), ("notes.txt", b"n"), ("sub/b.PX", SAMPLE_BYTES)))
    (tmp_path / "c.px.gz").write_bytes(SAMPLE_GZ)
    done = subprocess.run(
        [TABULO, "-d", tmp_path / "out", archive, tmp_path / "c.px.gz"], capture_output=True, timeout=HANG
    )
    assert done.returncode == 0, done.stderr
    expected = to_csv(tabulo.open(SAMPLE))
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.csv", "b.csv", "c.csv"]
    assert all(p.read_bytes() == expected for p in (tmp_path / "out").iterdir())


def test_zip_from_a_pipe_takes_the_named_or_only_member(tmp_path):
    two = zipped(("a.px", b"x"), ("b.px", SAMPLE_BYTES))
    done = subprocess.run([TABULO, "-", "--member", "b.px"], input=two, capture_output=True, timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done.stdout == to_csv(tabulo.open(SAMPLE))
    # Read once, the archive is checked to its end: a second PX file is not passed over.
    done = subprocess.run([TABULO, "-"], input=zipped(("a.px", SAMPLE_BYTES), ("b.px", SAMPLE_BYTES)),
                          capture_output=True, timeout=HANG)
    assert done.returncode == 1
    assert b"several PX files" in done.stderr
