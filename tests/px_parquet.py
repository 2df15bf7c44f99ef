"""The README's Dask recipe: one PX file, named by its path, to one Parquet file."""

from pathlib import Path

import pyarrow
import pyarrow.parquet

import tabulo


def convert_one(path: str, out_dir: str) -> str:
    # Only the path travels to the worker: the cube is opened there.
    target = Path(out_dir) / (Path(path).stem + ".parquet")
    pyarrow.parquet.write_table(pyarrow.table(tabulo.open(path)), target)
    return str(target)
