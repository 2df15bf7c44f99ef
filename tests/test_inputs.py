"""Compressed sources: gzip and zip, told by their first bytes, through open(), convert() and
the command."""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
import os
import re
import subprocess
import sys
import tarfile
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


def patched(data: bytes, old: bytes, new: bytes) -> bytes:
    """`data` with every `old` (in the local header and the central directory) made `new`."""
    assert data.count(old) == 2
    return data.replace(old, new)


def damaged_member(what: str) -> bytes:
    plain = zipped(("a.px", SAMPLE_BYTES))
    info = zipfile.ZipFile(io.BytesIO(plain)).getinfo("a.px")
    if what == "crc":
        return patched(plain, info.CRC.to_bytes(4, "little"), (info.CRC ^ 1).to_bytes(4, "little"))
    # The declared size, once after the compressed size in both headers.
    sizes = info.compress_size.to_bytes(4, "little") + info.file_size.to_bytes(4, "little")
    wrong = info.compress_size.to_bytes(4, "little") + (info.file_size + 3).to_bytes(4, "little")
    return patched(plain, sizes, wrong)


# A crash is looked for in a child process: the module, then the command from a path and a pipe.
OPEN_IN_CHILD = """
import io, sys, tabulo
try:
    tabulo.open(sys.argv[1], member=sys.argv[2] or None).to_csv(io.BytesIO())
except tabulo.PxError as e:
    print(e)
"""


@pytest.mark.parametrize("what", ["crc", "size"])
def test_damaged_member_fails(tmp_path, what):
    path = tmp_path / "in.zip"
    path.write_bytes(damaged_member(what))
    message = "the zip archive's member 'a.px' is damaged ("
    done = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, path, ""], capture_output=True, timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert message in done.stdout.decode()
    done = subprocess.run([TABULO, path], capture_output=True, timeout=HANG)
    assert (done.returncode, done.stdout) == (1, b"")
    assert message in done.stderr.decode()
    done = subprocess.run([TABULO, "-"], input=path.read_bytes(), capture_output=True, timeout=HANG)
    assert done.returncode == 1
    assert message in done.stderr.decode()


def cp437_named(name: str, content: bytes) -> bytes:
    """A member named in CP437, without the UTF-8 flag, as old zip tools write."""
    stand_in = "x" * len(name.encode("cp437"))
    return patched(zipped((stand_in, content)), stand_in.encode(), name.encode("cp437"))


# The archive as zipfile writes it (the UTF-8 flag) or as old tools do (CP437).
NAMED = {"utf8-flag": lambda name, data: zipped((name, data)), "cp437": cp437_named}


