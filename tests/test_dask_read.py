"""tabulo.dask.read_px on a local cluster of two processes: a partition per
file, a large data section cut into ranges that the workers read apart."""

from __future__ import annotations

import gzip
import sys
from pathlib import Path

import pytest

import tabulo
from helpers import CORPUS_FILES, REJECTED, cube

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("dask.distributed")
tabulo_dask = pytest.importorskip("tabulo.dask")

pytestmark = pytest.mark.python_heavy

BENCH = Path(__file__).resolve().parents[1] / "bench"


@pytest.fixture(scope="module")
def client():
    # Processes, so that each range is read by a worker from the path alone.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def assert_same(got: pd.DataFrame, wanted: pd.DataFrame, name: str = "") -> None:
    # DataFrame.equals compares the columns' types, categories, codes and the
    # index, at a fraction of assert_frame_equal's cost on wide categories.
    assert list(got.dtypes.astype(str)) == list(wanted.dtypes.astype(str)), name
    assert got.equals(wanted), name
    for column in wanted.select_dtypes("category"):
        assert list(got[column].cat.categories) == list(wanted[column].cat.categories), (name, column)


def expected(path, **choices) -> pd.DataFrame:
    return pa.table(tabulo.open(path).to_arrow(**choices)).to_pandas()


@pytest.fixture(scope="module")
def generated(tmp_path_factory) -> Path:
    sys.path.insert(0, str(BENCH))
    try:
        import generate
    finally:
        sys.path.remove(str(BENCH))
    path = tmp_path_factory.mktemp("cube") / "small.px"
    generate.write_cube("small", path)  # 100,050 cells, about 2 MB
    return path


def test_every_corpus_file_on_the_cluster(client, corpus_dir):
    names = [name for name in CORPUS_FILES if name not in REJECTED]
    frames = [tabulo_dask.read_px(corpus_dir / name, blocksize=65536) for name in names]
    assert sum(frame.npartitions > 1 for frame in frames) >= 5
    for name, got in zip(names, dask.compute(*frames)):
        assert_same(got, expected(corpus_dir / name), name)


@pytest.mark.parametrize("include_codes", [False, True])
def test_a_generated_cube_in_many_ranges(client, generated, include_codes):
    frame = tabulo_dask.read_px(generated, blocksize=8192, include_codes=include_codes)
    assert frame.npartitions > 50
    assert list(frame.columns) == list(expected(generated, include_codes=include_codes).columns)
    assert_same(frame.compute(), expected(generated, include_codes=include_codes))


def test_sources_that_are_not_cut_are_one_partition_each(client, tmp_path, generated):
    compressed = tmp_path / "small.px.gz"
    compressed.write_bytes(gzip.compress(generated.read_bytes()))
    keyed = tmp_path / "keys.px"
    keyed.write_bytes(cube('"N",1,2,3\n"S",4,5,6;', 'KEYS("Region")=CODES;'))
    for path in (compressed, keyed):
        frame = tabulo_dask.read_px(path, blocksize=1000)
        assert frame.npartitions == 1
        assert_same(frame.compute(), expected(path))
    # Several files: one frame, each file's rows numbered from 0.
    both = tabulo_dask.read_px([keyed, keyed]).compute()
    assert list(both.index) == [0, 1, 2, 3, 4, 5] * 2


def test_select_reads_each_file_whole(client, generated):
    frame = tabulo_dask.read_px(generated, blocksize=20_000, select={"sex": ["Men"]})
    assert frame.npartitions == 1
    assert_same(frame.compute(), expected(generated, select={"sex": ["Men"]}))


def test_a_range_read_with_a_wrong_count_fails(generated):
    opened = tabulo.open(generated)
    (begin, end), _ = opened.data_ranges(20_000)[:2]
    values, _ = opened.count_range(begin, end)
    assert pa.table(opened.range_to_arrow(begin, end, first_cell=0, values=values, first_line=0)).num_rows == values
    # The stream fails as a data section of the wrong count does.
    with pytest.raises(pa.ArrowInvalid, match=f"ends after {values} of"):
        pa.table(opened.range_to_arrow(begin, end, first_cell=0, values=values - 1, first_line=0))
    with pytest.raises(pa.ArrowInvalid, match=f"ends after {values} of"):
        pa.table(opened.range_to_arrow(begin, end, first_cell=0, values=values + 1, first_line=0))
