"""PX files as one Dask DataFrame.

Each file is a partition; a dense data section larger than the block size
is cut at line ends into ranges, as the threaded reader cuts it, and each
range is read by the worker that computes its partition, from the path.
The graph has three layers: each range's values counted in parallel, the
counts summed into each range's first cell (and checked against the cube),
then the ranges read. Nothing of the data is read by read_px() itself: the
columns and their types come from the metadata.
"""

from __future__ import annotations

import os
import re
from typing import Any

import tabulo

_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "kib": 2**10, "mib": 2**20, "gib": 2**30}


def _bytes(blocksize: int | str) -> int:
    if isinstance(blocksize, int):
        return blocksize
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*", blocksize)
    if match is None or match.group(2).lower() not in _UNITS:
        raise ValueError(f"blocksize must be a number of bytes or a size such as '64 MiB', not {blocksize!r}")
    return int(float(match.group(1)) * _UNITS[match.group(2).lower()])


def _frame(table: Any, first_row: int) -> Any:
    import pandas as pd

    frame = table.to_pandas()
    frame.index = pd.RangeIndex(first_row, first_row + len(frame))
    return frame


def _count(path: str, language: str | None, begin: int, end: int) -> tuple[int, int] | None:
    return tabulo.open(path, language=language).count_range(begin, end)


def _plan(path: str, language: str | None, *counts: tuple[int, int] | None) -> list[tuple[int, int, int]] | None:
    """Each range's (first cell, values, first line); None when the section
    cannot be read by ranges, which the first partition then reads whole."""
    if any(count is None for count in counts):
        return None
    cell = line = 0
    plan = []
    for values, line_ends in counts:  # type: ignore[misc]
        plan.append((cell, values, line))
        cell += values
        line += line_ends
    # A count unlike the cells: the whole reading names the fault.
    return plan if cell == tabulo.open(path, language=language).cells else None


def _read_range(path: str, language: str | None, include_codes: bool, index: int, begin: int, end: int,
                plan: list[tuple[int, int, int]] | None, meta: Any) -> Any:
    import pyarrow as pa

    cube = tabulo.open(path, language=language)
    if plan is None:
        if index != 0:
            return meta
        return _frame(pa.table(cube.to_arrow(include_codes=include_codes, threads=1)), 0)
    first_cell, values, first_line = plan[index]
    table = pa.table(cube.range_to_arrow(begin, end, first_cell=first_cell, values=values,
                                         first_line=first_line, include_codes=include_codes))
    if table.num_rows != values:
        raise tabulo.PxError(f"{path}: a range of the data holds {table.num_rows} values, not {values}")
    return _frame(table, first_cell)


def _read_whole(path: str, language: str | None, select: dict | None, include_codes: bool) -> Any:
    import pyarrow as pa

    cube = tabulo.open(path, language=language)
    return _frame(pa.table(cube.to_arrow(include_codes=include_codes, select=select, threads=1)), 0)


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
    about blocksize bytes. The columns are those of pyarrow.table(cube) with
    labels (and codes with include_codes=True), dimension columns categorical;
    the index of a file's rows counts its cells from 0, so that compute() of
    one file equals pyarrow.table(tabulo.open(f)).to_pandas().
    """
    import glob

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
    parts = []
    meta = None
    for path in files:
        cube = tabulo.open(path, language=language)
        if meta is None:
            meta = _meta(cube, select, include_codes)
        ranges = cube.data_ranges(limit) if limit is not None and select is None else []
        if len(ranges) < 2:
            parts.append(dask.delayed(_read_whole)(path, language, select, include_codes))
            continue
        counts = [dask.delayed(_count)(path, language, begin, end) for begin, end in ranges]
        plan = dask.delayed(_plan)(path, language, *counts)
        parts.extend(dask.delayed(_read_range)(path, language, include_codes, k, begin, end, plan, meta)
                     for k, (begin, end) in enumerate(ranges))
    return dd.from_delayed(parts, meta=meta)