@pytest.mark.parametrize("naming", NAMED)
def test_member_names_in_any_locale(tmp_path, naming):
    archive = tmp_path / "stats.zip"
    archive.write_bytes(NAMED[naming]("Malmö.px", SAMPLE_BYTES) if naming == "cp437" else
                        zipped(("Malmö.px", SAMPLE_BYTES), ("Lund.px", SAMPLE_BYTES)))
    if naming == "cp437":
        assert zipfile.ZipFile(archive).namelist() == ["Malmö.px"]
    expected = to_csv(tabulo.open(SAMPLE))
    # The process's locale plays no part: the C locale, in the command and in Python.
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}
    done = subprocess.run([TABULO, "-d", tmp_path / "out", archive], capture_output=True, env=env, timeout=HANG)
    assert done.returncode == 0, done.stderr
    written = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert written == (["Malmö.csv"] if naming == "cp437" else ["Lund.csv", "Malmö.csv"])
    assert (tmp_path / "out" / "Malmö.csv").read_bytes() == expected
    done = subprocess.run([TABULO, archive, "--member", "Malmö.px"], capture_output=True, env=env, timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
    shown = "import sys, tabulo; print(ascii(tabulo.open(sys.argv[1], member='Malm\\xf6.px').member))"
    done = subprocess.run([sys.executable, "-c", shown, archive], capture_output=True, env=env, timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"'Malm\\xf6.px'\n"


def test_member_name_that_cannot_be_decoded_fails(tmp_path):
    archive = tmp_path / "stats.zip"
    # Flagged as UTF-8, but a lone continuation byte is none.
    archive.write_bytes(patched(zipped(("Malmö.px", SAMPLE_BYTES)), "ö".encode(), b"\xb6o"))
    done = subprocess.run([TABULO, "-d", tmp_path / "out", archive], capture_output=True, timeout=HANG)
    assert done.returncode == 1
    assert "name in the zip archive cannot be decoded" in done.stderr.decode()
    with pytest.raises(tabulo.PxError, match="cannot be decoded"):
        tabulo.open(archive)


def tar_of(data: bytes) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as archive:
        member = tarfile.TarInfo("table.px")
        member.size = len(data)
        archive.addfile(member, io.BytesIO(data))
    return out.getvalue()


# name: (the PX file wrapped, what the message calls it)
FOREIGN = {
    "tar": (tar_of(SAMPLE_BYTES), "unsupported archive: tar"),
    "tar.gz": (gzip.compress(tar_of(SAMPLE_BYTES)), "unsupported archive: tar inside gzip"),
    "xz": (lzma.compress(SAMPLE_BYTES), "unsupported compression: xz"),
    "lzma": (lzma.compress(SAMPLE_BYTES, format=lzma.FORMAT_ALONE), "unsupported compression: lzma"),
    "bzip2": (bz2.compress(SAMPLE_BYTES), "unsupported compression: bzip2"),
    "zstd": (b"\x28\xb5\x2f\xfd" + SAMPLE_BYTES, "unsupported compression: zstd"),
    "lzip": (b"LZIP\x01" + SAMPLE_BYTES, "unsupported compression: lzip"),
    "7z": (b"7z\xbc\xaf\x27\x1c" + SAMPLE_BYTES, "unsupported archive: 7z"),
    "rar": (b"Rar!\x1a\x07\x00" + SAMPLE_BYTES, "unsupported archive: rar"),
    "gzip-in-gzip": (gzip.compress(SAMPLE_GZ), "unsupported compression: gzip inside gzip"),
}


@pytest.mark.parametrize("case", FOREIGN)
def test_other_formats_are_refused_by_their_signature(tmp_path, case):
    data, message = FOREIGN[case]
    path = tmp_path / "in.px"
    path.write_bytes(data)
    head = f"Failed to read input file '{path}': {message} ("
    with pytest.raises(tabulo.PxError, match="^" + re.escape(head)) as raised:
        tabulo.open(path)
    assert raised.value.kind == "archive"
    done = subprocess.run([TABULO, "-"], input=data, capture_output=True, timeout=HANG)
    assert done.returncode == 1
    assert f"'standard input': {message} (" in done.stderr.decode()


@pytest.mark.parametrize("member", [None, "a.px"])
def test_data_after_the_archive_is_refused(tmp_path, member):
    other = SAMPLE_BYTES.replace(b"DATA=", b"NOTE=\"second\";\nDATA=", 1)
    data = zipped(("a.px", SAMPLE_BYTES)) + zipped(("a.px", other))
    path = tmp_path / "two.zip"
    path.write_bytes(data)
    message = "other data follows the end of the zip archive"
    with pytest.raises(tabulo.PxError, match=message):
        to_csv(tabulo.open(path, member=member))
    with pytest.raises(tabulo.PxError, match=message):
        to_csv(tabulo.open(io.BytesIO(data), member=member))
    member_args = ["--member", member] if member else []
    for args, stdin in (([path], None), (["-"], data)):
        done = subprocess.run([TABULO, *args, *member_args], input=stdin, capture_output=True, timeout=HANG)
        assert done.returncode == 1
        assert message in done.stderr.decode()


def test_threads_over_a_source_that_cannot_seek(tmp_path):
    expected = to_csv(tabulo.open(SAMPLE))
    env = {**os.environ, "TABULO_RANGE_BYTES": "512"}
    # A pipe named by a path: opened again, it would hand the same bytes to two readers.
    done = subprocess.run([TABULO, "-j", "2", "/dev/stdin"], input=SAMPLE_BYTES, capture_output=True,
                          env=env, timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
    # A FIFO whose writer has finished: opened again, it would wait for another.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen([TABULO, "-j", "2", fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    with open(fifo, "wb") as writer:
        writer.write(SAMPLE_BYTES)
    try:
        out, err = reader.communicate(timeout=HANG)
    finally:
        reader.kill()
    assert reader.returncode == 0, err
    assert out == expected
