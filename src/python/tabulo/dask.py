"""PX files as one Dask DataFrame.

Each file is a partition; a dense data section larger than the block size
is cut at line ends into ranges, as the threaded reader cuts them, and each
range is read by the worker that computes its partition, from the path.
Where a range's rows stand in the cube comes from counting: read_px() has
the values of every range counted first, in parallel on the cluster (a scan
that reads no value), and sums the counts before it into each range's first
cell; the reading of a range then fails unless it holds that many values.
The columns and their types come from the metadata.
"""

from __future__ import annotations

import glob
import os
import re
from typing import Any, NamedTuple

import tabulo

_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "kib": 2**10, "mib": 2**20, "gib": 2**30}


def _bytes(blocksize: int | str) -> int:
    if isinstance(blocksize, int):
        return blocksize
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*", blocksize)
    if match is None or match.group(2).lower() not in _UNITS:
        raise ValueError(f"blocksize must be a number of bytes or a size such as '64 MiB', not {blocksize!r}")
    return int(float(match.group(1)) * _UNITS[match.group(2).lower()])


class _Part(NamedTuple):
    path: str
    # A range of the data section, or None for the whole file.
    begin: int | None = None
    end: int = 0
    first_cell: int = 0
    values: int = 0
    first_line: int = 0


def _frame(table: Any, first_row: int) -> Any:
    import pandas as pd

    frame = table.to_pandas()
    frame.index = pd.RangeIndex(first_row, first_row + len(frame))
    return frame


def _count(path: str, language: str | None, begin: int, end: int) -> tuple[int, int] | None:
    return tabulo.open(path, language=language).count_range(begin, end)


def _read(part: _Part, language: str | None, select: dict | None, include_codes: bool) -> Any:
    import pyarrow as pa

    cube = tabulo.open(part.path, language=language)
    if part.begin is None:
        return _frame(pa.table(cube.to_arrow(include_codes=include_codes, select=select, threads=1)), 0)
    table = pa.table(cube.range_to_arrow(part.begin, part.end, first_cell=part.first_cell, values=part.values,
                                         first_line=part.first_line, include_codes=include_codes))
    return _frame(table, part.first_cell)


def _ranges(path: str, cells: int, ranges: list[tuple[int, int]],
            counts: list[tuple[int, int] | None]) -> list[_Part]:
    """The parts of one file's ranges, numbered by the counts before them;
    the whole file when a range cannot be read apart or the counts are not
    the cells (the whole reading then names the fault)."""
    if any(count is None for count in counts):
        return [_Part(path)]
    parts = []
    cell = line = 0
    for (begin, end), (values, line_ends) in zip(ranges, counts):  # type: ignore[misc]
        if values:  # a range of separators alone holds no row
            parts.append(_Part(path, begin, end, cell, values, line))
        cell += values
        line += line_ends
    return parts if cell == cells else [_Part(path)]


def _meta(cube: tabulo.Cube, select: dict | None, include_codes: bool) -> Any:
    import pyarrow as pa
    from dask.dataframe.utils import clear_known_categories

    schema = pa.schema(cube.to_arrow(include_codes=include_codes, select=select))
    # The categories are each dimension's list, known once the data is read.
    return clear_known_categories(schema.empty_table().to_pandas())


def read_px(paths: str | os.PathLike | list, *, blocksize: int | str | None = "64 MiB",
            language: str | None = None, select: dict | None = None, include_codes: bool = False) -> Any:
    """PX files (a path, a glob pattern or a list of them) as a dask DataFrame.

    One partition per file; a dense data section (no KEYS, stored plain, no
    select) larger than blocksize (None: never cut) is cut into partitions of
    about blocksize bytes, their values counted on the cluster first. The
    columns are those of pyarrow.table(cube) with labels (and codes with
    include_codes=True), dimension columns categorical; the index of a
    file's rows counts them from 0, so that compute() of one file equals
    pyarrow.table(tabulo.open(f)).to_pandas().
    """
    import dask
    import dask.dataframe as dd

    named = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    files: list[str] = []
    for name in map(os.fspath, named):
        found = sorted(glob.glob(name)) if glob.has_magic(name) else [name]
        if not found:
            raise FileNotFoundError(name)
        files.extend(found)
    if not files:
        raise ValueError("read_px() needs at least one file")
    limit = None if blocksize is None else _bytes(blocksize)
    meta = None
    planned: list[tuple[str, int, list[tuple[int, int]]]] = []
    for path in files:
        cube = tabulo.open(path, language=language)
        if meta is None:
            meta = _meta(cube, select, include_codes)
        ranges = cube.data_ranges(limit) if limit is not None and select is None else []
        planned.append((path, cube.cells, ranges if len(ranges) > 1 else []))
    counting = [dask.delayed(_count)(path, language, begin, end) for path, _, ranges in planned for begin, end in ranges]
    counts = dask.compute(*counting) if counting else ()
    parts: list[_Part] = []
    at = 0
    for path, cells, ranges in planned:
        if not ranges:
            parts.append(_Part(path))
            continue
        parts.extend(_ranges(path, cells, ranges, list(counts[at:at + len(ranges)])))
        at += len(ranges)
    divisions = None
    if len(files) == 1 and parts[0].begin is not None:
        divisions = (*[part.first_cell for part in parts], parts[-1].first_cell + parts[-1].values - 1)
    return dd.from_map(_read, parts, args=(language, select, include_codes), meta=meta, divisions=divisions,
                       enforce_metadata=False)
