"""Writes small seeds for fuzz_inputs into the folder named by the first
argument: zip archives as zipfile writes them (deflated, stored, streamed
with data descriptors, names in UTF-8 and CP437), gzip, and the formats that
are refused. Each seed is a flag byte, then the source."""

import bz2
import gzip
import io
import lzma
import sys
import tarfile
import zipfile
from pathlib import Path

PX = b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1 2;\n'


class Unseekable(io.RawIOBase):
    """zipfile writes data descriptors to a stream that cannot seek."""

    def __init__(self):
        self.out = io.BytesIO()

    def writable(self):
        return True

    def write(self, b):
        return self.out.write(b)


def zipped(members, compression=zipfile.ZIP_DEFLATED, stream=False):
    target = Unseekable() if stream else io.BytesIO()
    with zipfile.ZipFile(target, "w", compression) as archive:
        for name, content in members:
            archive.writestr(name, content)
    return (target.out if stream else target).getvalue()


def tar_of(data):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as archive:
        member = tarfile.TarInfo("a.px")
        member.size = len(data)
        archive.addfile(member, io.BytesIO(data))
    return out.getvalue()


def main(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    one = zipped([("a.px", PX)])
    cp437 = zipped([("x.px", PX)]).replace(b"x.px", "ö.px".encode("cp437")[:1] + b".px")
    seeds = {
        "zip": one,
        "zip-stored": zipped([("a.px", PX), ("notes.txt", b"n")], zipfile.ZIP_STORED),
        "zip-streamed": zipped([("a.px", PX), ("b.px", PX)], stream=True),
        "zip-streamed-stored": zipped([("a.px", PX)], zipfile.ZIP_STORED, stream=True),
        "zip-utf8-name": zipped([("Malmö.px", PX), ("dir/", b"")]),
        "zip-cp437-name": cp437,
        "zip-empty": zipped([]),
        "zip-twice": one + one,
        "gzip": gzip.compress(PX),
        "gzip-two-members": gzip.compress(PX) + gzip.compress(PX),
        "tar": tar_of(PX),
        "tar-gz": gzip.compress(tar_of(PX)),
        "xz": lzma.compress(PX),
        "bzip2": bz2.compress(PX),
    }
    for name, data in seeds.items():
        for flags in (0x00, 0x03, 0x08):
            (folder / f"{name}.{flags:02x}").write_bytes(bytes([flags]) + data)


if __name__ == "__main__":
    main(sys.argv[1])
