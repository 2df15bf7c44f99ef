"""A folder of PX files to a Parquet dataset on a local Dask cluster of two processes."""

from __future__ import annotations

import pytest

import tabulo
from helpers import CORPUS_DIR, REJECTED

pa = pytest.importorskip("pyarrow")
parquet = pytest.importorskip("pyarrow.parquet")
dask_bag = pytest.importorskip("dask.bag")
distributed = pytest.importorskip("dask.distributed")

from px_parquet import convert_one  # noqa: E402

pytestmark = pytest.mark.python_heavy



def plain(table):
    """The table with each dictionary column decoded to its texts."""
    fields = [pa.field(f.name, f.type.value_type if pa.types.is_dictionary(f.type) else f.type,
                       f.nullable) for f in table.schema]
    return table.cast(pa.schema(fields))


def test_corpus_to_parquet_on_a_local_cluster(corpus_dir, tmp_path):
    paths = sorted(str(p) for p in corpus_dir.glob("*.px") if p.name not in REJECTED)
    # Processes, so that each task really gets the path alone and opens the file there.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        written = dask_bag.from_sequence(paths).map(convert_one, out_dir=str(tmp_path)).compute()
    assert len(written) == len(paths)
    for path, target in zip(paths, written):
        got, expected = parquet.read_table(target), pa.table(tabulo.open(path))
        # Parquet keeps one entry per distinct text in a dictionary: a label
        # that two values share comes back under one index, same cells.
        assert got.schema == expected.schema, path
        assert plain(got).equals(plain(expected)), path
