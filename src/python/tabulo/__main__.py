"""python -m tabulo catalog: the native command's catalog, and Parquet,
which the native command does not write (it has no Arrow library).

    python -m tabulo catalog DIR|ARCHIVE... [--to csv|json|parquet] [-o FILE] [-d DIR] [-j N]

--to parquet writes the catalog as one Parquet file (-o, default
catalog.parquet); with -d DIR every table is written as DIR/NAME.parquet
beside it (NAME: the file's, or the member's, name without .px), through
Cube.to_parquet(). Other forms are the native command's.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

import tabulo


def _native(arguments: list[str]) -> int:
    # The program installed with this module, else the one on the PATH.
    beside = Path(sys.executable).parent / "tabulo"
    program = str(beside) if beside.is_file() else shutil.which("tabulo") or "tabulo"
    return subprocess.run([program, "catalog", *arguments]).returncode


def _table_name(row: dict) -> str:
    name = Path(row["member"] or row["path"]).name
    for suffix in (".gz", ".zip", ".px"):
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
    return name


def _parquet(inputs: list[str], output: str, directory: str | None, jobs: int | None) -> int:
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = tabulo.catalog(inputs, jobs=jobs)
    if directory is not None:
        os.makedirs(directory, exist_ok=True)
        taken: set[str] = set()
        for row in rows:
            name = _table_name(row)
            # Tables of one name in several folders or archives: the later ones numbered.
            stem, n = name, 2
            while name in taken:
                name, n = f"{stem}_{n}", n + 1
            taken.add(name)
            target = os.path.join(directory, name + ".parquet")
            row["parquet"] = None
            if row["errors"]:
                continue  # a check error: the table cannot be read as meant
            try:
                tabulo.open(row["path"], member=row["member"]).to_parquet(target)
            except (tabulo.PxError, OSError) as failure:
                print(f"tabulo: {row['path']}: {failure}", file=sys.stderr)
                continue
            row["parquet"] = target
    pq.write_table(pa.Table.from_pylist(rows), output)
    return 0


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] != "catalog":
        print("usage: python -m tabulo catalog DIR|ARCHIVE... [--to csv|json|parquet] [-o FILE] [-d DIR] [-j N]",
              file=sys.stderr)
        return 2
    parser = argparse.ArgumentParser(prog="python -m tabulo catalog")
    parser.add_argument("inputs", nargs="+", metavar="DIR|ARCHIVE")
    parser.add_argument("-t", "--to", choices=["csv", "json", "parquet"], default="csv")
    parser.add_argument("-o", "--output")
    parser.add_argument("-d", "--directory", help="with --to parquet: each table as DIR/NAME.parquet")
    parser.add_argument("-j", "--jobs", type=int)
    arguments = parser.parse_args(argv[1:])
    if arguments.to != "parquet":
        if arguments.directory is not None:
            parser.error("-d writes the tables as Parquet: it needs --to parquet")
        native = [*arguments.inputs, "--to", arguments.to]
        native += ["-o", arguments.output] if arguments.output else []
        native += ["-j", str(arguments.jobs)] if arguments.jobs else []
        return _native(native)
    output = arguments.output or os.path.join(arguments.directory or ".", "catalog.parquet")
    return _parquet(arguments.inputs, output, arguments.directory, arguments.jobs)


if __name__ == "__main__":
    sys.exit(main())
